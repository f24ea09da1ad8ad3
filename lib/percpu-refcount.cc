// Per-processor reference counts: mode switches. The fast paths are inline
// in the header; a switch to atomic mode folds the per-CPU counters into the
// shared count after an RCU grace period, when no processor can still be
// inside a per-CPU get or put that saw the old mode.
#include <omvek/percpu-refcount.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/spinlock.h>
#include <omvek/wait.h>

namespace {

DEFINE_SPINLOCK(percpu_ref_switch_lock);
DECLARE_WAIT_QUEUE_HEAD(percpu_ref_switch_waitq);

void percpu_ref_noop_confirm_switch(percpu_ref *) {}

void percpu_ref_call_confirm_rcu(rcu_head *rcu)
{
	percpu_ref *ref = container_of(rcu, percpu_ref, rcu);
	unsigned long sum = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		sum += *per_cpu_ptr(ref->percpu_count, cpu);
	// The bias holds the shared count above zero until the per-CPU part is
	// in; adding both at once lets a killed count reach zero only here.
	atomic_add((int)(sum - (unsigned long)PERCPU_COUNT_BIAS), &ref->count);
	WARN_ONCE(atomic_read(&ref->count) <= 0, "percpu ref <= 0 (%d) after switching to atomic",
		  atomic_read(&ref->count));

	percpu_ref_func_t *confirm = ref->confirm_switch;
	ref->confirm_switch = nullptr;
	WRITE_ONCE(ref->switching, false);
	confirm(ref);
	wake_up_all(&percpu_ref_switch_waitq);
	// Drops the reference the switch held, which may be the last.
	percpu_ref_put(ref);
}

void __percpu_ref_switch_to_atomic(percpu_ref *ref, percpu_ref_func_t *confirm)
{
	if (ref->mode & __PERCPU_REF_ATOMIC) {
		if (confirm)
			confirm(ref);
		return;
	}
	WRITE_ONCE(ref->mode, ref->mode | __PERCPU_REF_ATOMIC);
	ref->switching = true;
	ref->confirm_switch = confirm ? confirm : percpu_ref_noop_confirm_switch;
	percpu_ref_get(ref);	// held until the fold is done
	call_rcu_hurry(&ref->rcu, percpu_ref_call_confirm_rcu);
}

void __percpu_ref_switch_to_percpu(percpu_ref *ref)
{
	if (!(ref->mode & __PERCPU_REF_ATOMIC) || !ref->percpu_count)
		return;
	atomic_add((int)PERCPU_COUNT_BIAS, &ref->count);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(ref->percpu_count, cpu) = 0;
	smp_store_release(&ref->mode, ref->mode & ~__PERCPU_REF_ATOMIC);
}

// Waits (dropping the lock) for a fold in progress; the lock is held again
// on return.
void wait_for_switch(percpu_ref *ref, unsigned long *flags)
{
	while (READ_ONCE(ref->switching)) {
		spin_unlock_irqrestore(&percpu_ref_switch_lock, *flags);
		wait_event(percpu_ref_switch_waitq, !READ_ONCE(ref->switching));
		spin_lock_irqsave(&percpu_ref_switch_lock, *flags);
	}
}

void __percpu_ref_switch_mode(percpu_ref *ref, percpu_ref_func_t *confirm, unsigned long *flags)
{
	wait_for_switch(ref, flags);
	if (ref->force_atomic || (ref->mode & __PERCPU_REF_DEAD))
		__percpu_ref_switch_to_atomic(ref, confirm);
	else
		__percpu_ref_switch_to_percpu(ref);
}

} // namespace

int percpu_ref_init(percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp)
{
	ref->percpu_count = (unsigned long *)__alloc_percpu_gfp(sizeof(unsigned long), sizeof(unsigned long), gfp);
	if (!ref->percpu_count)
		return -ENOMEM;
	ref->force_atomic = flags & PERCPU_REF_INIT_ATOMIC;
	ref->switching = false;
	ref->release = release;
	ref->confirm_switch = nullptr;
	long start = 1;
	if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD)) {
		ref->mode = __PERCPU_REF_ATOMIC;
	} else {
		ref->mode = 0;
		start += PERCPU_COUNT_BIAS;
	}
	if (flags & PERCPU_REF_INIT_DEAD) {
		ref->mode |= __PERCPU_REF_DEAD;
		start--;
	}
	atomic_set(&ref->count, (int)start);
	return 0;
}

void percpu_ref_exit(percpu_ref *ref)
{
	if (!ref->percpu_count)
		return;
	WARN_ON_ONCE(READ_ONCE(ref->switching));
	free_percpu(ref->percpu_count);
	ref->percpu_count = nullptr;
	ref->mode = __PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD;
}

void percpu_ref_kill_and_confirm(percpu_ref *ref, percpu_ref_func_t *confirm_kill)
{
	unsigned long flags;
	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	WARN_ONCE(ref->mode & __PERCPU_REF_DEAD, "percpu_ref_kill called more than once");
	WRITE_ONCE(ref->mode, ref->mode | __PERCPU_REF_DEAD);
	__percpu_ref_switch_mode(ref, confirm_kill, &flags);
	percpu_ref_put(ref);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_resurrect(percpu_ref *ref)
{
	unsigned long flags;
	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	WARN_ON_ONCE(!(ref->mode & __PERCPU_REF_DEAD));
	wait_for_switch(ref, &flags);
	WRITE_ONCE(ref->mode, ref->mode & ~__PERCPU_REF_DEAD);
	atomic_add(1, &ref->count);
	__percpu_ref_switch_mode(ref, nullptr, &flags);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_reinit(percpu_ref *ref)
{
	percpu_ref_resurrect(ref);
}

void percpu_ref_switch_to_atomic_sync(percpu_ref *ref)
{
	unsigned long flags;
	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	ref->force_atomic = true;
	__percpu_ref_switch_mode(ref, nullptr, &flags);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
	wait_event(percpu_ref_switch_waitq, !READ_ONCE(ref->switching));
}

void percpu_ref_switch_to_percpu(percpu_ref *ref)
{
	unsigned long flags;
	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	ref->force_atomic = false;
	__percpu_ref_switch_mode(ref, nullptr, &flags);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

bool percpu_ref_is_zero(percpu_ref *ref)
{
	if (!(READ_ONCE(ref->mode) & __PERCPU_REF_ATOMIC))
		return false;
	return atomic_read(&ref->count) == 0;
}
