// Entry points of spinlocks and read-write spinlocks, and the reader and
// writer slow paths. Everything here and in the queued slow paths lives in
// the lock text, so stack and wait-channel reports can skip lock frames.
#include <omvek/spinlock.h>
#include <omvek/irqflags.h>
#include <omvek/preempt.h>
#include <omvek/test_hooks.h>
#include <omvek/might_sleep.h>
#include <omvek/printk.h>
#include <asm/qspinlock.h>
#include <asm/vdso/processor.h>
#include <asm/sections.h>

#define __lockfunc __attribute__((section(".spinlock.text"), __noinline__))
#define X86_EFLAGS_IF 0x200u

#define _QW_LOCKED 0xffu
#define _QW_WAITING 0x100u
#define _QW_WMASK 0x1ffu
#define _QR_BIAS 0x200u

// Every lock and unlock of every kind passes through these helpers, which
// keep the test build's count of held spinlocks (omvek/might_sleep.h).
static __always_inline void queued_spin_lock(spinlock_t *lock)
{
	u32 val = 0;
	spinlocks_held_add(1);
	if (likely(__atomic_compare_exchange_n(&lock->val, &val, _Q_LOCKED_VAL, false,
					       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)))
		return;
	pv_ops_lock.queued_spin_lock_slowpath(lock, val);
}

static __always_inline int queued_spin_trylock(spinlock_t *lock)
{
	u32 val = READ_ONCE(lock->val);
	if (unlikely(val))
		return 0;
	if (!__atomic_compare_exchange_n(&lock->val, &val, _Q_LOCKED_VAL, false, __ATOMIC_ACQUIRE,
					 __ATOMIC_RELAXED))
		return 0;
	spinlocks_held_add(1);
	return 1;
}

static __always_inline void queued_spin_unlock(spinlock_t *lock)
{
	pv_ops_lock.queued_spin_unlock(lock);
	spinlocks_held_add(-1);
}

// Interrupts come back on only if they were on when the flags were saved.
static __always_inline void restore_irq_flag(unsigned long flags)
{
	if (flags & X86_EFLAGS_IF)
		local_irq_enable();
}

static __always_inline u8 *rw_writer_byte(rwlock_t *lock)
{
	return (u8 *)&lock->cnts;
}

static __always_inline void queued_read_lock(rwlock_t *lock)
{
	spinlocks_held_add(1);
	u32 old = __atomic_fetch_add(&lock->cnts, _QR_BIAS, __ATOMIC_ACQUIRE);
	if (likely(!(old & _QW_WMASK)))
		return;
	queued_read_lock_slowpath(lock);
}

static __always_inline void queued_read_unlock(rwlock_t *lock)
{
	__atomic_fetch_sub(&lock->cnts, _QR_BIAS, __ATOMIC_RELEASE);
	spinlocks_held_add(-1);
}

static __always_inline void queued_write_lock(rwlock_t *lock)
{
	u32 val = 0;
	spinlocks_held_add(1);
	if (likely(__atomic_compare_exchange_n(&lock->cnts, &val, _QW_LOCKED, false,
					       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)))
		return;
	queued_write_lock_slowpath(lock);
}

static __always_inline void queued_write_unlock(rwlock_t *lock)
{
	__atomic_store_n(rw_writer_byte(lock), (u8)0, __ATOMIC_RELEASE);
	spinlocks_held_add(-1);
}

// The interrupt and bottom-half forms wrap the plain lock and unlock of
// every lock kind the same way; the entry points below pick the kind.
template <auto lock_fn, typename T>
static __always_inline void lock_irq(T *lock)
{
	local_irq_disable();
	lock_fn(lock);
}

template <auto unlock_fn, typename T>
static __always_inline void unlock_irq(T *lock)
{
	unlock_fn(lock);
	local_irq_enable();
}

template <auto lock_fn, typename T>
static __always_inline unsigned long lock_irqsave(T *lock)
{
	unsigned long flags;
	local_irq_save(flags);
	lock_fn(lock);
	return flags;
}

template <auto unlock_fn, typename T>
static __always_inline void unlock_irqrestore(T *lock, unsigned long flags)
{
	unlock_fn(lock);
	restore_irq_flag(flags);
}

template <auto lock_fn, typename T>
static __always_inline void lock_bh(T *lock)
{
	__preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
	lock_fn(lock);
}

// Inlined into the entry point, so the address reported is its caller's.
template <auto unlock_fn, typename T>
static __always_inline void unlock_bh(T *lock)
{
	unlock_fn(lock);
	__local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_DISABLE_OFFSET);
}

#ifdef OMVEK_TEST_HOOKS
unsigned int lock_assert_reports;

void lock_assert_failed(const char *kind, const void *lock, unsigned long ip)
{
	lock_assert_reports++;
	pr_err("BUG: %s %p not held by %pS, which needs it\n", kind, lock, (void *)ip);
	dump_stack();
}
#endif

// ---- spinlocks ----

__lockfunc void _raw_spin_lock(spinlock_t *lock) { queued_spin_lock(lock); }
__lockfunc void _raw_spin_unlock(spinlock_t *lock) { queued_spin_unlock(lock); }
__lockfunc int _raw_spin_trylock(spinlock_t *lock) { return queued_spin_trylock(lock); }
__lockfunc void _raw_spin_lock_irq(spinlock_t *lock) { lock_irq<queued_spin_lock>(lock); }
__lockfunc void _raw_spin_unlock_irq(spinlock_t *lock) { unlock_irq<queued_spin_unlock>(lock); }
__lockfunc unsigned long _raw_spin_lock_irqsave(spinlock_t *lock)
{
	return lock_irqsave<queued_spin_lock>(lock);
}
__lockfunc void _raw_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
	unlock_irqrestore<queued_spin_unlock>(lock, flags);
}
__lockfunc void _raw_spin_lock_bh(spinlock_t *lock) { lock_bh<queued_spin_lock>(lock); }
__lockfunc void _raw_spin_unlock_bh(spinlock_t *lock) { unlock_bh<queued_spin_unlock>(lock); }

__lockfunc int _raw_spin_trylock_bh(spinlock_t *lock)
{
	__preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
	if (queued_spin_trylock(lock))
		return 1;
	__local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_DISABLE_OFFSET);
	return 0;
}

// ---- read-write spinlocks ----

__lockfunc void _raw_read_lock(rwlock_t *lock) { queued_read_lock(lock); }
__lockfunc void _raw_read_unlock(rwlock_t *lock) { queued_read_unlock(lock); }
__lockfunc void _raw_read_lock_irq(rwlock_t *lock) { lock_irq<queued_read_lock>(lock); }
__lockfunc void _raw_read_unlock_irq(rwlock_t *lock) { unlock_irq<queued_read_unlock>(lock); }
__lockfunc unsigned long _raw_read_lock_irqsave(rwlock_t *lock)
{
	return lock_irqsave<queued_read_lock>(lock);
}
__lockfunc void _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	unlock_irqrestore<queued_read_unlock>(lock, flags);
}
__lockfunc void _raw_read_lock_bh(rwlock_t *lock) { lock_bh<queued_read_lock>(lock); }
__lockfunc void _raw_read_unlock_bh(rwlock_t *lock) { unlock_bh<queued_read_unlock>(lock); }

// Fails without touching the counter while a writer holds or waits.
__lockfunc int _raw_read_trylock(rwlock_t *lock)
{
	if (READ_ONCE(lock->cnts) & _QW_WMASK)
		return 0;
	u32 old = __atomic_fetch_add(&lock->cnts, _QR_BIAS, __ATOMIC_ACQUIRE);
	if (likely(!(old & _QW_WMASK))) {
		spinlocks_held_add(1);
		return 1;
	}
	__atomic_fetch_sub(&lock->cnts, _QR_BIAS, __ATOMIC_RELAXED);
	return 0;
}

__lockfunc void _raw_write_lock(rwlock_t *lock) { queued_write_lock(lock); }
// Lock nesting classes only matter to lock checking, which this kernel
// does not have.
__lockfunc void _raw_write_lock_nested(rwlock_t *lock, int subclass) { queued_write_lock(lock); }
__lockfunc void _raw_write_unlock(rwlock_t *lock) { queued_write_unlock(lock); }
__lockfunc void _raw_write_lock_irq(rwlock_t *lock) { lock_irq<queued_write_lock>(lock); }
__lockfunc void _raw_write_unlock_irq(rwlock_t *lock) { unlock_irq<queued_write_unlock>(lock); }
__lockfunc unsigned long _raw_write_lock_irqsave(rwlock_t *lock)
{
	return lock_irqsave<queued_write_lock>(lock);
}
__lockfunc void _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	unlock_irqrestore<queued_write_unlock>(lock, flags);
}
__lockfunc void _raw_write_lock_bh(rwlock_t *lock) { lock_bh<queued_write_lock>(lock); }
__lockfunc void _raw_write_unlock_bh(rwlock_t *lock) { unlock_bh<queued_write_unlock>(lock); }

__lockfunc int _raw_write_trylock(rwlock_t *lock)
{
	u32 val = READ_ONCE(lock->cnts);
	if (unlikely(val))
		return 0;
	if (!__atomic_compare_exchange_n(&lock->cnts, &val, _QW_LOCKED, false, __ATOMIC_ACQUIRE,
					 __ATOMIC_RELAXED))
		return 0;
	spinlocks_held_add(1);
	return 1;
}

// ---- reader and writer slow paths ----

static __always_inline void rw_spin_relax(rwlock_t *lock)
{
	if constexpr (test_hooks) {
		if (unlikely(qspinlock_spin_hook))
			qspinlock_spin_hook(&lock->wait_lock);
	}
	cpu_relax();
}

// Called with the reader's bias already added. A reader in interrupt
// context never queues: it gets in as soon as the current writer leaves,
// even ahead of a waiting writer, so an interrupt cannot deadlock against
// a writer queued on its own CPU.
__lockfunc void queued_read_lock_slowpath(rwlock_t *lock)
{
	if (unlikely(in_interrupt())) {
		while (__atomic_load_n(rw_writer_byte(lock), __ATOMIC_ACQUIRE))
			rw_spin_relax(lock);
		return;
	}
	__atomic_fetch_sub(&lock->cnts, _QR_BIAS, __ATOMIC_RELAXED);

	// The wait lock gives first-come order between readers and writers.
	queued_spin_lock(&lock->wait_lock);
	__atomic_fetch_add(&lock->cnts, _QR_BIAS, __ATOMIC_ACQUIRE);
	while (__atomic_load_n(rw_writer_byte(lock), __ATOMIC_ACQUIRE))
		rw_spin_relax(lock);
	queued_spin_unlock(&lock->wait_lock);
}

__lockfunc void queued_write_lock_slowpath(rwlock_t *lock)
{
	queued_spin_lock(&lock->wait_lock);
	u32 val = 0;
	if (READ_ONCE(lock->cnts) == 0 &&
	    __atomic_compare_exchange_n(&lock->cnts, &val, _QW_LOCKED, false, __ATOMIC_ACQUIRE,
					__ATOMIC_RELAXED))
		goto unlock;

	// The waiting flag stops new fast-path readers.
	__atomic_fetch_or(&lock->cnts, _QW_WAITING, __ATOMIC_RELAXED);
	for (;;) {
		while (READ_ONCE(lock->cnts) != _QW_WAITING)
			rw_spin_relax(lock);
		val = _QW_WAITING;
		if (__atomic_compare_exchange_n(&lock->cnts, &val, _QW_LOCKED, false,
						__ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			break;
	}
unlock:
	queued_spin_unlock(&lock->wait_lock);
}

int in_lock_functions(unsigned long addr)
{
	return addr >= (unsigned long)__lock_text_start && addr < (unsigned long)__lock_text_end;
}
