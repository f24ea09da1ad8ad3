// The "segfault at" log line is written for faults the process does not
// handle: with a SIGSEGV handler the fault is the program's business and
// leaves the log alone; without one it is logged.
#include "../lib/u.h"

namespace {

enum : int { READ_ALL = 3 };
char log_text[64 * 1024];

void leave(int, siginfo_rec *, void *) { exit(7); }

// Faults on a read at 0x10, after installing a handler if asked to.
int fault(ulong handled)
{
	if (handled)
		CHECK_EQ(sigaction3(SIGSEGV, leave), 0);
	int v;
	__asm__ __volatile__("movl 0x10, %0" : "=r"(v));
	return v;
}

// Whether the log holds "[pid]: segfault at".
bool logged(long pid)
{
	char needle[40] = "[";
	char digits[12];
	int n = 0;
	do {
		digits[n++] = (char)('0' + pid % 10);
		pid /= 10;
	} while (pid);
	int k = 1;
	while (n)
		needle[k++] = digits[--n];
	const char tail[] = "]: segfault at ";
	for (const char *t = tail; *t; t++)
		needle[k++] = *t;
	needle[k] = 0;
	long size = u_syslog(READ_ALL, log_text, sizeof(log_text));
	CHECK_EQ(size > 0, 1);
	for (long i = 0; i + k <= size; i++)
		if (u_same(log_text + i, needle, k))
			return true;
	return false;
}

long run(ulong handled, long *pid)
{
	*pid = fork();
	if (*pid == 0)
		exit(fault(handled));
	return wait_for(*pid);
}

} // namespace

int main(int, char **)
{
	long pid;
	CHECK_EQ(run(1, &pid), exited_with(7));
	CHECK_EQ(logged(pid), false);
	CHECK_EQ(run(0, &pid), killed_by(SIGSEGV));
	CHECK_EQ(logged(pid), true);
	return failures;
}
