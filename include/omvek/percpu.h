// Per-processor data and the processor masks.
//
// stand-in(mm): per-CPU areas reached through the FS segment; per-CPU
// variables are arrays of NR_CPUS copies indexed by the processor number.
#pragma once

#include <omvek/compiler.h>

#define NR_CPUS 4
#define SMP_CACHE_BYTES 128
#define ____cacheline_aligned __aligned(SMP_CACHE_BYTES)

#define DEFINE_PER_CPU(type, name) __typeof__(type) name[NR_CPUS]
#define DECLARE_PER_CPU(type, name) extern __typeof__(type) name[NR_CPUS]
#define per_cpu(var, cpu) ((var)[cpu])
#define per_cpu_ptr_of(var, cpu) (&(var)[cpu])
#define this_cpu_ptr_of(var) (&(var)[smp_processor_id()])
#define this_cpu_read(var) ((var)[smp_processor_id()])

// Dynamic per-CPU objects. A per-CPU pointer names the copy of the first
// unit; CPU n's copy lies pcpu_unit_offsets[n] bytes further. Reach them
// with per_cpu_ptr and this_cpu_ptr (not the static-variable accessors).
#define PCPU_MIN_UNIT_SIZE (32 << 10)
extern unsigned long pcpu_unit_offsets[NR_CPUS];
#define per_cpu_ptr(ptr, cpu) ((__typeof__(ptr))((unsigned long)(ptr) + pcpu_unit_offsets[(cpu)]))
#define this_cpu_ptr(ptr) per_cpu_ptr(ptr, smp_processor_id())

// Zeroed on every CPU; null when out of memory or for a size of 0 or above
// 32 KiB, or an alignment above a page or not a power of two.
void *__alloc_percpu_gfp(__SIZE_TYPE__ size, __SIZE_TYPE__ align, unsigned int gfp);
void *__alloc_percpu(__SIZE_TYPE__ size, __SIZE_TYPE__ align);
// From the region kept for modules' static per-CPU data.
void *__alloc_reserved_percpu(__SIZE_TYPE__ size, __SIZE_TYPE__ align);
void free_percpu(void *ptr);
#define alloc_percpu(type) ((type *)__alloc_percpu(sizeof(type), __alignof__(type)))
#define alloc_percpu_gfp(type, gfp) ((type *)__alloc_percpu_gfp(sizeof(type), __alignof__(type), (gfp)))
unsigned long long per_cpu_ptr_to_phys(void *addr);
// Populated pages of all units: the "Percpu:" figure of the memory report.
unsigned long pcpu_nr_pages(void);
// Builds the first chunk; start-up calls it once vmalloc works.
int pcpu_setup_first_chunk(void);

// The processor this code runs on: the limit of this processor's
// processor-number descriptor in its own GDT. Before that descriptor exists
// (early boot, host programs) LSL fails and leaves 0, the boot processor.
// The kernel is not preemptible and tasks stay where they run, so the answer
// stays valid until the caller sleeps.
static __always_inline unsigned int raw_smp_processor_id(void)
{
	unsigned int cpu = 0;
	__asm__ __volatile__("lsl %1, %0" : "+r"(cpu) : "r"(28u * 8 + 3) : "cc");
	return cpu;
}
#define smp_processor_id() raw_smp_processor_id()

// One bit per processor; only the low NR_CPUS bits are valid.
extern unsigned long cpu_online_bits;
extern unsigned long cpu_possible_bits;
extern unsigned long cpu_present_bits;
// How many processors may be started ("maxcpus="; 0 with "nosmp").
extern unsigned int setup_max_cpus;

static inline bool cpu_online(unsigned int cpu) { return cpu < NR_CPUS && (cpu_online_bits >> cpu) & 1; }
static inline bool cpu_possible(unsigned int cpu) { return cpu < NR_CPUS && (cpu_possible_bits >> cpu) & 1; }
static inline unsigned int num_online_cpus(void) { return __builtin_popcountl(cpu_online_bits); }
static inline unsigned int num_possible_cpus(void) { return __builtin_popcountl(cpu_possible_bits); }
static inline unsigned int num_present_cpus(void) { return __builtin_popcountl(cpu_present_bits); }

#define for_each_cpu_in_bits(cpu, bits) \
	for ((cpu) = 0; (cpu) < NR_CPUS; (cpu)++) \
		if (!(((bits) >> (cpu)) & 1)) {} else
#define for_each_online_cpu(cpu) for_each_cpu_in_bits(cpu, cpu_online_bits)
#define for_each_possible_cpu(cpu) for_each_cpu_in_bits(cpu, cpu_possible_bits)
