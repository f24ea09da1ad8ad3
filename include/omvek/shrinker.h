// Shrinkers: callbacks through which reclaim asks caches outside the page
// LRUs to give memory back.
//
// stand-in(mm): the shrinker record, its registry and shrink_slab; only the
// request a shrinker callback is handed exists so far.
#pragma once

#include <omvek/types.h>

struct mem_cgroup;

// Filled by the caller on its stack: scan up to to_scan objects of node (and
// memcg), report in scanned how many were looked at.
struct shrink_request {
	gfp_t gfp;
	int node;
	unsigned long to_scan;
	unsigned long scanned;
	mem_cgroup *memcg;
};

// Special results of the callbacks.
#define shrink_stop (~0ul)
#define shrink_empty (~0ul - 1)
