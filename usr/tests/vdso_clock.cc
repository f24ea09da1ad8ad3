// The vDSO's time functions against the system calls: found by name at
// their fixed offsets, monotonic time never going backwards over 100,000
// calls alternating between the two, the wall clock, time, gettimeofday
// and the resolutions agreeing, unknown clocks sent on to the system call,
// and the data pages: the first readable, the next one a SIGBUS. The
// program first re-executes itself from a copy so that its image is laid
// out by the kernel's ELF loader with "[vvar]" and "[vdso]". Without a
// vDSO ("vdso32=0") it only checks that none is announced. Prints the
// cost of both ways as a BENCH line; exits 0 when every check held.
#include "../lib/u.h"
#include "../lib/bench.h"
#include "../lib/exec_util.h"

using exec_util::same;

namespace {

typedef long long s64;

struct ts32 {
	s32 sec, nsec;
};
struct tv32 {
	s32 sec, usec;
};
struct tz32 {
	s32 minuteswest, dsttime;
};
struct elf_sym {
	u32 name, value, size;
	u8 info, other;
	unsigned short shndx;
};

constexpr int CLOCK_REALTIME = 0, CLOCK_MONOTONIC = 1, CLOCK_REALTIME_COARSE = 5, CLOCK_BOOTTIME = 7;
constexpr int SIGBUS_ = 7;

// A dynamic symbol of the vDSO by name: its address, or 0.
ulong vdso_sym(const char *want)
{
	const exec_util::elf_ehdr *eh = (const exec_util::elf_ehdr *)vdso_base;
	const exec_util::elf_phdr *ph = (const exec_util::elf_phdr *)(vdso_base + eh->phoff);
	const u32 *dyn = nullptr;
	for (unsigned int i = 0; i < eh->phnum; i++)
		if (ph[i].type == 2)
			dyn = (const u32 *)(vdso_base + ph[i].vaddr);
	const u32 *hash = nullptr;
	const char *str = nullptr;
	const elf_sym *sym = nullptr;
	for (; dyn && dyn[0]; dyn += 2) {
		if (dyn[0] == 4)
			hash = (const u32 *)(vdso_base + dyn[1]);
		else if (dyn[0] == 5)
			str = (const char *)(vdso_base + dyn[1]);
		else if (dyn[0] == 6)
			sym = (const elf_sym *)(vdso_base + dyn[1]);
	}
	if (!hash || !str || !sym)
		return 0;
	for (u32 i = 0; i < hash[1]; i++)
		if (sym[i].shndx && same(str + sym[i].name, want))
			return vdso_base + sym[i].value;
	return 0;
}

using gettime_fn = int (*)(int, ts32 *);
using getres_fn = int (*)(int, ts32 *);
using gettimeofday_fn = int (*)(tv32 *, tz32 *);
using time_fn = s32 (*)(s32 *);

inline s64 ns_of(const ts32 &t)
{
	return (s64)t.sec * 1000000000 + t.nsec;
}

gettime_fn vgettime;

int run_checks(char **argv, int argc)
{
	if (!vdso_base) {
		CHECK_EQ(exec_util::aux_value(argv, argc, AT_SYSINFO), 0);
		return failures;
	}
	vgettime = (gettime_fn)vdso_sym("__vdso_clock_gettime");
	getres_fn vgetres = (getres_fn)vdso_sym("__vdso_clock_getres");
	gettimeofday_fn vgtod = (gettimeofday_fn)vdso_sym("__vdso_gettimeofday");
	time_fn vtime = (time_fn)vdso_sym("__vdso_time");
	CHECK_EQ((ulong)vgettime, vdso_base + 0x928);
	CHECK_EQ((ulong)vgetres, vdso_base + 0xe84);
	CHECK_EQ((ulong)vgtod, vdso_base + 0x69c);
	CHECK_EQ((ulong)vtime, vdso_base + 0x8f8);
	CHECK_EQ(vdso_sym("__vdso_clock_gettime64"), vdso_base + 0xbcc);
	CHECK_EQ(vdso_sym("__vdso_getcpu"), vdso_base + 0xf08);
	if (failures)
		return failures;

	// Monotonic time through both ways in turn never goes backwards.
	s64 last = 0;
	int backwards = 0, errors = 0;
	for (int i = 0; i < 100000; i++) {
		ts32 t = {};
		long r = (i & 1) ? sys_int80(NR_clock_gettime, CLOCK_MONOTONIC, (long)&t) : vgettime(CLOCK_MONOTONIC, &t);
		errors += r != 0;
		s64 now = ns_of(t);
		if (now < last && backwards++ == 0) {
			put("monotonic went back at call ");
			put_num(i);
			put("\n");
		}
		last = now;
	}
	CHECK_EQ(errors, 0);
	CHECK_EQ(backwards, 0);

	// The wall clock and boot time: a system-call reading lies between
	// two vDSO readings.
	static const int wall_clocks[] = {CLOCK_REALTIME, CLOCK_BOOTTIME};
	for (int clk : wall_clocks) {
		ts32 a = {}, b = {}, c = {};
		CHECK_EQ(vgettime(clk, &a), 0);
		CHECK_EQ(sys_int80(NR_clock_gettime, clk, (long)&b), 0);
		CHECK_EQ(vgettime(clk, &c), 0);
		CHECK_EQ(ns_of(a) <= ns_of(b) && ns_of(b) <= ns_of(c), 1);
		CHECK_EQ(a.nsec >= 0 && a.nsec < 1000000000, 1);
	}
	{
		ts32 a = {}, b = {};
		CHECK_EQ(vgettime(CLOCK_REALTIME_COARSE, &a), 0);
		CHECK_EQ(sys_int80(NR_clock_gettime, CLOCK_REALTIME, (long)&b), 0);
		CHECK_EQ(ns_of(a) <= ns_of(b), 1);
		CHECK_EQ(ns_of(b) - ns_of(a) < 1000000000, 1);
	}
	// gettimeofday in microseconds, time in seconds.
	{
		ts32 a = {}, c = {};
		tv32 tv = {};
		tz32 tz = {-1, -1};
		CHECK_EQ(sys_int80(NR_clock_gettime, CLOCK_REALTIME, (long)&a), 0);
		CHECK_EQ(vgtod(&tv, &tz), 0);
		CHECK_EQ(sys_int80(NR_clock_gettime, CLOCK_REALTIME, (long)&c), 0);
		s64 us = (s64)tv.sec * 1000000 + tv.usec;
		CHECK_EQ(ns_of(a) <= us * 1000 + 999 && us * 1000 <= ns_of(c), 1);
		CHECK_EQ(tz.minuteswest, 0);
		CHECK_EQ(tz.dsttime, 0);
		s32 t = 0;
		s32 before = (s32)sys_int80(NR_time, 0);
		s32 v = vtime(&t);
		s32 after = (s32)sys_int80(NR_time, 0);
		CHECK_EQ(v, t);
		CHECK_EQ(before <= v + 1 && v <= after, 1);
	}
	// Resolutions agree with the system call; the coarse clocks tick.
	static const int res_clocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_REALTIME_COARSE};
	for (int clk : res_clocks) {
		ts32 v = {}, s = {};
		CHECK_EQ(vgetres(clk, &v), 0);
		CHECK_EQ(sys_int80(NR_clock_getres, clk, (long)&s), 0);
		CHECK_EQ(v.sec, s.sec);
		CHECK_EQ(v.nsec, s.nsec);
	}
	// Unknown clocks reach the system call and its error.
	{
		ts32 t = {};
		CHECK_EQ(vgettime(100, &t), -EINVAL);
		CHECK_EQ(vgetres(100, &t), -EINVAL);
	}
	// The time data page lies 16 KiB below the image; the page after it
	// has nothing behind it.
	{
		volatile const u32 *data = (volatile const u32 *)(vdso_base - 16384 + 0x80);
		CHECK_EQ(data[1] <= 3, 1); // the clock mode
		long pid = sys_int80(NR_fork);
		if (pid == 0) {
			volatile const u32 *next = (volatile const u32 *)(vdso_base - 12288);
			(void)*next;
			sys_int80(NR_exit_group, 0);
		}
		int status = 0;
		CHECK_EQ(sys_int80(NR_wait4, pid, (long)&status, 0, 0), pid);
		CHECK_EQ(status & 0x7f, SIGBUS_);
	}

	u64 vdso = best_of(200, [] {
		ts32 t;
		vgettime(CLOCK_MONOTONIC, &t);
	});
	u64 call = best_of(200, [] {
		ts32 t;
		sys_int80(NR_clock_gettime, CLOCK_MONOTONIC, (long)&t);
	});
	put("BENCH user.clock_gettime: vDSO ");
	put_num((long)vdso);
	put(" instructions, INT 0x80 ");
	put_num((long)call);
	put(" instructions (CLOCK_MONOTONIC, best of 200 calls each; clock mode ");
	put_num((long)((volatile const u32 *)(vdso_base - 16384 + 0x80))[1]);
	put(")\n");
	return failures;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 2 && same(argv[1], "checks"))
		return run_checks(argv, argc);
	exec_util::make_dir("/vdso_clock");
	long err = exec_util::write_self("/vdso_clock/self");
	if (err)
		return 100 + (int)-err;
	const char *const args[] = {"vdso_clock", "checks", nullptr};
	return 100 + (int)-exec_util::execve("/vdso_clock/self", args, args + 2);
}
