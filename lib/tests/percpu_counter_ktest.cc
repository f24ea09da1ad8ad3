// In-kernel tests of per-CPU counters and of the flexible proportions built
// on them.
#include <omvek/ktest.h>
#include <omvek/percpu_counter.h>
#include <omvek/flex_proportions.h>
#include <omvek/percpu.h>
#include <omvek/cpu.h>
#include <omvek/smp.h>

namespace {

struct counter_fixture {
	percpu_counter c = {};
	int err;
	explicit counter_fixture(s64 amount) { err = percpu_counter_init(&c, amount, GFP_KERNEL); }
	~counter_fixture() { percpu_counter_destroy(&c); }
	s32 slot() { return *this_cpu_ptr(c.counters); }
};

void tc_batches_fold(ktest *t)
{
	static const struct {
		s64 step;
		int times;
		s64 count;
		s32 slot;
	} cases[] = {
		{1, 31, 0, 31},
		{1, 32, 32, 0},
		{-40, 1, -40, 0},
		{-1, 31, 0, -31},
		{5, 7, 35, 0},
	};
	for (const auto &k : cases) {
		counter_fixture f(0);
		KASSERT_EQ(t, f.err, 0);
		for (int i = 0; i < k.times; i++)
			percpu_counter_add_batch(&f.c, k.step, 32);
		KEXPECT_EQ(t, percpu_counter_read(&f.c), k.count);
		KEXPECT_EQ(t, f.slot(), k.slot);
		KEXPECT_EQ(t, percpu_counter_sum(&f.c), k.step * k.times);
	}
}

void tc_set_sync_compare(ktest *t)
{
	counter_fixture f(100);
	KASSERT_EQ(t, f.err, 0);
	percpu_counter_add_batch(&f.c, 20, 32);
	KEXPECT_EQ(t, percpu_counter_sum(&f.c), 120);
	percpu_counter_set(&f.c, 5);
	KEXPECT_EQ(t, percpu_counter_sum(&f.c), 5);
	KEXPECT_EQ(t, f.slot(), 0);

	percpu_counter_add_batch(&f.c, 26, 32);
	// Far from the shared total (5) the total alone decides, though the
	// exact sum is 31: with batch 0 any distance is far.
	KEXPECT_EQ(t, __percpu_counter_compare(&f.c, 31, 0), -1);
	KEXPECT_EQ(t, __percpu_counter_compare(&f.c, 31, 32), 0);
	KEXPECT_EQ(t, __percpu_counter_compare(&f.c, 1000, 32), -1);
	percpu_counter_sync(&f.c);
	KEXPECT_EQ(t, percpu_counter_read(&f.c), 31);
	KEXPECT_EQ(t, f.slot(), 0);

	// A departed processor's slot is folded into the total.
	percpu_counter_add_batch(&f.c, 7, 32);
	percpu_counter_cpu_dead(smp_processor_id());
	KEXPECT_EQ(t, f.slot(), 0);
	KEXPECT_EQ(t, percpu_counter_read(&f.c), 38);
}

void tc_destroy_twice(ktest *t)
{
	percpu_counter many[3] = {};
	KASSERT_EQ(t, __percpu_counter_init_many(many, 4, GFP_KERNEL, 3, nullptr), 0);
	percpu_counter_add(&many[2], 3);
	KEXPECT_EQ(t, percpu_counter_sum(&many[2]), 7);
	KEXPECT_EQ(t, percpu_counter_sum(&many[0]), 4);
	percpu_counter_destroy_many(many, 3);
	KEXPECT_FALSE(t, percpu_counter_initialized(&many[1]));
	percpu_counter_destroy_many(many, 3);
	KEXPECT_FALSE(t, percpu_counter_initialized(&many[0]));
}

void add_here(void *arg)
{
	percpu_counter_add_batch((percpu_counter *)arg, 9, 32);
}

// Taking a processor down through the hot-plug walk folds what its slot
// held into the total; until then the exact sum already counts it.
void tc_dead_cpu_folded(ktest *t)
{
	constexpr unsigned int victim = 3;
	if (num_online_cpus() < 4 || !cpu_online(victim)) {
		KTEST_SKIP(t, "needs processor 3 online");
	}
	struct back_online {
		~back_online()
		{
			if (!cpu_online(victim))
				(void)add_cpu(victim);
		}
	} fx;
	counter_fixture f(1);
	KASSERT_EQ(t, f.err, 0);
	KASSERT_EQ(t, smp_call_function_single((int)victim, add_here, &f.c, 1), 0);
	KEXPECT_EQ(t, *per_cpu_ptr(f.c.counters, victim), 9);
	KEXPECT_EQ(t, percpu_counter_read(&f.c), 1);
	KEXPECT_EQ(t, percpu_counter_sum(&f.c), 10);
	KASSERT_EQ(t, remove_cpu(victim), 0);
	KEXPECT_EQ(t, *per_cpu_ptr(f.c.counters, victim), 0);
	KEXPECT_EQ(t, percpu_counter_read(&f.c), 10);
	KEXPECT_EQ(t, percpu_counter_sum(&f.c), 10);
	KEXPECT_EQ(t, percpu_counter_batch, 32);
	KEXPECT_EQ(t, add_cpu(victim), 0);
	KEXPECT_EQ(t, percpu_counter_sum(&f.c), 10);
}

struct fprop_fixture {
	fprop_global g = {};
	fprop_local_single s[2] = {};
	fprop_local_percpu p[2] = {};
	int err;
	fprop_fixture()
	{
		err = fprop_global_init(&g, GFP_KERNEL);
		for (auto &l : s)
			fprop_local_init_single(&l);
		for (auto &l : p)
			err |= fprop_local_init_percpu(&l, GFP_KERNEL);
	}
	~fprop_fixture()
	{
		for (auto &l : p)
			fprop_local_destroy_percpu(&l);
		fprop_global_destroy(&g);
	}
};

void tc_fractions(ktest *t)
{
	fprop_fixture f;
	KASSERT_EQ(t, f.err, 0);
	KEXPECT_FALSE(t, fprop_new_period(&f.g, 1));
	for (int i = 0; i < 3; i++)
		__fprop_inc_single(&f.g, &f.s[0]);
	__fprop_inc_single(&f.g, &f.s[1]);
	percpu_counter_sync(&f.g.events);
	unsigned long num, den;
	fprop_fraction_single(&f.g, &f.s[0], &num, &den);
	KEXPECT_EQ(t, num, 3ul);
	KEXPECT_EQ(t, den, 5ul);
	fprop_fraction_single(&f.g, &f.s[1], &num, &den);
	KEXPECT_EQ(t, num, 1ul);
	KEXPECT_EQ(t, den, 5ul);
	// Forty periods later the old events are gone.
	KEXPECT_TRUE(t, fprop_new_period(&f.g, 40));
	fprop_fraction_single(&f.g, &f.s[0], &num, &den);
	KEXPECT_EQ(t, num, 0ul);
	KEXPECT_TRUE(t, den >= 1);
}

void tc_percpu_fraction_and_max(ktest *t)
{
	fprop_fixture f;
	KASSERT_EQ(t, f.err, 0);
	__fprop_add_percpu(&f.g, &f.p[0], 3);
	__fprop_add_percpu(&f.g, &f.p[1], 1);
	percpu_counter_sync(&f.g.events);
	percpu_counter_sync(&f.p[0].events);
	percpu_counter_sync(&f.p[1].events);
	unsigned long num, den;
	fprop_fraction_percpu(&f.g, &f.p[0], &num, &den);
	KEXPECT_EQ(t, num, 3ul);
	KEXPECT_EQ(t, den, 5ul);
	// More than half already: nothing more is counted against a limit of
	// a half; without a limit everything is.
	__fprop_add_percpu_max(&f.g, &f.p[0], 512, 10);
	KEXPECT_EQ(t, percpu_counter_sum(&f.p[0].events), 3);
	__fprop_add_percpu_max(&f.g, &f.p[0], 1024, 10);
	KEXPECT_EQ(t, percpu_counter_sum(&f.p[0].events), 13);
	// Halving ages the per-CPU records too.
	KEXPECT_TRUE(t, fprop_new_period(&f.g, 1));
	fprop_fraction_percpu(&f.g, &f.p[1], &num, &den);
	KEXPECT_EQ(t, percpu_counter_sum(&f.p[1].events), 0);
}

} // namespace

KTEST_SUITE(percpu_counter, KTEST_CASE(tc_batches_fold), KTEST_CASE(tc_set_sync_compare),
	    KTEST_CASE(tc_destroy_twice), KTEST_CASE(tc_dead_cpu_folded), KTEST_CASE(tc_fractions), KTEST_CASE(tc_percpu_fraction_and_max));
