// The user test programs (usr/tests/), each run in its own process in user
// mode: how each one ended - its exit status or the signal that killed it,
// with that signal's code and address - against what it must show. Every
// program gets one verdict line, "USER <name>: ok ..." or
// "USER <name>: FAILED ...", which the test runner collects.
//
// They run only when the command line has "usertests" (boot cases in
// user_cases.py ask for them); elsewhere the cases are skipped. The test
// initial RAM file system's /init runs the same programs from /tests.
#include <omvek/ktest.h>
#include <omvek/entry-common.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/printk.h>
#include <omvek/sched/signal.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <asm/cpufeature.h>
#include <asm/segment.h>
#include <asm/syscall.h>
#include <asm/vdso.h>
#include "user_loader.h"

namespace {

bool user_tests_wanted;

int __init user_tests_setup(char *)
{
	user_tests_wanted = true;
	return 0;
}
__setup("usertests", user_tests_setup);

// What the killing signal's address must be: none, the ip the process was
// stopped at, 0, or the ip one instruction past the vDSO's landing pad.
enum class addr_is { none, ip, zero, after_landing_pad };

// How a program must end: an exit status, or death by a signal with its
// code and address, and a log text that must appear meanwhile (or null).
// With copies above 1, that many run at the same time, spread over the
// online processors in turn. A program that needs the vDSO does not run
// without one ("vdso32=0").
constexpr int vdso_status = -2; // exit status 1 with a vDSO, 0 without

struct expectation {
	const char *name;
	int exit_status;	// -1: killed by a signal
	int sig;
	int code;
	addr_is addr;
	const char *log;
	int copies = 1;
	bool needs_vdso = false;
};

constexpr int SIGILL_ = 4, SIGTRAP_ = 5, SIGFPE_ = 8, SIGSEGV_ = 11;

const expectation programs[] = {
	{"syscall_paths", 0, 0, 0, addr_is::none, nullptr},
	{"exit_status", 44, 0, 0, addr_is::none, nullptr},
	{"tls_segments", 0, 0, 0, addr_is::none, nullptr},
	{"trap_ud2", -1, SIGILL_, 2, addr_is::ip, "trap invalid opcode ip:"},
	{"trap_divide", -1, SIGFPE_, 1, addr_is::ip, "trap divide error ip:"},
	{"trap_int3", -1, SIGTRAP_, 0x80, addr_is::none, "trap int3 ip:"},
	{"trap_gp", -1, SIGSEGV_, 0x80, addr_is::none, "general protection fault ip:"},
	{"trap_null", -1, SIGSEGV_, 1, addr_is::zero, nullptr},
	{"trap_step", -1, SIGTRAP_, 2, addr_is::ip, nullptr},
	{"sysenter_step", -1, SIGTRAP_, 2, addr_is::after_landing_pad, nullptr, 1, true},
	{"vdso_presence", vdso_status, 0, 0, addr_is::none, nullptr},
	{"user_memory", 0, 0, 0, addr_is::none, nullptr, 8},
	{"sync_calls", 0, 0, 0, addr_is::none, nullptr},
	{"syscall_paths", 0, 0, 0, addr_is::none, nullptr, 4},
	{"mount_ramfs", 0, 0, 0, addr_is::none, nullptr},
	{"mount_fsconfig", 0, 0, 0, addr_is::none, nullptr},
	{"statfs_ramfs", 0, 0, 0, addr_is::none, nullptr},
	{"utime_rules", 0, 0, 0, addr_is::none, nullptr},
	{"exec_args", 0, 0, 0, addr_is::none, nullptr},
	{"exec_scripts", 0, 0, 0, addr_is::none, nullptr},
	{"exec_elf", 0, 0, 0, addr_is::none, nullptr},
	{"vdso_clock", 0, 0, 0, addr_is::none, nullptr},
	{"exec_thread", 0, 0, 0, addr_is::none, nullptr},
	{"exec_setid", 0, 0, 0, addr_is::none, nullptr},
	{"flock_fcntl", 0, 0, 0, addr_is::none, nullptr},
	{"fs_files", 0, 0, 0, addr_is::none, nullptr},
	{"fs_stat", 0, 0, 0, addr_is::none, nullptr},
	{"fs_dirents", 0, 0, 0, addr_is::none, nullptr},
	{"fs_perm", 0, 0, 0, addr_is::none, nullptr},
	{"fs_rw", 0, 0, 0, addr_is::none, nullptr},
	{"fs_seek", 0, 0, 0, addr_is::none, nullptr},
	{"fs_attr", 0, 0, 0, addr_is::none, nullptr},
	{"fs_at", 0, 0, 0, addr_is::none, nullptr},
	{"fs_stat_bench", 0, 0, 0, addr_is::none, nullptr},
};

// Runs one program and prints its verdict; false when it failed.
bool run_and_judge(ktest *t, const expectation &in)
{
	expectation e = in;
	if (e.exit_status == vdso_status)
		e.exit_status = vdso_mapping_enabled ? 1 : 0;
	const user_program_image *img = user_program_find(e.name);
	if (!KEXPECT_TRUE(t, img)) {
		pr_info("USER %s: FAILED: not built in\n", e.name);
		return false;
	}
	u64 mark = ktest_log_mark();
	fatal_signal_pid = 0;
	unsigned long cpus = 0;
	user_program_handle h[8];
	user_program_result res = {};
	int started = 0, err = 0;
	for (; started < e.copies && started < 8 && !err; started++)
		err = user_program_start(img, &h[started], e.copies > 1 ? started % (int)num_online_cpus() : -1);
	if (err)
		started--;
	// Every copy must end the same way; the first that does not is the
	// one reported.
	bool differ = false;
	for (int i = 0; i < started; i++) {
		user_program_result r = {};
		int werr = user_program_wait(&h[i], &r);
		if (h[i].started_on >= 0)
			cpus |= 1ul << h[i].started_on;
		err = err ? err : werr;
		if (i == 0)
			res = r;
		else if (r.status != res.status && !differ) {
			differ = true;
			res = r;
		}
	}
	if (!KEXPECT_EQ(t, err, 0)) {
		pr_info("USER %s: FAILED: could not start or wait (%d)\n", e.name, err);
		return false;
	}

	char how[96];
	bool ok;
	if ((res.status & 0x7f) == 0) {
		int code = (res.status >> 8) & 0xff;
		snprintf(how, sizeof(how), "exit status %d", code);
		ok = e.exit_status == code;
	} else {
		int sig = res.status & 0x7f;
		const signal_info_record &i = fatal_signal_seen;
		snprintf(how, sizeof(how), "killed by signal %d code %#x addr %#x", sig, i.si_code, i.fault.addr);
		ok = e.exit_status < 0 && sig == e.sig && fatal_signal_pid != 0 && i.si_signo == sig &&
		     i.si_code == e.code;
		if (e.addr == addr_is::ip)
			ok = ok && i.fault.addr == fatal_signal_ip;
		else if (e.addr == addr_is::zero)
			ok = ok && i.fault.addr == 0;
		else if (e.addr == addr_is::after_landing_pad)
			ok = ok && i.fault.addr == fatal_signal_ip &&
			     (i.fault.addr & 0xfff) == (unsigned long)vdso_blob_32.sym_int80_landing_pad + 1;
	}
	if (differ) {
		ok = false;
		strlcat(how, ", and the copies ended differently", sizeof(how));
	}
	if (e.copies > 1) {
		char n[48];
		snprintf(n, sizeof(n), ", %d copies at once on %d processors", e.copies,
			 __builtin_popcountl(cpus));
		strlcat(how, n, sizeof(how));
	}
	// A fault of a user program is never a kernel oops or warning.
	if (ktest_log_has(mark, " [#") || ktest_log_has(mark, "WARNING:")) {
		ok = false;
		strlcat(how, ", with an oops or a warning", sizeof(how));
	}
	if (e.log && !ktest_log_has(mark, e.log)) {
		ok = false;
		strlcat(how, ", without its \"traps:\" line", sizeof(how));
	}
	KEXPECT_TRUE(t, ok);
	if (ok)
		pr_info("USER %s: ok (%s)\n", e.name, how);
	else if (e.exit_status >= 0)
		pr_info("USER %s: FAILED: %s, expected exit status %d\n", e.name, how, e.exit_status);
	else
		pr_info("USER %s: FAILED: %s, expected signal %d code %#x\n", e.name, how, e.sig, e.code);
	return ok;
}

struct frame_recorder {
	ktest_restore<bool> on{&syscall_record_frames, true};
	ktest_restore<long> only{&syscall_record_only, 17};
};

void programs_end_as_expected(ktest *t)
{
	if (!user_tests_wanted)
		KTEST_SKIP(t, "the user programs run in their own boot (\"usertests\")");
	frame_recorder rec;
	syscall_seen_frame = {};
	syscall_seen_fast_frame = {};
	for (const expectation &e : programs) {
		if (e.needs_vdso && !vdso_mapping_enabled)
			continue;
		bool ok = run_and_judge(t, e);
		if (e.name != programs[0].name)
			continue;
		// syscall_paths made row 17 calls with six known arguments.
		const entry_register_frame &f = syscall_seen_frame;
		const entry_register_frame &s = syscall_seen_fast_frame;
		const unsigned long want[6] = {0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 0x66666666};
		const unsigned long got[6] = {f.bx, f.cx, f.dx, f.si, f.di, f.bp};
		const unsigned long got_fast[6] = {s.bx, s.cx, s.dx, s.si, s.di, s.bp};
		for (int i = 0; i < 6; i++)
			ok &= KEXPECT_EQ(t, got[i], want[i]);
		ok &= KEXPECT_EQ(t, f.cs & 0xffff, __USER_CS);
		if (!vdso_mapping_enabled || !boot_cpu_has(cap_sep)) {
			if (!ok)
				pr_info("USER %s: FAILED: the argument registers of row 17 arrived wrong\n", e.name);
			continue;
		}
		for (int i = 0; i < 6; i++)
			ok &= KEXPECT_EQ(t, got_fast[i], (want[i] & 0x0fffffff) | 0x70000000);
		ok &= KEXPECT_EQ(t, s.cs & 0xffff, __USER_CS);
		ok &= KEXPECT_EQ(t, s.ss, __USER_DS);
		ok &= KEXPECT_TRUE(t, s.flags & 0x200);
		ok &= KEXPECT_EQ(t, s.ip & 0xfff, (unsigned long)vdso_blob_32.sym_int80_landing_pad);
		if (!ok)
			pr_info("USER %s: FAILED: the argument registers of row 17 arrived wrong\n", e.name);
	}
}

// A benchmark program reports its own figures; it must exit cleanly.
void run_bench_program(ktest *t, const char *name)
{
	if (!user_tests_wanted)
		KTEST_SKIP(t, "the user programs run in their own boot (\"usertests\")");
	const user_program_image *img = user_program_find(name);
	KASSERT_TRUE(t, img);
	user_program_result res = {};
	KASSERT_EQ(t, user_program_run(img, &res), 0);
	KEXPECT_EQ(t, res.status, 0);
}

void bench_null_call_from_user_mode(ktest *t) { run_bench_program(t, "bench_getppid"); }

void bench_execve_from_user_mode(ktest *t) { run_bench_program(t, "bench_exec"); }

} // namespace

KTEST_SUITE(user_programs,
	    KTEST_CASE(programs_end_as_expected),
	    KTEST_BENCH(bench_null_call_from_user_mode),
	    KTEST_BENCH(bench_execve_from_user_mode));
