// In-kernel tests of workqueues: exclusive queueing, max_active and the
// inactive list, flushing, cancelling (also of a running item), delayed and
// RCU work, concurrency management when a work item blocks, and the rescuer
// taking over when no worker can be created.
#include <omvek/ktest.h>
#include <omvek/workqueue.h>
#include <omvek/sched.h>
#include <omvek/jiffies.h>
#include <omvek/atomic.h>
#include <omvek/timer.h>
#include <omvek/rcupdate.h>
#include <omvek/string.h>
#include <omvek/printk.h>
#include <asm/vdso/processor.h>

namespace {

// A work item that counts its runs and, when asked, blocks until released;
// it also records the highest number of its kind running at once.
struct probe_work {
	work_struct work;
	delayed_work dwork;
	rcu_work rwork;
	atomic_t runs;
	unsigned long ran_at;
	volatile bool block;
	volatile bool release;
	volatile bool started;
	volatile bool finished;
	bool by_rescuer;
	char comm[16];
	atomic_t *concurrent;
	atomic_t *max_seen;
	int sleep_ticks;
};

void probe_body(probe_work *p)
{
	p->started = true;
	p->by_rescuer = current_is_workqueue_rescuer();
	strscpy(p->comm, current->comm, sizeof(p->comm));
	if (p->concurrent) {
		int now = atomic_inc_return(p->concurrent);
		int seen;
		while ((seen = atomic_read(p->max_seen)) < now && atomic_cmpxchg(p->max_seen, seen, now) != seen)
			;
	}
	while (p->block && !p->release)
		schedule_timeout_uninterruptible(1);
	if (p->sleep_ticks)
		schedule_timeout_uninterruptible(p->sleep_ticks);
	if (p->concurrent)
		atomic_dec(p->concurrent);
	p->ran_at = jiffies;
	atomic_inc(&p->runs);
	p->finished = true;
}

void probe_fn(work_struct *work)
{
	probe_body(container_of(work, probe_work, work));
}

void probe_dfn(work_struct *work)
{
	probe_body(container_of(to_delayed_work(work), probe_work, dwork));
}

void probe_rfn(work_struct *work)
{
	probe_body(container_of(to_rcu_work(work), probe_work, rwork));
}

void init_probe(probe_work *p)
{
	*p = {};
	INIT_WORK(&p->work, probe_fn);
	INIT_DELAYED_WORK(&p->dwork, probe_dfn);
	INIT_RCU_WORK(&p->rwork, probe_rfn);
}

// Waits up to limit ticks for cond; the value of cond at the end.
template <typename F> bool wait_for(F cond, int limit = 500)
{
	while (!cond() && limit-- > 0)
		schedule_timeout_uninterruptible(1);
	return cond();
}

// A workqueue of the case's own, drained and destroyed on every exit.
struct wq_fixture {
	workqueue_struct *wq;
	probe_work *blocker = nullptr;
	explicit wq_fixture(workqueue_struct *w) : wq(w) {}
	~wq_fixture()
	{
		if (blocker)
			blocker->release = true;
		if (wq)
			destroy_workqueue(wq);
	}
};

// A timer that releases a blocked probe, so that a case can wait in a call
// while the item it waits for is still blocked.
struct releaser {
	timer_list timer;
	probe_work *p;
	static void fire(timer_list *tl)
	{
		releaser *r = from_timer(r, tl, timer);
		r->p->release = true;
	}
	releaser(probe_work *pw, unsigned long ticks) : p(pw)
	{
		timer_setup(&timer, fire, 0);
		mod_timer(&timer, jiffies + ticks);
	}
	~releaser() { timer_delete_sync(&timer); }
};

void tc_queued_twice_runs_once(ktest *t)
{
	wq_fixture f(alloc_ordered_workqueue("kt_once", 0));
	KASSERT_TRUE(t, f.wq != nullptr);
	probe_work blocker, a, b;
	init_probe(&blocker);
	init_probe(&a);
	init_probe(&b);
	blocker.block = true;
	f.blocker = &blocker;
	KEXPECT_TRUE(t, queue_work(f.wq, &blocker.work));
	KASSERT_TRUE(t, wait_for([&] { return blocker.started; }));
	// With one item active the others wait on the inactive list, marked.
	KEXPECT_TRUE(t, queue_work(f.wq, &a.work));
	KEXPECT_FALSE(t, queue_work(f.wq, &a.work));
	KEXPECT_TRUE(t, queue_work(f.wq, &b.work));
	KEXPECT_TRUE(t, work_pending(&a.work));
	KEXPECT_EQ(t, atomic_read(&a.work.data) & (WORK_STRUCT_INACTIVE | WORK_STRUCT_PWQ | WORK_STRUCT_PENDING),
		   (int)(WORK_STRUCT_INACTIVE | WORK_STRUCT_PWQ | WORK_STRUCT_PENDING));
	KEXPECT_TRUE(t, workqueue_congested(WORK_CPU_UNBOUND, f.wq));
	blocker.release = true;
	flush_workqueue(f.wq);
	KEXPECT_EQ(t, atomic_read(&a.runs), 1);
	KEXPECT_EQ(t, atomic_read(&b.runs), 1);
	KEXPECT_FALSE(t, work_pending(&a.work));
	// Ordered: b, queued after a, finished after it.
	KEXPECT_TRUE(t, time_after_eq(b.ran_at, a.ran_at));
	KEXPECT_TRUE(t, queue_work(f.wq, &a.work));
	flush_workqueue(f.wq);
	KEXPECT_EQ(t, atomic_read(&a.runs), 2);
}

void tc_max_active_honoured(ktest *t)
{
	static const int limits[] = {1, 2, 3};
	for (int limit : limits) {
		wq_fixture f(alloc_workqueue("kt_max%d", 0, limit, limit));
		KASSERT_TRUE(t, f.wq != nullptr);
		atomic_t concurrent = ATOMIC_INIT(0), max_seen = ATOMIC_INIT(0);
		probe_work items[6];
		for (auto &p : items) {
			init_probe(&p);
			p.concurrent = &concurrent;
			p.max_seen = &max_seen;
			// Sleeping items let concurrency management start others.
			p.sleep_ticks = 2;
			KEXPECT_TRUE(t, queue_work(f.wq, &p.work));
		}
		flush_workqueue(f.wq);
		for (auto &p : items)
			KEXPECT_EQ(t, atomic_read(&p.runs), 1);
		KEXPECT_EQ(t, atomic_read(&max_seen), limit);
	}
}

void tc_max_active_clamped(ktest *t)
{
	static const struct {
		int requested;
		bool warns;
	} cases[] = {{0, false}, {1, false}, {512, false}, {513, true}, {1000, true}, {-3, true}};
	for (const auto &c : cases) {
		u64 mark = ktest_log_mark();
		wq_fixture f(alloc_workqueue("kt_clamp", 0, c.requested));
		KASSERT_TRUE(t, f.wq != nullptr);
		KEXPECT_EQ(t, ktest_log_has(mark, "is out of range, clamping between 1 and 512"), c.warns);
	}
}

void tc_flush_work_waits(ktest *t)
{
	wq_fixture f(alloc_workqueue("kt_flush", 0, 1));
	KASSERT_TRUE(t, f.wq != nullptr);
	probe_work blocker, items[3];
	init_probe(&blocker);
	blocker.block = true;
	f.blocker = &blocker;
	KEXPECT_FALSE(t, flush_work(&blocker.work));
	KEXPECT_TRUE(t, queue_work(f.wq, &blocker.work));
	for (auto &p : items) {
		init_probe(&p);
		KEXPECT_TRUE(t, queue_work(f.wq, &p.work));
	}
	KASSERT_TRUE(t, wait_for([&] { return blocker.started; }));
	releaser r(&blocker, 3);
	// The last item sits behind three others.
	KEXPECT_TRUE(t, flush_work(&items[2].work));
	KEXPECT_EQ(t, atomic_read(&items[2].runs), 1);
	KEXPECT_TRUE(t, blocker.finished);
	KEXPECT_FALSE(t, flush_work(&items[2].work));
}

void tc_cancel(ktest *t)
{
	wq_fixture f(alloc_workqueue("kt_cancel", 0, 1));
	KASSERT_TRUE(t, f.wq != nullptr);
	probe_work running, waiting;
	init_probe(&running);
	init_probe(&waiting);
	running.block = true;
	f.blocker = &running;
	KEXPECT_TRUE(t, queue_work(f.wq, &running.work));
	KEXPECT_TRUE(t, queue_work(f.wq, &waiting.work));
	KASSERT_TRUE(t, wait_for([&] { return running.started; }));
	// A pending item comes off its queue and never runs.
	KEXPECT_TRUE(t, cancel_work_sync(&waiting.work));
	KEXPECT_FALSE(t, work_pending(&waiting.work));
	KEXPECT_EQ(t, work_busy(&running.work), WORK_BUSY_RUNNING);
	// A running one is waited for: released by the timer meanwhile.
	releaser r(&running, 3);
	KEXPECT_FALSE(t, cancel_work_sync(&running.work));
	KEXPECT_TRUE(t, running.finished);
	KEXPECT_EQ(t, atomic_read(&running.runs), 1);
	flush_workqueue(f.wq);
	KEXPECT_EQ(t, atomic_read(&waiting.runs), 0);
	KEXPECT_FALSE(t, cancel_work(&waiting.work));
}

void tc_delayed_work(ktest *t)
{
	wq_fixture f(alloc_workqueue("kt_delay", 0, 0));
	KASSERT_TRUE(t, f.wq != nullptr);
	probe_work a, b, c;
	init_probe(&a);
	init_probe(&b);
	init_probe(&c);

	unsigned long start = jiffies;
	KEXPECT_TRUE(t, queue_delayed_work(f.wq, &a.dwork, 5));
	KEXPECT_FALSE(t, queue_delayed_work(f.wq, &a.dwork, 5));
	KEXPECT_TRUE(t, wait_for([&] { return atomic_read(&a.runs) == 1; }));
	KEXPECT_TRUE(t, time_after_eq(a.ran_at, start + 5));

	// Re-arming: false on an idle item, true on a pending one; cancelling
	// a pending one stops its timer for good.
	KEXPECT_FALSE(t, mod_delayed_work(f.wq, &b.dwork, 1000));
	KEXPECT_TRUE(t, delayed_work_pending(&b.dwork));
	KEXPECT_TRUE(t, mod_delayed_work(f.wq, &b.dwork, 1000));
	KEXPECT_TRUE(t, cancel_delayed_work_sync(&b.dwork));
	KEXPECT_FALSE(t, cancel_delayed_work(&b.dwork));
	KEXPECT_FALSE(t, timer_pending(&b.dwork.timer));

	// Flushing a timed item queues it now and waits for it.
	start = jiffies;
	KEXPECT_TRUE(t, queue_delayed_work(f.wq, &c.dwork, 1000));
	KEXPECT_TRUE(t, flush_delayed_work(&c.dwork));
	KEXPECT_EQ(t, atomic_read(&c.runs), 1);
	KEXPECT_TRUE(t, time_before(c.ran_at, start + 1000));
	KEXPECT_EQ(t, atomic_read(&b.runs), 0);
}

void tc_rcu_work(ktest *t)
{
	wq_fixture f(alloc_workqueue("kt_rcu", 0, 0));
	KASSERT_TRUE(t, f.wq != nullptr);
	probe_work a;
	init_probe(&a);
	KEXPECT_TRUE(t, queue_rcu_work(f.wq, &a.rwork));
	KEXPECT_FALSE(t, queue_rcu_work(f.wq, &a.rwork));
	KEXPECT_TRUE(t, flush_rcu_work(&a.rwork));
	KEXPECT_EQ(t, atomic_read(&a.runs), 1);
}

// A blocked work item must not hold up the rest of its pool.
void tc_blocking_item_lets_others_run(ktest *t)
{
	wq_fixture f(alloc_workqueue("kt_cm", 0, 0));
	KASSERT_TRUE(t, f.wq != nullptr);
	probe_work blocked, other;
	init_probe(&blocked);
	init_probe(&other);
	blocked.block = true;
	f.blocker = &blocked;
	KEXPECT_TRUE(t, queue_work(f.wq, &blocked.work));
	KASSERT_TRUE(t, wait_for([&] { return blocked.started; }));
	KEXPECT_TRUE(t, queue_work(f.wq, &other.work));
	KEXPECT_TRUE(t, wait_for([&] { return atomic_read(&other.runs) == 1; }));
	KEXPECT_FALSE(t, blocked.finished);
	blocked.release = true;
	flush_workqueue(f.wq);
	KEXPECT_EQ(t, atomic_read(&blocked.runs), 1);
}

namespace spin {
probe_work *other;
volatile bool saw_other;
void spin_fn(work_struct *work)
{
	probe_work *p = container_of(work, probe_work, work);
	p->started = true;
	unsigned long end = jiffies + 300;
	// Busy, never sleeping; the reschedule points let a woken worker in.
	while (time_before(jiffies, end) && !atomic_read(&other->runs))
		cond_resched();
	saw_other = atomic_read(&other->runs) == 1;
	atomic_inc(&p->runs);
}
} // namespace spin

// An item that keeps the CPU past the threshold stops counting as running,
// so the next item of its pool starts without waiting for it.
void tc_cpu_hog_lets_others_run(ktest *t)
{
	wq_fixture f(alloc_workqueue("kt_hog", 0, 0));
	KASSERT_TRUE(t, f.wq != nullptr);
	probe_work hog, other;
	init_probe(&hog);
	init_probe(&other);
	INIT_WORK(&hog.work, spin::spin_fn);
	spin::other = &other;
	spin::saw_other = false;
	KEXPECT_TRUE(t, queue_work(f.wq, &hog.work));
	KASSERT_TRUE(t, wait_for([&] { return hog.started; }));
	KEXPECT_TRUE(t, queue_work(f.wq, &other.work));
	flush_workqueue(f.wq);
	KEXPECT_TRUE(t, spin::saw_other);
	KEXPECT_EQ(t, atomic_read(&hog.runs), 1);
}

// Workers are named after their pool: CPU and worker id, "H" for the
// high-priority pool, "u" and the pool id for unbound pools.
void tc_worker_names(ktest *t)
{
	static const struct {
		unsigned int flags;
		const char *prefix;
		bool highpri_suffix;
	} cases[] = {
		{0, "kworker/0:", false},
		{WQ_HIGHPRI, "kworker/0:", true},
		{WQ_UNBOUND, "kworker/u", false},
	};
	for (const auto &c : cases) {
		wq_fixture f(alloc_workqueue("kt_names", c.flags, 0));
		KASSERT_TRUE(t, f.wq != nullptr);
		probe_work a;
		init_probe(&a);
		KEXPECT_TRUE(t, queue_work_on(0, f.wq, &a.work));
		flush_workqueue(f.wq);
		KEXPECT_EQ(t, atomic_read(&a.runs), 1);
		size_t n = strlen(c.prefix);
		KEXPECT_EQ(t, strncmp(a.comm, c.prefix, n), 0);
		size_t len = strlen(a.comm);
		KEXPECT_EQ(t, len > n && a.comm[len - 1] == 'H', c.highpri_suffix);
		KEXPECT_FALSE(t, a.by_rescuer);
	}
}

// When no worker can be created, a reclaim workqueue's rescuer runs its
// items; the high-priority unbound pool has one worker, which becomes the
// manager and cannot start another.
void tc_rescuer_runs_when_workers_cannot_be_created(ktest *t)
{
	wq_fixture f(alloc_workqueue("kt_reclaim", WQ_UNBOUND | WQ_HIGHPRI | WQ_MEM_RECLAIM, 0));
	KASSERT_TRUE(t, f.wq != nullptr);
	probe_work a;
	init_probe(&a);
	{
		ktest_restore<bool> fail(&wq_worker_create_fail, true);
		KEXPECT_TRUE(t, queue_work(f.wq, &a.work));
		KEXPECT_TRUE(t, wait_for([&] { return atomic_read(&a.runs) == 1; }));
	}
	KEXPECT_TRUE(t, a.by_rescuer);
	KEXPECT_STREQ(t, a.comm, "kworker/R-kt_re");
	flush_workqueue(f.wq);
}

// A worker that describes itself: stack dumps show its workqueue, item and
// description; its full name carries the description, "+" while it runs
// the item.
struct described_work {
	work_struct work;
	volatile bool release;
	volatile bool started;
	task_struct *task;
};

void described_fn(work_struct *work)
{
	described_work *d = container_of(work, described_work, work);
	set_worker_desc("kt-desc-%d", 7);
	d->task = current;
	d->started = true;
	while (!d->release)
		schedule_timeout_uninterruptible(1);
}

void tc_worker_description(ktest *t)
{
	wq_fixture f(alloc_workqueue("kt_described", 0, 0));
	KASSERT_TRUE(t, f.wq != nullptr);
	described_work d = {};
	INIT_WORK(&d.work, described_fn);
	struct releaser_on_exit {
		described_work *d;
		~releaser_on_exit() { d->release = true; }
	} r{&d};
	KEXPECT_TRUE(t, queue_work_on(0, f.wq, &d.work));
	KASSERT_TRUE(t, wait_for([&] { return d.started; }));
	static char name[64];
	wq_worker_comm(name, sizeof(name), d.task);
	KEXPECT_TRUE(t, strstr(name, "kworker/0:") == name);
	const char *plus = strchr(name, '+');
	KEXPECT_TRUE(t, plus && !strcmp(plus, "+kt-desc-7"));

	u64 mark = ktest_log_mark();
	print_worker_info(KERN_INFO, d.task);
	KEXPECT_TRUE(t, ktest_log_has(mark, "Workqueue: kt_described "));
	KEXPECT_TRUE(t, ktest_log_has(mark, "described_fn"));
	KEXPECT_TRUE(t, ktest_log_has(mark, " (kt-desc-7)"));
	mark = ktest_log_mark();
	print_worker_info(KERN_INFO, current);
	KEXPECT_EQ(t, ktest_log_count(mark, "Workqueue:"), 0);
}

} // namespace

KTEST_SUITE(workqueue, KTEST_CASE(tc_queued_twice_runs_once), KTEST_CASE(tc_max_active_honoured),
	    KTEST_CASE(tc_max_active_clamped), KTEST_CASE(tc_flush_work_waits), KTEST_CASE(tc_cancel),
	    KTEST_CASE(tc_delayed_work), KTEST_CASE(tc_rcu_work), KTEST_CASE(tc_blocking_item_lets_others_run),
	    KTEST_CASE(tc_cpu_hog_lets_others_run), KTEST_CASE(tc_worker_names),
	    KTEST_CASE(tc_rescuer_runs_when_workers_cannot_be_created), KTEST_CASE(tc_worker_description));
