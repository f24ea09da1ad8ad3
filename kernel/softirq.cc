// Softirqs and tasklets, and the interrupt entry and exit bookkeeping that
// decides when softirqs run.
#include <omvek/interrupt.h>
#include <omvek/bug.h>
#include <omvek/context_tracking.h>
#include <omvek/init.h>
#include <omvek/irqflags.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/preempt.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/smp.h>
#include <omvek/smpboot.h>
#include <omvek/cpuhotplug.h>
#include <omvek/wait_bit.h>
#include <omvek/tick.h>
#include <omvek/rcupdate.h>
#include <asm/vdso/processor.h>

DEFINE_PER_CPU(unsigned int, __preempt_count) = {PREEMPT_NEED_RESCHED, PREEMPT_NEED_RESCHED,
						 PREEMPT_NEED_RESCHED, PREEMPT_NEED_RESCHED};

DEFINE_PER_CPU(u16, softirq_pending_mask);
DEFINE_PER_CPU(unsigned int[NR_SOFTIRQS], softirq_counts);
DEFINE_PER_CPU(task_struct *, ksoftirqd);

softirq_action softirq_vec[NR_SOFTIRQS];

const char *const softirq_to_name[NR_SOFTIRQS] = {
	"HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU",
};

// Work left over at interrupt exit goes to ksoftirqd after this many
// passes or once the next tick has come.
static constexpr int MAX_SOFTIRQ_RESTART = 10;


// The scheduler keeps "need resched" inverted in the top bit of the
// preemption count.
static bool this_cpu_need_resched(void)
{
	return !(this_cpu_read(__preempt_count) & PREEMPT_NEED_RESCHED);
}

// Wakes this CPU's ksoftirqd, if it has been created.
static void wakeup_softirqd(void)
{
	task_struct *tsk = this_cpu_read(ksoftirqd);
	if (tsk)
		wake_up_process(tsk);
}

void open_softirq(unsigned int nr, void (*action)(softirq_action *))
{
	softirq_vec[nr].action = action;
}

void __raise_softirq_irqoff(unsigned int nr)
{
	or_softirq_pending(1u << nr);
}

void raise_softirq_irqoff(unsigned int nr)
{
	__raise_softirq_irqoff(nr);
	// Inside an interrupt or a bottom-half-disabled section the vector
	// runs on the way out; elsewhere nothing would run it soon.
	if (!in_interrupt())
		wakeup_softirqd();
}

void raise_softirq(unsigned int nr)
{
	unsigned long flags;
	local_irq_save(flags);
	raise_softirq_irqoff(nr);
	local_irq_restore(flags);
}

static void handle_softirqs(bool ksirqd)
{
	unsigned long end = jiffies + 1;
	int max_restart = MAX_SOFTIRQ_RESTART;
	// stand-in(kernel/sched): the task flags, whose memory-allocation
	// flag is cleared while softirqs run and restored afterwards.
	unsigned int pending = local_softirq_pending();

	__preempt_count_add(SOFTIRQ_OFFSET);
	for (;;) {
		set_softirq_pending(0);
		local_irq_enable();
		for (unsigned int nr = 0; pending; nr++, pending >>= 1) {
			if (!(pending & 1))
				continue;
			softirq_action *h = &softirq_vec[nr];
			this_cpu_ptr_of(softirq_counts)[0][nr]++;
			unsigned int prev = preempt_count_raw();
			if (h->action)
				h->action(h);
			unsigned int now = preempt_count_raw();
			if (unlikely(now != prev)) {
				pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n",
				       nr, softirq_to_name[nr], (void *)h->action, prev, now);
				preempt_count_set(prev);
			}
		}
		if (ksirqd)
			rcu_softirq_qs();
		local_irq_disable();
		pending = local_softirq_pending();
		if (!pending)
			break;
		if (time_before(jiffies, end) && !this_cpu_need_resched() && --max_restart)
			continue;
		wakeup_softirqd();
		break;
	}
	__preempt_count_sub(SOFTIRQ_OFFSET);
	WARN_ON_ONCE(in_interrupt());
}

void __do_softirq(void)
{
	handle_softirqs(false);
}

// stand-in(arch/x86/kernel): the CPU's softirq stack; the softirqs run
// on the stack of the interrupted context.
static void do_softirq_own_stack(void)
{
	__do_softirq();
}

void do_softirq(void)
{
	if (in_interrupt())
		return;
	unsigned long flags;
	local_irq_save(flags);
	if (local_softirq_pending())
		do_softirq_own_stack();
	local_irq_restore(flags);
}

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
	(void)ip;
	WARN_ON_ONCE(in_hardirq());
	// Keep softirqs disabled (count one below) until they have run.
	__preempt_count_sub(cnt - 1);
	if (unlikely(!in_interrupt() && local_softirq_pending()))
		do_softirq();
	__preempt_count_sub(1);
}

void _local_bh_enable(void)
{
	WARN_ON_ONCE(in_hardirq());
	__preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
}

void irq_enter_rcu(void)
{
	if (is_idle_task(current) && !in_interrupt())
		tick_irq_enter();
	__preempt_count_add(HARDIRQ_OFFSET);
}

void irq_enter(void)
{
	ct_irq_enter();
	irq_enter_rcu();
}

static void invoke_softirq(void)
{
	// With forced threading, softirqs left at interrupt exit always go to
	// ksoftirqd.
	if (force_threads_switch && this_cpu_read(ksoftirqd)) {
		wakeup_softirqd();
		return;
	}
	do_softirq_own_stack();
}

void irq_exit_rcu(void)
{
	if (!irqs_disabled())
		local_irq_disable();
	__preempt_count_sub(HARDIRQ_OFFSET);
	if (!in_interrupt() && local_softirq_pending())
		invoke_softirq();
	if (!in_interrupt() && is_idle_task(current))
		tick_nohz_irq_exit();
}

void irq_exit(void)
{
	irq_exit_rcu();
	ct_irq_exit();
}

// --- Tasklets -------------------------------------------------------------------

struct tasklet_head {
	tasklet_struct *head;
	tasklet_struct **tail;
};

static DEFINE_PER_CPU(tasklet_head, tasklet_vec);
static DEFINE_PER_CPU(tasklet_head, tasklet_hi_vec);

static bool tasklet_test_and_set(tasklet_struct *t, unsigned int bit)
{
	return __atomic_fetch_or(&t->state, 1ul << bit, __ATOMIC_SEQ_CST) & (1ul << bit);
}

static bool tasklet_test_and_clear(tasklet_struct *t, unsigned int bit)
{
	return __atomic_fetch_and(&t->state, ~(1ul << bit), __ATOMIC_SEQ_CST) & (1ul << bit);
}

static bool tasklet_test(const tasklet_struct *t, unsigned int bit)
{
	return __atomic_load_n(&t->state, __ATOMIC_ACQUIRE) & (1ul << bit);
}

static void tasklet_append(tasklet_head *h, tasklet_struct *t)
{
	t->next = nullptr;
	*h->tail = t;
	h->tail = &t->next;
}

static void __tasklet_schedule_common(tasklet_struct *t, tasklet_head *vec, unsigned int softirq_nr)
{
	unsigned long flags;
	local_irq_save(flags);
	tasklet_append(&vec[smp_processor_id()], t);
	raise_softirq_irqoff(softirq_nr);
	local_irq_restore(flags);
}

void __tasklet_schedule(tasklet_struct *t)
{
	__tasklet_schedule_common(t, tasklet_vec, TASKLET_SOFTIRQ);
}

void __tasklet_hi_schedule(tasklet_struct *t)
{
	__tasklet_schedule_common(t, tasklet_hi_vec, HI_SOFTIRQ);
}

// Waiters on the state word sleep on its variable wait queue.
static void tasklet_wake_waiters(tasklet_struct *t)
{
	wake_up_var(&t->state);
}

// Sleeps uninterruptibly until bit of the state word is clear.
static void tasklet_wait_clear(tasklet_struct *t, unsigned int bit)
{
	waitqueue_head *wq = __var_waitqueue(&t->state);
	bitwait_entry e;
	init_wait_var_entry(&e, &t->state, 0);
	for (;;) {
		prepare_to_wait(wq, &e.wq_entry, TASK_UNINTERRUPTIBLE);
		if (!tasklet_test(t, bit))
			break;
		schedule();
	}
	finish_wait(wq, &e.wq_entry);
}

void tasklet_unlock(tasklet_struct *t)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	__atomic_fetch_and(&t->state, ~(1ul << TASKLET_STATE_RUN), __ATOMIC_SEQ_CST);
	tasklet_wake_waiters(t);
}

static bool tasklet_clear_sched(tasklet_struct *t)
{
	if (tasklet_test_and_clear(t, TASKLET_STATE_SCHED)) {
		tasklet_wake_waiters(t);
		return true;
	}
	WARN_ONCE(1, "tasklet SCHED state not set: %s %pS\n", t->use_callback ? "callback" : "func",
		  t->use_callback ? (void *)t->callback : (void *)t->func);
	return false;
}

static void tasklet_action_common(tasklet_head *tl_head, unsigned int softirq_nr)
{
	local_irq_disable();
	tasklet_struct *list = tl_head->head;
	tl_head->head = nullptr;
	tl_head->tail = &tl_head->head;
	local_irq_enable();

	while (list) {
		tasklet_struct *t = list;
		list = list->next;
		if (!tasklet_test_and_set(t, TASKLET_STATE_RUN)) {
			if (!atomic_read(&t->count)) {
				if (tasklet_clear_sched(t)) {
					if (t->use_callback)
						t->callback(t);
					else
						t->func(t->data);
				}
				tasklet_unlock(t);
				continue;
			}
			tasklet_unlock(t);
		}
		// Running elsewhere, or disabled: try again on the next pass.
		local_irq_disable();
		tasklet_append(tl_head, t);
		__raise_softirq_irqoff(softirq_nr);
		local_irq_enable();
	}
}

static void tasklet_action(softirq_action *)
{
	tasklet_action_common(this_cpu_ptr_of(tasklet_vec), TASKLET_SOFTIRQ);
}

static void tasklet_hi_action(softirq_action *)
{
	tasklet_action_common(this_cpu_ptr_of(tasklet_hi_vec), HI_SOFTIRQ);
}

void tasklet_setup(tasklet_struct *t, void (*callback)(tasklet_struct *))
{
	t->next = nullptr;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->callback = callback;
	t->use_callback = true;
	t->data = 0;
}

void tasklet_init(tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
	t->next = nullptr;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->func = func;
	t->use_callback = false;
	t->data = data;
}

void tasklet_unlock_spin_wait(tasklet_struct *t)
{
	while (tasklet_test(t, TASKLET_STATE_RUN))
		cpu_relax();
}

void tasklet_unlock_wait(tasklet_struct *t)
{
	tasklet_wait_clear(t, TASKLET_STATE_RUN);
}

void tasklet_kill(tasklet_struct *t)
{
	if (in_interrupt())
		pr_notice("softirq: Attempt to kill tasklet from interrupt\n");
	while (tasklet_test_and_set(t, TASKLET_STATE_SCHED))
		tasklet_wait_clear(t, TASKLET_STATE_SCHED);
	tasklet_unlock_wait(t);
	tasklet_test_and_clear(t, TASKLET_STATE_SCHED);
	tasklet_wake_waiters(t);
}

int takeover_tasklets(unsigned int cpu)
{
	local_irq_disable();
	tasklet_head *dead = &per_cpu(tasklet_vec, cpu);
	if (&dead->head != dead->tail) {
		tasklet_head *mine = this_cpu_ptr_of(tasklet_vec);
		*mine->tail = dead->head;
		mine->tail = dead->tail;
		dead->head = nullptr;
		dead->tail = &dead->head;
	}
	raise_softirq_irqoff(TASKLET_SOFTIRQ);
	dead = &per_cpu(tasklet_hi_vec, cpu);
	if (&dead->head != dead->tail) {
		tasklet_head *mine = this_cpu_ptr_of(tasklet_hi_vec);
		*mine->tail = dead->head;
		mine->tail = dead->tail;
		dead->head = nullptr;
		dead->tail = &dead->head;
	}
	raise_softirq_irqoff(HI_SOFTIRQ);
	local_irq_enable();
	return 0;
}

void __init softirq_init(void)
{
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		per_cpu(tasklet_vec, cpu).tail = &per_cpu(tasklet_vec, cpu).head;
		per_cpu(tasklet_hi_vec, cpu).tail = &per_cpu(tasklet_hi_vec, cpu).head;
	}
	open_softirq(TASKLET_SOFTIRQ, tasklet_action);
	open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

static int ksoftirqd_should_run(unsigned int cpu)
{
	return local_softirq_pending();
}

static void run_ksoftirqd(unsigned int cpu)
{
	local_irq_disable();
	if (local_softirq_pending()) {
		handle_softirqs(true);
		local_irq_enable();
		cond_resched();
		return;
	}
	local_irq_enable();
}

static smp_hotplug_thread softirq_threads = {
	.store = ksoftirqd,
	.thread_should_run = ksoftirqd_should_run,
	.thread_fn = run_ksoftirqd,
	.thread_comm = "ksoftirqd/%u",
};

static __init int spawn_ksoftirqd(void)
{
	BUG_ON(cpuhp_setup_state_nocalls(CPUHP_SOFTIRQ_DEAD, "softirq:dead", nullptr, takeover_tasklets) < 0);
	BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
	return 0;
}
early_initcall(spawn_ksoftirqd);
