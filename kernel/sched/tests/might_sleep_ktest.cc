// The test build's context checks: a function that may sleep, called where
// sleeping is not allowed, is reported; so is a function that needs a lock
// its caller does not hold. Each fixture plants the mistake on purpose.
#include <omvek/ktest.h>
#include <omvek/might_sleep.h>
#include <omvek/mutex.h>
#include <omvek/rwsem.h>
#include <omvek/spinlock.h>
#include <omvek/irqflags.h>
#include <omvek/preempt.h>
#include <omvek/slab.h>
#include <omvek/gfp.h>

namespace {

DEFINE_SPINLOCK(planted_lock);
DEFINE_RWLOCK(planted_rwlock);
DEFINE_MUTEX(planted_mutex);

// Takes the uncontended mutex: it never waits, but it may, and that is
// what the check is about. Its own call site, so each context is one
// report.
noinline void sleep_here(void)
{
	mutex_lock(&planted_mutex);
	mutex_unlock(&planted_mutex);
}

noinline void allocate_here(void)
{
	kfree(kmalloc(16, GFP_KERNEL));
}

struct context_case {
	const char *name;
	void (*enter)(unsigned long *flags);
	void (*leave)(unsigned long flags);
	bool reported;
};

const context_case contexts[] = {
	{"nothing held", [](unsigned long *) {}, [](unsigned long) {}, false},
	{"spinlock held", [](unsigned long *) { spin_lock(&planted_lock); },
	 [](unsigned long) { spin_unlock(&planted_lock); }, true},
	{"spinlock held, interrupts off",
	 [](unsigned long *f) { spin_lock_irqsave(&planted_lock, *f); },
	 [](unsigned long f) { spin_unlock_irqrestore(&planted_lock, f); }, true},
	{"read lock held", [](unsigned long *) { read_lock(&planted_rwlock); },
	 [](unsigned long) { read_unlock(&planted_rwlock); }, true},
	{"interrupts off", [](unsigned long *f) { local_irq_save(*f); },
	 [](unsigned long f) { local_irq_restore(f); }, true},
	{"bottom halves off", [](unsigned long *) { local_bh_disable(); },
	 [](unsigned long) { local_bh_enable(); }, true},
	{"spinlock taken and dropped", [](unsigned long *) {
		spin_lock(&planted_lock);
		spin_unlock(&planted_lock);
	 }, [](unsigned long) {}, false},
};

// Each planted context, once with a mutex and once with a blocking
// allocation: reported exactly when the context forbids sleeping.
void sleeping_in_atomic_context_is_reported(ktest *t)
{
	void (*const calls[])(void) = {sleep_here, allocate_here};
	for (void (*call)(void) : calls) {
		bool logged = false;
		for (const context_case &c : contexts) {
			unsigned int before = might_sleep_reports;
			u64 mark = ktest_log_mark();
			unsigned long flags = 0;
			c.enter(&flags);
			call();
			c.leave(flags);
			if (!KEXPECT_EQ(t, might_sleep_reports != before, c.reported))
				ktest_fail(t, __FILE__, __LINE__, "context: %s", c.name);
			// The log shows a call site once.
			if (c.reported && !logged) {
				KEXPECT_TRUE(t, ktest_log_has(mark, "BUG: sleeping function called from invalid context"));
				logged = true;
			}
		}
	}
}

// A lock a function needs and the caller does not hold is reported, for
// each kind; holding it keeps quiet.
void missing_lock_is_reported(ktest *t)
{
	static DECLARE_RWSEM(planted_rwsem);
	unsigned int before = lock_assert_reports;
	assert_spin_locked(&planted_lock);
	lockdep_assert_held(&planted_rwlock);
	lockdep_assert_held(&planted_mutex);
	lockdep_assert_held(&planted_rwsem);
	KEXPECT_EQ(t, lock_assert_reports - before, 4u);

	before = lock_assert_reports;
	spin_lock(&planted_lock);
	assert_spin_locked(&planted_lock);
	spin_unlock(&planted_lock);
	write_lock(&planted_rwlock);
	lockdep_assert_held(&planted_rwlock);
	write_unlock(&planted_rwlock);
	mutex_lock(&planted_mutex);
	lockdep_assert_held(&planted_mutex);
	mutex_unlock(&planted_mutex);
	down_read(&planted_rwsem);
	lockdep_assert_held(&planted_rwsem);
	up_read(&planted_rwsem);
	KEXPECT_EQ(t, lock_assert_reports - before, 0u);
}

} // namespace

KTEST_SUITE(might_sleep, KTEST_CASE(sleeping_in_atomic_context_is_reported), KTEST_CASE(missing_lock_is_reported));
