// Slow paths of the queued spinlock: the bare-metal MCS queue with its
// pending waiter, the test-and-set fallback for guests without paravirtual
// hooks, and the paravirtual slow path that parks waiting virtual CPUs and
// finds them again through the parked-lock hash.
#include <omvek/kernel.h>
#include <omvek/spinlock.h>
#include <omvek/percpu.h>
#include <omvek/bitops.h>
#include <omvek/memblock.h>
#include <omvek/init.h>
#include <asm/cpuid.h>
#include <omvek/test_hooks.h>
#include <asm/qspinlock.h>
#include <asm/vdso/processor.h>

#define __lockfunc __attribute__((section(".spinlock.text"), __noinline__))

// Four nodes per CPU: one for each context that can nest (task, softirq,
// hard interrupt, NMI).
spin_queue_node qnodes[NR_CPUS][MAX_NODES] ____cacheline_aligned;

int virt_spin_lock_key;
int debug_locks_silent;
#ifdef OMVEK_TEST_HOOKS
void (*qspinlock_spin_hook)(spinlock_t *lock);
#endif

__lockfunc void native_queued_spin_unlock(spinlock_t *lock)
{
	__atomic_store_n((u8 *)&lock->val, (u8)0, __ATOMIC_RELEASE);
}

static void paravirt_nop_wait(u8 *ptr, u8 val) {}
static void paravirt_nop_kick(int cpu) {}

pv_lock_ops pv_ops_lock = {
	.queued_spin_lock_slowpath = native_queued_spin_lock_slowpath,
	.queued_spin_unlock = native_queued_spin_unlock,
	.wait = paravirt_nop_wait,
	.kick = paravirt_nop_kick,
};

// ---- helpers on the lock word ----

static __always_inline u8 *lock_locked(spinlock_t *lock) { return (u8 *)&lock->val; }
static __always_inline u8 *lock_pending(spinlock_t *lock) { return (u8 *)&lock->val + 1; }
static __always_inline u16 *lock_locked_pending(spinlock_t *lock) { return (u16 *)&lock->val; }
static __always_inline u16 *lock_tail(spinlock_t *lock) { return (u16 *)&lock->val + 1; }

static __always_inline void spin_relax(spinlock_t *lock)
{
	if constexpr (test_hooks) {
		if (unlikely(qspinlock_spin_hook))
			qspinlock_spin_hook(lock);
	}
	cpu_relax();
}

static __always_inline u32 lock_read(spinlock_t *lock)
{
	return __atomic_load_n(&lock->val, __ATOMIC_ACQUIRE);
}

static __always_inline bool lock_cmpxchg(spinlock_t *lock, u32 old, u32 val)
{
	return __atomic_compare_exchange_n(&lock->val, &old, val, false, __ATOMIC_ACQUIRE,
					   __ATOMIC_RELAXED);
}

static __always_inline bool queued_trylock(spinlock_t *lock)
{
	return !READ_ONCE(lock->val) && lock_cmpxchg(lock, 0, _Q_LOCKED_VAL);
}

static __always_inline void clear_pending(spinlock_t *lock)
{
	WRITE_ONCE(*lock_pending(lock), 0);
}

// Pending cleared and locked set in one 16-bit store.
static __always_inline void clear_pending_set_locked(spinlock_t *lock)
{
	WRITE_ONCE(*lock_locked_pending(lock), _Q_LOCKED_VAL);
}

static __always_inline void set_locked(spinlock_t *lock)
{
	WRITE_ONCE(*lock_locked(lock), _Q_LOCKED_VAL);
}

// Exchanges the 16-bit tail; returns the old word with the new tail's
// predecessor in its tail bits.
static __always_inline u32 xchg_tail(spinlock_t *lock, u32 tail)
{
	u16 old = __atomic_exchange_n(lock_tail(lock), (u16)(tail >> _Q_TAIL_IDX_OFFSET),
				      __ATOMIC_RELAXED);
	return (u32)old << _Q_TAIL_IDX_OFFSET;
}

// Sets the pending bit with a bit-test-and-set and returns the word as it
// was before: the returned bit plus a fresh read of the rest.
static __always_inline u32 fetch_set_pending_acquire(spinlock_t *lock)
{
	u32 val = 0;
	bool was_set;
	__asm__ __volatile__("lock btsl $8, %[v]"
			     : [v] "+m"(lock->val), "=@ccc"(was_set)
			     :
			     : "memory");
	if (was_set)
		val |= _Q_PENDING_VAL;
	val |= READ_ONCE(lock->val) & ~_Q_PENDING_MASK;
	return val;
}

static __always_inline spin_queue_node *decode_tail(u32 tail)
{
	unsigned int cpu = (tail >> _Q_TAIL_CPU_OFFSET) - 1;
	unsigned int idx = (tail & _Q_TAIL_IDX_MASK) >> _Q_TAIL_IDX_OFFSET;
	return &qnodes[cpu][idx];
}

// Under a hypervisor without paravirtual hooks a queued waiter whose virtual
// CPU is preempted would stall everyone behind it, so contended locks are
// plain test-and-test-and-set there.
static __always_inline bool virt_spin_lock(spinlock_t *lock)
{
	if (!READ_ONCE(virt_spin_lock_key))
		return false;
	for (;;) {
		while (READ_ONCE(lock->val))
			spin_relax(lock);
		if (lock_cmpxchg(lock, 0, _Q_LOCKED_VAL))
			return true;
	}
}

// The bare-metal slow path. val is the word the fast path saw.
__lockfunc void native_queued_spin_lock_slowpath(spinlock_t *lock, u32 val)
{
	spin_queue_node *node, *prev, *next;
	u32 old, tail;
	unsigned int idx;

	if (virt_spin_lock(lock))
		return;

	// A pending waiter is handing over to itself: wait a moment for it
	// rather than queueing behind nothing.
	if (val == _Q_PENDING_VAL) {
		int cnt = 512;
		while ((val = READ_ONCE(lock->val)) == _Q_PENDING_VAL && cnt--)
			spin_relax(lock);
	}
	if (val & ~_Q_LOCKED_MASK)
		goto queue;

	// The pending path: one waiter spins on the lock word without a node.
	val = fetch_set_pending_acquire(lock);
	if (unlikely(val & ~_Q_LOCKED_MASK)) {
		if (!(val & _Q_PENDING_MASK))
			clear_pending(lock);
		goto queue;
	}
	if (val & _Q_LOCKED_MASK)
		while (__atomic_load_n(lock_locked(lock), __ATOMIC_ACQUIRE))
			spin_relax(lock);
	clear_pending_set_locked(lock);
	return;

queue:
	node = &qnodes[smp_processor_id()][0];
	idx = node->count++;
	tail = encode_tail(smp_processor_id(), idx);

	// All four nodes in use by nested contexts: spin without a node.
	if (unlikely(idx >= MAX_NODES)) {
		while (!queued_trylock(lock))
			spin_relax(lock);
		goto release;
	}
	node += idx;
	barrier();
	node->locked = 0;
	node->next = nullptr;

	if (queued_trylock(lock))
		goto release;

	// Publish the node before it becomes reachable through the tail.
	smp_wmb();
	old = xchg_tail(lock, tail);
	next = nullptr;
	if (old & _Q_TAIL_MASK) {
		prev = decode_tail(old);
		WRITE_ONCE(prev->next, node);
		while (!__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE))
			spin_relax(lock);
		next = READ_ONCE(node->next);
	}

	// Queue head: wait for the owner and the pending waiter to leave.
	while ((val = lock_read(lock)) & _Q_LOCKED_PENDING_MASK)
		spin_relax(lock);

	// Last in the queue: take the lock and clear the tail in one go.
	if ((val & _Q_TAIL_MASK) == tail && lock_cmpxchg(lock, val, _Q_LOCKED_VAL))
		goto release;

	set_locked(lock);
	if (!next)
		while (!(next = READ_ONCE(node->next)))
			spin_relax(lock);
	__atomic_store_n(&next->locked, 1u, __ATOMIC_RELEASE);

release:
	qnodes[smp_processor_id()][0].count--;
}

// ---- paravirtual slow path ----

struct pv_hash_entry {
	spinlock_t *lock;
	spin_queue_node *node;
};
static_assert(sizeof(pv_hash_entry) == 8);

#define PV_HE_PER_LINE 16
#define PV_HE_MIN 512

static pv_hash_entry *pv_lock_hash;
static unsigned int pv_lock_hash_bits;

static inline u32 hash_32(u32 val, unsigned int bits)
{
	return (val * 0x61C88647u) >> (32 - bits);
}

// The guest support calls this once during start-up, before other CPUs
// run, while the start-up allocator still serves "early" tables.
void __pv_init_lock_hash(void)
{
	unsigned int size = 4 * num_possible_cpus();
	size = ALIGN(size, PV_HE_PER_LINE);
	if (size < PV_HE_MIN)
		size = PV_HE_MIN;
	size = roundup_pow_of_two(size);
	if (pv_lock_hash)
		return;
	int flags = HASH_ZERO;
	if (system_state == SYSTEM_BOOTING)
		flags |= HASH_EARLY;
	pv_lock_hash = (pv_hash_entry *)alloc_large_system_hash("PV qspinlock", sizeof(pv_hash_entry),
								 size, 0, flags, &pv_lock_hash_bits,
								 nullptr, size, size);
}

// Enters (lock, node) in the parked-lock hash so that the unlocker finds
// the waiter to wake. A full table cannot happen with one entry per waiting
// CPU; finding it full means the table is corrupt.
static spinlock_t **pv_hash(spinlock_t *lock, spin_queue_node *node)
{
	unsigned int size = 1u << pv_lock_hash_bits;
	unsigned int start = hash_32((u32)lock, pv_lock_hash_bits) & ~(PV_HE_PER_LINE - 1);
	for (unsigned int i = 0; i < size; i++) {
		pv_hash_entry *he = &pv_lock_hash[(start + i) & (size - 1)];
		spinlock_t *expected = nullptr;
		if (__atomic_compare_exchange_n(&he->lock, &expected, lock, false, __ATOMIC_RELAXED,
						__ATOMIC_RELAXED)) {
			WRITE_ONCE(he->node, node);
			return &he->lock;
		}
	}
	BUG();
}

static spin_queue_node *pv_unhash(spinlock_t *lock)
{
	unsigned int size = 1u << pv_lock_hash_bits;
	unsigned int start = hash_32((u32)lock, pv_lock_hash_bits) & ~(PV_HE_PER_LINE - 1);
	for (unsigned int i = 0; i < size; i++) {
		pv_hash_entry *he = &pv_lock_hash[(start + i) & (size - 1)];
		if (READ_ONCE(he->lock) == lock) {
			spin_queue_node *node = READ_ONCE(he->node);
			WRITE_ONCE(he->lock, nullptr);
			return node;
		}
	}
	BUG();
}

// Lock stealing while queued waiters exist and no head holds the pending
// byte; gives up when the queue empties or a head claims the lock.
static bool pv_hybrid_queued_unfair_trylock(spinlock_t *lock)
{
	for (;;) {
		u32 val = READ_ONCE(lock->val);
		if (!(val & _Q_LOCKED_PENDING_MASK)) {
			u8 zero = 0;
			if (__atomic_compare_exchange_n(lock_locked(lock), &zero, (u8)_Q_LOCKED_VAL, false,
							__ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
				return true;
		}
		if (!(val & _Q_TAIL_MASK) || (val & _Q_PENDING_MASK))
			return false;
		spin_relax(lock);
	}
}

#define SPIN_THRESHOLD 32768

static void pv_wait_node(spin_queue_node *node, spin_queue_node *prev)
{
	for (;;) {
		for (int loop = SPIN_THRESHOLD; loop; loop--) {
			if (__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE))
				return;
			if (!(loop & 0xff) && READ_ONCE(prev->state) != vcpu_running)
				break;
			cpu_relax();
		}
		__atomic_store_n(&node->state, (u8)vcpu_halted, __ATOMIC_SEQ_CST);
		smp_mb();
		if (!READ_ONCE(node->locked))
			pv_ops_lock.wait(&node->state, vcpu_halted);
		// A kicker may have made the state hashed; that value stays.
		u8 halted = vcpu_halted;
		__atomic_compare_exchange_n(&node->state, &halted, (u8)vcpu_running, false,
					    __ATOMIC_RELAXED, __ATOMIC_RELAXED);
		if (__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE))
			return;
	}
}

// The successor got the head; if its virtual CPU is parked, make the
// unlocker wake it by hashing it and marking the lock slow.
static void pv_kick_node(spinlock_t *lock, spin_queue_node *node)
{
	u8 halted = vcpu_halted;
	if (!__atomic_compare_exchange_n(&node->state, &halted, (u8)vcpu_hashed, false,
					 __ATOMIC_RELAXED, __ATOMIC_RELAXED))
		return;
	WRITE_ONCE(*lock_locked(lock), _Q_SLOW_VAL);
	pv_hash(lock, node);
}

static bool trylock_clear_pending(spinlock_t *lock)
{
	if (READ_ONCE(*lock_locked(lock)))
		return false;
	u16 old = _Q_PENDING_VAL;
	return __atomic_compare_exchange_n(lock_locked_pending(lock), &old, (u16)_Q_LOCKED_VAL, false,
					   __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

// The queue head waits for the lock, parking its virtual CPU once spinning
// has gone on too long. Returns the lock word with the lock held.
static u32 pv_wait_head_or_lock(spinlock_t *lock, spin_queue_node *node)
{
	bool hashed = READ_ONCE(node->state) == vcpu_hashed;
	spinlock_t **lp = nullptr;

	for (;;) {
		WRITE_ONCE(node->state, vcpu_running);
		WRITE_ONCE(*lock_pending(lock), 1);
		for (int loop = SPIN_THRESHOLD; loop; loop--) {
			if (trylock_clear_pending(lock))
				goto gotlock;
			spin_relax(lock);
		}
		clear_pending(lock);

		if (!hashed) {
			lp = pv_hash(lock, node);
			hashed = true;
			if (__atomic_exchange_n(lock_locked(lock), (u8)_Q_SLOW_VAL, __ATOMIC_SEQ_CST) == 0) {
				// The lock was free after all.
				WRITE_ONCE(*lock_locked(lock), _Q_LOCKED_VAL);
				WRITE_ONCE(*lp, nullptr);
				goto gotlock;
			}
		}
		WRITE_ONCE(node->state, vcpu_hashed);
		pv_ops_lock.wait(lock_locked(lock), _Q_SLOW_VAL);
	}
gotlock:
	return READ_ONCE(lock->val) | _Q_LOCKED_VAL;
}

__lockfunc void __pv_queued_spin_lock_slowpath(spinlock_t *lock, u32 val)
{
	spin_queue_node *node = &qnodes[smp_processor_id()][0], *prev, *next;
	unsigned int idx = node->count++;
	u32 tail = encode_tail(smp_processor_id(), idx), old;

	if (unlikely(idx >= MAX_NODES)) {
		while (!pv_hybrid_queued_unfair_trylock(lock))
			spin_relax(lock);
		goto release;
	}
	node += idx;
	barrier();
	node->locked = 0;
	node->next = nullptr;
	node->cpu = smp_processor_id();
	node->state = vcpu_running;

	if (pv_hybrid_queued_unfair_trylock(lock))
		goto release;

	smp_wmb();
	old = xchg_tail(lock, tail);
	if (old & _Q_TAIL_MASK) {
		prev = decode_tail(old);
		WRITE_ONCE(prev->next, node);
		pv_wait_node(node, prev);
	}

	val = pv_wait_head_or_lock(lock, node);
	if ((val & _Q_TAIL_MASK) == tail && lock_cmpxchg(lock, val, _Q_LOCKED_VAL))
		goto release;

	set_locked(lock);
	while (!(next = READ_ONCE(node->next)))
		spin_relax(lock);
	__atomic_store_n(&next->locked, 1u, __ATOMIC_RELEASE);
	pv_kick_node(lock, next);

release:
	qnodes[smp_processor_id()][0].count--;
}

// The unlock found the locked byte other than 1: 3 means a waiter is parked
// and hashed under this lock; anything else is a corrupted lock, reported
// and left as it is.
__lockfunc void __pv_queued_spin_unlock_slowpath(spinlock_t *lock, u8 locked)
{
	if (unlikely(locked != _Q_SLOW_VAL)) {
		if (!READ_ONCE(debug_locks_silent))
			WARN(1, "pvqspinlock: lock 0x%lx has corrupted value 0x%x!\n",
			     (unsigned long)lock, READ_ONCE(lock->val));
		return;
	}
	spin_queue_node *node = pv_unhash(lock);
	__atomic_store_n(lock_locked(lock), (u8)0, __ATOMIC_RELEASE);
	pv_ops_lock.kick(node->cpu);
}

__lockfunc void __pv_queued_spin_unlock(spinlock_t *lock)
{
	u8 locked = _Q_LOCKED_VAL;
	if (likely(__atomic_compare_exchange_n(lock_locked(lock), &locked, (u8)0, false,
					       __ATOMIC_RELEASE, __ATOMIC_RELAXED)))
		return;
	__pv_queued_spin_unlock_slowpath(lock, locked);
}

// Preserves every register but the return value for callers patched to
// call it in place of a byte store; in C++ the compiler does that already.
__lockfunc void __raw_callee_save___pv_queued_spin_unlock(spinlock_t *lock)
{
	__pv_queued_spin_unlock(lock);
}

// The processor reports a hypervisor in CPUID leaf 1 ECX bit 31.
void native_pv_lock_init(void)
{
	if (cpuid_ecx(1) & (1u << 31))
		virt_spin_lock_key = 1;
}
