// Allocation fault injection for the test build (omvek/fault-inject.h).
#include <omvek/fault-inject.h>
#include <omvek/preempt.h>
#include <omvek/sched.h>
#include <omvek/test_hooks.h>

#ifdef OMVEK_TEST_HOOKS
alloc_fault_attr alloc_faults;

bool should_fail_alloc(gfp_t gfp)
{
	alloc_fault_attr *a = &alloc_faults;
	// An allocation that may not fail, or whose caller has a fallback
	// and says so with __GFP_NOWARN (a reserve, a smaller size), is not
	// one whose failure the walk can observe.
	if (likely(!a->task) || a->task != current || a->nested || in_interrupt() ||
	    (gfp & (__GFP_NOFAIL | __GFP_NOWARN)))
		return false;
	// Counting stops at the failure: what the undo path allocates is
	// not part of the walk.
	if (!a->fail_at || a->seen >= a->fail_at)
		return false;
	return ++a->seen == a->fail_at;
}
#endif
