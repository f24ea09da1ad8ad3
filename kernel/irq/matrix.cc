// The vector matrix: per-CPU tables of interrupt vectors with their plain
// allocations, managed reservations and the system vectors common to all.
// It has no lock: the vector code calls it under its own, interrupts off.
#include "internals.h"

#include <omvek/bitops.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/printk.h>
#include <omvek/slab.h>

// The lowest bit of m->work_bits in [start, end) equal to `value`, or end.
static unsigned int work_find(irq_vec_matrix *m, unsigned int start, unsigned int end, bool value)
{
	return value ? find_next_bit(m->work_bits, end, start) : find_next_zero_bit(m->work_bits, end, start);
}

irq_vec_matrix *irq_alloc_matrix(unsigned int matrix_bits, unsigned int alloc_start, unsigned int alloc_end)
{
	if (matrix_bits > IRQ_MATRIX_BITS)
		return nullptr;
	auto *m = static_cast<irq_vec_matrix *>(kzalloc(sizeof(irq_vec_matrix), GFP_KERNEL));
	if (!m)
		return nullptr;
	m->bit_count = matrix_bits;
	m->window_start = alloc_start;
	m->window_end = alloc_end;
	m->window_size = alloc_end - alloc_start;
	m->per_cpu = static_cast<cpu_vector_map *>(kcalloc(NR_CPUS, sizeof(cpu_vector_map), GFP_KERNEL));
	if (!m->per_cpu) {
		kfree(m);
		return nullptr;
	}
	return m;
}

// The calling CPU's map; a CPU number so that the vector code of another
// CPU and the tests can name it.
void irq_matrix_cpu_online(irq_vec_matrix *m, unsigned int cpu)
{
	cpu_vector_map *cm = &m->per_cpu[cpu];
	BUG_ON(cm->online);
	if (!cm->seeded) {
		cm->free_count = m->window_size - m->system_in_window - cm->managed_count;
		cm->seeded = true;
	}
	m->total_free += cm->free_count;
	cm->online = true;
	m->online_cpus++;
}

void irq_matrix_cpu_offline(irq_vec_matrix *m, unsigned int cpu)
{
	cpu_vector_map *cm = &m->per_cpu[cpu];
	m->total_free -= cm->free_count;
	cm->online = false;
	m->online_cpus--;
}

void irq_matrix_online(irq_vec_matrix *m)
{
	irq_matrix_cpu_online(m, smp_processor_id());
}

void irq_matrix_offline(irq_vec_matrix *m)
{
	irq_matrix_cpu_offline(m, smp_processor_id());
}

// First fit in the window on one map; the bit found is marked managed or
// used. Returns window_end or more when nothing is free.
static unsigned int matrix_alloc_area(irq_vec_matrix *m, cpu_vector_map *cm, bool managed)
{
	for (unsigned int i = 0; i < IRQ_MATRIX_LONGS; i++)
		m->work_bits[i] = cm->managed_bits[i] | m->system_bits[i] | cm->used_bits[i];
	unsigned int bit = work_find(m, m->window_start, m->window_end, false);
	if (bit >= m->window_end)
		return bit;
	__set_bit(bit, managed ? cm->managed_bits : cm->used_bits);
	return bit;
}

void irq_matrix_assign_system(irq_vec_matrix *m, unsigned int bit, bool replace)
{
	cpu_vector_map *cm = &m->per_cpu[smp_processor_id()];
	BUG_ON(bit > m->bit_count);
	BUG_ON(m->online_cpus > 1 || (m->online_cpus && !replace));
	__set_bit(bit, m->system_bits);
	if (replace) {
		BUG_ON(!test_bit(bit, cm->used_bits));
		__clear_bit(bit, cm->used_bits);
		cm->used_count--;
	}
	if (bit >= m->window_start && bit < m->window_end)
		m->system_in_window++;
}

void irq_matrix_remove_managed(irq_vec_matrix *m, const cpumask *msk)
{
	unsigned int cpu;
	for_each_cpu(cpu, msk) {
		cpu_vector_map *cm = &m->per_cpu[cpu];
		if (WARN_ON_ONCE(!cm->managed_count))
			continue;
		for (unsigned int i = 0; i < IRQ_MATRIX_LONGS; i++)
			m->work_bits[i] = cm->managed_bits[i] & ~cm->used_bits[i];
		unsigned int bit = work_find(m, 0, m->window_end, true);
		if (WARN_ON_ONCE(bit >= m->window_end))
			continue;
		__clear_bit(bit, cm->managed_bits);
		cm->managed_count--;
		if (cm->online) {
			cm->free_count++;
			m->total_free++;
		}
	}
}

int irq_matrix_reserve_managed(irq_vec_matrix *m, const cpumask *msk)
{
	unsigned int cpu, failed_cpu = NR_CPUS;
	for_each_cpu(cpu, msk) {
		cpu_vector_map *cm = &m->per_cpu[cpu];
		unsigned int bit = matrix_alloc_area(m, cm, true);
		if (bit >= m->window_end) {
			failed_cpu = cpu;
			break;
		}
		cm->managed_count++;
		if (cm->online) {
			cm->free_count--;
			m->total_free--;
		}
	}
	if (failed_cpu == NR_CPUS)
		return 0;
	for_each_cpu(cpu, msk) {
		if (cpu == failed_cpu)
			break;
		cpumask one = cpumask_of_bits(1ul << cpu);
		irq_matrix_remove_managed(m, &one);
	}
	return -ENOSPC;
}

int irq_matrix_alloc_managed(irq_vec_matrix *m, const cpumask *msk, unsigned int *mapped_cpu)
{
	if (!cpumask_weight(msk))
		return -EINVAL;
	unsigned int cpu, best_cpu = NR_CPUS, least = ~0u;
	for_each_cpu(cpu, msk) {
		cpu_vector_map *cm = &m->per_cpu[cpu];
		if (!cm->online)
			continue;
		if (cm->managed_used <= least) {
			least = cm->managed_used;
			best_cpu = cpu;
		}
	}
	if (best_cpu == NR_CPUS)
		return -ENOSPC;
	cpu_vector_map *cm = &m->per_cpu[best_cpu];
	for (unsigned int i = 0; i < IRQ_MATRIX_LONGS; i++)
		m->work_bits[i] = cm->managed_bits[i] & ~cm->used_bits[i];
	unsigned int bit = work_find(m, 0, m->window_end, true);
	if (bit >= m->window_end)
		return -ENOSPC;
	__set_bit(bit, cm->used_bits);
	cm->used_count++;
	cm->managed_used++;
	*mapped_cpu = best_cpu;
	return bit;
}

void irq_matrix_assign(irq_vec_matrix *m, unsigned int bit)
{
	cpu_vector_map *cm = &m->per_cpu[smp_processor_id()];
	if (WARN_ON_ONCE(bit < m->window_start || bit >= m->window_end))
		return;
	if (WARN_ON_ONCE(test_bit(bit, cm->used_bits)))
		return;
	__set_bit(bit, cm->used_bits);
	cm->used_count++;
	cm->free_count--;
	m->total_free--;
}

void irq_matrix_reserve(irq_vec_matrix *m)
{
	if (m->total_reserved == m->total_free)
		printk(KERN_WARNING "Interrupt reservation exceeds available resources\n");
	m->total_reserved++;
}

void irq_matrix_remove_reserved(irq_vec_matrix *m)
{
	m->total_reserved--;
}

int irq_matrix_alloc(irq_vec_matrix *m, const cpumask *msk, bool reserved, unsigned int *mapped_cpu)
{
	if (!cpumask_weight(msk))
		return -EINVAL;
	unsigned int cpu, best_cpu = NR_CPUS, maxavl = 0;
	for_each_cpu(cpu, msk) {
		cpu_vector_map *cm = &m->per_cpu[cpu];
		if (!cm->online)
			continue;
		if (cm->free_count > maxavl) {
			maxavl = cm->free_count;
			best_cpu = cpu;
		}
	}
	if (best_cpu == NR_CPUS)
		return -ENOSPC;
	cpu_vector_map *cm = &m->per_cpu[best_cpu];
	unsigned int bit = matrix_alloc_area(m, cm, false);
	if (bit >= m->window_end)
		return -ENOSPC;
	cm->used_count++;
	cm->free_count--;
	m->total_free--;
	if (reserved)
		m->total_reserved--;
	*mapped_cpu = best_cpu;
	return bit;
}

void irq_matrix_free(irq_vec_matrix *m, unsigned int cpu, unsigned int bit, bool managed)
{
	cpu_vector_map *cm = &m->per_cpu[cpu];
	if (WARN_ON_ONCE(bit < m->window_start || bit >= m->window_end))
		return;
	if (WARN_ON_ONCE(!test_bit(bit, cm->used_bits)))
		return;
	__clear_bit(bit, cm->used_bits);
	cm->used_count--;
	if (managed) {
		cm->managed_used--;
		return;
	}
	cm->free_count++;
	if (cm->online)
		m->total_free++;
}

unsigned int irq_matrix_available(irq_vec_matrix *m, bool cpudown)
{
	cpu_vector_map *cm = &m->per_cpu[smp_processor_id()];
	return cpudown ? m->total_free - cm->free_count : m->total_free;
}

unsigned int irq_matrix_reserved(irq_vec_matrix *m)
{
	return m->total_reserved;
}

unsigned int irq_matrix_allocated(irq_vec_matrix *m)
{
	cpu_vector_map *cm = &m->per_cpu[smp_processor_id()];
	return cm->used_count - cm->managed_used;
}
