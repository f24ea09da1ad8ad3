#include <stdlib.h>

#include <omvek/percpu.h>

// Dynamic per-CPU memory: each allocation is one zeroed block holding the
// copies of all processors at the kernel's unit distance, so per_cpu_ptr
// works unchanged.

unsigned long pcpu_unit_offsets[NR_CPUS] = {0, PCPU_MIN_UNIT_SIZE, 2 * PCPU_MIN_UNIT_SIZE,
					    3 * PCPU_MIN_UNIT_SIZE};
static_assert(NR_CPUS == 4);

void *__alloc_percpu_gfp(size_t size, size_t align, unsigned int gfp)
{
	if (!size || size > PCPU_MIN_UNIT_SIZE)
		return nullptr;
	return calloc(1, (NR_CPUS - 1) * PCPU_MIN_UNIT_SIZE + size);
}

void *__alloc_percpu(size_t size, size_t align) { return __alloc_percpu_gfp(size, align, 0); }

void free_percpu(void *ptr) { free(ptr); }
