// Sleeping mutexes between real kernel threads: mutual exclusion under
// contention, the owner word's flags, hand-off to a starved first waiter,
// signals, atomic_dec_and_mutex_lock, wound/wait deadlock avoidance, and
// the RT-mutex owner word.
#include <omvek/ktest.h>
#include <omvek/mutex.h>
#include <omvek/ww_mutex.h>
#include <omvek/rtmutex.h>
#include <omvek/completion.h>
#include <omvek/errno.h>
#include <asm/msr.h>
#include "lock_threads.h"

using namespace lock_test;

namespace {

unsigned long owner_word(mutex *m) { return (unsigned long)atomic_long_read(&m->owner); }

// --- Contention ---------------------------------------------------------------

struct counter_run {
	mutex lock;
	unsigned int inside;	// holders at once; more than 1 is a fault
	unsigned int overlaps;
	unsigned int count;
	unsigned int iterations;
	completion done;
};

// Increments under the lock and gives the processor away while holding it,
// so that the others queue behind.
int counting_thread(void *arg)
{
	counter_run *r = (counter_run *)arg;
	for (unsigned int i = 0; i < r->iterations; i++) {
		mutex_lock(&r->lock);
		if (++r->inside != 1)
			r->overlaps++;
		unsigned int c = r->count;
		if (i % 4 == 0)
			schedule();
		r->count = c + 1;
		r->inside--;
		mutex_unlock(&r->lock);
		if (i % 3 == 0)
			schedule();
	}
	complete(&r->done);
	do_exit(0);
}

void contended_threads_exclude_each_other(ktest *t)
{
	counter_run r = {};
	mutex_init(&r.lock);
	init_completion(&r.done);
	r.iterations = 300;
	constexpr unsigned int nthreads = 4;
	{
		thread_set ts;
		unsigned int started = 0;
		for (unsigned int i = 0; i < nthreads; i++)
			started += ts.start(counting_thread, &r, "mutex-count");
		for (unsigned int i = 0; i < started; i++)
			wait_for_completion(&r.done);
		KASSERT_EQ(t, started, nthreads);
	}
	KEXPECT_EQ(t, r.overlaps, 0);
	KEXPECT_EQ(t, r.count, nthreads * r.iterations);
	KEXPECT_EQ(t, owner_word(&r.lock), 0);
	KEXPECT_TRUE(t, list_empty(&r.lock.wait_list));
}

// --- Owner word and hand-off -------------------------------------------------

void uncontended_lock_stores_the_owner_alone(ktest *t)
{
	DEFINE_MUTEX(m);
	KEXPECT_FALSE(t, mutex_is_locked(&m));
	mutex_lock(&m);
	KEXPECT_EQ(t, owner_word(&m), (unsigned long)current);
	KEXPECT_FALSE(t, spin_is_locked(&m.wait_lock));
	KEXPECT_EQ(t, mutex_trylock(&m), 0);
	mutex_unlock(&m);
	KEXPECT_EQ(t, owner_word(&m), 0);
	KEXPECT_EQ(t, mutex_trylock(&m), 1);
	mutex_unlock(&m);
	KEXPECT_EQ(t, mutex_lock_interruptible(&m), 0);
	mutex_unlock(&m);
	mutex_lock_io(&m);
	KEXPECT_EQ(t, current->in_iowait, 0);
	mutex_unlock(&m);
}

struct waiter_run {
	mutex *lock;
	int mode;		// 0 plain, 1 interruptible, 2 killable
	int result;
	bool got;
	completion done;
};

int waiting_thread(void *arg)
{
	waiter_run *w = (waiter_run *)arg;
	int r = 0;
	if (w->mode == 0)
		mutex_lock(w->lock);
	else if (w->mode == 1)
		r = mutex_lock_interruptible(w->lock);
	else
		r = mutex_lock_killable(w->lock);
	w->result = r;
	if (!r) {
		WRITE_ONCE(w->got, true);
		mutex_unlock(w->lock);
	}
	complete(&w->done);
	do_exit(0);
}

// The first waiter wakes, finds the lock taken again and asks for hand-off;
// the next unlock names it as owner with the pick-up flag, and only it can
// complete the acquisition.
void starved_first_waiter_gets_the_lock_handed_over(ktest *t)
{
	DEFINE_MUTEX(m);
	waiter_run w = {&m, 0, -1, false, {}};
	init_completion(&w.done);
	thread_set ts;
	mutex_lock(&m);
	KASSERT_TRUE(t, ts.start(waiting_thread, &w, "mutex-handoff"));
	task_struct *p = ts.tasks[0];
	KASSERT_TRUE(t, yield_until([&] { return sleeping(p); }));
	KEXPECT_EQ(t, owner_word(&m), (unsigned long)current | MUTEX_FLAG_WAITERS);

	// Release and take it back before the woken waiter runs.
	mutex_unlock(&m);
	KEXPECT_EQ(t, owner_word(&m), MUTEX_FLAG_WAITERS);
	mutex_lock(&m);
	bool asked = yield_until([&] { return (owner_word(&m) & MUTEX_FLAG_HANDOFF) && sleeping(p); });
	KEXPECT_TRUE(t, asked);
	KEXPECT_FALSE(t, READ_ONCE(w.got));

	mutex_unlock(&m);
	if (asked) {
		KEXPECT_EQ(t, owner_word(&m), (unsigned long)p | MUTEX_FLAG_PICKUP | MUTEX_FLAG_WAITERS);
		KEXPECT_EQ(t, mutex_trylock(&m), 0);
	}
	wait_for_completion(&w.done);
	KEXPECT_TRUE(t, w.got);
	// The last waiter gone, all three flags went with it.
	KEXPECT_EQ(t, owner_word(&m), 0);
}

// A waiter with a pending signal: the interruptible form gives up, the
// killable one keeps waiting for a fatal signal only.
void signals_end_only_the_waits_that_admit_them(ktest *t)
{
	static const struct {
		const char *what;
		int mode;
		int result;
	} cases[] = {
		{"interruptible", 1, -EINTR},
		{"killable", 2, 0},
	};
	for (const auto &c : cases) {
		DEFINE_MUTEX(m);
		waiter_run w = {&m, c.mode, -1, false, {}};
		init_completion(&w.done);
		thread_set ts;
		mutex_lock(&m);
		if (!KEXPECT_TRUE(t, ts.start(waiting_thread, &w, "mutex-signal"))) {
			mutex_unlock(&m);
			return;
		}
		task_struct *p = ts.tasks[0];
		KEXPECT_TRUE(t, yield_until([&] { return sleeping(p); }));
		set_tsk_thread_flag(p, TIF_SIGPENDING);
		wake_up_process(p);
		yield_until([&] { return completion_done(&w.done) || sleeping(p); });
		mutex_unlock(&m);
		wait_for_completion(&w.done);
		clear_tsk_thread_flag(p, TIF_SIGPENDING);
		if (!KEXPECT_EQ(t, w.result, c.result))
			ktest_fail(t, __FILE__, __LINE__, "case %s", c.what);
		KEXPECT_EQ(t, w.got, c.result == 0);
		KEXPECT_EQ(t, owner_word(&m), 0);
		KEXPECT_TRUE(t, list_empty(&m.wait_list));
	}
}

void atomic_dec_and_mutex_lock_locks_only_at_zero(ktest *t)
{
	DEFINE_MUTEX(m);
	atomic_t cnt;
	atomic_set(&cnt, 5);
	KEXPECT_EQ(t, atomic_dec_and_mutex_lock(&cnt, &m), 0);
	KEXPECT_EQ(t, atomic_read(&cnt), 4);
	KEXPECT_FALSE(t, mutex_is_locked(&m));
	atomic_set(&cnt, 1);
	KEXPECT_EQ(t, atomic_dec_and_mutex_lock(&cnt, &m), 1);
	KEXPECT_EQ(t, atomic_read(&cnt), 0);
	KEXPECT_TRUE(t, mutex_is_locked(&m));
	mutex_unlock(&m);
}

// --- Wound/wait ---------------------------------------------------------------

DEFINE_WD_CLASS(test_wd_class);
DEFINE_WW_CLASS(test_ww_class);

struct ww_run {
	ww_mutex l1, l2;
	ww_class *cls;
	bool young_holds_l1;	// the younger context takes l1 before l2
	int first_result;
	int retry_l1;
	unsigned int wounded;
	completion done;
};

// The younger context: l1 (maybe), then l2; on -EDEADLK it backs off,
// waits for l2 alone and takes l1 after it.
int young_context_thread(void *arg)
{
	ww_run *r = (ww_run *)arg;
	ww_acquire_ctx ctx;
	ww_acquire_init(&ctx, r->cls);
	if (r->young_holds_l1)
		(void)ww_mutex_lock(&r->l1, &ctx);
	int ret = ww_mutex_lock(&r->l2, &ctx);
	r->first_result = ret;
	r->wounded = ctx.wounded;
	if (ret == -EDEADLK) {
		ww_mutex_unlock(&r->l1);
		ww_mutex_lock_slow(&r->l2, &ctx);
		r->retry_l1 = ww_mutex_lock(&r->l1, &ctx);
	} else if (!r->young_holds_l1) {
		r->retry_l1 = ww_mutex_lock(&r->l1, &ctx);
	} else {
		r->retry_l1 = 0;
	}
	ww_acquire_done(&ctx);
	ww_mutex_unlock(&r->l2);
	ww_mutex_unlock(&r->l1);
	ww_acquire_fini(&ctx);
	complete(&r->done);
	do_exit(0);
}

// An older context holds l2 and then wants l1. A younger one that holds l1
// must back off with -EDEADLK: at once under wait-die, once wounded under
// wound-wait; one that holds nothing simply waits.
void younger_context_backs_off(ktest *t)
{
	static const struct {
		const char *what;
		bool wait_die;
		bool young_holds_l1;
		int first_result;
		unsigned int wounded;
	} cases[] = {
		{"wait-die, younger holds a lock", true, true, -EDEADLK, 0},
		{"wound-wait, younger holds a lock", false, true, -EDEADLK, 1},
		{"wait-die, younger holds nothing", true, false, 0, 0},
	};
	for (const auto &c : cases) {
		ww_run r = {};
		r.cls = c.wait_die ? &test_wd_class : &test_ww_class;
		ww_mutex_init(&r.l1, r.cls);
		ww_mutex_init(&r.l2, r.cls);
		r.young_holds_l1 = c.young_holds_l1;
		r.first_result = r.retry_l1 = 1;
		init_completion(&r.done);

		ww_acquire_ctx old_ctx;
		ww_acquire_init(&old_ctx, r.cls);
		KEXPECT_EQ(t, ww_mutex_lock(&r.l2, &old_ctx), 0);
		KEXPECT_EQ(t, ww_mutex_lock(&r.l2, &old_ctx), -EALREADY);
		{
			thread_set ts;
			bool ok = KEXPECT_TRUE(t, ts.start(young_context_thread, &r, "ww-young"));
			ok = ok && KEXPECT_TRUE(t, yield_until([&] { return !list_empty(&r.l2.base.wait_list); }));
			if (ok)
				KEXPECT_EQ(t, ww_mutex_lock(&r.l1, &old_ctx), 0);
			KEXPECT_EQ(t, old_ctx.acquired, ok ? 2u : 1u);
			if (ok)
				ww_mutex_unlock(&r.l1);
			ww_mutex_unlock(&r.l2);
			KEXPECT_EQ(t, old_ctx.acquired, 0);
			if (ok)
				wait_for_completion(&r.done);
		}
		ww_acquire_fini(&old_ctx);
		bool ok = KEXPECT_EQ(t, r.first_result, c.first_result);
		ok &= KEXPECT_EQ(t, r.retry_l1, 0);
		ok &= KEXPECT_EQ(t, r.wounded, c.wounded);
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "case %s", c.what);
		KEXPECT_FALSE(t, ww_mutex_is_locked(&r.l1) || ww_mutex_is_locked(&r.l2));
	}
}

void ww_trylock_and_unlock_keep_the_count(ktest *t)
{
	ww_mutex l;
	ww_mutex_init(&l, &test_ww_class);
	ww_acquire_ctx ctx;
	ww_acquire_init(&ctx, &test_ww_class);
	KEXPECT_EQ(t, ww_mutex_trylock(&l, &ctx), 1);
	KEXPECT_TRUE(t, l.ctx == &ctx);
	KEXPECT_EQ(t, ctx.acquired, 1);
	KEXPECT_EQ(t, ww_mutex_trylock(&l, &ctx), 0);
	ww_mutex_unlock(&l);
	KEXPECT_EQ(t, ctx.acquired, 0);
	KEXPECT_TRUE(t, l.ctx == nullptr);
	// Held without a context, then released: the count stays at 0.
	KEXPECT_EQ(t, ww_mutex_lock(&l, nullptr), 0);
	l.ctx = &ctx;
	ww_mutex_unlock(&l);
	KEXPECT_EQ(t, ctx.acquired, 0);
	ww_acquire_fini(&ctx);
}

// --- RT-mutexes ----------------------------------------------------------------


unsigned long rt_owner_word(rt_mutex *m) { return (unsigned long)atomic_long_read(&m->rtmutex.owner); }

void rt_uncontended_lock_and_trylock(ktest *t)
{
	DEFINE_RT_MUTEX(m);
	rt_mutex_lock(&m);
	KEXPECT_EQ(t, rt_owner_word(&m), (unsigned long)current);
	// An owned lock: the trylock fails and leaves the word alone.
	KEXPECT_EQ(t, rt_mutex_trylock(&m), 0);
	KEXPECT_EQ(t, rt_owner_word(&m), (unsigned long)current);
	rt_mutex_unlock(&m);
	KEXPECT_EQ(t, rt_owner_word(&m), 0);
	KEXPECT_EQ(t, rt_mutex_trylock(&m), 1);
	rt_mutex_unlock(&m);
	KEXPECT_EQ(t, rt_mutex_lock_interruptible(&m), 0);
	rt_mutex_unlock(&m);
	KEXPECT_FALSE(t, rt_mutex_is_locked(&m));
}

// --- Misuse -------------------------------------------------------------------

struct foreign_unlock {
	mutex *lock;
	int done;
};

int foreign_unlock_thread(void *arg)
{
	foreign_unlock *f = (foreign_unlock *)arg;
	mutex_unlock(f->lock);
	WRITE_ONCE(f->done, 1);
	do_exit(0);
}

// A release by a task that does not hold the mutex, and the release of a
// free one, are reported and change nothing.
void unlock_without_owning_is_reported_and_ignored(ktest *t)
{
	DEFINE_MUTEX(m);
	thread_set ts;
	foreign_unlock f = {&m, 0};
	mutex_lock(&m);
	u64 mark = ktest_log_mark();
	bool started = ts.start(foreign_unlock_thread, &f, "mutex-foreign");
	KEXPECT_TRUE(t, started && yield_until([&] { return READ_ONCE(f.done) == 1; }));
	KEXPECT_EQ(t, ktest_log_count(mark, "not held by mutex-foreign/"), 1);
	KEXPECT_EQ(t, owner_word(&m), (unsigned long)current);
	mutex_unlock(&m);
	KEXPECT_EQ(t, owner_word(&m), 0ul);

	mark = ktest_log_mark();
	mutex_unlock(&m);
	KEXPECT_EQ(t, ktest_log_count(mark, "mutex_unlock: mutex "), 1);
	KEXPECT_EQ(t, owner_word(&m), 0ul);
	KEXPECT_EQ(t, mutex_trylock(&m), 1);
	mutex_unlock(&m);
}

// --- Benchmark ----------------------------------------------------------------

void bench_uncontended_lock_unlock(ktest *t)
{
	constexpr unsigned int pairs = 20000;
	DEFINE_MUTEX(m);
	for (unsigned int i = 0; i < 100; i++) {
		mutex_lock(&m);
		mutex_unlock(&m);
	}
	u64 start = rdtsc_ordered();
	for (unsigned int i = 0; i < pairs; i++) {
		mutex_lock(&m);
		mutex_unlock(&m);
	}
	u64 per = (rdtsc_ordered() - start) / pairs;
	KEXPECT_TRUE(t, per > 0);
	ktest_bench_report(t, "mutex lock+unlock, uncontended: %llu instructions per pair", per);
}

} // namespace

KTEST_SUITE(mutex,
	    KTEST_CASE(uncontended_lock_stores_the_owner_alone),
	    KTEST_CASE(contended_threads_exclude_each_other),
	    KTEST_CASE(starved_first_waiter_gets_the_lock_handed_over),
	    KTEST_CASE(signals_end_only_the_waits_that_admit_them),
	    KTEST_CASE(atomic_dec_and_mutex_lock_locks_only_at_zero),
	    KTEST_CASE(younger_context_backs_off),
	    KTEST_CASE(ww_trylock_and_unlock_keep_the_count),
	    KTEST_CASE(rt_uncontended_lock_and_trylock),

	    KTEST_CASE(unlock_without_owning_is_reported_and_ignored),
	    KTEST_BENCH(bench_uncontended_lock_unlock));
