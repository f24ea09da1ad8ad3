// The user programs of the address-space tests (usr/tests/mm_*.cc), each
// executed in a process of its own with a real address space: their exit
// status is the number of their failed checks.
#include <omvek/errno.h>
#include <omvek/ktest.h>
#include "../../arch/x86/entry/tests/user_loader.h"

namespace {

// Runs the program in a process of its own: its wait status, or a negative
// error when it could not be started.
int run_program(ktest *t, const char *name)
{
	const user_program_image *img = user_program_find(name);
	if (!KEXPECT_TRUE(t, img))
		return -ENOENT;
	user_program_result res;
	int err = user_program_run(img, &res);
	return err ? err : res.status;
}

void anonymous_memory_fork_munmap_fixed_and_exhaustion(ktest *t)
{
	KEXPECT_EQ(t, run_program(t, "mm_anon"), 0);
}

void brk_and_stack_growth(ktest *t)
{
	KEXPECT_EQ(t, run_program(t, "mm_brk_stack"), 0);
}

} // namespace

KTEST_SUITE(mm_user, KTEST_CASE(anonymous_memory_fork_munmap_fixed_and_exhaustion),
	    KTEST_CASE(brk_and_stack_growth));
