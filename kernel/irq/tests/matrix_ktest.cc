// The vector matrix on a matrix of the tests' own, with the x86 window.
#include "../internals.h"

#include <omvek/errno.h>
#include <omvek/ktest.h>
#include <omvek/slab.h>

namespace {

struct test_matrix {
	irq_vec_matrix *m;
	explicit test_matrix(unsigned int start = 0x20, unsigned int end = 0xec)
		: m(irq_alloc_matrix(256, start, end))
	{
	}
	~test_matrix()
	{
		if (m) {
			kfree(m->per_cpu);
			kfree(m);
		}
	}
	cpu_vector_map &cpu(unsigned int n) { return m->per_cpu[n]; }
};

cpumask mask_of(unsigned long bits)
{
	return cpumask_of_bits(bits);
}

void matrix_limits(ktest *t)
{
	KEXPECT_EQ(t, irq_alloc_matrix(257, 0x20, 0xec), nullptr);
	test_matrix tm;
	KASSERT_TRUE(t, tm.m);
	KEXPECT_EQ(t, tm.m->window_size, 0xccu);
	unsigned int cpu = 99;
	cpumask none = mask_of(0), offline = mask_of(0x2);
	KEXPECT_EQ(t, irq_matrix_alloc(tm.m, &none, false, &cpu), -EINVAL);
	KEXPECT_EQ(t, irq_matrix_alloc_managed(tm.m, &none, &cpu), -EINVAL);
	KEXPECT_EQ(t, irq_matrix_alloc(tm.m, &offline, false, &cpu), -ENOSPC);
	KEXPECT_EQ(t, cpu, 99u);
}

// Free counts are seeded when a CPU first comes online, net of system
// vectors in the window and managed reservations made before.
void first_online_seeds_free_count(ktest *t)
{
	test_matrix tm;
	KASSERT_TRUE(t, tm.m);
	irq_matrix_assign_system(tm.m, 0x80, false);
	irq_matrix_assign_system(tm.m, 0xf0, false);	// outside the window
	cpumask one = mask_of(0x2);
	KEXPECT_EQ(t, irq_matrix_reserve_managed(tm.m, &one), 0);
	KEXPECT_EQ(t, irq_matrix_reserve_managed(tm.m, &one), 0);
	irq_matrix_cpu_online(tm.m, 1);
	KEXPECT_EQ(t, tm.cpu(1).free_count, 201u);
	KEXPECT_EQ(t, tm.m->total_free, 201u);
	KEXPECT_EQ(t, tm.m->system_in_window, 1u);
}

// System vectors are never handed out, and allocation is first fit.
void system_vectors_and_first_fit(ktest *t)
{
	test_matrix tm;
	KASSERT_TRUE(t, tm.m);
	irq_matrix_assign_system(tm.m, 0x21, false);
	irq_matrix_cpu_online(tm.m, 0);
	cpumask cpu0 = mask_of(0x1);
	unsigned int cpu, count = 0;
	int v;
	while ((v = irq_matrix_alloc(tm.m, &cpu0, false, &cpu)) >= 0) {
		if (!KEXPECT_NE(t, v, 0x21))
			break;
		count++;
	}
	KEXPECT_EQ(t, v, -ENOSPC);
	KEXPECT_EQ(t, count, 0xcbu);
	KEXPECT_EQ(t, tm.cpu(0).free_count, 0u);

	irq_matrix_free(tm.m, 0, 0x25, false);
	irq_matrix_free(tm.m, 0, 0x30, false);
	KEXPECT_EQ(t, tm.m->total_free, 2u);
	KEXPECT_EQ(t, irq_matrix_alloc(tm.m, &cpu0, false, &cpu), 0x25);
	KEXPECT_EQ(t, irq_matrix_allocated(tm.m), 0xcau);
}

// Plain allocations go to the CPU with most free vectors (the lower one on
// a tie); managed ones to the CPU with the fewest used (the higher one).
void cpu_choice(ktest *t)
{
	test_matrix tm;
	KASSERT_TRUE(t, tm.m);
	irq_matrix_cpu_online(tm.m, 0);
	irq_matrix_cpu_online(tm.m, 1);
	cpumask both = mask_of(0x3);
	unsigned int cpu = 99;
	KEXPECT_EQ(t, irq_matrix_alloc(tm.m, &both, false, &cpu), 0x20);
	KEXPECT_EQ(t, cpu, 0u);
	KEXPECT_EQ(t, irq_matrix_alloc(tm.m, &both, false, &cpu), 0x20);
	KEXPECT_EQ(t, cpu, 1u);

	KEXPECT_EQ(t, irq_matrix_reserve_managed(tm.m, &both), 0);
	KEXPECT_EQ(t, tm.cpu(0).managed_count, 1u);
	KEXPECT_EQ(t, tm.cpu(0).free_count, 0xcau);
	KEXPECT_EQ(t, irq_matrix_alloc_managed(tm.m, &both, &cpu), 0x21);
	KEXPECT_EQ(t, cpu, 1u);
	// Freed, the managed vector stays reserved on its CPU and comes back.
	irq_matrix_free(tm.m, 1, 0x21, true);
	KEXPECT_EQ(t, tm.cpu(1).managed_count, 1u);
	KEXPECT_EQ(t, tm.cpu(1).free_count, 0xcau);
	KEXPECT_EQ(t, irq_matrix_alloc_managed(tm.m, &both, &cpu), 0x21);
	KEXPECT_EQ(t, cpu, 1u);
	irq_matrix_free(tm.m, 1, 0x21, true);
	irq_matrix_remove_managed(tm.m, &both);
	KEXPECT_EQ(t, tm.cpu(1).managed_count, 0u);
	KEXPECT_EQ(t, tm.cpu(1).free_count, 0xcbu);
	KEXPECT_EQ(t, tm.m->total_free, 2u * 0xcbu);
}

// A managed reservation that fails on one CPU of the mask is undone on the
// CPUs before it.
void reserve_managed_rolls_back(ktest *t)
{
	test_matrix tm(0x20, 0x24);
	KASSERT_TRUE(t, tm.m);
	for (unsigned int c = 0; c < 3; c++)
		irq_matrix_cpu_online(tm.m, c);
	cpumask cpu2 = mask_of(0x4), three = mask_of(0x7);
	unsigned int cpu;
	for (int i = 0; i < 4; i++)
		KEXPECT_EQ(t, irq_matrix_alloc(tm.m, &cpu2, false, &cpu), 0x20 + i);
	unsigned int before = tm.m->total_free;
	KEXPECT_EQ(t, irq_matrix_reserve_managed(tm.m, &three), -ENOSPC);
	KEXPECT_EQ(t, tm.m->total_free, before);
	for (unsigned int c = 0; c < 2; c++) {
		KEXPECT_EQ(t, tm.cpu(c).managed_count, 0u);
		KEXPECT_EQ(t, tm.cpu(c).managed_bits[0], 0ul);
		KEXPECT_EQ(t, tm.cpu(c).free_count, 4u);
	}
}

void reservations_and_offline_cpus(ktest *t)
{
	test_matrix tm(0x20, 0x22);
	KASSERT_TRUE(t, tm.m);
	irq_matrix_cpu_online(tm.m, 0);
	irq_matrix_cpu_online(tm.m, 1);
	KEXPECT_EQ(t, irq_matrix_available(tm.m, false), 4u);
	KEXPECT_EQ(t, irq_matrix_available(tm.m, true), 2u);

	u64 mark = ktest_log_mark();
	for (int i = 0; i < 4; i++)
		irq_matrix_reserve(tm.m);
	KEXPECT_FALSE(t, ktest_log_has(mark, "Interrupt reservation exceeds available resources"));
	irq_matrix_reserve(tm.m);
	KEXPECT_TRUE(t, ktest_log_has(mark, "Interrupt reservation exceeds available resources"));
	KEXPECT_EQ(t, irq_matrix_reserved(tm.m), 5u);
	irq_matrix_remove_reserved(tm.m);

	cpumask cpu1 = mask_of(0x2);
	unsigned int cpu;
	KEXPECT_EQ(t, irq_matrix_alloc(tm.m, &cpu1, true, &cpu), 0x20);
	KEXPECT_EQ(t, irq_matrix_reserved(tm.m), 3u);
	irq_matrix_cpu_offline(tm.m, 1);
	KEXPECT_EQ(t, tm.m->total_free, 2u);
	irq_matrix_free(tm.m, 1, 0x20, false);
	KEXPECT_EQ(t, tm.cpu(1).free_count, 2u);
	KEXPECT_EQ(t, tm.m->total_free, 2u);
	irq_matrix_cpu_online(tm.m, 1);
	KEXPECT_EQ(t, tm.m->total_free, 4u);
}

} // namespace

KTEST_SUITE(irq_matrix,
	    KTEST_CASE(matrix_limits),
	    KTEST_CASE(first_online_seeds_free_count),
	    KTEST_CASE(system_vectors_and_first_fit),
	    KTEST_CASE(cpu_choice),
	    KTEST_CASE(reserve_managed_rolls_back),
	    KTEST_CASE(reservations_and_offline_cpus));
