// Splitting the CPUs into groups of near-equal size.
#pragma once

#include <omvek/cpumask.h>

// A new array of numgrps masks (the caller frees it with kfree) that
// together hold every possible CPU: the present CPUs are spread first, as
// evenly as possible, then the possible but absent ones, starting with the
// group after the last one that received present CPUs. Null for 0 groups
// and when memory runs out.
cpumask *group_cpus_evenly(unsigned int numgrps);
