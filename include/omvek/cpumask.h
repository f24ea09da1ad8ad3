// Processor masks: one bit per processor, NR_CPUS bits.
//
// The hot-plug code's masks are plain words (percpu.h); the changes go
// through the set_cpu_* calls below.
#pragma once

#include <omvek/types.h>
#include <omvek/percpu.h>

struct cpumask {
	unsigned long bits[1];
};
static_assert(NR_CPUS <= 32, "a processor mask is one word");
typedef cpumask cpumask_t;

static inline bool cpumask_test_cpu(unsigned int cpu, const cpumask *mask)
{
	return cpu < NR_CPUS && (mask->bits[0] >> cpu) & 1;
}

static inline void cpumask_set_cpu(unsigned int cpu, cpumask *mask)
{
	if (cpu < NR_CPUS)
		mask->bits[0] |= 1ul << cpu;
}

static inline void cpumask_clear_cpu(unsigned int cpu, cpumask *mask)
{
	if (cpu < NR_CPUS)
		mask->bits[0] &= ~(1ul << cpu);
}

static inline void cpumask_clear(cpumask *mask)
{
	mask->bits[0] = 0;
}

static inline void cpumask_or(cpumask *dst, const cpumask *a, const cpumask *b)
{
	dst->bits[0] = a->bits[0] | b->bits[0];
}

static inline unsigned int cpumask_weight(const cpumask *mask)
{
	return __builtin_popcountl(mask->bits[0] & ((1ul << NR_CPUS) - 1));
}

static inline cpumask cpumask_of_bits(unsigned long bits)
{
	return cpumask{{bits & ((1ul << NR_CPUS) - 1)}};
}

#define for_each_cpu(cpu, mask) for_each_cpu_in_bits(cpu, (mask)->bits[0])

// Number of processor ids in use: every possible processor is below it.
extern unsigned int nr_cpu_ids;
// Processors the scheduler may place tasks on.
extern unsigned long cpu_active_bits;

// Atomic changes of the masks; the online count follows the online word.
void set_cpu_online(unsigned int cpu, bool online);
void set_cpu_possible(unsigned int cpu, bool possible);
void set_cpu_present(unsigned int cpu, bool present);
void set_cpu_active(unsigned int cpu, bool active);

static inline bool cpu_present(unsigned int cpu) { return cpu < NR_CPUS && (cpu_present_bits >> cpu) & 1; }
static inline bool cpu_active(unsigned int cpu) { return cpu < NR_CPUS && (cpu_active_bits >> cpu) & 1; }
#define for_each_present_cpu(cpu) for_each_cpu_in_bits(cpu, cpu_present_bits)
