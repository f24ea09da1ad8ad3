// In-kernel tests of kernel threads: creation through kthreadd, stop and its
// result, parking, binding, names, and kthread workers with their delayed
// items, flushes and cancels.
#include <omvek/ktest.h>
#include <omvek/kthread.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/jiffies.h>
#include <omvek/string.h>
#include <omvek/atomic.h>
#include <omvek/errno.h>
#include <omvek/err.h>
#include <omvek/completion.h>
#include <omvek/uaccess.h>
#include <omvek/mm.h>
#include <asm/user_space.h>

namespace {

// Stops k and waits until it has switched out for the last time, so that
// nothing a case started outlives it.
int stop_and_wait(task_struct *k)
{
	get_task_struct(k);
	int ret = kthread_stop(k);
	while (READ_ONCE(k->run_state) != TASK_DEAD || READ_ONCE(k->running_now))
		schedule();
	put_task_struct(k);
	return ret;
}

struct probe {
	atomic_t calls;
	atomic_t loops;
	int cpu;
	int result;
};

int returns_result(void *data)
{
	auto *p = (probe *)data;
	atomic_inc(&p->calls);
	p->cpu = (int)smp_processor_id();
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return p->result;
}

// Counts its passes and parks when asked.
int parking_loop(void *data)
{
	auto *p = (probe *)data;
	while (!kthread_should_stop()) {
		if (kthread_should_park())
			kthread_parkme();
		atomic_inc(&p->loops);
		schedule_timeout_uninterruptible(1);
	}
	return 0;
}

void tc_stop_returns_result(ktest *t)
{
	// Stopped after it ran: the function's value; stopped before it ever
	// ran: -EINTR without calling it.
	static const struct {
		bool wake_first;
		int result;
		int expect;
		int calls;
	} cases[] = {
		{true, 42, 42, 1},
		{true, -EIO, -EIO, 1},
		{false, 42, -EINTR, 0},
	};
	for (const auto &c : cases) {
		probe p = {};
		p.result = c.result;
		task_struct *k = kthread_create(returns_result, &p, "kt-stop/%d", c.result);
		KASSERT_TRUE(t, !IS_ERR(k));
		KEXPECT_EQ(t, k->run_state, TASK_UNINTERRUPTIBLE);
		if (c.wake_first) {
			wake_up_process(k);
			while (!atomic_read(&p.calls))
				schedule_timeout_uninterruptible(1);
		}
		KEXPECT_EQ(t, stop_and_wait(k), c.expect);
		KEXPECT_EQ(t, atomic_read(&p.calls), c.calls);
	}
}

void tc_park_unpark(ktest *t)
{
	probe p = {};
	task_struct *k = kthread_run(parking_loop, &p, "kt-park");
	KASSERT_TRUE(t, !IS_ERR(k));
	while (atomic_read(&p.loops) < 2)
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(t, kthread_park(k), 0);
	KEXPECT_EQ(t, READ_ONCE(k->run_state), TASK_PARKED);
	KEXPECT_EQ(t, kthread_park(k), -EBUSY);
	int parked_at = atomic_read(&p.loops);
	// An ordinary wake-up does not end parking.
	wake_up_process(k);
	schedule_timeout_uninterruptible(3);
	KEXPECT_EQ(t, atomic_read(&p.loops), parked_at);
	kthread_unpark(k);
	while (atomic_read(&p.loops) < parked_at + 2)
		schedule_timeout_uninterruptible(1);
	KEXPECT_TRUE(t, atomic_read(&p.loops) >= parked_at + 2);
	// Stopping a parked thread unparks it first.
	KEXPECT_EQ(t, kthread_park(k), 0);
	KEXPECT_EQ(t, stop_and_wait(k), 0);
}

void tc_bound_thread_runs_on_its_cpu(ktest *t)
{
	probe p = {};
	p.result = 7;
	p.cpu = -1;
	task_struct *k = kthread_create_on_cpu(returns_result, &p, 0, "kt-cpu/%u");
	KASSERT_TRUE(t, !IS_ERR(k));
	KEXPECT_STREQ(t, k->comm, "kt-cpu/0");
	KEXPECT_EQ(t, k->allowed_cpus, 1ul);
	KEXPECT_TRUE(t, k->flags & PF_NO_SETAFFINITY);
	KEXPECT_TRUE(t, k->flags & PF_KTHREAD);
	kthread_set_per_cpu(k, 0);
	KEXPECT_TRUE(t, kthread_is_per_cpu(k));
	KEXPECT_EQ(t, kthread_data(k), (void *)&p);
	KEXPECT_EQ(t, kthread_func(k), (void *)returns_result);
	wake_up_process(k);
	while (!atomic_read(&p.calls))
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(t, p.cpu, 0);
	KEXPECT_EQ(t, stop_and_wait(k), 7);
}

void tc_long_name_kept_whole(ktest *t)
{
	probe p = {};
	task_struct *k = kthread_create(returns_result, &p, "kt-%s", "a-rather-long-thread-name");
	KASSERT_TRUE(t, !IS_ERR(k));
	char buf[64];
	get_kthread_comm(buf, sizeof(buf), k);
	KEXPECT_STREQ(t, buf, "kt-a-rather-long-thread-name");
	KEXPECT_STREQ(t, k->comm, "kt-a-rather-lon");
	KEXPECT_EQ(t, stop_and_wait(k), -EINTR);
}

void tc_kthreadd_is_process_2(ktest *t)
{
	KASSERT_TRUE(t, kthreadd_task != nullptr);
	KEXPECT_EQ(t, kthreadd_task->pid, 2);
	KEXPECT_STREQ(t, kthreadd_task->comm, "kthreadd");
	KEXPECT_TRUE(t, kthreadd_task->flags & PF_KTHREAD);
}

// --- kthread workers ---------------------------------------------------------

struct counted_work {
	kthread_delayed_work dwork;
	atomic_t runs;
	unsigned long ran_at;
	bool block;			// wait for release before returning
	volatile bool release;
	volatile bool started;
};

void count_fn(kthread_work *work)
{
	auto *cw = container_of(work, counted_work, dwork.work);
	cw->started = true;
	while (cw->block && !cw->release)
		schedule_timeout_uninterruptible(1);
	cw->ran_at = jiffies;
	atomic_inc(&cw->runs);
}

struct worker_fixture {
	kthread_worker *w;
	worker_fixture() { w = kthread_create_worker(0, "kt-worker"); }
	~worker_fixture()
	{
		if (!IS_ERR(w)) {
			task_struct *task = w->task;
			get_task_struct(task);
			kthread_destroy_worker(w);
			while (READ_ONCE(task->run_state) != TASK_DEAD || READ_ONCE(task->running_now))
				schedule();
			put_task_struct(task);
		}
	}
};

void tc_worker_runs_once_when_queued_twice(ktest *t)
{
	worker_fixture f;
	KASSERT_TRUE(t, !IS_ERR(f.w));
	counted_work a = {}, b = {};
	kthread_init_delayed_work(&a.dwork, count_fn);
	kthread_init_delayed_work(&b.dwork, count_fn);
	b.block = true;
	// b holds the worker so that a stays queued.
	KEXPECT_TRUE(t, kthread_queue_work(f.w, &b.dwork.work));
	while (!b.started)
		schedule_timeout_uninterruptible(1);
	KEXPECT_TRUE(t, kthread_queue_work(f.w, &a.dwork.work));
	KEXPECT_FALSE(t, kthread_queue_work(f.w, &a.dwork.work));
	b.release = true;
	kthread_flush_worker(f.w);
	KEXPECT_EQ(t, atomic_read(&a.runs), 1);
	KEXPECT_EQ(t, atomic_read(&b.runs), 1);
}

void tc_worker_delayed_and_cancel(ktest *t)
{
	worker_fixture f;
	KASSERT_TRUE(t, !IS_ERR(f.w));
	counted_work a = {}, b = {};
	kthread_init_delayed_work(&a.dwork, count_fn);
	kthread_init_delayed_work(&b.dwork, count_fn);

	// Runs no earlier than its delay.
	unsigned long start = jiffies;
	KEXPECT_TRUE(t, kthread_queue_delayed_work(f.w, &a.dwork, 5));
	KEXPECT_FALSE(t, kthread_queue_delayed_work(f.w, &a.dwork, 5));
	while (!atomic_read(&a.runs))
		schedule_timeout_uninterruptible(1);
	KEXPECT_TRUE(t, time_after_eq(a.ran_at, start + 5));

	// Re-arming an idle item queues it and answers false; a pending one
	// answers true; cancelling a pending one answers true and it never runs.
	KEXPECT_FALSE(t, kthread_mod_delayed_work(f.w, &b.dwork, 1000));
	KEXPECT_TRUE(t, kthread_mod_delayed_work(f.w, &b.dwork, 1000));
	KEXPECT_TRUE(t, kthread_cancel_delayed_work_sync(&b.dwork));
	KEXPECT_FALSE(t, kthread_cancel_delayed_work_sync(&b.dwork));
	kthread_flush_worker(f.w);
	KEXPECT_EQ(t, atomic_read(&b.runs), 0);
}

void tc_worker_cancel_waits_for_running(ktest *t)
{
	worker_fixture f;
	KASSERT_TRUE(t, !IS_ERR(f.w));
	counted_work a = {};
	kthread_init_delayed_work(&a.dwork, count_fn);
	a.block = true;
	KEXPECT_TRUE(t, kthread_queue_work(f.w, &a.dwork.work));
	while (!a.started)
		schedule_timeout_uninterruptible(1);
	// The release comes from a timer while cancel waits.
	struct releaser {
		timer_list timer;
		counted_work *cw;
		static void fire(timer_list *tl)
		{
			releaser *r = from_timer(r, tl, timer);
			r->cw->release = true;
		}
	} r;
	r.cw = &a;
	timer_setup(&r.timer, releaser::fire, 0);
	mod_timer(&r.timer, jiffies + 3);
	KEXPECT_FALSE(t, kthread_cancel_work_sync(&a.dwork.work));
	KEXPECT_EQ(t, atomic_read(&a.runs), 1);
	timer_delete_sync(&r.timer);
}

// What a kernel thread saw while it borrowed an address space.
struct borrow {
	mm_struct *mm;
	unsigned long addr;
	completion done;
	bool had_mm, mm_borrowed, mm_after_switch, mm_cleared;
	int get_ret, put_ret, get_after_switch_ret, get_after_unuse_ret;
	u32 read, read_after_switch;
};

int borrower(void *data)
{
	auto *b = (borrow *)data;
	b->had_mm = current->mm != nullptr;
	kthread_use_mm(b->mm);
	b->mm_borrowed = current->mm == b->mm && current->active_mm == b->mm;
	b->get_ret = get_user(b->read, (u32 __user *)b->addr);
	b->put_ret = put_user(0xfeedu, (u32 __user *)(b->addr + 4));
	// A context switch keeps the borrowed tables for this thread.
	schedule_timeout_uninterruptible(2);
	b->mm_after_switch = current->mm == b->mm;
	b->get_after_switch_ret = get_user(b->read_after_switch, (u32 __user *)(b->addr + 4));
	kthread_unuse_mm(b->mm);
	b->mm_cleared = !current->mm && !current->active_mm;
	// Without an address space the user address is unmapped again.
	u32 unused_value;
	b->get_after_unuse_ret = get_user(unused_value, (u32 __user *)b->addr);
	(void)unused_value;
	complete(&b->done);
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

user_space borrowed_space;

// Frees the address space on every exit.
struct space_holder {
	bool ok = false;
	~space_holder()
	{
		if (ok)
			user_space_destroy(&borrowed_space);
	}
};

// A kernel thread borrowing a user address space reads and writes its
// memory through user accesses, also after a context switch, and holds a
// reference on it only while it borrows it.
void tc_use_mm_reaches_user_memory(ktest *t)
{
	space_holder h;
	KASSERT_EQ(t, user_space_init(&borrowed_space), 0);
	h.ok = true;
	constexpr unsigned long addr = 0x10000000;
	auto *page = (u32 *)user_space_map(&borrowed_space, addr);
	KASSERT_TRUE(t, page != nullptr);
	page[0] = 0x5a5a1234;
	int holds = atomic_read(&borrowed_space.mm.hold_count);

	static borrow b;
	b = {};
	b.mm = &borrowed_space.mm;
	b.addr = addr;
	init_completion(&b.done);
	task_struct *k = kthread_run(borrower, &b, "kt-borrow");
	KASSERT_TRUE(t, !IS_ERR(k));
	wait_for_completion(&b.done);
	KEXPECT_EQ(t, stop_and_wait(k), 0);

	KEXPECT_FALSE(t, b.had_mm);
	KEXPECT_TRUE(t, b.mm_borrowed);
	KEXPECT_EQ(t, b.get_ret, 0);
	KEXPECT_EQ(t, b.read, 0x5a5a1234u);
	KEXPECT_EQ(t, b.put_ret, 0);
	KEXPECT_EQ(t, page[1], 0xfeedu);
	KEXPECT_TRUE(t, b.mm_after_switch);
	KEXPECT_EQ(t, b.get_after_switch_ret, 0);
	KEXPECT_EQ(t, b.read_after_switch, 0xfeedu);
	KEXPECT_TRUE(t, b.mm_cleared);
	KEXPECT_EQ(t, b.get_after_unuse_ret, -EFAULT);
	KEXPECT_EQ(t, atomic_read(&borrowed_space.mm.hold_count), holds);
}

} // namespace

KTEST_SUITE(kthread, KTEST_CASE(tc_kthreadd_is_process_2), KTEST_CASE(tc_stop_returns_result),
	    KTEST_CASE(tc_park_unpark), KTEST_CASE(tc_bound_thread_runs_on_its_cpu),
	    KTEST_CASE(tc_long_name_kept_whole), KTEST_CASE(tc_worker_runs_once_when_queued_twice),
	    KTEST_CASE(tc_worker_delayed_and_cancel), KTEST_CASE(tc_worker_cancel_waits_for_running),
	    KTEST_CASE(tc_use_mm_reaches_user_memory));
