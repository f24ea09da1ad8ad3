// Spreading vector blocks over CPU groups, on a pretend set of possible and
// present CPUs.
#include "../internals.h"

#include <omvek/group_cpus.h>
#include <omvek/ktest.h>
#include <omvek/slab.h>

namespace {

// Pretends the given CPUs are possible and present; restores the real sets.
struct cpu_sets {
	unsigned long possible, present;
	cpu_sets(unsigned long pos, unsigned long pre) : possible(cpu_possible_bits), present(cpu_present_bits)
	{
		cpu_possible_bits = pos;
		cpu_present_bits = pre;
	}
	~cpu_sets()
	{
		cpu_possible_bits = possible;
		cpu_present_bits = present;
	}
};

// Calculators of the test requests: set sizes from the request's priv.
struct sizes {
	unsigned int count;
	unsigned int size[5];
};

void sets_from_priv(irq_spread_request *req, unsigned int)
{
	const auto *s = static_cast<const sizes *>(req->priv);
	req->set_count = s->count;
	for (unsigned int i = 0; i < s->count && i < IRQ_AFFINITY_MAX_SETS; i++)
		req->set_sizes[i] = s->size[i];
}

void group_cpus_present_first(ktest *t)
{
	cpu_sets cpus(0xf, 0x3);
	cpumask *g = group_cpus_evenly(3);
	KASSERT_TRUE(t, g);
	// Two present CPUs fill groups 0 and 1; the absent ones go on from 2.
	KEXPECT_EQ(t, g[0].bits[0], 0x9ul);
	KEXPECT_EQ(t, g[1].bits[0], 0x2ul);
	KEXPECT_EQ(t, g[2].bits[0], 0x4ul);
	kfree(g);

	g = group_cpus_evenly(2);
	KASSERT_TRUE(t, g);
	KEXPECT_EQ(t, g[0].bits[0], 0x5ul);
	KEXPECT_EQ(t, g[1].bits[0], 0xaul);
	kfree(g);
	KEXPECT_EQ(t, group_cpus_evenly(0), nullptr);
}

void spread_layouts(ktest *t)
{
	cpu_sets cpus(0xf, 0xf);
	static const struct {
		unsigned int leading, trailing, nvecs;
		sizes sets;	// count 0: the default calculator
		bool null_result;
		unsigned long masks[8];	// 0: the default affinity
		unsigned int managed;	// bit per entry
	} cases[] = {
		{1, 0, 1, {}, true, {}, 0},	// nothing to spread
		{2, 1, 2, {}, true, {}, 0},	// fewer than the reserved ones
		{1, 0, 5, {}, false, {0, 0x1, 0x2, 0x4, 0x8}, 0x1e},
		{1, 1, 6, {2, {2, 1}}, false, {0, 0x3, 0xc, 0xf, 0, 0}, 0x1e},
		{0, 0, 4, {5, {1, 1, 1, 0, 1}}, true, {}, 0},	// too many sets
		{0, 0, 4, {2, {2, 0}}, true, {}, 0},		// an empty set
		{1, 1, 6, {2, {3, 3}}, true, {}, 0},		// sets larger than the block
		{0, 0, 2, {1, {3}}, true, {}, 0},
	};
	for (const auto &c : cases) {
		irq_spread_request req = {};
		req.leading_vectors = c.leading;
		req.trailing_vectors = c.trailing;
		if (c.sets.count) {
			req.size_sets = sets_from_priv;
			req.priv = const_cast<sizes *>(&c.sets);
		}
		irq_vector_affinity *m = irq_create_affinity_masks(c.nvecs, &req);
		KEXPECT_TRUE(t, req.size_sets != nullptr);
		if (c.null_result) {
			KEXPECT_EQ(t, m, nullptr);
			kfree(m);
			continue;
		}
		if (!KEXPECT_TRUE(t, m))
			continue;
		for (unsigned int i = 0; i < c.nvecs; i++) {
			unsigned long want = c.masks[i] ? c.masks[i] : default_irq_affinity.bits[0];
			if (!KEXPECT_EQ(t, m[i].mask.bits[0], want) ||
			    !KEXPECT_EQ(t, m[i].kernel_managed, (c.managed >> i) & 1))
				ktest_fail(t, __FILE__, __LINE__, "entry %u of %u", i, c.nvecs);
		}
		kfree(m);
	}
}

void calc_vectors(ktest *t)
{
	cpu_sets cpus(0x3, 0x3);
	irq_spread_request req = {};
	req.leading_vectors = 1;
	req.trailing_vectors = 1;
	KEXPECT_EQ(t, irq_calc_affinity_vectors(1, 10, &req), 0u);
	KEXPECT_EQ(t, irq_calc_affinity_vectors(2, 10, &req), 4u);
	KEXPECT_EQ(t, irq_calc_affinity_vectors(2, 3, &req), 3u);
	req.size_sets = default_calc_sets;
	KEXPECT_EQ(t, irq_calc_affinity_vectors(2, 10, &req), 10u);
}

} // namespace

KTEST_SUITE(irq_spread,
	    KTEST_CASE(group_cpus_present_first),
	    KTEST_CASE(spread_layouts),
	    KTEST_CASE(calc_vectors));
