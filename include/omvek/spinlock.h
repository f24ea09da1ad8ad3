// Spinlocks and read-write spinlocks, with scoped guards.
//
// spinlock_word is the 32-bit queued lock (zero = unlocked; layout in
// asm/qspinlock.h). rwlock_word is a counter word (bits 0-7 writer byte,
// 0xff while a writer holds it; bit 8 writer waiting; bits 9-31 readers, 0x200
// each) plus a spinlock_word that orders the slow-path waiters. The kernel is
// not preemptible: taking a lock changes no preemption count; only the _bh
// forms add 0x200 (bottom halves off) and the _irq forms clear the interrupt
// flag.
//
// Lock order is stated by the header that owns each lock.
#pragma once

#include <omvek/compiler.h>
#include <omvek/test_hooks.h>

struct spinlock_word {
	u32 val;
};
typedef spinlock_word spinlock_t;

struct rwlock_word {
	u32 cnts;
	spinlock_word wait_lock;
};
typedef rwlock_word rwlock_t;

#define __SPIN_LOCK_UNLOCKED(name) {0}
#define DEFINE_SPINLOCK(x) spinlock_t x = {0}
#define __RW_LOCK_UNLOCKED(name) {0, {0}}
#define DEFINE_RWLOCK(x) rwlock_t x = {0, {0}}

void _raw_spin_lock(spinlock_t *lock);
void _raw_spin_unlock(spinlock_t *lock);
int _raw_spin_trylock(spinlock_t *lock);
void _raw_spin_lock_irq(spinlock_t *lock);
void _raw_spin_unlock_irq(spinlock_t *lock);
unsigned long _raw_spin_lock_irqsave(spinlock_t *lock);
void _raw_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
void _raw_spin_lock_bh(spinlock_t *lock);
void _raw_spin_unlock_bh(spinlock_t *lock);

void _raw_read_lock(rwlock_t *lock);
void _raw_read_unlock(rwlock_t *lock);
void _raw_write_lock(rwlock_t *lock);
void _raw_write_unlock(rwlock_t *lock);
unsigned long _raw_read_lock_irqsave(rwlock_t *lock);
void _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags);
unsigned long _raw_write_lock_irqsave(rwlock_t *lock);
void _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags);

int _raw_spin_trylock_bh(spinlock_t *lock);
void _raw_read_lock_irq(rwlock_t *lock);
void _raw_read_unlock_irq(rwlock_t *lock);
void _raw_read_lock_bh(rwlock_t *lock);
void _raw_read_unlock_bh(rwlock_t *lock);
int _raw_read_trylock(rwlock_t *lock);
void _raw_write_lock_irq(rwlock_t *lock);
void _raw_write_unlock_irq(rwlock_t *lock);
void _raw_write_lock_bh(rwlock_t *lock);
void _raw_write_unlock_bh(rwlock_t *lock);
void _raw_write_lock_nested(rwlock_t *lock, int subclass);
int _raw_write_trylock(rwlock_t *lock);

// Slow paths: the bare-metal queue, and the reader and writer waits.
void native_queued_spin_lock_slowpath(spinlock_t *lock, u32 val);
void queued_read_lock_slowpath(rwlock_t *lock);
void queued_write_lock_slowpath(rwlock_t *lock);

// 1 when addr lies in the lock text (entry points and slow paths), else 0.
int in_lock_functions(unsigned long addr);

static inline void spin_lock_init(spinlock_t *lock) { lock->val = 0; }
static inline void rwlock_init(rwlock_t *lock) { lock->cnts = 0; lock->wait_lock.val = 0; }
static inline bool spin_is_locked(spinlock_t *lock) { return READ_ONCE(lock->val) != 0; }

#define spin_lock(l) _raw_spin_lock(l)
#define spin_unlock(l) _raw_spin_unlock(l)
#define spin_trylock(l) _raw_spin_trylock(l)
#define spin_lock_irq(l) _raw_spin_lock_irq(l)
#define spin_unlock_irq(l) _raw_spin_unlock_irq(l)
#define spin_lock_irqsave(l, flags) do { (flags) = _raw_spin_lock_irqsave(l); } while (0)
#define spin_unlock_irqrestore(l, flags) _raw_spin_unlock_irqrestore(l, flags)
#define spin_lock_bh(l) _raw_spin_lock_bh(l)
#define spin_unlock_bh(l) _raw_spin_unlock_bh(l)
#define spin_trylock_bh(l) _raw_spin_trylock_bh(l)
#define read_lock(l) _raw_read_lock(l)
#define read_trylock(l) _raw_read_trylock(l)
#define read_lock_irq(l) _raw_read_lock_irq(l)
#define read_unlock_irq(l) _raw_read_unlock_irq(l)
#define read_lock_bh(l) _raw_read_lock_bh(l)
#define read_unlock_bh(l) _raw_read_unlock_bh(l)
#define write_trylock(l) _raw_write_trylock(l)
#define write_lock_irq(l) _raw_write_lock_irq(l)
#define write_unlock_irq(l) _raw_write_unlock_irq(l)
#define write_lock_bh(l) _raw_write_lock_bh(l)
#define write_unlock_bh(l) _raw_write_unlock_bh(l)
#define write_lock_nested(l, subclass) _raw_write_lock_nested(l, subclass)
#define read_unlock(l) _raw_read_unlock(l)
#define write_lock(l) _raw_write_lock(l)
#define write_unlock(l) _raw_write_unlock(l)
#define read_lock_irqsave(l, flags) do { (flags) = _raw_read_lock_irqsave(l); } while (0)
#define read_unlock_irqrestore(l, flags) _raw_read_unlock_irqrestore(l, flags)
#define write_lock_irqsave(l, flags) do { (flags) = _raw_write_lock_irqsave(l); } while (0)
#define write_unlock_irqrestore(l, flags) _raw_write_unlock_irqrestore(l, flags)

// What a function documents as "called with the lock held" it asserts: the
// test build reports a caller that forgot (lock_assert_reports counts the
// reports); the shipped kernel compiles the checks away.
extern unsigned int lock_assert_reports;
void lock_assert_failed(const char *kind, const void *lock, unsigned long ip);

#define __lock_assert(kind, lock, held) \
	do { \
		if constexpr (test_hooks) \
			if (!(held)) \
				lock_assert_failed(kind, lock, (unsigned long)__builtin_return_address(0)); \
	} while (0)

static __always_inline void assert_spin_locked(spinlock_t *lock) { __lock_assert("spinlock", lock, spin_is_locked(lock)); }
static __always_inline void lockdep_assert_held(spinlock_t *lock) { assert_spin_locked(lock); }
static __always_inline void lockdep_assert_held(rwlock_t *lock)
{
	__lock_assert("rwlock", lock, READ_ONCE(lock->cnts) != 0);
}

// Scoped guards: the lock is released on every path out of the scope.
struct spin_lock_guard {
	spinlock_t *lock;
	explicit spin_lock_guard(spinlock_t *l) : lock(l) { spin_lock(l); }
	~spin_lock_guard() { spin_unlock(lock); }
	spin_lock_guard(const spin_lock_guard &) = delete;
	spin_lock_guard &operator=(const spin_lock_guard &) = delete;
};

struct spin_lock_irqsave_guard {
	spinlock_t *lock;
	unsigned long flags;
	explicit spin_lock_irqsave_guard(spinlock_t *l) : lock(l) { flags = _raw_spin_lock_irqsave(l); }
	~spin_lock_irqsave_guard() { _raw_spin_unlock_irqrestore(lock, flags); }
	spin_lock_irqsave_guard(const spin_lock_irqsave_guard &) = delete;
	spin_lock_irqsave_guard &operator=(const spin_lock_irqsave_guard &) = delete;
};
