// Counting semaphores: the inverted trylock, time-outs, signals, and up
// passing its unit straight to the first sleeper in arrival order.
#include <omvek/ktest.h>
#include <omvek/semaphore.h>
#include <omvek/completion.h>
#include <omvek/jiffies.h>
#include <omvek/errno.h>
#include "lock_threads.h"

using namespace lock_test;

namespace {

void trylock_is_inverted_and_keeps_zero(ktest *t)
{
	DEFINE_SEMAPHORE(sem, 2);
	KEXPECT_EQ(t, down_trylock(&sem), 0);
	KEXPECT_EQ(t, down_trylock(&sem), 0);
	KEXPECT_EQ(t, sem.count, 0);
	KEXPECT_EQ(t, down_trylock(&sem), 1);
	KEXPECT_EQ(t, sem.count, 0);
	up(&sem);
	KEXPECT_EQ(t, sem.count, 1);
	down(&sem);
	KEXPECT_EQ(t, sem.count, 0);
	up(&sem);
	up(&sem);
	KEXPECT_EQ(t, down_interruptible(&sem), 0);
	KEXPECT_EQ(t, down_killable(&sem), 0);
	KEXPECT_EQ(t, sem.count, 0);
	up(&sem);
	up(&sem);
	KEXPECT_EQ(t, sem.count, 2);
}

// Without a unit to take, the timed form gives up after its ticks: at once
// for 0, after at least the ticks given otherwise.
void timed_down_gives_up_with_etime(ktest *t)
{
	static const long waits[] = {0, 1, 5};
	for (long ticks : waits) {
		DEFINE_SEMAPHORE(sem, 0);
		unsigned long start = jiffies;
		KEXPECT_EQ(t, down_timeout(&sem, ticks), -ETIME);
		unsigned long slept = jiffies - start;
		KEXPECT_TRUE(t, slept >= (unsigned long)ticks && slept <= (unsigned long)ticks + 2);
		KEXPECT_EQ(t, sem.count, 0);
		KEXPECT_TRUE(t, list_empty(&sem.wait_list));
	}
	DEFINE_SEMAPHORE(one, 1);
	KEXPECT_EQ(t, down_timeout(&one, 0), 0);
	KEXPECT_EQ(t, one.count, 0);
}

struct sleeper {
	semaphore *sem;
	int mode;		// 0 down, 1 interruptible, 2 killable, 3 timed (1000 ticks)
	int result;
	bool got;
	completion done;
};

int sleeping_thread(void *arg)
{
	sleeper *s = (sleeper *)arg;
	int r = 0;
	switch (s->mode) {
	case 0:
		down(s->sem);
		break;
	case 1:
		r = down_interruptible(s->sem);
		break;
	case 2:
		r = down_killable(s->sem);
		break;
	default:
		r = down_timeout(s->sem, 1000);
		break;
	}
	s->result = r;
	WRITE_ONCE(s->got, r == 0);
	complete(&s->done);
	do_exit(0);
}

// Two sleepers: each up grants exactly the first one still waiting, and the
// count stays 0 because the unit passes directly.
void up_grants_the_first_sleeper_only(ktest *t)
{
	DEFINE_SEMAPHORE(sem, 0);
	sleeper s[2] = {{&sem, 0, -1, false, {}}, {&sem, 3, -1, false, {}}};
	init_completion(&s[0].done);
	init_completion(&s[1].done);
	thread_set ts;
	for (unsigned int i = 0; i < 2; i++) {
		if (!KEXPECT_TRUE(t, ts.start(sleeping_thread, &s[i], "sem-sleeper")))
			break;
		KEXPECT_TRUE(t, yield_until([&] { return sleeping(ts.tasks[i]); }));
	}
	up(&sem);
	KEXPECT_EQ(t, sem.count, 0);
	if (ts.n)
		wait_for_completion(&s[0].done);
	KEXPECT_TRUE(t, s[0].got);
	KEXPECT_FALSE(t, READ_ONCE(s[1].got));
	up(&sem);
	KEXPECT_EQ(t, sem.count, 0);
	if (ts.n == 2)
		wait_for_completion(&s[1].done);
	KEXPECT_TRUE(t, s[1].got);
	KEXPECT_EQ(t, s[1].result, 0);
	KEXPECT_TRUE(t, list_empty(&sem.wait_list));
}

// A pending ordinary signal ends the interruptible sleep; the killable one
// waits on until up.
void signals_end_only_interruptible_sleeps(ktest *t)
{
	static const struct {
		int mode;
		int result;
	} cases[] = {{1, -EINTR}, {2, 0}};
	for (const auto &c : cases) {
		DEFINE_SEMAPHORE(sem, 0);
		sleeper s = {&sem, c.mode, -1, false, {}};
		init_completion(&s.done);
		thread_set ts;
		if (!KEXPECT_TRUE(t, ts.start(sleeping_thread, &s, "sem-signal")))
			return;
		task_struct *p = ts.tasks[0];
		KEXPECT_TRUE(t, yield_until([&] { return sleeping(p); }));
		set_tsk_thread_flag(p, TIF_SIGPENDING);
		wake_up_process(p);
		yield_until([&] { return completion_done(&s.done) || sleeping(p); });
		KEXPECT_EQ(t, completion_done(&s.done), c.result != 0);
		up(&sem);
		wait_for_completion(&s.done);
		clear_tsk_thread_flag(p, TIF_SIGPENDING);
		KEXPECT_EQ(t, s.result, c.result);
		// An interrupted sleeper left the unit for the next down.
		KEXPECT_EQ(t, sem.count, c.result ? 1u : 0u);
		KEXPECT_TRUE(t, list_empty(&sem.wait_list));
	}
}

// An up beyond the largest count is reported and leaves the count as it
// was, where downs still take units.
void up_beyond_the_largest_count_is_reported(ktest *t)
{
	DEFINE_SEMAPHORE(sem, 0);
	sem.count = 0x7ffffffe;
	u64 mark = ktest_log_mark();
	up(&sem);
	KEXPECT_EQ(t, ktest_log_count(mark, "released more often than taken"), 0);
	up(&sem);
	KEXPECT_EQ(t, ktest_log_count(mark, "released more often than taken"), 1);
	KEXPECT_EQ(t, sem.count, 0x7fffffffu);
	KEXPECT_EQ(t, down_trylock(&sem), 0);
	KEXPECT_EQ(t, sem.count, 0x7ffffffeu);
}

} // namespace

KTEST_SUITE(semaphore,
	    KTEST_CASE(trylock_is_inverted_and_keeps_zero),
	    KTEST_CASE(timed_down_gives_up_with_etime),
	    KTEST_CASE(up_grants_the_first_sleeper_only),
	    KTEST_CASE(signals_end_only_interruptible_sleeps),
	    KTEST_CASE(up_beyond_the_largest_count_is_reported));
