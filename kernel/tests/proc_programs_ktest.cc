// The process, signal and capability programs of usr/tests (proc_*, sig_*,
// cap_*), each executed from a file of the root file system in a process of
// its own, so that it has a real address space to fork. Exit
// status 0 means every check of the program held; each program gets a
// verdict line "USER <name>: ok ..." or "USER <name>: FAILED ...".
#include <omvek/errno.h>
#include <omvek/ktest.h>
#include <omvek/printk.h>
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

const char *const programs[] = {"proc_children", "proc_threads", "proc_exit_rules", "sig_queue", "sig_stop", "sig_rules", "cap_rules", "cap_ids", "proc_ni_calls"};

void programs_exit_with_status_zero(ktest *t)
{
	for (const char *name : programs) {
		int status = run_program(t, name);
		if (KEXPECT_EQ(t, status, 0))
			pr_info("USER %s: ok (exit status 0)\n", name);
		else if (status > 0 && (status & 0x7f) == 0)
			pr_info("USER %s: FAILED: exit status %d (failed checks)\n", name, (status >> 8) & 0xff);
		else
			pr_info("USER %s: FAILED: status %#x\n", name, status);
	}
}

// Fork, exit and wait of a minimal process, and a signal delivered to a
// handler and returned from: the program prints its "BENCH" lines.
void bench_fork_exit_wait_and_signal_delivery(ktest *t)
{
	KEXPECT_EQ(t, run_program(t, "bench_proc"), 0);
	ktest_bench_report(t, "figures in the BENCH user.fork_exit_wait and user.signal_delivery lines");
}

} // namespace

KTEST_SUITE(proc_programs,
	KTEST_CASE(programs_exit_with_status_zero),
	KTEST_BENCH(bench_fork_exit_wait_and_signal_delivery));
