// RT-mutexes with priority inheritance: a boost carried along a chain of
// three blocked owners and undone on release, the chain walk's deadlock and
// depth checks through proxy locking, the proxy wait and clean-up, and the
// kernel-internal policy change the boost builds on.
#include <omvek/ktest.h>
#include <omvek/rtmutex.h>
#include <omvek/completion.h>
#include <omvek/errno.h>
#include <omvek/hrtimer.h>
#include <omvek/ktime.h>
#include <asm/msr.h>
#include "lock_threads.h"

using namespace lock_test;

namespace {

bool lock_has_waiters(rt_mutex *m) { return !RB_EMPTY_ROOT(&m->rtmutex.waiters.rb_root); }

// --- A chain of three owners ---------------------------------------------------
//
// C holds l3 and sleeps until released; B holds l2 and waits for l3; A holds
// l1 and waits for l2; R, a FIFO task, waits for l1.

struct chain_run {
	rt_mutex l1, l2, l3;
	completion release_c;
	task_struct *a, *b, *c;
	int holds[3];			// A, B, C hold their first lock
	int got_by_r;
	// The priority of the previous owner as its waiter first runs with
	// the lock: B sees C's, A sees B's, R sees A's.
	int prev_owner_prio[3];
	int own_prio_after[3];		// each of A, B, C after its last unlock
	int saved_depth;

	chain_run()
	{
		rt_mutex_init(&l1);
		rt_mutex_init(&l2);
		rt_mutex_init(&l3);
		init_completion(&release_c);
		a = b = c = nullptr;
		for (int i = 0; i < 3; i++)
			holds[i] = prev_owner_prio[i] = own_prio_after[i] = -1000;
		got_by_r = 0;
		saved_depth = max_lock_depth;
	}
	// Lets every thread run to its end whatever failed.
	~chain_run()
	{
		max_lock_depth = saved_depth;
		complete_all(&release_c);
	}
};

chain_run *cr;

int chain_c(void *)
{
	rt_mutex_lock(&cr->l3);
	WRITE_ONCE(cr->holds[2], 1);
	wait_for_completion(&cr->release_c);
	rt_mutex_unlock(&cr->l3);
	cr->own_prio_after[2] = current->eff_prio;
	do_exit(0);
}

int chain_b(void *)
{
	rt_mutex_lock(&cr->l2);
	WRITE_ONCE(cr->holds[1], 1);
	rt_mutex_lock(&cr->l3);
	cr->prev_owner_prio[0] = READ_ONCE(cr->c->eff_prio);
	rt_mutex_unlock(&cr->l3);
	rt_mutex_unlock(&cr->l2);
	cr->own_prio_after[1] = current->eff_prio;
	do_exit(0);
}

int chain_a(void *)
{
	rt_mutex_lock(&cr->l1);
	WRITE_ONCE(cr->holds[0], 1);
	rt_mutex_lock(&cr->l2);
	cr->prev_owner_prio[1] = READ_ONCE(cr->b->eff_prio);
	rt_mutex_unlock(&cr->l2);
	rt_mutex_unlock(&cr->l1);
	cr->own_prio_after[0] = current->eff_prio;
	do_exit(0);
}

int chain_r(void *)
{
	sched_set_fifo(current);
	rt_mutex_lock(&cr->l1);
	cr->prev_owner_prio[2] = READ_ONCE(cr->a->eff_prio);
	WRITE_ONCE(cr->got_by_r, 1);
	rt_mutex_unlock(&cr->l1);
	do_exit(0);
}

bool blocked(task_struct *p) { return READ_ONCE(p->pi_blocked_on) && sleeping(p); }

void boost_travels_a_chain_of_three_locks_and_unwinds(ktest *t)
{
	thread_set ts;
	chain_run run;
	cr = &run;
	KASSERT_TRUE(t, ts.start(chain_c, nullptr, "rt-chain-c"));
	run.c = ts.tasks[0];
	KASSERT_TRUE(t, yield_until([&] { return READ_ONCE(run.holds[2]) == 1; }));
	KASSERT_TRUE(t, ts.start(chain_b, nullptr, "rt-chain-b"));
	run.b = ts.tasks[1];
	KASSERT_TRUE(t, yield_until([&] { return blocked(run.b); }));
	KASSERT_TRUE(t, ts.start(chain_a, nullptr, "rt-chain-a"));
	run.a = ts.tasks[2];
	KASSERT_TRUE(t, yield_until([&] { return blocked(run.a); }));
	// Ordinary waiters boost nobody.
	KEXPECT_EQ(t, run.a->eff_prio, DEFAULT_PRIO);
	KEXPECT_EQ(t, run.b->eff_prio, DEFAULT_PRIO);
	KEXPECT_EQ(t, run.c->eff_prio, DEFAULT_PRIO);

	KASSERT_TRUE(t, ts.start(chain_r, nullptr, "rt-chain-r"));
	task_struct *r = ts.tasks[3];
	KASSERT_TRUE(t, yield_until([&] { return blocked(r); }));
	KEXPECT_EQ(t, r->eff_prio, MAX_RT_PRIO - 1 - 50);
	task_struct *const owners[] = {run.a, run.b, run.c};
	for (task_struct *p : owners) {
		KEXPECT_EQ(t, p->eff_prio, r->eff_prio);
		KEXPECT_EQ(t, p->base_prio, DEFAULT_PRIO);
		KEXPECT_TRUE(t, p->pi_top_task != nullptr);
	}
	KEXPECT_TRUE(t, run.a->pi_top_task == r);

	complete(&run.release_c);
	KASSERT_TRUE(t, yield_until([&] { return READ_ONCE(run.got_by_r) && run.own_prio_after[0] != -1000; }));
	// Each releaser was back at its own priority before its waiter ran.
	for (int i = 0; i < 3; i++) {
		KEXPECT_EQ(t, run.prev_owner_prio[i], DEFAULT_PRIO);
		KEXPECT_EQ(t, run.own_prio_after[i], DEFAULT_PRIO);
	}
	KEXPECT_FALSE(t, rt_mutex_is_locked(&run.l1) || rt_mutex_is_locked(&run.l2) || rt_mutex_is_locked(&run.l3));
}

// Proxy starts against the same chain: a limit of one step, a cycle back to
// C, and a plain queued wait that is cleaned up again.
void chain_walk_finds_cycles_and_the_depth_limit(ktest *t)
{
	thread_set ts;
	chain_run run;
	cr = &run;
	KASSERT_TRUE(t, ts.start(chain_c, nullptr, "rt-walk-c"));
	run.c = ts.tasks[0];
	KASSERT_TRUE(t, yield_until([&] { return READ_ONCE(run.holds[2]) == 1; }));
	KASSERT_TRUE(t, ts.start(chain_b, nullptr, "rt-walk-b"));
	run.b = ts.tasks[1];
	KASSERT_TRUE(t, yield_until([&] { return blocked(run.b); }));
	KASSERT_TRUE(t, ts.start(chain_a, nullptr, "rt-walk-a"));
	run.a = ts.tasks[2];
	KASSERT_TRUE(t, yield_until([&] { return blocked(run.a); }));

	// current -> l1 (A) -> l2 (B) -> l3: the second step is over a limit
	// of one; the message comes once for the same limit.
	rt_mutex_waiter w;
	max_lock_depth = 1;
	u64 mark = ktest_log_mark();
	KEXPECT_EQ(t, rt_mutex_start_proxy_lock(&run.l1.rtmutex, &w, current), -EDEADLK);
	KEXPECT_EQ(t, rt_mutex_start_proxy_lock(&run.l1.rtmutex, &w, current), -EDEADLK);
	KEXPECT_EQ(t, ktest_log_count(mark, "Maximum lock depth 1 reached task: "), 1);
	KEXPECT_FALSE(t, lock_has_waiters(&run.l1));
	KEXPECT_TRUE(t, current->pi_blocked_on == nullptr);
	max_lock_depth = run.saved_depth;

	// C waiting for l1 would wait for itself through A and B.
	KEXPECT_EQ(t, rt_mutex_start_proxy_lock(&run.l1.rtmutex, &w, run.c), -EDEADLK);
	KEXPECT_FALSE(t, lock_has_waiters(&run.l1));
	KEXPECT_TRUE(t, run.c->pi_blocked_on == nullptr);
	KEXPECT_FALSE(t, rt_mutex_is_locked(&run.l3) && rt_mutex_owner(&run.l3.rtmutex) != run.c);

	// Within the limit and without a cycle the waiter is queued.
	KEXPECT_EQ(t, rt_mutex_start_proxy_lock(&run.l1.rtmutex, &w, current), 0);
	KEXPECT_TRUE(t, lock_has_waiters(&run.l1));
	KEXPECT_TRUE(t, current->pi_blocked_on == &w);
	KEXPECT_TRUE(t, rt_mutex_cleanup_proxy_lock(&run.l1.rtmutex, &w));
	KEXPECT_FALSE(t, lock_has_waiters(&run.l1));
	KEXPECT_TRUE(t, current->pi_blocked_on == nullptr);

	complete(&run.release_c);
	KEXPECT_TRUE(t, yield_until([&] { return run.own_prio_after[0] != -1000; }));
	KEXPECT_FALSE(t, rt_mutex_is_locked(&run.l1));
}

// --- Proxy waits ---------------------------------------------------------------

struct holder_run {
	rt_mutex *lock;
	int holds;
	completion release;
};

int holder_thread(void *arg)
{
	holder_run *h = (holder_run *)arg;
	rt_mutex_lock(h->lock);
	WRITE_ONCE(h->holds, 1);
	wait_for_completion(&h->release);
	rt_mutex_unlock(h->lock);
	do_exit(0);
}

// A waiter queued for current by proxy is woken by the release and takes
// the lock in the wait; the clean-up then has nothing to remove. A timed
// wait that runs out leaves a waiter that the clean-up removes.
void proxy_waiter_takes_the_released_lock(ktest *t)
{
	DEFINE_RT_MUTEX(m);
	rt_mutex_init(&m);
	thread_set ts;
	holder_run h = {&m, 0, {}};
	init_completion(&h.release);
	struct release_guard {
		holder_run *h;
		~release_guard() { complete_all(&h->release); }
	} g{&h};
	KASSERT_TRUE(t, ts.start(holder_thread, &h, "rt-proxy-owner"));
	KASSERT_TRUE(t, yield_until([&] { return READ_ONCE(h.holds) == 1; }));

	rt_mutex_waiter w;
	hrtimer_sleeper to;
	hrtimer_init_sleeper(&to, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	hrtimer_set_expires(&to.timer, ktime_set(0, 2000000));
	KASSERT_EQ(t, rt_mutex_start_proxy_lock(&m.rtmutex, &w, current), 0);
	hrtimer_sleeper_start_expires(&to, HRTIMER_MODE_REL);
	KEXPECT_EQ(t, rt_mutex_wait_proxy_lock(&m.rtmutex, &to, &w), -ETIMEDOUT);
	(void)hrtimer_cancel(&to.timer);
	KEXPECT_TRUE(t, rt_mutex_cleanup_proxy_lock(&m.rtmutex, &w));
	KEXPECT_FALSE(t, lock_has_waiters(&m));
	KEXPECT_TRUE(t, rt_mutex_owner(&m.rtmutex) == ts.tasks[0]);

	KASSERT_EQ(t, rt_mutex_start_proxy_lock(&m.rtmutex, &w, current), 0);
	complete(&h.release);
	KEXPECT_EQ(t, rt_mutex_wait_proxy_lock(&m.rtmutex, nullptr, &w), 0);
	KEXPECT_TRUE(t, rt_mutex_owner(&m.rtmutex) == current);
	KEXPECT_FALSE(t, rt_mutex_cleanup_proxy_lock(&m.rtmutex, &w));
	KEXPECT_TRUE(t, current->pi_blocked_on == nullptr);
	rt_mutex_unlock(&m);
	KEXPECT_EQ(t, (unsigned long)atomic_long_read(&m.rtmutex.owner), 0ul);

	// A free lock is taken for the task at once.
	KEXPECT_EQ(t, rt_mutex_start_proxy_lock(&m.rtmutex, &w, current), 1);
	KEXPECT_TRUE(t, rt_mutex_owner(&m.rtmutex) == current);
	rt_mutex_futex_unlock(&m.rtmutex);
	KEXPECT_FALSE(t, rt_mutex_is_locked(&m));
}

// An owner set for another task, its release, and the futex trylocks.
void proxy_owner_and_futex_trylock(ktest *t)
{
	rt_mutex_base b;
	rt_mutex_init_proxy_locked(&b, &init_task);
	KEXPECT_TRUE(t, rt_mutex_owner(&b) == &init_task);
	KEXPECT_EQ(t, rt_mutex_futex_trylock(&b), 0);
	rt_mutex_proxy_unlock(&b);
	KEXPECT_EQ(t, (unsigned long)atomic_long_read(&b.owner), 0ul);
	KEXPECT_EQ(t, rt_mutex_futex_trylock(&b), 1);
	KEXPECT_TRUE(t, rt_mutex_owner(&b) == current);
	KEXPECT_EQ(t, (unsigned long)atomic_long_read(&b.owner), (unsigned long)current);
	rt_mutex_futex_unlock(&b);
	KEXPECT_FALSE(t, rt_mutex_base_is_locked(&b));
}

// --- Giving up and arrival order -------------------------------------------------

struct give_up_run {
	rt_mutex lock;
	task_struct *owner;
	int owner_holds;
	int result;
	int owner_prio_after;	// the owner's priority once the waiter gave up
	int done;
	completion release;
};

int give_up_owner(void *arg)
{
	give_up_run *g = (give_up_run *)arg;
	rt_mutex_lock(&g->lock);
	WRITE_ONCE(g->owner_holds, 1);
	wait_for_completion(&g->release);
	rt_mutex_unlock(&g->lock);
	do_exit(0);
}

int give_up_waiter(void *arg)
{
	give_up_run *g = (give_up_run *)arg;
	sched_set_fifo(current);
	g->result = rt_mutex_lock_interruptible(&g->lock);
	g->owner_prio_after = READ_ONCE(g->owner->eff_prio);
	if (!g->result)
		rt_mutex_unlock(&g->lock);
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	WRITE_ONCE(g->done, 1);
	do_exit(0);
}

// A real-time waiter that a signal takes off the lock leaves its owner at
// the owner's own priority again.
void waiter_that_gives_up_deboosts_the_owner(ktest *t)
{
	thread_set ts;
	give_up_run g;
	rt_mutex_init(&g.lock);
	g.owner = nullptr;
	g.owner_holds = g.done = 0;
	g.result = g.owner_prio_after = -1000;
	init_completion(&g.release);
	struct release_guard {
		completion *c;
		~release_guard() { complete_all(c); }
	} rg{&g.release};
	KASSERT_TRUE(t, ts.start(give_up_owner, &g, "rt-giveup-owner"));
	g.owner = ts.tasks[0];
	KASSERT_TRUE(t, yield_until([&] { return READ_ONCE(g.owner_holds) == 1; }));
	KASSERT_TRUE(t, ts.start(give_up_waiter, &g, "rt-giveup-waiter"));
	task_struct *w = ts.tasks[1];
	KASSERT_TRUE(t, yield_until([&] { return blocked(w); }));
	KEXPECT_EQ(t, g.owner->eff_prio, w->eff_prio);
	set_tsk_thread_flag(w, TIF_SIGPENDING);
	wake_up_process(w);
	KASSERT_TRUE(t, yield_until([&] { return READ_ONCE(g.done) == 1; }));
	KEXPECT_EQ(t, g.result, -EINTR);
	KEXPECT_EQ(t, g.owner_prio_after, DEFAULT_PRIO);
	KEXPECT_TRUE(t, g.owner->pi_top_task == nullptr);
	KEXPECT_FALSE(t, lock_has_waiters(&g.lock));
	KEXPECT_TRUE(t, rt_mutex_owner(&g.lock.rtmutex) == g.owner);
}

struct order_run {
	rt_mutex lock;
	int next;
	int order[2];
};

struct order_arg {
	order_run *run;
	int id;
};

int ordered_waiter(void *arg)
{
	order_arg *a = (order_arg *)arg;
	rt_mutex_lock(&a->run->lock);
	a->run->order[a->run->next++] = a->id;
	rt_mutex_unlock(&a->run->lock);
	do_exit(0);
}

// Two ordinary waiters wait as equals and are granted in arrival order.
void ordinary_waiters_are_granted_in_arrival_order(ktest *t)
{
	thread_set ts;
	order_run r;
	rt_mutex_init(&r.lock);
	r.next = 0;
	r.order[0] = r.order[1] = -1;
	order_arg a1 = {&r, 1}, a2 = {&r, 2};
	rt_mutex_lock(&r.lock);
	bool ok = ts.start(ordered_waiter, &a1, "rt-order-1") && yield_until([&] { return blocked(ts.tasks[0]); });
	ok = ok && ts.start(ordered_waiter, &a2, "rt-order-2") && yield_until([&] { return blocked(ts.tasks[1]); });
	KEXPECT_TRUE(t, ok);
	KEXPECT_EQ(t, current->eff_prio, DEFAULT_PRIO);
	rt_mutex_unlock(&r.lock);
	KASSERT_TRUE(t, ok && yield_until([&] { return READ_ONCE(r.next) == 2; }));
	KEXPECT_EQ(t, r.order[0], 1);
	KEXPECT_EQ(t, r.order[1], 2);
}

// --- Policy changes ------------------------------------------------------------

// Requests out of range change nothing.
void setscheduler_refuses_bad_requests(ktest *t)
{
	struct {
		int policy;
		int prio;
		int want;
	} const cases[] = {
		{SCHED_FIFO, 0, -EINVAL},	// real-time needs a priority
		{SCHED_NORMAL, 5, -EINVAL},	// others must have none
		{4, 1, -EINVAL},		// no such policy
		{SCHED_RR, 100, -EINVAL},	// above 99
	};
	int before = current->eff_prio;
	for (const auto &c : cases) {
		sched_param_record sp = {c.prio};
		KEXPECT_EQ(t, sched_setscheduler_nocheck(current, c.policy, &sp), c.want);
	}
	sched_attr_record attr = {};
	attr.sched_policy = SCHED_NORMAL;
	attr.sched_flags = SCHED_FLAG_UTIL_CLAMP_MIN;
	KEXPECT_EQ(t, sched_setattr_nocheck(current, &attr), -EOPNOTSUPP);
	KEXPECT_EQ(t, current->eff_prio, before);
	KEXPECT_EQ(t, current->policy, (unsigned int)SCHED_NORMAL);
}

struct policy_run {
	int prio_seen[3];
	int policy_seen;
};

int policy_thread(void *arg)
{
	policy_run *p = (policy_run *)arg;
	sched_set_fifo_low(current);
	p->prio_seen[0] = current->eff_prio;
	p->policy_seen = (int)current->policy;
	sched_set_fifo(current);
	p->prio_seen[1] = current->eff_prio;
	sched_set_normal(current, 5);
	p->prio_seen[2] = current->eff_prio;
	do_exit(0);
}

// A running task moves to FIFO and back to normal with another nice.
void running_task_changes_class(ktest *t)
{
	thread_set ts;
	policy_run p = {{0, 0, 0}, -1};
	KASSERT_TRUE(t, ts.start(policy_thread, &p, "policy"));
	task_struct *q = ts.tasks[0];
	KASSERT_TRUE(t, yield_until([&] { return READ_ONCE(q->run_state) == TASK_DEAD; }));
	KEXPECT_EQ(t, p.policy_seen, SCHED_FIFO);
	KEXPECT_EQ(t, p.prio_seen[0], 98);
	KEXPECT_EQ(t, p.prio_seen[1], 49);
	KEXPECT_EQ(t, p.prio_seen[2], DEFAULT_PRIO + 5);
}

// --- Benchmark ----------------------------------------------------------------

void bench_rt_uncontended_lock_unlock(ktest *t)
{
	constexpr unsigned int pairs = 20000;
	DEFINE_RT_MUTEX(m);
	rt_mutex_init(&m);
	u64 start = rdtsc_ordered();
	for (unsigned int i = 0; i < pairs; i++) {
		rt_mutex_lock(&m);
		rt_mutex_unlock(&m);
	}
	u64 per = (rdtsc_ordered() - start) / pairs;
	KEXPECT_TRUE(t, per > 0);
	ktest_bench_report(t, "rt_mutex lock+unlock, uncontended: %llu instructions per pair", per);
}

} // namespace

KTEST_SUITE(rtmutex,
	    KTEST_CASE(boost_travels_a_chain_of_three_locks_and_unwinds),
	    KTEST_CASE(chain_walk_finds_cycles_and_the_depth_limit),
	    KTEST_CASE(proxy_waiter_takes_the_released_lock),
	    KTEST_CASE(proxy_owner_and_futex_trylock),
	    KTEST_CASE(waiter_that_gives_up_deboosts_the_owner),
	    KTEST_CASE(ordinary_waiters_are_granted_in_arrival_order),
	    KTEST_CASE(setscheduler_refuses_bad_requests),
	    KTEST_CASE(running_task_changes_class),
	    KTEST_BENCH(bench_rt_uncontended_lock_unlock));
