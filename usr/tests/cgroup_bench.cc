// fork plus exit plus wait, first before any cgroup exists (every task in
// the root's css set), then from inside a group with the cgroup2 file
// system mounted: the difference is the membership hooks' cost. Under
// -icount shift=0 the figures are instruction counts.
#include "../lib/bench.h"
#include "../lib/cgroup.h"

namespace {

void fork_exit()
{
	long pid = fork();
	if (pid == 0)
		sys_int80(1, 0);
	wait_for(pid);
}

} // namespace

int main(int, char **)
{
	u64 plain = best_of(50, fork_exit);
	CHECK_EQ(cg_mount(), 0);
	CHECK_EQ(u_mkdir(CG_ROOT "/bench", 0755), 0);
	CHECK_EQ(cg_write(CG_ROOT "/bench/cgroup.procs", "0"), 1);
	u64 grouped = best_of(50, fork_exit);
	CHECK_EQ(cg_write(CG_ROOT "/cgroup.procs", "0"), 1);
	CHECK_EQ(u_rmdir(CG_ROOT "/bench"), 0);
	put("BENCH user.cgroup_fork_exit: no group ");
	put_num((long)plain);
	put(" instructions, in a group ");
	put_num((long)grouped);
	put(" instructions (fork, exit and wait, best of 50)\n");
	return failures;
}
