// Spinlocks and read-write spinlocks on one CPU: the fast paths, the
// interrupt and bottom-half forms, and the queued slow paths with a spin
// hook that plays the other CPUs (the holder that lets go, a predecessor
// that hands the queue over, a successor that queues behind).
//
// Under QEMU the processor reports a hypervisor, so contended locks fall
// back to test-and-set; "-cpu max,-hypervisor" reaches the native queue.
// These cases switch the fallback off while they run. A 4-CPU stress test
// follows once the other processors can be started.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/spinlock.h>
#include <omvek/irqflags.h>
#include <omvek/preempt.h>
#include <omvek/string.h>
#include <asm/qspinlock.h>

namespace {

// The scripted other CPUs: each spin of the waiter calls step().
struct script {
	spinlock_t *lock;
	unsigned int calls;
	unsigned int calls_without_tail;
	bool saw_locked_and_pending;
	int phase;
};
script sc;

void set_hook(void (*fn)(spinlock_t *), spinlock_t *lock)
{
	sc = {};
	sc.lock = lock;
	qspinlock_spin_hook = fn;
}

void clear_hook(void)
{
	qspinlock_spin_hook = nullptr;
}

// The fallback switch as the case found it, and no spin hook, however the
// case leaves.
struct lock_setup {
	ktest_restore<int> key;
	explicit lock_setup(int fallback) : key(&virt_spin_lock_key, fallback) {}
	~lock_setup() { clear_hook(); }
};

// Runs body with the test-and-set fallback off, so that the native queue
// is what is tested.
template <typename F> void native_queue(F body)
{
	lock_setup native(0);
	body();
}

void tc_uncontended(ktest *t)
{
	spinlock_t lock;
	spin_lock_init(&lock);
	u32 count_before = qnodes[0][0].count;
	spin_lock(&lock);
	KEXPECT_EQ(t, lock.val, 1);
	KEXPECT_FALSE(t, spin_trylock(&lock));
	spin_unlock(&lock);
	KEXPECT_EQ(t, lock.val, 0);
	KEXPECT_TRUE(t, spin_trylock(&lock));
	spin_unlock(&lock);
	KEXPECT_EQ(t, lock.val, 0);
	KEXPECT_EQ(t, qnodes[0][0].count, count_before);
}

void tc_irq_and_bh_forms(ktest *t)
{
	spinlock_t lock;
	spin_lock_init(&lock);

	// The saved flags carry the interrupt flag as it was: the lock is held
	// with interrupts off and the restore puts back either state.
	unsigned long outer = arch_local_irq_save();
	static const bool states[] = {false, true};
	for (bool on : states) {
		if (on)
			local_irq_enable();
		unsigned long flags = _raw_spin_lock_irqsave(&lock);
		KEXPECT_EQ(t, !!(flags & 0x200), on);
		KEXPECT_TRUE(t, irqs_disabled());
		_raw_spin_unlock_irqrestore(&lock, flags);
		KEXPECT_EQ(t, irqs_disabled(), !on);
		KEXPECT_EQ(t, lock.val, 0);
	}
	arch_local_irq_restore(outer);

	// Bottom-half forms count 0x200 while held; a failed trylock gives it
	// back.
	unsigned int pc = preempt_count_raw();
	spin_lock_bh(&lock);
	KEXPECT_EQ(t, preempt_count_raw(), pc + SOFTIRQ_DISABLE_OFFSET);
	KEXPECT_EQ(t, spin_trylock_bh(&lock), 0);
	KEXPECT_EQ(t, preempt_count_raw(), pc + SOFTIRQ_DISABLE_OFFSET);
	spin_unlock_bh(&lock);
	KEXPECT_EQ(t, preempt_count_raw(), pc);
	KEXPECT_EQ(t, spin_trylock_bh(&lock), 1);
	spin_unlock_bh(&lock);
	KEXPECT_EQ(t, preempt_count_raw(), pc);
}

// The holder lets go after a few spins of the pending waiter.
void pending_hook(spinlock_t *lock)
{
	sc.calls++;
	if (lock->val == (_Q_PENDING_VAL | _Q_LOCKED_VAL))
		sc.saw_locked_and_pending = true;
	if (sc.calls == 3)
		__atomic_store_n((u8 *)&lock->val, (u8)0, __ATOMIC_RELEASE);
}

void tc_pending_path(ktest *t)
{
	native_queue([&] {
		spinlock_t lock = {_Q_LOCKED_VAL};
		u32 count_before = qnodes[0][0].count;
		set_hook(pending_hook, &lock);
		native_queued_spin_lock_slowpath(&lock, _Q_LOCKED_VAL);
		// 0x101 while the holder held it, 0x001 after the one store.
		KEXPECT_TRUE(t, sc.saw_locked_and_pending);
		KEXPECT_EQ(t, lock.val, _Q_LOCKED_VAL);
		KEXPECT_EQ(t, qnodes[0][0].count, count_before);
	});
}

// A pending waiter that never finishes its hand-over: the word stays
// 0x100 until this waiter has queued; then it gives up.
void pending_stuck_hook(spinlock_t *lock)
{
	sc.calls++;
	if (!(lock->val & _Q_TAIL_MASK)) {
		sc.calls_without_tail++;
		return;
	}
	__atomic_store_n((u16 *)&lock->val, (u16)0, __ATOMIC_RELEASE);
}

void tc_pending_reread_limit(ktest *t)
{
	native_queue([&] {
		spinlock_t lock = {_Q_PENDING_VAL};
		set_hook(pending_stuck_hook, &lock);
		native_queued_spin_lock_slowpath(&lock, _Q_PENDING_VAL);
		KEXPECT_EQ(t, sc.calls_without_tail, 512);
		// Last in the queue: taking the lock cleared the tail.
		KEXPECT_EQ(t, lock.val, _Q_LOCKED_VAL);
		KEXPECT_EQ(t, qnodes[0][0].count, 0);
	});
}

// CPU 2 sits in the queue before us: once we linked in it makes us the
// head; then the holder lets go.
void predecessor_hook(spinlock_t *lock)
{
	sc.calls++;
	spin_queue_node *prev = &qnodes[2][0];
	spin_queue_node *self = &qnodes[0][0];
	if (sc.phase == 0 && READ_ONCE(prev->next) == self) {
		sc.phase = 1;
		__atomic_store_n(&self->locked, 1u, __ATOMIC_RELEASE);
		return;
	}
	if (sc.phase == 1 && (lock->val & _Q_LOCKED_MASK)) {
		sc.phase = 2;
		__atomic_store_n((u8 *)&lock->val, (u8)0, __ATOMIC_RELEASE);
	}
}

void tc_mcs_predecessor(ktest *t)
{
	native_queue([&] {
		qnodes[2][0] = {};
		spinlock_t lock = {_Q_LOCKED_VAL | encode_tail(2, 0)};
		set_hook(predecessor_hook, &lock);
		native_queued_spin_lock_slowpath(&lock, lock.val);
		KEXPECT_EQ(t, (unsigned long)qnodes[2][0].next, (unsigned long)&qnodes[0][0]);
		KEXPECT_EQ(t, sc.phase, 2);
		KEXPECT_EQ(t, lock.val, _Q_LOCKED_VAL);
		KEXPECT_EQ(t, qnodes[0][0].count, 0);
	});
}

// CPU 3 queues behind us while we wait as head; the tail stays its and it
// becomes the new head.
void successor_hook(spinlock_t *lock)
{
	sc.calls++;
	spin_queue_node *self = &qnodes[0][0];
	if (sc.phase == 0 && (lock->val & _Q_TAIL_MASK) == encode_tail(0, 0)) {
		// CPU 3 takes the tail, the holder and the pending waiter leave.
		sc.phase = 1;
		__atomic_store_n((u16 *)&lock->val + 1, (u16)(encode_tail(3, 0) >> 16), __ATOMIC_RELEASE);
		__atomic_store_n((u16 *)&lock->val, (u16)0, __ATOMIC_RELEASE);
		return;
	}
	if (sc.phase == 1 && (lock->val & _Q_LOCKED_MASK)) {
		sc.phase = 2;
		WRITE_ONCE(self->next, &qnodes[3][0]);
	}
}

void tc_mcs_successor(ktest *t)
{
	native_queue([&] {
		qnodes[3][0] = {};
		spinlock_t lock = {_Q_LOCKED_VAL | _Q_PENDING_VAL};
		set_hook(successor_hook, &lock);
		native_queued_spin_lock_slowpath(&lock, lock.val);
		KEXPECT_EQ(t, sc.phase, 2);
		KEXPECT_EQ(t, lock.val, _Q_LOCKED_VAL | encode_tail(3, 0));
		KEXPECT_EQ(t, qnodes[3][0].locked, 1);
		KEXPECT_EQ(t, qnodes[0][0].count, 0);
	});
}

void release_hook(spinlock_t *lock)
{
	if (++sc.calls == 5)
		__atomic_store_n(&lock->val, 0u, __ATOMIC_RELEASE);
}

// With all four nodes in use by nested contexts, a fifth acquisition
// still gets the lock by spinning on the trylock.
void tc_fifth_nesting_level(ktest *t)
{
	native_queue([&] {
		qnodes[0][0].count = 4;
		spinlock_t lock = {_Q_LOCKED_VAL | _Q_PENDING_VAL};
		set_hook(release_hook, &lock);
		native_queued_spin_lock_slowpath(&lock, lock.val);
		KEXPECT_EQ(t, lock.val, _Q_LOCKED_VAL);
		KEXPECT_EQ(t, qnodes[0][0].count, 4);
		qnodes[0][0].count = 0;
	});
}

void tc_test_and_set_fallback(ktest *t)
{
	spinlock_t lock = {_Q_LOCKED_VAL};
	{
		lock_setup fallback(1);
		set_hook(release_hook, &lock);
		native_queued_spin_lock_slowpath(&lock, lock.val);
	}
	KEXPECT_EQ(t, lock.val, _Q_LOCKED_VAL);
	KEXPECT_EQ(t, qnodes[0][0].count, 0);
}

void tc_rwlock_basics(ktest *t)
{
	rwlock_t lock;
	rwlock_init(&lock);
	read_lock(&lock);
	read_lock(&lock);
	KEXPECT_EQ(t, lock.cnts, 0x400);
	KEXPECT_FALSE(t, write_trylock(&lock));
	read_unlock(&lock);
	read_unlock(&lock);
	KEXPECT_TRUE(t, write_trylock(&lock));
	KEXPECT_EQ(t, lock.cnts, 0xff);
	write_unlock(&lock);
	KEXPECT_EQ(t, lock.cnts, 0);

	// A writer that holds or waits keeps trylocking readers out, and the
	// counter is untouched.
	static const u32 blocked[] = {0xff, 0x100};
	for (u32 v : blocked) {
		lock.cnts = v;
		KEXPECT_FALSE(t, read_trylock(&lock));
		KEXPECT_EQ(t, lock.cnts, v);
	}
	lock.cnts = 0;
}

// A reader in hard-interrupt context gets in past a waiting writer as soon
// as no writer holds the lock.
void tc_interrupt_reader_passes_waiting_writer(ktest *t)
{
	rwlock_t lock = {0x100, {0}};
	__preempt_count_add(HARDIRQ_OFFSET);
	read_lock(&lock);
	__preempt_count_sub(HARDIRQ_OFFSET);
	KEXPECT_EQ(t, lock.cnts, 0x300);
	KEXPECT_EQ(t, lock.wait_lock.val, 0);
}

// The writer waits for the last reader, then takes the lock.
void reader_leaves_hook(spinlock_t *wait_lock)
{
	rwlock_t *lock = container_of(wait_lock, rwlock_t, wait_lock);
	if (++sc.calls == 3)
		__atomic_fetch_sub(&lock->cnts, 0x200u, __ATOMIC_RELEASE);
}

void tc_writer_slowpath(ktest *t)
{
	native_queue([&] {
		rwlock_t lock = {0x200, {0}};
		set_hook(reader_leaves_hook, &lock.wait_lock);
		write_lock(&lock);
		KEXPECT_EQ(t, lock.cnts, 0xff);
		KEXPECT_EQ(t, lock.wait_lock.val, 0);
		KEXPECT_EQ(t, sc.calls, 3);
	});
}

// A parked waiter is found through the hash and woken: the head spins, then
// hashes itself, marks the lock slow and waits; the holder's unlock wakes
// exactly that CPU.
int kicked_cpu, kicks, waits;
spinlock_t *pv_lock;

void pv_test_wait(u8 *ptr, u8 val)
{
	waits++;
	if (READ_ONCE(*ptr) == val && ptr == (u8 *)&pv_lock->val)
		__pv_queued_spin_unlock(pv_lock);
}

void pv_test_kick(int cpu)
{
	kicks++;
	kicked_cpu = cpu;
}

void tc_pv_park_and_kick(ktest *t)
{
	__pv_init_lock_hash();
	pv_lock_ops saved = pv_ops_lock;
	pv_ops_lock.wait = pv_test_wait;
	pv_ops_lock.kick = pv_test_kick;
	kicked_cpu = -1;
	kicks = waits = 0;
	spinlock_t lock = {_Q_LOCKED_VAL};
	pv_lock = &lock;
	__pv_queued_spin_lock_slowpath(&lock, lock.val);
	pv_ops_lock = saved;
	KEXPECT_EQ(t, waits, 1);
	KEXPECT_EQ(t, kicks, 1);
	KEXPECT_EQ(t, kicked_cpu, 0);
	KEXPECT_EQ(t, lock.val, _Q_LOCKED_VAL);
	KEXPECT_EQ(t, qnodes[0][0].count, 0);
	__pv_queued_spin_unlock(&lock);
	KEXPECT_EQ(t, lock.val, 0);
}

// The paravirtual unlock of a corrupted lock changes nothing.
void tc_pv_unlock_corrupted(ktest *t)
{
	spinlock_t lock = {5};
	int saved = debug_locks_silent;
	debug_locks_silent = 1;
	__pv_queued_spin_unlock(&lock);
	debug_locks_silent = saved;
	KEXPECT_EQ(t, lock.val, 5);
	lock.val = _Q_LOCKED_VAL;
	__pv_queued_spin_unlock(&lock);
	KEXPECT_EQ(t, lock.val, 0);
}

void tc_lock_text(ktest *t)
{
	KEXPECT_TRUE(t, in_lock_functions((unsigned long)_raw_spin_lock));
	KEXPECT_TRUE(t, in_lock_functions((unsigned long)native_queued_spin_lock_slowpath));
	KEXPECT_TRUE(t, in_lock_functions((unsigned long)queued_write_lock_slowpath));
	KEXPECT_FALSE(t, in_lock_functions((unsigned long)tc_lock_text));
}

} // namespace

KTEST_SUITE(spinlock, KTEST_CASE(tc_uncontended), KTEST_CASE(tc_irq_and_bh_forms),
	    KTEST_CASE(tc_pending_path), KTEST_CASE(tc_pending_reread_limit),
	    KTEST_CASE(tc_mcs_predecessor), KTEST_CASE(tc_mcs_successor),
	    KTEST_CASE(tc_fifth_nesting_level), KTEST_CASE(tc_test_and_set_fallback),
	    KTEST_CASE(tc_rwlock_basics), KTEST_CASE(tc_interrupt_reader_passes_waiting_writer),
	    KTEST_CASE(tc_writer_slowpath), KTEST_CASE(tc_pv_park_and_kick), KTEST_CASE(tc_pv_unlock_corrupted), KTEST_CASE(tc_lock_text));
