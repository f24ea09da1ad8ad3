// The queued spinlock's word layout and the lock entries of the paravirtual
// operation table.
//
// The 32-bit word: bits 0-7 locked byte, 8-15 pending byte, 16-17 index of
// the tail CPU's queue node, 18-31 tail CPU number plus one (0: no queue).
#pragma once

#include <omvek/spinlock.h>
#include <omvek/debug_locks.h>

#define _Q_LOCKED_VAL 1u
#define _Q_SLOW_VAL 3u
#define _Q_LOCKED_MASK 0xffu
#define _Q_PENDING_VAL 0x100u
#define _Q_PENDING_MASK 0xff00u
#define _Q_LOCKED_PENDING_MASK 0xffffu
#define _Q_TAIL_IDX_OFFSET 16
#define _Q_TAIL_IDX_MASK 0x30000u
#define _Q_TAIL_CPU_OFFSET 18
#define _Q_TAIL_MASK 0xffff0000u
#define MAX_NODES 4

// One queue node per context that can nest on a CPU (task, softirq, hard
// interrupt, NMI). The first three fields are the MCS queue; cpu and state
// belong to the paravirtual slow path.
struct spin_queue_node {
	spin_queue_node *next;
	u32 locked;	// set by the predecessor when this node becomes the head
	u32 count;	// node 0 only: nodes of this CPU in use
	u32 cpu;
	u8 state;	// vcpu_running, vcpu_halted or vcpu_hashed
};
static_assert(sizeof(spin_queue_node) <= 128);

enum vcpu_state : u8 {
	vcpu_running = 0,
	vcpu_halted = 1,
	vcpu_hashed = 2,
};

// The lock entries of the paravirtual operation table: bare metal uses the
// native slow path and a byte-store unlock; a guest's spinlock set-up
// installs its own.
struct pv_lock_ops {
	void (*queued_spin_lock_slowpath)(spinlock_t *lock, u32 val);
	void (*queued_spin_unlock)(spinlock_t *lock);
	// Suspends the virtual CPU while *ptr == val (may return at any time).
	void (*wait)(u8 *ptr, u8 val);
	// Wakes a suspended virtual CPU.
	void (*kick)(int cpu);
};

extern pv_lock_ops pv_ops_lock;
// Non-zero: contended locks degrade to test-and-set (a guest without
// paravirtual hooks, where a preempted queue waiter would stall the rest).
extern int virt_spin_lock_key;

void native_queued_spin_unlock(spinlock_t *lock);
void __pv_queued_spin_lock_slowpath(spinlock_t *lock, u32 val);
void __pv_queued_spin_unlock(spinlock_t *lock);
void __raw_callee_save___pv_queued_spin_unlock(spinlock_t *lock);
void __pv_queued_spin_unlock_slowpath(spinlock_t *lock, u8 locked);
// Allocates the parked-lock hash; the guest support calls it once during
// start-up, before other processors run.
void __pv_init_lock_hash(void);
// Turns the test-and-set fallback on when the processor reports that it
// runs under a hypervisor.
void native_pv_lock_init(void);
// The per-CPU queue nodes.
extern spin_queue_node qnodes[][MAX_NODES];
// Lets a test stand in for the other processors: when set, every spin
// iteration of the slow paths calls it with the lock being waited for.
// A test hook (omvek/test_hooks.h).
extern void (*qspinlock_spin_hook)(spinlock_t *lock);

static inline u32 encode_tail(unsigned int cpu, unsigned int idx)
{
	return ((cpu + 1) << _Q_TAIL_CPU_OFFSET) | (idx << _Q_TAIL_IDX_OFFSET);
}
