// Per-processor reference counts: gets and puts in per-CPU mode are folded
// in by a kill, the release runs exactly when the last reference goes,
// try-get-live fails once killed, and a resurrected count works again.
#include <omvek/ktest.h>
#include <omvek/percpu-refcount.h>
#include <omvek/rcupdate.h>
#include <omvek/gfp.h>

namespace {

struct counted {
	percpu_ref ref;
	int released;
};

void counted_release(percpu_ref *ref)
{
	container_of(ref, counted, ref)->released++;
}

void percpu_ref_kill_folds_and_releases(ktest *t)
{
	struct {
		unsigned int flags;
	} modes[] = {{0}, {PERCPU_REF_INIT_ATOMIC}};
	for (auto &m : modes) {
		counted c = {};
		KASSERT_EQ(t, percpu_ref_init(&c.ref, counted_release, m.flags, GFP_KERNEL), 0);
		percpu_ref_get_many(&c.ref, 3);
		percpu_ref_put(&c.ref);
		KEXPECT_TRUE(t, percpu_ref_tryget_live(&c.ref));
		percpu_ref_kill(&c.ref);
		KEXPECT_FALSE(t, percpu_ref_tryget_live(&c.ref));
		// Killed but not zero: plain try-gets still work.
		KEXPECT_TRUE(t, percpu_ref_tryget(&c.ref));
		synchronize_rcu();
		rcu_barrier();
		KEXPECT_FALSE(t, percpu_ref_is_zero(&c.ref));
		percpu_ref_put_many(&c.ref, 3);
		KEXPECT_EQ(t, c.released, 0);
		percpu_ref_put(&c.ref);
		KEXPECT_EQ(t, c.released, 1);
		KEXPECT_TRUE(t, percpu_ref_is_zero(&c.ref));
		KEXPECT_FALSE(t, percpu_ref_tryget(&c.ref));
		percpu_ref_exit(&c.ref);
	}
}

void percpu_ref_resurrect_lives_again(ktest *t)
{
	counted c = {};
	KASSERT_EQ(t, percpu_ref_init(&c.ref, counted_release, 0, GFP_KERNEL), 0);
	percpu_ref_kill(&c.ref);
	rcu_barrier();
	KEXPECT_EQ(t, c.released, 1);
	percpu_ref_resurrect(&c.ref);
	KEXPECT_TRUE(t, percpu_ref_tryget_live(&c.ref));
	KEXPECT_FALSE(t, c.ref.mode & __PERCPU_REF_ATOMIC);
	percpu_ref_put(&c.ref);
	// Killing again before the fold ran still releases once, at the end.
	percpu_ref_kill(&c.ref);
	rcu_barrier();
	KEXPECT_EQ(t, c.released, 2);
	percpu_ref_exit(&c.ref);
}

} // namespace

KTEST_SUITE(percpu_refcount, KTEST_CASE(percpu_ref_kill_folds_and_releases),
	    KTEST_CASE(percpu_ref_resurrect_lives_again));
