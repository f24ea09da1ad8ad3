// Where each processor sits: its hyper-thread siblings, its package and its
// NUMA node (this configuration has one node holding the online
// processors).
//
// stand-in(arch/x86/kernel): the architecture's topology maps are built by SMP
// bring-up; the per-CPU masks below are the ones it fills.
#pragma once

#include <omvek/cpumask.h>

DECLARE_PER_CPU(cpumask, cpu_sibling_map);
DECLARE_PER_CPU(cpumask, cpu_core_map);

static inline const cpumask *topology_sibling_cpumask(unsigned int cpu)
{
	return &per_cpu(cpu_sibling_map, cpu);
}

static inline const cpumask *topology_core_cpumask(unsigned int cpu)
{
	return &per_cpu(cpu_core_map, cpu);
}

static inline int cpu_to_node(unsigned int cpu)
{
	return 0;
}

// The processors of a node: with one node, every online processor.
static inline cpumask cpumask_of_node(int node)
{
	return cpumask_of_bits(cpu_online_bits);
}
