// The lowest page and restart_syscall: page 0 may be mapped only with raw
// I/O rights, and restart_syscall with nothing to resume fails with EINTR
// in a new program, in a forked child, after a restarted sleep finished,
// and with code waiting at address 0 that the kernel must never run.
#include "../lib/u.h"

namespace {

enum : long { NR_restart_syscall = 0 };
enum : long { PROT_EXEC = 4 };
constexpr long anon = MAP_PRIVATE | MAP_ANONYMOUS;

long restart_syscall() { return sys_int80(NR_restart_syscall); }

long map(ulong addr, long flags)
{
	return (long)u_mmap((void *)addr, PAGE, PROT_READ | PROT_WRITE, anon | flags, -1, 0);
}

// Without raw I/O rights: a fixed mapping below 4096 is refused, hints
// there are moved up, and restart_syscall answers EINTR.
int unprivileged(ulong)
{
	CHECK_EQ(u_become(1000), 0);
	struct {
		ulong addr;
		long flags;
		long want;	// the address, or an error; 1: any address from 4096 on
	} cases[] = {
		{0, MAP_FIXED, -EPERM},
		{0, MAP_FIXED_NOREPLACE, -EPERM},
		{0, 0, 1},
		{0x100, 0, 1},
		{0x1000, MAP_FIXED, 0x1000},
	};
	for (auto &c : cases) {
		long got = map(c.addr, c.flags);
		if (c.want == 1)
			CHECK_EQ(got >= 0x1000, 1);
		else
			CHECK_EQ(got, c.want);
		if (got > 0)
			CHECK_EQ(u_munmap((void *)got, PAGE), 0);
	}
	CHECK_EQ(restart_syscall(), -EINTR);
	return failures;
}

// With code at address 0 that would return a marker if the kernel called
// it: restart_syscall still answers EINTR.
int code_at_page_zero(ulong)
{
	long got = (long)u_mmap(nullptr, PAGE, PROT_READ | PROT_WRITE | PROT_EXEC, anon | MAP_FIXED, -1, 0);
	CHECK_EQ(got, 0);
	if (got != 0)
		return failures;
	// mov $0x1337, %eax; ret
	const u8 code[] = {0xb8, 0x37, 0x13, 0x00, 0x00, 0xc3};
	u8 *page = (u8 *)got;
	for (ulong i = 0; i < sizeof(code); i++)
		page[i] = code[i];
	CHECK_EQ(restart_syscall(), -EINTR);
	CHECK_EQ(u_munmap(nullptr, PAGE), 0);
	return failures;
}

// A sleep stopped and continued resumes through restart_syscall; once it
// has finished there is nothing left to resume.
int after_restarted_sleep(ulong)
{
	CHECK_EQ(nanosleep_ms(300), 0);
	CHECK_EQ(restart_syscall(), -EINTR);
	return failures;
}

} // namespace

int main(int, char **)
{
	CHECK_EQ(restart_syscall(), -EINTR);
	CHECK_EQ(in_child([](ulong) { return (int)(restart_syscall() != -EINTR); }, 0), exited_with(0));
	CHECK_EQ(in_child(unprivileged, 0), exited_with(0));
	// Root holds raw I/O rights: page 0 can be mapped.
	CHECK_EQ(in_child(code_at_page_zero, 0), exited_with(0));

	long pid = fork();
	if (pid == 0)
		exit(after_restarted_sleep(0));
	nanosleep_ms(100);
	CHECK_EQ(kill(pid, SIGSTOP), 0);
	nanosleep_ms(20);
	CHECK_EQ(kill(pid, SIGCONT), 0);
	CHECK_EQ(wait_for(pid), exited_with(0));
	return failures;
}
