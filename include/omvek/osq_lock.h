// The optimistic spin queue: at most one task at a time spins on a sleeping
// lock's owner; the others queue behind it, each on its own processor's node.
#pragma once

#include <omvek/atomic.h>

struct optimistic_spin_node {
	optimistic_spin_node *next;
	optimistic_spin_node *prev;
	int locked;	// set by the predecessor when it hands the head on
	int cpu;	// processor number + 1
};

// tail: processor number + 1 of the last queued spinner, 0 when empty.
struct optimistic_spin_queue {
	atomic_t tail;
};

#define OSQ_UNLOCKED_VAL 0
#define OSQ_LOCK_UNLOCKED {{OSQ_UNLOCKED_VAL}}

static inline void osq_lock_init(optimistic_spin_queue *lock) { atomic_set(&lock->tail, OSQ_UNLOCKED_VAL); }
static inline bool osq_is_locked(optimistic_spin_queue *lock) { return atomic_read(&lock->tail) != OSQ_UNLOCKED_VAL; }

// True when the caller heads the queue; false when it gave up (a reschedule
// is due or its predecessor's virtual processor was preempted).
bool osq_lock(optimistic_spin_queue *lock);
void osq_unlock(optimistic_spin_queue *lock);

// Whether a virtual processor is preempted by its host; a spinner waiting
// on a task there would spin for nothing.
// stand-in(arch/x86/kernel): the paravirtual preempted-processor query.
static inline bool vcpu_is_preempted(int cpu)
{
	(void)cpu;
	return false;
}
