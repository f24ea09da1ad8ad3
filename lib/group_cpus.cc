// Splitting the CPUs into groups of near-equal size, for spreading the
// interrupts of multi-queue devices.
#include <omvek/group_cpus.h>
#include <omvek/slab.h>

// Deals the CPUs of bits over numgrps groups from group `first` on,
// wrapping: consecutive CPUs share a group, and the first groups dealt get
// one CPU more when the count does not divide. Returns how many groups got
// CPUs.
static unsigned int spread_cpus(cpumask *masks, unsigned int numgrps, unsigned int first, unsigned long bits)
{
	unsigned int ncpus = __builtin_popcountl(bits);
	if (!ncpus)
		return 0;
	unsigned int used = ncpus < numgrps ? ncpus : numgrps;
	unsigned int per_group = ncpus / used, extra = ncpus % used;
	unsigned int grp = first, in_group = 0, cpu;
	for_each_cpu_in_bits(cpu, bits) {
		cpumask_set_cpu(cpu, &masks[grp]);
		if (++in_group == per_group + (extra ? 1 : 0)) {
			if (extra)
				extra--;
			in_group = 0;
			grp = (grp + 1) % numgrps;
		}
	}
	return used;
}

// stand-in(lib): memory nodes arrive with NUMA support; until then every
// CPU sits on one node and the grouping is a plain deal.
cpumask *group_cpus_evenly(unsigned int numgrps)
{
	if (!numgrps)
		return nullptr;
	auto *masks = static_cast<cpumask *>(kcalloc(numgrps, sizeof(cpumask), GFP_KERNEL));
	if (!masks)
		return nullptr;
	unsigned long possible = cpu_possible_bits & ((1ul << NR_CPUS) - 1);
	unsigned long present = cpu_present_bits & possible;
	unsigned int npresent = spread_cpus(masks, numgrps, 0, present);
	unsigned int first = npresent >= numgrps ? 0 : npresent;
	spread_cpus(masks, numgrps, first, possible & ~present);
	return masks;
}
