#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "host_support.h"
#include <omvek/refcount.h>
#include <omvek/mutex.h>

namespace {

size_t count_of(const std::string &hay, const std::string &needle)
{
	size_t n = 0;
	for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1))
		n++;
	return n;
}

// Each misuse kind parks the counter and warns exactly once per boot, even
// when it happens again. This is the only test that looks at the one-time
// reports, since they cannot be re-armed.
TEST(refcount, misuse_saturates_and_warns_once_per_kind)
{
	struct {
		const char *what;
		int start;
		void (*op)(refcount_t *r);
		const char *message;
	} cases[] = {
		{"inc_not_zero overflow", INT_MAX, [](refcount_t *r) { (void)refcount_inc_not_zero(r); },
		 "refcount_t: saturated; leaking memory."},
		{"inc overflow", INT_MAX, [](refcount_t *r) { refcount_inc(r); }, "refcount_t: saturated; leaking memory."},
		{"inc on zero", 0, [](refcount_t *r) { refcount_inc(r); }, "refcount_t: addition on 0; use-after-free."},
		{"dec_and_test below zero", 0, [](refcount_t *r) { EXPECT_FALSE(refcount_dec_and_test(r)); },
		 "refcount_t: underflow; use-after-free."},
		{"plain dec of last", 1, [](refcount_t *r) { refcount_dec(r); },
		 "refcount_t: decrement hit 0; leaking memory."},
		{"unknown kind", 5, [](refcount_t *r) { refcount_warn_saturate(r, (refcount_saturation_type)9); },
		 "refcount_t: unknown saturation event!?."},
	};
	for (auto &c : cases) {
		host::clear_log();
		host::clear_warnings();
		for (int round = 0; round < 2; round++) {
			refcount_t r;
			refcount_set(&r, c.start);
			c.op(&r);
			EXPECT_EQ(refcount_read(&r), (unsigned)REFCOUNT_SATURATED) << c.what;
		}
		EXPECT_EQ(host::warnings(), 1u) << c.what;
		EXPECT_EQ(count_of(host::log(), c.message), 1u) << c.what << ": " << host::log();
	}
	// Kinds 0 and 1 share their text but not their one-time flag: both
	// reported above, and the log of the second one was its own.
}

TEST(refcount, saturated_counter_stays_saturated)
{
	refcount_t r = REFCOUNT_INIT(REFCOUNT_SATURATED);
	refcount_inc(&r);
	refcount_add(1000, &r);
	EXPECT_FALSE(refcount_dec_and_test(&r));
	EXPECT_TRUE(refcount_inc_not_zero(&r));
	refcount_dec(&r);
	EXPECT_TRUE(refcount_dec_not_one(&r));
	EXPECT_EQ(refcount_read(&r), (unsigned)REFCOUNT_SATURATED);
}

TEST(refcount, normal_counting)
{
	refcount_t r = REFCOUNT_INIT(1);
	host::clear_warnings();
	refcount_inc(&r);
	refcount_add(3, &r);
	EXPECT_EQ(refcount_read(&r), 5u);
	EXPECT_FALSE(refcount_sub_and_test(3, &r));
	refcount_dec(&r);
	EXPECT_TRUE(refcount_dec_and_test(&r));
	EXPECT_EQ(refcount_read(&r), 0u);
	EXPECT_FALSE(refcount_inc_not_zero(&r));
	EXPECT_EQ(refcount_read(&r), 0u);
	EXPECT_EQ(host::warnings(), 0u);
}

TEST(refcount, dec_if_one_and_dec_not_one)
{
	struct {
		int start;
		bool if_one;	// dec_if_one's answer (the value becomes 0 only then)
		bool not_one;	// dec_not_one's answer
		int not_one_after;
	} cases[] = {
		{2, false, true, 1},
		{1, true, false, 1},
		{REFCOUNT_SATURATED, false, true, REFCOUNT_SATURATED},
		{0, false, true, 0},
	};
	for (auto &c : cases) {
		refcount_t r = REFCOUNT_INIT(c.start);
		EXPECT_EQ(refcount_dec_if_one(&r), c.if_one) << c.start;
		EXPECT_EQ((int)refcount_read(&r), c.if_one ? 0 : c.start);
		refcount_set(&r, c.start);
		EXPECT_EQ(refcount_dec_not_one(&r), c.not_one) << c.start;
		EXPECT_EQ((int)refcount_read(&r), c.not_one_after) << c.start;
	}
}

TEST(refcount, dec_and_lock_takes_lock_only_for_last)
{
	spinlock_t lock;
	spin_lock_init(&lock);
	refcount_t r = REFCOUNT_INIT(3);
	EXPECT_FALSE(refcount_dec_and_lock(&r, &lock));
	EXPECT_FALSE(spin_is_locked(&lock));
	EXPECT_EQ(refcount_read(&r), 2u);

	refcount_set(&r, 1);
	ASSERT_TRUE(refcount_dec_and_lock(&r, &lock));
	EXPECT_TRUE(spin_is_locked(&lock));
	EXPECT_EQ(refcount_read(&r), 0u);
	spin_unlock(&lock);

	unsigned long flags = 0;
	refcount_set(&r, 1);
	ASSERT_TRUE(refcount_dec_and_lock_irqsave(&r, &lock, &flags));
	EXPECT_TRUE(spin_is_locked(&lock));
	spin_unlock_irqrestore(&lock, flags);

	// The stand-in mutex aborts when taken twice by one thread, so this
	// proves the common decrement leaves the mutex alone.
	mutex m;
	mutex_init(&m);
	mutex_lock(&m);
	refcount_set(&r, 3);
	EXPECT_FALSE(refcount_dec_and_mutex_lock(&r, &m));
	mutex_unlock(&m);
	refcount_set(&r, 1);
	ASSERT_TRUE(refcount_dec_and_mutex_lock(&r, &m));
	EXPECT_TRUE(mutex_is_locked(&m));
	mutex_unlock(&m);
}

TEST(lockref, operations)
{
	struct {
		const char *what;
		int start;
		bool (*op)(lockref *lr);
		bool result;
		int after;
	} cases[] = {
		{"get_not_zero on 0", 0, [](lockref *l) { return lockref_get_not_zero(l); }, false, 0},
		{"get_not_zero on 2", 2, [](lockref *l) { return lockref_get_not_zero(l); }, true, 3},
		{"get_not_zero on dead", LOCKREF_DEAD, [](lockref *l) { return lockref_get_not_zero(l); }, false, LOCKREF_DEAD},
		{"get_not_dead on 0", 0, [](lockref *l) { return lockref_get_not_dead(l); }, true, 1},
		{"get_not_dead on dead", LOCKREF_DEAD, [](lockref *l) { return lockref_get_not_dead(l); }, false, LOCKREF_DEAD},
		{"put_not_zero on 1", 1, [](lockref *l) { return lockref_put_not_zero(l); }, false, 1},
		{"put_not_zero on 2", 2, [](lockref *l) { return lockref_put_not_zero(l); }, true, 1},
		{"put_or_lock on 2", 2, [](lockref *l) { return lockref_put_or_lock(l); }, true, 1},
		{"get", 4, [](lockref *l) { lockref_get(l); return true; }, true, 5},
	};
	for (auto &c : cases) {
		lockref lr;
		spin_lock_init(&lr.lock);
		lr.count = c.start;
		EXPECT_EQ(c.op(&lr), c.result) << c.what;
		EXPECT_EQ(lr.count, c.after) << c.what;
		EXPECT_FALSE(spin_is_locked(&lr.lock)) << c.what;
	}

	lockref lr;
	spin_lock_init(&lr.lock);
	lr.count = 1;
	EXPECT_FALSE(lockref_put_or_lock(&lr));
	EXPECT_TRUE(spin_is_locked(&lr.lock));
	EXPECT_EQ(lr.count, 1);
	EXPECT_EQ(lockref_put_return(&lr), -1);
	lockref_mark_dead(&lr);
	spin_unlock(&lr.lock);
	EXPECT_EQ(lr.count, LOCKREF_DEAD);
	EXPECT_TRUE(__lockref_is_dead(&lr));
}

TEST(rcuref, lifecycle_and_misuse)
{
	rcuref_t ref;
	rcuref_init(&ref, 1);
	EXPECT_EQ(rcuref_read(&ref), 1u);
	EXPECT_TRUE(rcuref_get(&ref));
	EXPECT_EQ(rcuref_read(&ref), 2u);
	EXPECT_FALSE(rcuref_put(&ref));
	EXPECT_TRUE(rcuref_put(&ref));
	EXPECT_EQ((unsigned)atomic_read(&ref.refcnt), RCUREF_DEAD);
	EXPECT_EQ(rcuref_read(&ref), 0u);

	// A get that races with the release lands on 0xe0000001 and fails.
	EXPECT_FALSE(rcuref_get(&ref));
	EXPECT_EQ((unsigned)atomic_read(&ref.refcnt), RCUREF_DEAD);

	host::clear_log();
	host::clear_warnings();
	EXPECT_FALSE(rcuref_put(&ref));
	EXPECT_EQ((unsigned)atomic_read(&ref.refcnt), RCUREF_DEAD);
	EXPECT_EQ(host::warnings(), 1u);
	EXPECT_NE(host::log().find("rcuref - imbalanced put()"), std::string::npos);

	// A put that finds the word changed under it (a racing get) is not the
	// last one.
	atomic_set(&ref.refcnt, 0);
	EXPECT_FALSE(rcuref_put_slowpath(&ref, RCUREF_NOREF));
	EXPECT_EQ(atomic_read(&ref.refcnt), 0);
}

TEST(rcuref, saturation)
{
	rcuref_t ref;
	atomic_set(&ref.refcnt, (int)RCUREF_MAXREF);
	host::clear_log();
	host::clear_warnings();
	EXPECT_TRUE(rcuref_get(&ref));
	EXPECT_EQ((unsigned)atomic_read(&ref.refcnt), RCUREF_SATURATED);
	EXPECT_EQ(host::warnings(), 1u);
	EXPECT_NE(host::log().find("rcuref saturated - leaking memory"), std::string::npos);

	// Saturated stays saturated: puts restore the middle value.
	EXPECT_TRUE(rcuref_get(&ref));
	for (int i = 0; i < 3; i++)
		EXPECT_FALSE(rcuref_put(&ref));
	EXPECT_EQ((unsigned)atomic_read(&ref.refcnt), RCUREF_SATURATED);
}

} // namespace
