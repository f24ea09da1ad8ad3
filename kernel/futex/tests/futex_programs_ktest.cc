// The futex programs of usr/tests, each in a process of its own, on the
// processors this boot has (one in the plain run of the in-kernel suites,
// four in the futex boot case): exit status 0 means every check held. The
// priority-inheritance program is watched from here: while its real-time
// thread blocks on the PI futex, its owner must run at the waiter's
// priority, and at its own again after the unlock.
#include <omvek/errno.h>
#include <omvek/delay.h>
#include <omvek/ktest.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include "../../../arch/x86/entry/tests/user_loader.h"

namespace {

int run_program(ktest *t, const char *name)
{
	const user_program_image *img = user_program_find(name);
	if (!KEXPECT_TRUE(t, img))
		return -ENOENT;
	user_program_result res;
	int err = user_program_run(img, &res);
	return err ? err : res.status;
}

void report(ktest *t, const char *name, int status)
{
	if (KEXPECT_EQ(t, status, 0))
		pr_info("USER %s: ok (exit status 0)\n", name);
	else if (status > 0 && (status & 0x7f) == 0)
		pr_info("USER %s: FAILED: exit status %d (failed checks)\n", name, (status >> 8) & 0xff);
	else
		pr_info("USER %s: FAILED: status %#x\n", name, status);
}

const char *const programs[] = {"futex_basic", "futex_threads", "futex_shared", "futex_pi"};

void programs_exit_with_status_zero(ktest *t)
{
	for (const char *name : programs)
		report(t, name, run_program(t, name));
}

// futex_pi_boost: its main thread (normal policy) takes a PI futex, a
// SCHED_FIFO thread of priority 50 blocks on it, the owner holds it for a
// while and then unlocks.
void pi_owner_is_boosted_while_a_realtime_waiter_blocks(ktest *t)
{
	const user_program_image *img = user_program_find("futex_pi_boost");
	KASSERT_TRUE(t, img);
	user_program_handle h;
	KASSERT_EQ(t, user_program_start(img, &h), 0);
	int normal = -1, boosted = -1, after = -1;
	// The owner is the program's main thread; watch its effective priority.
	for (int i = 0; i < 4000; i++) {
		// The handle names the task once the new process has run.
		task_struct *owner = READ_ONCE(h.task);
		if (!owner) {
			msleep(1);
			continue;
		}
		int prio = READ_ONCE(owner->eff_prio);
		if (normal < 0 && prio >= MAX_RT_PRIO)
			normal = prio;
		if (boosted < 0 && prio < MAX_RT_PRIO)
			boosted = prio;
		if (boosted >= 0 && prio >= MAX_RT_PRIO) {
			after = prio;
			break;
		}
		msleep(1);
	}
	user_program_result res = {};
	KEXPECT_EQ(t, user_program_wait(&h, &res), 0);
	report(t, "futex_pi_boost", res.status);
	// FIFO priority 50 is effective priority 99 - 50.
	KEXPECT_EQ(t, boosted, MAX_RT_PRIO - 1 - 50);
	KEXPECT_EQ(t, normal, DEFAULT_PRIO);
	KEXPECT_EQ(t, after, DEFAULT_PRIO);
}

void bench_futex_wake_and_round_trip(ktest *t)
{
	KEXPECT_EQ(t, run_program(t, "bench_futex"), 0);
	ktest_bench_report(t, "figures in the BENCH user.futex_wake_no_waiters and user.futex_round_trip lines");
}

} // namespace

KTEST_SUITE(futex_programs,
	KTEST_CASE(programs_exit_with_status_zero),
	KTEST_CASE(pi_owner_is_boosted_while_a_realtime_waiter_blocks),
	KTEST_BENCH(bench_futex_wake_and_round_trip));
