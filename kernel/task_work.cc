// Task work: a lock-free list per task, pushed with compare-and-exchange
// and taken whole by the task itself.
#include <omvek/task_work.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/irq_work.h>
#include <omvek/percpu.h>
#include <omvek/spinlock.h>

// The list value of a task that ran its exit-time work and takes no more.
static rcu_head work_exited;

static bool set_flag_was_clear(task_struct *task, int bit)
{
	return !(__atomic_fetch_or(&task->thread_info.flags, 1ul << bit, __ATOMIC_SEQ_CST) & (1ul << bit));
}

// Sets notify-resume on whatever task is current when the interrupt work
// runs; an NMI cannot kick its own task.
static void task_work_set_notify_irq(irq_work *)
{
	set_tsk_thread_flag(current, TIF_NOTIFY_RESUME);
}

static constexpr irq_work nmi_resume_init = irq_work_initializer(task_work_set_notify_irq, IRQ_WORK_HARD_IRQ);
static DEFINE_PER_CPU(irq_work, nmi_resume) = {nmi_resume_init, nmi_resume_init, nmi_resume_init, nmi_resume_init};
static_assert(NR_CPUS == 4, "one initialiser per processor");

int task_work_add(task_struct *task, rcu_head *work, int notify)
{
	notify &= ~TWAF_FLAGS;
	if (notify == TWA_NMI_CURRENT && WARN_ON_ONCE(task != current))
		return -EINVAL;

	rcu_head *head = __atomic_load_n(&task->task_works, __ATOMIC_RELAXED);
	do {
		if (unlikely(head == &work_exited))
			return -ESRCH;
		work->next = head;
	} while (!__atomic_compare_exchange_n(&task->task_works, &head, work, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));

	switch (notify) {
	case TWA_NONE:
		break;
	case TWA_RESUME:
		if (set_flag_was_clear(task, TIF_NOTIFY_RESUME))
			kick_process(task);
		break;
	case TWA_SIGNAL:
		if (set_flag_was_clear(task, TIF_NOTIFY_SIGNAL) && !wake_up_state(task, TASK_INTERRUPTIBLE))
			kick_process(task);
		break;
	case TWA_SIGNAL_NO_IPI:
		if (set_flag_was_clear(task, TIF_NOTIFY_SIGNAL))
			(void)wake_up_state(task, TASK_INTERRUPTIBLE);
		break;
	case TWA_NMI_CURRENT:
		set_tsk_thread_flag(task, TIF_NOTIFY_RESUME);
		(void)irq_work_queue(this_cpu_ptr_of(nmi_resume));
		break;
	default:
		WARN_ON_ONCE(1);
		break;
	}
	return 0;
}

rcu_head *task_work_cancel_match(task_struct *task, bool (*match)(rcu_head *, void *), void *data)
{
	if (!task_work_pending(task))
		return nullptr;
	rcu_head *work;
	spin_lock_irqsave_guard g(&task->prio_lock);
	rcu_head **pprev = &task->task_works;
	// Only an unlink races with pushes at the head; the run loop takes
	// the prio lock after taking the list, so it waits for us.
	while ((work = __atomic_load_n(pprev, __ATOMIC_ACQUIRE))) {
		if (work == &work_exited)
			return nullptr;
		if (!match(work, data)) {
			pprev = &work->next;
			continue;
		}
		rcu_head *expected = work;
		if (__atomic_compare_exchange_n(pprev, &expected, work->next, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED))
			break;
	}
	return work;
}

static bool task_work_func_match(rcu_head *cb, void *data)
{
	return (void *)cb->func == data;
}

rcu_head *task_work_cancel_func(task_struct *task, task_work_func_t func)
{
	return task_work_cancel_match(task, task_work_func_match, (void *)func);
}

static bool task_work_match(rcu_head *cb, void *data)
{
	return cb == data;
}

bool task_work_cancel(task_struct *task, rcu_head *cb)
{
	rcu_head *ret = task_work_cancel_match(task, task_work_match, cb);
	return ret == cb;
}

void task_work_run(void)
{
	task_struct *task = current;
	for (;;) {
		rcu_head *work = __atomic_load_n(&task->task_works, __ATOMIC_RELAXED);
		rcu_head *head;
		do {
			head = nullptr;
			if (!work) {
				if (!(task->flags & PF_EXITING))
					return;
				head = &work_exited;
			}
		} while (!__atomic_compare_exchange_n(&task->task_works, &work, head, false, __ATOMIC_SEQ_CST,
						      __ATOMIC_RELAXED));
		if (!work)
			return;
		// A canceller still walking the old list holds the prio lock;
		// wait for it before the items may be freed by their callbacks.
		spin_lock_irq(&task->prio_lock);
		spin_unlock_irq(&task->prio_lock);
		do {
			rcu_head *next = work->next;
			work->func(work);
			work = next;
			cond_resched();
		} while (work);
	}
}
