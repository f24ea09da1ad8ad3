// Interrupt work (where and in which context items run, claiming, order,
// the lazy list and waiting) and task work (order, cancelling, the
// notification modes and the end of a task's list at exit).
#include <omvek/ktest.h>
#include <omvek/irq_work.h>
#include <omvek/task_work.h>
#include <omvek/cpumask.h>
#include <omvek/completion.h>
#include <omvek/errno.h>
#include <omvek/err.h>
#include <omvek/irqflags.h>
#include <omvek/jiffies.h>
#include <omvek/kthread.h>
#include <omvek/preempt.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/smp.h>
#include <asm/msr.h>
#include <asm/vdso/processor.h>

namespace {

// What one item saw each time it ran.
struct probe {
	irq_work work;
	int runs;
	int ran_on;
	bool hardirq;
	int order[4];
	int requeue; // runs that queue the item again from its callback
	int requeue_ok;
};

int order_pos;

void probe_fn(irq_work *w)
{
	probe *p = container_of(w, probe, work);
	p->ran_on = (int)smp_processor_id();
	p->hardirq = in_hardirq() && irqs_disabled();
	if (p->runs < 4)
		p->order[p->runs] = order_pos++;
	__atomic_fetch_add(&p->runs, 1, __ATOMIC_SEQ_CST);
	if (p->requeue > 0) {
		p->requeue--;
		if (irq_work_queue(w))
			p->requeue_ok++;
	}
}

void init_probe(probe *p, unsigned int flags = 0)
{
	*p = {};
	p->work = irq_work_initializer(probe_fn, flags);
	p->ran_on = -1;
}

// Spins (interrupts on) until p ran n times or about two seconds passed.
bool wait_runs(probe *p, int n)
{
	const unsigned long end = jiffies + 2 * HZ;
	while (__atomic_load_n(&p->runs, __ATOMIC_ACQUIRE) < n) {
		if (time_after(jiffies, end))
			return false;
		cpu_relax();
	}
	// The busy bit drops right after the callback returns.
	while (irq_work_is_busy(&p->work))
		cpu_relax();
	return true;
}

void queue_here(void *arg)
{
	(void)irq_work_queue(&((probe *)arg)->work);
}

// Queued from a cross-processor call (hard-interrupt context on the
// target) the item runs on that processor, in hard-interrupt context;
// queued for a processor from task context it runs there as well.
void tc_runs_in_hardirq_on_target(ktest *t)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		static probe p;
		init_probe(&p);
		KASSERT_EQ(t, smp_call_function_single((int)cpu, queue_here, &p, 1), 0);
		KEXPECT_TRUE(t, wait_runs(&p, 1));
		KEXPECT_EQ(t, p.ran_on, (int)cpu);
		KEXPECT_TRUE(t, p.hardirq);

		init_probe(&p);
		KEXPECT_TRUE(t, irq_work_queue_on(&p.work, (int)cpu));
		KEXPECT_TRUE(t, wait_runs(&p, 1));
		KEXPECT_EQ(t, p.ran_on, (int)cpu);
		KEXPECT_TRUE(t, p.hardirq);
	}
}

// Queued inside an NMI-like section (NMI count raised, interrupts off) the
// item runs once the interrupt can be taken.
void tc_queue_from_nmi_context(ktest *t)
{
	static probe p;
	init_probe(&p);
	local_irq_disable();
	__preempt_count_add(NMI_OFFSET + HARDIRQ_OFFSET);
	const bool queued = irq_work_queue(&p.work);
	const bool in_nmi_seen = in_nmi();
	__preempt_count_sub(NMI_OFFSET + HARDIRQ_OFFSET);
	const int runs_inside = p.runs;
	local_irq_enable();
	KEXPECT_TRUE(t, queued);
	KEXPECT_TRUE(t, in_nmi_seen);
	KEXPECT_EQ(t, runs_inside, 0);
	KEXPECT_TRUE(t, wait_runs(&p, 1));
	KEXPECT_TRUE(t, p.hardirq);
	KEXPECT_EQ(t, p.ran_on, (int)smp_processor_id());
}

// A pending item is not queued twice; the list runs newest first; an item
// queued again by its own callback runs again.
void tc_claim_order_and_requeue(ktest *t)
{
	static probe a, b;
	init_probe(&a);
	init_probe(&b);
	order_pos = 0;
	preempt_disable();
	local_irq_disable();
	KEXPECT_TRUE(t, irq_work_queue(&a.work));
	KEXPECT_TRUE(t, irq_work_queue(&b.work));
	KEXPECT_FALSE(t, irq_work_queue(&a.work));
	KEXPECT_TRUE(t, irq_work_is_pending(&a.work));
	local_irq_enable();
	preempt_enable();
	KEXPECT_TRUE(t, wait_runs(&a, 1));
	KEXPECT_TRUE(t, wait_runs(&b, 1));
	KEXPECT_EQ(t, a.runs, 1);
	KEXPECT_EQ(t, b.order[0], 0);
	KEXPECT_EQ(t, a.order[0], 1);
	KEXPECT_FALSE(t, irq_work_is_pending(&a.work) || irq_work_is_busy(&a.work));

	init_probe(&a);
	a.requeue = 2;
	KEXPECT_TRUE(t, irq_work_queue(&a.work));
	KEXPECT_TRUE(t, wait_runs(&a, 3));
	KEXPECT_EQ(t, a.runs, 3);
	KEXPECT_EQ(t, a.requeue_ok, 2);
}

// A lazy item waits for the tick when the tick runs; it then runs from the
// tick, still in hard-interrupt context.
void tc_lazy_waits_for_tick(ktest *t)
{
	static probe p;
	init_probe(&p, IRQ_WORK_LAZY);
	unsigned long before;
	int runs_before_tick;
	local_irq_disable();
	before = jiffies;
	KEXPECT_TRUE(t, irq_work_queue(&p.work));
	local_irq_enable();
	// Give a raised interrupt (there must be none) time to arrive.
	for (int i = 0; i < 1000; i++)
		cpu_relax();
	local_irq_disable();
	runs_before_tick = p.runs;
	const bool ticked = jiffies != before;
	KEXPECT_TRUE(t, irq_work_needs_cpu() || ticked);
	local_irq_enable();
	if (!ticked)
		KEXPECT_EQ(t, runs_before_tick, 0);
	KEXPECT_TRUE(t, wait_runs(&p, 1));
	KEXPECT_TRUE(t, p.hardirq);
	KEXPECT_EQ(t, p.ran_on, (int)smp_processor_id());
}

struct slow_item {
	irq_work work;
	int started;
	int finished;
};

void slow_fn(irq_work *w)
{
	slow_item *s = container_of(w, slow_item, work);
	__atomic_store_n(&s->started, 1, __ATOMIC_SEQ_CST);
	for (int i = 0; i < 200000; i++)
		cpu_relax();
	__atomic_store_n(&s->finished, 1, __ATOMIC_SEQ_CST);
}

// irq_work_sync returns only after a running callback on another processor
// finished.
void tc_sync_waits_for_callback(ktest *t)
{
	if (num_online_cpus() < 2) {
		ktest_skip(t, "needs two processors");
		return;
	}
	static slow_item s;
	s = {};
	s.work = irq_work_initializer(slow_fn);
	int target = smp_processor_id() == 1 ? 0 : 1;
	KASSERT_TRUE(t, irq_work_queue_on(&s.work, target));
	irq_work_sync(&s.work);
	KEXPECT_EQ(t, s.finished, 1);
	KEXPECT_FALSE(t, irq_work_is_busy(&s.work));
}

// --- Task work ------------------------------------------------------------------

struct tw_item {
	rcu_head head;
	int id;
};

int tw_log[8];
int tw_count;

void tw_fn(rcu_head *h)
{
	tw_item *it = container_of(h, tw_item, head);
	if (tw_count < 8)
		tw_log[tw_count] = it->id;
	tw_count++;
}

void tw_other_fn(rcu_head *h)
{
	tw_fn(h);
}

// Items run newest first; cancelling unlinks exactly the item asked for,
// and an item that already ran cannot be cancelled.
void tc_task_work_order_and_cancel(ktest *t)
{
	static tw_item items[4];
	for (int i = 0; i < 4; i++) {
		items[i] = {};
		items[i].id = i;
		init_task_work(&items[i].head, i == 3 ? tw_other_fn : tw_fn);
	}
	tw_count = 0;
	for (int i = 0; i < 4; i++)
		KASSERT_EQ(t, task_work_add(current, &items[i].head, TWA_NONE), 0);
	KEXPECT_TRUE(t, task_work_pending(current));
	KEXPECT_TRUE(t, task_work_cancel(current, &items[1].head));
	KEXPECT_FALSE(t, task_work_cancel(current, &items[1].head));
	KEXPECT_TRUE(t, task_work_cancel_func(current, tw_other_fn) == &items[3].head);
	KEXPECT_TRUE(t, task_work_cancel_func(current, tw_other_fn) == nullptr);
	task_work_run();
	KEXPECT_EQ(t, tw_count, 2);
	KEXPECT_EQ(t, tw_log[0], 2);
	KEXPECT_EQ(t, tw_log[1], 0);
	KEXPECT_FALSE(t, task_work_pending(current));
	KEXPECT_FALSE(t, task_work_cancel(current, &items[0].head));
}

struct adder {
	rcu_head head;
	rcu_head *next_item;
};

void adder_fn(rcu_head *h)
{
	adder *a = container_of(h, adder, head);
	tw_count++;
	if (a->next_item)
		(void)task_work_add(current, a->next_item, TWA_NONE);
}

// A callback that adds an item gets it run by the same task_work_run.
void tc_task_work_added_while_running(ktest *t)
{
	static adder first;
	static tw_item second;
	tw_count = 0;
	second = {};
	second.id = 7;
	init_task_work(&second.head, tw_fn);
	first = {};
	init_task_work(&first.head, adder_fn);
	first.next_item = &second.head;
	KASSERT_EQ(t, task_work_add(current, &first.head, TWA_NONE), 0);
	task_work_run();
	KEXPECT_EQ(t, tw_count, 2);
	KEXPECT_EQ(t, tw_log[1], 7);
}

struct exiting_thread {
	completion parked;
	completion go;
	tw_item item;
	int ran_in_exit;
};

void exit_item_fn(rcu_head *h)
{
	exiting_thread *e = container_of(container_of(h, tw_item, head), exiting_thread, item);
	e->ran_in_exit = (current->flags & PF_EXITING) ? 1 : -1;
}

int exiting_fn(void *arg)
{
	exiting_thread *e = (exiting_thread *)arg;
	complete(&e->parked);
	wait_for_completion(&e->go);
	do_exit(0);
}

// The notification modes set the flags they name; an item queued on a
// task runs at its exit, after which the task accepts no more work; the
// NMI mode is for the current task only.
void tc_task_work_notify_and_exit(ktest *t)
{
	static exiting_thread e;
	e = {};
	init_completion(&e.parked);
	init_completion(&e.go);
	init_task_work(&e.item.head, exit_item_fn);
	task_struct *p = kthread_run(exiting_fn, &e, "ktest-twexit");
	KASSERT_TRUE(t, !IS_ERR(p));
	get_task_struct(p);
	wait_for_completion(&e.parked);

	static tw_item extra;
	init_task_work(&extra.head, tw_fn);
	const u64 mark = ktest_log_mark();
	KEXPECT_EQ(t, task_work_add(p, &extra.head, TWA_NMI_CURRENT), -EINVAL);
	KEXPECT_TRUE(t, ktest_log_count(mark, "WARNING") > 0);
	KEXPECT_EQ(t, task_work_add(p, &e.item.head, TWA_RESUME | 0x100), 0);
	KEXPECT_TRUE(t, test_tsk_thread_flag(p, TIF_NOTIFY_RESUME));
	KEXPECT_TRUE(t, task_work_cancel(p, &e.item.head));
	KEXPECT_EQ(t, task_work_add(p, &e.item.head, TWA_SIGNAL_NO_IPI), 0);
	KEXPECT_TRUE(t, test_tsk_thread_flag(p, TIF_NOTIFY_SIGNAL));

	complete(&e.go);
	while (READ_ONCE(p->run_state) != TASK_DEAD || READ_ONCE(p->running_now))
		schedule();
	KEXPECT_EQ(t, e.ran_in_exit, 1);
	KEXPECT_EQ(t, task_work_add(p, &extra.head, TWA_NONE), -ESRCH);
	KEXPECT_TRUE(t, task_work_cancel(p, &extra.head) == false);
	put_task_struct(p);
}

// --- Benchmark ---------------------------------------------------------------------

void tc_bench_self_ipi_round_trip(ktest *t)
{
	constexpr int rounds = 200;
	static probe p;
	init_probe(&p);
	int lost = 0;
	u64 start = rdtsc();
	for (int i = 0; i < rounds; i++) {
		(void)irq_work_queue(&p.work);
		while (__atomic_load_n(&p.runs, __ATOMIC_ACQUIRE) <= i)
			cpu_relax();
	}
	u64 per_round = (rdtsc() - start) / rounds;
	lost = rounds - p.runs;
	KEXPECT_EQ(t, lost, 0);
	ktest_bench_report(t, "irq_work self-IPI round trip: %llu instructions", per_round);
}

} // namespace

KTEST_SUITE(irq_work, KTEST_CASE(tc_runs_in_hardirq_on_target), KTEST_CASE(tc_queue_from_nmi_context),
	    KTEST_CASE(tc_claim_order_and_requeue), KTEST_CASE(tc_lazy_waits_for_tick),
	    KTEST_CASE(tc_sync_waits_for_callback), KTEST_CASE(tc_task_work_order_and_cancel),
	    KTEST_CASE(tc_task_work_added_while_running), KTEST_CASE(tc_task_work_notify_and_exit),
	    KTEST_BENCH(tc_bench_self_ipi_round_trip));
