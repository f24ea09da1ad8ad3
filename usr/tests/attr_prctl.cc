// Process control options: argument checks, results and the state each
// option keeps, including the auxiliary vector and address-space layout.
#include "../lib/u.h"

namespace {

enum : int {
	PR_SET_PDEATHSIG = 1, PR_GET_PDEATHSIG = 2, PR_GET_DUMPABLE = 3, PR_SET_DUMPABLE = 4,
	PR_GET_TIMING = 13, PR_SET_TIMING = 14, PR_SET_NAME = 15, PR_GET_NAME = 16,
	PR_SET_TIMERSLACK = 29, PR_GET_TIMERSLACK = 30, PR_MCE_KILL = 33, PR_MCE_KILL_GET = 34,
	PR_SET_MM = 35, PR_SET_THP_DISABLE = 41, PR_GET_THP_DISABLE = 42, PR_SET_IO_FLUSHER = 57,
	PR_GET_IO_FLUSHER = 58, PR_SET_MDWE = 65, PR_GET_MDWE = 66, PR_GET_AUXV = 0x41555856,
};
enum : int { PR_SET_MM_START_CODE = 1, PR_SET_MM_END_CODE = 2, PR_SET_MM_START_DATA = 3,
	     PR_SET_MM_END_DATA = 4, PR_SET_MM_AUXV = 12, PR_SET_MM_MAP = 14 };

void simple_options()
{
	int sig = -1;
	CHECK_EQ(prctl(PR_SET_PDEATHSIG, 65), -EINVAL);
	CHECK_EQ(prctl(PR_SET_PDEATHSIG, SIGUSR1), 0);
	CHECK_EQ(prctl(PR_GET_PDEATHSIG, (ulong)&sig), 0);
	CHECK_EQ(sig, SIGUSR1);
	CHECK_EQ(prctl(PR_SET_PDEATHSIG, 0), 0);
	CHECK_EQ(prctl(PR_GET_PDEATHSIG, (ulong)&sig), 0);
	CHECK_EQ(sig, 0);

	char name[16];
	CHECK_EQ(prctl(PR_SET_NAME, (ulong)"abcdefghijklmnopqrst"), 0);
	for (char &c : name)
		c = 'x';
	CHECK_EQ(prctl(PR_GET_NAME, (ulong)name), 0);
	CHECK_EQ(u_streq(name, "abcdefghijklmno"), 1);

	CHECK_EQ(prctl(PR_GET_TIMING), 0);
	CHECK_EQ(prctl(PR_SET_TIMING, 1), -EINVAL);
	CHECK_EQ(prctl(PR_SET_TIMING, 0), 0);

	long slack = prctl(PR_GET_TIMERSLACK);
	CHECK_EQ(slack > 0, 1);
	CHECK_EQ(prctl(PR_SET_TIMERSLACK, 123456), 0);
	CHECK_EQ(prctl(PR_GET_TIMERSLACK), 123456);
	CHECK_EQ(prctl(PR_SET_TIMERSLACK, 0), 0);
	CHECK_EQ(prctl(PR_GET_TIMERSLACK), slack);

	long dumpable = prctl(PR_GET_DUMPABLE);
	CHECK_EQ(dumpable >= 0 && dumpable <= 2, 1);
	CHECK_EQ(prctl(PR_SET_DUMPABLE, 2), -EINVAL);
	CHECK_EQ(prctl(PR_SET_DUMPABLE, 1), 0);
	CHECK_EQ(prctl(PR_GET_DUMPABLE), 1);
	CHECK_EQ(prctl(PR_SET_DUMPABLE, 0), 0);
	CHECK_EQ(prctl(PR_GET_DUMPABLE), 0);
	CHECK_EQ(prctl(PR_SET_DUMPABLE, 1), 0);

	CHECK_EQ(prctl(PR_GET_THP_DISABLE), 0);
	CHECK_EQ(prctl(PR_SET_THP_DISABLE, 1, 1), -EINVAL);
	CHECK_EQ(prctl(PR_SET_THP_DISABLE, 1), 0);
	CHECK_EQ(prctl(PR_GET_THP_DISABLE), 1);
	CHECK_EQ(prctl(PR_SET_THP_DISABLE, 0), 0);
	CHECK_EQ(prctl(PR_GET_THP_DISABLE, 1), -EINVAL);

	CHECK_EQ(prctl(PR_SET_IO_FLUSHER, 2), -EINVAL);
	CHECK_EQ(prctl(PR_SET_IO_FLUSHER, 1), 0);
	CHECK_EQ(prctl(PR_GET_IO_FLUSHER), 1);
	CHECK_EQ(prctl(PR_SET_IO_FLUSHER, 0), 0);
	CHECK_EQ(prctl(PR_GET_IO_FLUSHER), 0);

	// Options not built into this configuration.
	const int absent[] = {6 /* unaligned access */, 67 /* memory merging */, 200};
	for (int opt : absent)
		CHECK_EQ(prctl(opt, 0, 0, 0, 0), -EINVAL);
}

void machine_check_policy()
{
	CHECK_EQ(prctl(PR_MCE_KILL_GET), 2);
	CHECK_EQ(prctl(PR_MCE_KILL, 1, 1), 0);
	CHECK_EQ(prctl(PR_MCE_KILL_GET), 1);
	// A bad mode is refused but the policy stays set.
	CHECK_EQ(prctl(PR_MCE_KILL, 1, 7), -EINVAL);
	CHECK_EQ(prctl(PR_MCE_KILL_GET), 1);
	CHECK_EQ(prctl(PR_MCE_KILL, 1, 0), 0);
	CHECK_EQ(prctl(PR_MCE_KILL_GET), 0);
	CHECK_EQ(prctl(PR_MCE_KILL, 0, 1), -EINVAL);
	CHECK_EQ(prctl(PR_MCE_KILL, 0, 0, 1), -EINVAL);
	CHECK_EQ(prctl(PR_MCE_KILL, 5), -EINVAL);
	CHECK_EQ(prctl(PR_MCE_KILL, 0), 0);
	CHECK_EQ(prctl(PR_MCE_KILL_GET), 2);
	CHECK_EQ(prctl(PR_MCE_KILL_GET, 1), -EINVAL);
}

int deny_write_exec(ulong)
{
	CHECK_EQ(prctl(PR_GET_MDWE), 0);
	CHECK_EQ(prctl(PR_SET_MDWE, 2), -EINVAL);
	CHECK_EQ(prctl(PR_SET_MDWE, 1, 1), -EINVAL);
	CHECK_EQ(prctl(PR_SET_MDWE, 1), 0);
	CHECK_EQ(prctl(PR_SET_MDWE, 1), 0);
	CHECK_EQ(prctl(PR_SET_MDWE, 3), -EPERM);
	CHECK_EQ(prctl(PR_SET_MDWE, 0), -EPERM);
	CHECK_EQ(prctl(PR_GET_MDWE), 1);
	return failures;
}

void auxiliary_vector_and_layout()
{
	ulong auxv[60];
	for (ulong &w : auxv)
		w = 0xdeadbeef;
	// Length 0: nothing copied, the full size reported.
	CHECK_EQ(prctl(PR_GET_AUXV, (ulong)auxv, 0), 208);
	CHECK_EQ(auxv[0], 0xdeadbeef);
	CHECK_EQ(prctl(PR_GET_AUXV, (ulong)auxv, sizeof(auxv)), 208);
	CHECK_EQ(auxv[52], 0xdeadbeef);
	// The vector the program started with has AT_PAGESZ somewhere.
	bool pagesz = false;
	for (int i = 0; i + 1 < 52 && auxv[i] != AT_NULL; i += 2)
		pagesz |= auxv[i] == AT_PAGESZ && auxv[i + 1] == 4096;
	CHECK_EQ(pagesz, 1);
	CHECK_EQ(prctl(PR_GET_AUXV, (ulong)auxv, 8, 1), -EINVAL);
	CHECK_EQ(prctl(PR_GET_AUXV, 0xc0000000, 8), -EFAULT);

	// Replacing it with a zero-length vector leaves only zeros.
	CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_AUXV, (ulong)auxv, 209), -EINVAL);
	CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_AUXV, (ulong)auxv, 0), 0);
	CHECK_EQ(prctl(PR_GET_AUXV, (ulong)auxv, sizeof(auxv)), 208);
	for (int i = 0; i < 52; i++)
		CHECK_EQ(auxv[i], 0);

	// Layout checks on the code and data ranges.
	CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_START_CODE, 0x08048000, 0, 1), -EINVAL);
	CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_START_CODE, 0x08048000, 1), -EINVAL);
	CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_START_CODE, 0xc0001000), -EINVAL);
	CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_MAP, 0, 0), -EINVAL);
	CHECK_EQ(prctl(PR_SET_MM, 99, 0x08048000), -EINVAL);
	CHECK_EQ(prctl(PR_SET_MM, 13 /* executable file */, 999), -EBADF);
	ulong code = (ulong)&auxiliary_vector_and_layout & ~0xffful;
	CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_START_CODE, code), 0);
	// An empty code range is refused, an empty data range is not.
	CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_END_CODE, code), -EINVAL);
	CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_END_CODE, code + 0x1000), 0);
	ulong data = 0x20000000;
	CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_END_DATA, data), 0);
	CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_START_DATA, data), 0);
	CHECK_EQ(prctl(PR_SET_MM, PR_SET_MM_END_DATA, data - 0x1000), -EINVAL);

	// Without CAP_SYS_RESOURCE the layout stays as it is.
	long child = fork();
	if (child == 0) {
		u_become(1000);
		exit(prctl(PR_SET_MM, PR_SET_MM_START_CODE, code) == -EPERM &&
			     prctl(PR_SET_IO_FLUSHER, 1) == -EPERM && prctl(PR_GET_IO_FLUSHER) == -EPERM
			     ? 0
			     : 1);
	}
	CHECK_EQ(wait_for(child), exited_with(0));
}

} // namespace

int main(int, char **)
{
	simple_options();
	machine_check_policy();
	CHECK_EQ(in_child(deny_write_exec, 0), exited_with(0));
	auxiliary_vector_and_layout();
	return failures;
}
