// The optimistic spin queue: an MCS queue of spinning tasks, one node per
// processor. A task never sleeps while it is queued, so its processor's node
// stays its own until it leaves.
#include <omvek/osq_lock.h>
#include "lock_section.h"
#include <omvek/percpu.h>
#include <omvek/sched.h>
#include <omvek/spinlock.h>
#include <asm/vdso/processor.h>

static DEFINE_PER_CPU(optimistic_spin_node, osq_node);

static inline int encode_cpu(int cpu) { return cpu + 1; }

static inline optimistic_spin_node *decode_cpu(int val)
{
	return per_cpu_ptr_of(osq_node, val - 1);
}

static inline optimistic_spin_node *xchg_next(optimistic_spin_node *node)
{
	return __atomic_exchange_n(&node->next, (optimistic_spin_node *)nullptr, __ATOMIC_SEQ_CST);
}

// Waits for the successor of node to show itself, or for node to become the
// tail again, in which case the tail goes back to old_cpu (the predecessor's
// code, 0 when there is none). Returns the successor, null if none.
static optimistic_spin_node *osq_wait_next(optimistic_spin_queue *lock, optimistic_spin_node *node,
					   int old_cpu)
{
	int curr = node->cpu;
	for (;;) {
		int expected = curr;
		if (atomic_read(&lock->tail) == curr && atomic_try_cmpxchg(&lock->tail, &expected, old_cpu))
			return nullptr;
		if (READ_ONCE(node->next)) {
			optimistic_spin_node *next = xchg_next(node);
			if (next)
				return next;
		}
		cpu_relax();
	}
}

bool __lockfunc osq_lock(optimistic_spin_queue *lock)
{
	optimistic_spin_node *node = this_cpu_ptr_of(osq_node);
	int curr = encode_cpu(smp_processor_id());

	node->locked = 0;
	node->next = nullptr;
	node->cpu = curr;

	int old = atomic_xchg(&lock->tail, curr);
	if (old == OSQ_UNLOCKED_VAL)
		return true;

	optimistic_spin_node *prev = decode_cpu(old);
	node->prev = prev;
	smp_mb();
	WRITE_ONCE(prev->next, node);

	while (!smp_load_acquire(&node->locked)) {
		if (need_resched() || vcpu_is_preempted(READ_ONCE(node->prev)->cpu - 1))
			goto unqueue;
		cpu_relax();
	}
	return true;

unqueue:
	// (A) Unlink from the predecessor, unless it handed us the head
	// meanwhile.
	for (;;) {
		optimistic_spin_node *expected = node;
		if (READ_ONCE(prev->next) == node &&
		    __atomic_compare_exchange_n(&prev->next, &expected, (optimistic_spin_node *)nullptr, false,
						__ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			break;
		if (smp_load_acquire(&node->locked))
			return true;
		cpu_relax();
		// The predecessor may have left too and given us a new one.
		prev = READ_ONCE(node->prev);
	}

	// (B) Find the successor, or make the predecessor the tail again.
	optimistic_spin_node *next = osq_wait_next(lock, node, prev->cpu);
	if (!next)
		return false;

	// (C) Join successor and predecessor.
	WRITE_ONCE(next->prev, prev);
	WRITE_ONCE(prev->next, next);
	return false;
}

void __lockfunc osq_unlock(optimistic_spin_queue *lock)
{
	optimistic_spin_node *node = this_cpu_ptr_of(osq_node);
	int curr = encode_cpu(smp_processor_id());

	int expected = curr;
	if (atomic_try_cmpxchg(&lock->tail, &expected, OSQ_UNLOCKED_VAL))
		return;

	optimistic_spin_node *next = xchg_next(node);
	if (!next)
		next = osq_wait_next(lock, node, OSQ_UNLOCKED_VAL);
	if (next)
		smp_store_release(&next->locked, 1);
}
