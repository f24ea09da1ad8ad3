// Allocation fault injection, in the test build only: once armed for a
// task, the page and slab allocators fail that task's n-th allocation, so a
// test can walk every failure of a path that allocates and check that each
// is undone. Allocations that may not fail (__GFP_NOFAIL) or that have a
// fallback (__GFP_NOWARN), those made in interrupt context or by other
// tasks, and the pages an allocator takes for its own refill, are not
// counted.
#pragma once

#include <omvek/gfp.h>
#include <omvek/types.h>

struct task_struct;

struct alloc_fault_attr {
	task_struct *task;	// whose allocations count; null: nobody's
	unsigned int fail_at;	// the counted allocation (from 1) that fails; 0: none
	unsigned int seen;	// allocations counted since armed, up to fail_at
	unsigned int nested;	// inside an allocator's refill: not counted
};
extern alloc_fault_attr alloc_faults;

// Whether the allocation about to be made fails (test builds only; false
// in the shipped kernel, where the allocators never ask).
bool should_fail_alloc(gfp_t gfp);
