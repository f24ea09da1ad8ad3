// Kernel threads. Every one is made by kthreadd from a request on the
// creation list, so each starts from the same clean context; the request's
// completion pointer is handed over with atomic exchanges so that exactly
// one side (creator, kthreadd or the new thread) frees an abandoned request.
#include <omvek/kthread.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/sched/signal.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/string_helpers.h>
#include <omvek/bitops.h>
#include <omvek/bug.h>
#include <omvek/cpumask.h>
#include <omvek/topology.h>
#include <omvek/uaccess.h>
#include <omvek/jiffies.h>
#include <omvek/preempt.h>
#include <omvek/irqflags.h>
#include <omvek/errno.h>
#include <omvek/mm.h>
#include <asm/tlbflush.h>

namespace {

struct kthread_create_info {
	char *full_name;
	int (*threadfn)(void *data);
	void *data;
	int node;
	task_struct *result;
	completion *done;		// null once one side gave up
	list_head list;
};

DEFINE_SPINLOCK(kthread_create_lock);
LIST_HEAD(kthread_create_list);

} // namespace

task_struct *kthreadd_task;

struct kthread *to_kthread(task_struct *k)
{
	return (k->flags & PF_KTHREAD) ? (struct kthread *)k->worker_private : nullptr;
}

// The record of any task that has one, kernel thread flag or not.
static struct kthread *__to_kthread(task_struct *p)
{
	return (struct kthread *)p->worker_private;
}

bool set_kthread_struct(task_struct *p)
{
	if (p->worker_private)
		return true;
	struct kthread *kt = (struct kthread *)kzalloc(sizeof(*kt), GFP_KERNEL);
	if (!kt)
		return false;
	init_completion(&kt->parked);
	init_completion(&kt->exited);
	p->vfork_done = &kt->exited;
	p->worker_private = kt;
	return true;
}

void free_kthread_struct(task_struct *k)
{
	struct kthread *kt = (struct kthread *)k->worker_private;
	if (!kt)
		return;
	WARN_ON_ONCE(kt->blkcg_css);
	k->worker_private = nullptr;
	kfree(kt->full_name);
	kfree(kt);
}

void kthread_set_per_cpu(task_struct *k, int cpu)
{
	struct kthread *kt = to_kthread(k);
	if (!kt)
		return;
	WARN_ON_ONCE(!(k->flags & PF_NO_SETAFFINITY));
	if (cpu < 0) {
		clear_bit(KTHREAD_IS_PER_CPU, &kt->flags);
		return;
	}
	kt->cpu = (unsigned int)cpu;
	set_bit(KTHREAD_IS_PER_CPU, &kt->flags);
}

bool kthread_is_per_cpu(task_struct *p)
{
	struct kthread *kt = __to_kthread(p);
	return (p->flags & PF_KTHREAD) && kt && test_bit(KTHREAD_IS_PER_CPU, &kt->flags);
}

bool kthread_should_stop(void)
{
	return test_bit(KTHREAD_SHOULD_STOP, &to_kthread(current)->flags);
}

bool kthread_should_park(void)
{
	return test_bit(KTHREAD_SHOULD_PARK, &to_kthread(current)->flags);
}

bool kthread_should_stop_or_park(void)
{
	struct kthread *kt = __to_kthread(current);
	if (!kt)
		return false;
	return kt->flags & ((1ul << KTHREAD_SHOULD_STOP) | (1ul << KTHREAD_SHOULD_PARK));
}

bool kthread_freezable_should_stop(bool *was_frozen)
{
	// stand-in(kernel): the freezer; no freeze is ever in progress, so the
	// thread never enters the refrigerator.
	if (was_frozen)
		*was_frozen = false;
	return kthread_should_stop();
}

void *kthread_func(task_struct *k)
{
	struct kthread *kt = __to_kthread(k);
	return kt ? (void *)kt->threadfn : nullptr;
}

void *kthread_data(task_struct *k)
{
	WARN_ON_ONCE(!(k->flags & PF_KTHREAD));
	return to_kthread(k)->data;
}

void *kthread_probe_data(task_struct *k)
{
	struct kthread *kt = __to_kthread(k);
	void *data = nullptr;
	if (copy_from_kernel_nofault(&data, &kt->data, sizeof(data)))
		return nullptr;
	return data;
}

void get_kthread_comm(char *buf, size_t buf_size, task_struct *tsk)
{
	struct kthread *kt = to_kthread(tsk);
	if (!kt || !kt->full_name) {
		spin_lock_guard g(&tsk->alloc_lock);
		strscpy_pad(buf, tsk->comm, buf_size < sizeof(tsk->comm) ? buf_size : sizeof(tsk->comm));
		return;
	}
	strscpy_pad(buf, kt->full_name, buf_size);
}

int tsk_fork_get_node(task_struct *tsk)
{
	return NUMA_NO_NODE;
}

void kthread_exit(long result)
{
	struct kthread *kt = to_kthread(current);
	kt->result = (int)result;
	// do_exit completes the exited completion (our vfork-done) and, as
	// kthreadd ignores SIGCHLD, the thread is reaped as it dies.
	do_exit(0);
}

void kthread_complete_and_exit(completion *comp, long code)
{
	if (comp)
		complete(comp);
	kthread_exit(code);
}

// Parks the current thread for as long as it is asked to; the parked state
// is set under prio_lock so that only kthread_unpark's wake-up ends it.
static void __kthread_parkme(struct kthread *self)
{
	for (;;) {
		{
			spin_lock_irqsave_guard g(&current->prio_lock);
			WRITE_ONCE(current->run_state, TASK_PARKED);
		}
		smp_mb();
		if (!test_bit(KTHREAD_SHOULD_PARK, &self->flags))
			break;
		preempt_disable();
		complete(&self->parked);
		schedule_preempt_disabled();
	}
	__set_current_state(TASK_RUNNING);
}

void kthread_parkme(void)
{
	__kthread_parkme(to_kthread(current));
}

// The first code of every kernel thread.
static int kthread(void *_create)
{
	kthread_create_info *create = (kthread_create_info *)_create;
	int (*threadfn)(void *data) = create->threadfn;
	void *data = create->data;
	struct kthread *self = to_kthread(current);

	completion *done = xchg(&create->done, (completion *)nullptr);
	if (!done) {
		kfree(create->full_name);
		kfree(create);
		kthread_exit(-EINTR);
	}
	self->full_name = create->full_name;
	self->threadfn = threadfn;
	self->data = data;

	// Undo what was inherited from kthreadd: every possible processor.
	// stand-in(kernel/sched): resetting the policy and priority
	// (sched_setscheduler_nocheck); kthreadd's are the defaults anyway.
	{
		spin_lock_irqsave_guard g(&current->prio_lock);
		current->allowed_cpus = cpu_possible_bits;
		current->effective_cpus = &current->allowed_cpus;
		current->allowed_count = (int)num_possible_cpus();
	}

	__set_current_state(TASK_UNINTERRUPTIBLE);
	create->result = current;
	// The creator may free the request as soon as it is completed.
	preempt_disable();
	complete(done);
	schedule_preempt_disabled();

	int ret = -EINTR;
	if (!test_bit(KTHREAD_SHOULD_STOP, &self->flags)) {
		__kthread_parkme(self);
		ret = threadfn(data);
	}
	kthread_exit(ret);
}

static void create_kthread(kthread_create_info *create)
{
	pid_t pid = kernel_thread(kthread, create, create->full_name, CLONE_FS | CLONE_FILES | SIGCHLD);
	if (pid >= 0)
		return;
	completion *done = xchg(&create->done, (completion *)nullptr);
	kfree(create->full_name);
	if (!done) {
		kfree(create);
		return;
	}
	create->result = (task_struct *)ERR_PTR(pid);
	complete(done);
}

task_struct *__kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char *namefmt,
				      va_list args)
{
	completion done;
	init_completion(&done);
	auto *create = (kthread_create_info *)kmalloc(sizeof(kthread_create_info), GFP_KERNEL);
	if (!create)
		return (task_struct *)ERR_PTR(-ENOMEM);
	create->threadfn = threadfn;
	create->data = data;
	create->node = node;
	create->result = nullptr;
	create->done = &done;
	create->full_name = kvasprintf(GFP_KERNEL, namefmt, args);
	if (!create->full_name) {
		kfree(create);
		return (task_struct *)ERR_PTR(-ENOMEM);
	}
	{
		spin_lock_guard g(&kthread_create_lock);
		list_add_tail(&create->list, &kthread_create_list);
	}
	wake_up_process(kthreadd_task);
	if (unlikely(wait_for_completion_killable(&done))) {
		// Killed: if the request is still unclaimed, leave it to
		// kthreadd or the new thread; otherwise they complete soon.
		if (xchg(&create->done, (completion *)nullptr))
			return (task_struct *)ERR_PTR(-EINTR);
		wait_for_completion(&done);
	}
	task_struct *task = create->result;
	kfree(create);
	return task;
}

task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char *namefmt, ...)
{
	va_list args;
	va_start(args, namefmt);
	task_struct *task = __kthread_create_on_node(threadfn, data, node, namefmt, args);
	va_end(args);
	return task;
}

// Waits until p sleeps in state and is off its processor, then sets its
// allowed processors; a task that does not become inactive is left alone.
static void __kthread_bind_mask(task_struct *p, unsigned long mask, unsigned int state)
{
	if (!wait_task_inactive(p, state)) {
		WARN_ON(1);
		return;
	}
	spin_lock_irqsave_guard g(&p->prio_lock);
	p->allowed_cpus = mask;
	p->effective_cpus = &p->allowed_cpus;
	p->allowed_count = __builtin_popcountl(mask);
	p->flags |= PF_NO_SETAFFINITY;
}

void kthread_bind_mask(task_struct *p, const cpumask *mask)
{
	__kthread_bind_mask(p, mask->bits[0], TASK_UNINTERRUPTIBLE);
}

void kthread_bind(task_struct *p, unsigned int cpu)
{
	__kthread_bind_mask(p, 1ul << cpu, TASK_UNINTERRUPTIBLE);
}

task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu, const char *namefmt)
{
	task_struct *p = kthread_create_on_node(threadfn, data, cpu_to_node(cpu), namefmt, cpu);
	if (IS_ERR(p))
		return p;
	kthread_bind(p, cpu);
	to_kthread(p)->cpu = cpu;
	return p;
}

void kthread_use_mm(mm_struct *mm)
{
	task_struct *tsk = current;
	WARN_ON_ONCE(!(tsk->flags & PF_KTHREAD));
	WARN_ON_ONCE(tsk->mm);
	mmgrab(mm);
	mm_struct *active_mm;
	{
		spin_lock_guard g(&tsk->alloc_lock);
		unsigned long flags;
		local_irq_save(flags);
		active_mm = tsk->active_mm;
		tsk->active_mm = mm;
		tsk->mm = mm;
		// stand-in(kernel/sched): the membarrier state of the borrowed
		// address space; nothing registers for membarrier yet.
		switch_mm_irqs_off(active_mm, mm, tsk);
		local_irq_restore(flags);
	}
	// An address space a kernel thread kept loaded lazily holds no
	// reference (the processor's TLB state names it, and freeing one first
	// makes every processor let go of it), so there is none to drop here.
}

void kthread_unuse_mm(mm_struct *mm)
{
	task_struct *tsk = current;
	WARN_ON_ONCE(!(tsk->flags & PF_KTHREAD));
	WARN_ON_ONCE(!tsk->mm);
	{
		// Taking the task lock is the full barrier a membarrier needs
		// between the user accesses and the switch below.
		spin_lock_guard g(&tsk->alloc_lock);
		unsigned long flags;
		local_irq_save(flags);
		tsk->mm = nullptr;
		tsk->active_mm = nullptr;
		switch_mm_irqs_off(mm, &init_mm, tsk);
		local_irq_restore(flags);
	}
	mmdrop(mm);
}

void kthread_unpark(task_struct *k)
{
	struct kthread *kt = to_kthread(k);
	if (!test_bit(KTHREAD_SHOULD_PARK, &kt->flags))
		return;
	// A per-CPU thread parked while its processor was down goes back to
	// it before it runs again.
	if (test_bit(KTHREAD_IS_PER_CPU, &kt->flags))
		__kthread_bind_mask(k, 1ul << kt->cpu, TASK_PARKED);
	clear_bit(KTHREAD_SHOULD_PARK, &kt->flags);
	wake_up_state(k, TASK_PARKED);
}

int kthread_park(task_struct *k)
{
	struct kthread *kt = to_kthread(k);
	if (WARN_ON(k->flags & PF_EXITING))
		return -ENOSYS;
	if (WARN_ON_ONCE(test_bit(KTHREAD_SHOULD_PARK, &kt->flags)))
		return -EBUSY;
	if (k != current)
		reinit_completion(&kt->parked);
	set_bit(KTHREAD_SHOULD_PARK, &kt->flags);
	if (k != current) {
		wake_up_process(k);
		wait_for_completion(&kt->parked);
		WARN_ON_ONCE(!wait_task_inactive(k, TASK_PARKED));
	}
	return 0;
}

int kthread_stop(task_struct *k)
{
	get_task_struct(k);
	struct kthread *kt = to_kthread(k);
	set_bit(KTHREAD_SHOULD_STOP, &kt->flags);
	kthread_unpark(k);
	set_tsk_thread_flag(k, TIF_NOTIFY_SIGNAL);
	wake_up_process(k);
	wait_for_completion(&kt->exited);
	int ret = kt->result;
	put_task_struct(k);
	return ret;
}

int kthread_stop_put(task_struct *k)
{
	int ret = kthread_stop(k);
	put_task_struct(k);
	return ret;
}

int kthreadd(void *unused)
{
	task_struct *tsk = current;
	strscpy(tsk->comm, "kthreadd", sizeof(tsk->comm));
	ignore_signals(tsk);
	// stand-in(kernel): the memory-node and control-group settings.
	{
		spin_lock_irqsave_guard g(&tsk->prio_lock);
		tsk->allowed_cpus = cpu_possible_bits;
		tsk->effective_cpus = &tsk->allowed_cpus;
		tsk->allowed_count = (int)num_possible_cpus();
	}
	tsk->flags |= PF_NOFREEZE;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (list_empty(&kthread_create_list))
			schedule();
		__set_current_state(TASK_RUNNING);

		spin_lock(&kthread_create_lock);
		while (!list_empty(&kthread_create_list)) {
			kthread_create_info *create =
				list_entry(kthread_create_list.next, kthread_create_info, list);
			list_del_init(&create->list);
			spin_unlock(&kthread_create_lock);
			create_kthread(create);
			spin_lock(&kthread_create_lock);
		}
		spin_unlock(&kthread_create_lock);
	}
	return 0;
}

// --- kthread workers ----------------------------------------------------------

void __kthread_init_worker(kthread_worker *worker, const char *name, lock_class_key *key)
{
	*worker = {};
	spin_lock_init(&worker->lock);
	INIT_LIST_HEAD(&worker->work_list);
	INIT_LIST_HEAD(&worker->delayed_work_list);
}

int kthread_worker_fn(void *worker_ptr)
{
	kthread_worker *worker = (kthread_worker *)worker_ptr;
	WARN_ON(worker->task && worker->task != current);
	worker->task = current;
	// stand-in(kernel): becoming freezable (KTW_FREEZABLE) and entering the
	// refrigerator, once the freezer exists.
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			spin_lock_irq(&worker->lock);
			worker->task = nullptr;
			spin_unlock_irq(&worker->lock);
			return 0;
		}
		kthread_work *work = nullptr;
		spin_lock_irq(&worker->lock);
		if (!list_empty(&worker->work_list)) {
			work = list_first_entry(&worker->work_list, kthread_work, node);
			list_del_init(&work->node);
		}
		worker->current_work = work;
		spin_unlock_irq(&worker->lock);
		if (work) {
			__set_current_state(TASK_RUNNING);
			work->func(work);
		} else {
			schedule();
		}
		cond_resched();
	}
}

static __printf(3, 0) kthread_worker *__kthread_create_worker(int cpu, unsigned int flags, const char namefmt[],
							     va_list args)
{
	auto *worker = (kthread_worker *)kzalloc(sizeof(kthread_worker), GFP_KERNEL);
	if (!worker)
		return (kthread_worker *)ERR_PTR(-ENOMEM);
	kthread_init_worker(worker);
	int node = cpu >= 0 ? cpu_to_node((unsigned int)cpu) : NUMA_NO_NODE;
	task_struct *task = __kthread_create_on_node(kthread_worker_fn, worker, node, namefmt, args);
	if (IS_ERR(task)) {
		kfree(worker);
		return (kthread_worker *)ERR_CAST(task);
	}
	if (cpu >= 0)
		kthread_bind(task, (unsigned int)cpu);
	worker->flags = flags;
	worker->task = task;
	wake_up_process(task);
	return worker;
}

kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...)
{
	va_list args;
	va_start(args, namefmt);
	kthread_worker *worker = __kthread_create_worker(-1, flags, namefmt, args);
	va_end(args);
	return worker;
}

kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char namefmt[], ...)
{
	va_list args;
	va_start(args, namefmt);
	kthread_worker *worker = __kthread_create_worker(cpu, flags, namefmt, args);
	va_end(args);
	return worker;
}

// Worker lock held.
static bool queuing_blocked(kthread_worker *worker, kthread_work *work)
{
	return !list_empty(&work->node) || work->canceling;
}

static void kthread_insert_work_sanity_check(kthread_worker *worker, kthread_work *work)
{
	WARN_ON_ONCE(!list_empty(&work->node));
	WARN_ON_ONCE(work->worker && work->worker != worker);
}

// Worker lock held.
static void kthread_insert_work(kthread_worker *worker, kthread_work *work, list_head *pos)
{
	kthread_insert_work_sanity_check(worker, work);
	list_add_tail(&work->node, pos);
	work->worker = worker;
	if (!worker->current_work && likely(worker->task))
		wake_up_process(worker->task);
}

bool kthread_queue_work(kthread_worker *worker, kthread_work *work)
{
	spin_lock_irqsave_guard g(&worker->lock);
	if (queuing_blocked(worker, work))
		return false;
	kthread_insert_work(worker, work, &worker->work_list);
	return true;
}

void kthread_delayed_work_timer_fn(timer_list *t)
{
	kthread_delayed_work *dwork = from_timer(dwork, t, timer);
	kthread_work *work = &dwork->work;
	kthread_worker *worker = work->worker;
	if (WARN_ON_ONCE(!worker))
		return;
	spin_lock_irqsave_guard g(&worker->lock);
	WARN_ON_ONCE(work->worker != worker);
	WARN_ON_ONCE(list_empty(&work->node));
	list_del_init(&work->node);
	if (!work->canceling)
		kthread_insert_work(worker, work, &worker->work_list);
}

// Worker lock held.
static void __kthread_queue_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay)
{
	timer_list *timer = &dwork->timer;
	kthread_work *work = &dwork->work;
	WARN_ON_ONCE(timer->function != kthread_delayed_work_timer_fn);
	if (!delay) {
		kthread_insert_work(worker, work, &worker->work_list);
		return;
	}
	kthread_insert_work_sanity_check(worker, work);
	list_add(&work->node, &worker->delayed_work_list);
	work->worker = worker;
	timer->expires = jiffies + delay;
	add_timer(timer);
}

bool kthread_queue_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay)
{
	spin_lock_irqsave_guard g(&worker->lock);
	if (queuing_blocked(worker, &dwork->work))
		return false;
	__kthread_queue_delayed_work(worker, dwork, delay);
	return true;
}

namespace {
struct kthread_flush_item {
	kthread_work work;
	completion done;
};
} // namespace

static void kthread_flush_work_fn(kthread_work *work)
{
	complete(&container_of(work, kthread_flush_item, work)->done);
}

void kthread_flush_work(kthread_work *work)
{
	kthread_worker *worker = work->worker;
	if (!worker)
		return;
	kthread_flush_item fwork;
	kthread_init_work(&fwork.work, kthread_flush_work_fn);
	init_completion(&fwork.done);
	bool noop = false;
	{
		spin_lock_irq(&worker->lock);
		WARN_ON_ONCE(work->worker != worker);
		if (!list_empty(&work->node))
			kthread_insert_work(worker, &fwork.work, work->node.next);
		else if (worker->current_work == work)
			kthread_insert_work(worker, &fwork.work, worker->work_list.next);
		else
			noop = true;
		spin_unlock_irq(&worker->lock);
	}
	if (!noop)
		wait_for_completion(&fwork.done);
}

void kthread_flush_worker(kthread_worker *worker)
{
	kthread_flush_item fwork;
	kthread_init_work(&fwork.work, kthread_flush_work_fn);
	init_completion(&fwork.done);
	if (!kthread_queue_work(worker, &fwork.work))
		return;
	wait_for_completion(&fwork.done);
}

// Stops the timer of a delayed item; the cancelling count keeps the timer
// function from requeueing it while the lock is dropped. Lock held (flags
// in *flags) on entry and exit.
static void kthread_cancel_delayed_work_timer(kthread_work *work, unsigned long *flags)
{
	kthread_delayed_work *dwork = container_of(work, kthread_delayed_work, work);
	kthread_worker *worker = work->worker;
	work->canceling++;
	spin_unlock_irqrestore(&worker->lock, *flags);
	timer_delete_sync(&dwork->timer);
	spin_lock_irqsave(&worker->lock, *flags);
	work->canceling--;
}

// Lock held; true when the item was queued.
static bool __kthread_cancel_work(kthread_work *work)
{
	if (!list_empty(&work->node)) {
		list_del_init(&work->node);
		return true;
	}
	return false;
}

static bool __kthread_cancel_work_sync(kthread_work *work, bool is_dwork)
{
	kthread_worker *worker = work->worker;
	if (!worker)
		return false;
	unsigned long flags;
	spin_lock_irqsave(&worker->lock, flags);
	WARN_ON_ONCE(work->worker != worker);
	if (is_dwork)
		kthread_cancel_delayed_work_timer(work, &flags);
	bool ret = __kthread_cancel_work(work);
	if (worker->current_work == work) {
		work->canceling++;
		spin_unlock_irqrestore(&worker->lock, flags);
		kthread_flush_work(work);
		spin_lock_irqsave(&worker->lock, flags);
		work->canceling--;
	}
	spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

bool kthread_cancel_work_sync(kthread_work *work)
{
	return __kthread_cancel_work_sync(work, false);
}

bool kthread_cancel_delayed_work_sync(kthread_delayed_work *dwork)
{
	return __kthread_cancel_work_sync(&dwork->work, true);
}

bool kthread_mod_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay)
{
	kthread_work *work = &dwork->work;
	unsigned long flags;
	bool ret;
	spin_lock_irqsave(&worker->lock, flags);
	if (!work->worker) {
		ret = false;
	} else {
		WARN_ON_ONCE(work->worker != worker);
		kthread_cancel_delayed_work_timer(work, &flags);
		if (work->canceling) {
			// Another canceller owns the item: it stays cancelled.
			spin_unlock_irqrestore(&worker->lock, flags);
			return true;
		}
		ret = __kthread_cancel_work(work);
	}
	__kthread_queue_delayed_work(worker, dwork, delay);
	spin_unlock_irqrestore(&worker->lock, flags);
	return ret;
}

void kthread_destroy_worker(kthread_worker *worker)
{
	task_struct *task = worker->task;
	if (WARN_ON(!task))
		return;
	kthread_flush_worker(worker);
	kthread_stop(task);
	WARN_ON(!list_empty(&worker->delayed_work_list));
	WARN_ON(!list_empty(&worker->work_list));
	kfree(worker);
}
