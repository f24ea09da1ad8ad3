// Spreading the vectors of a multi-queue device over the CPUs: leading and
// trailing vectors get the default affinity, the others are laid out set
// by set over even CPU groups and become managed.
#include "internals.h"

#include <omvek/cpu.h>
#include <omvek/bug.h>
#include <omvek/group_cpus.h>
#include <omvek/slab.h>

void default_calc_sets(irq_spread_request *req, unsigned int affvecs)
{
	req->set_count = 1;
	req->set_sizes[0] = affvecs;
}

irq_vector_affinity *irq_create_affinity_masks(unsigned int nvecs, irq_spread_request *req)
{
	unsigned int reserved = req->leading_vectors + req->trailing_vectors;
	unsigned int affvecs = nvecs > reserved ? nvecs - reserved : 0;

	if (!req->size_sets)
		req->size_sets = default_calc_sets;
	req->size_sets(req, affvecs);

	if (WARN_ON_ONCE(req->set_count > IRQ_AFFINITY_MAX_SETS))
		return nullptr;
	if (!affvecs)
		return nullptr;

	auto *masks = static_cast<irq_vector_affinity *>(kcalloc(nvecs, sizeof(irq_vector_affinity), GFP_KERNEL));
	if (!masks)
		return nullptr;

	unsigned int curvec;
	for (curvec = 0; curvec < req->leading_vectors; curvec++)
		masks[curvec].mask = default_irq_affinity;

	unsigned int usedvecs = 0;
	for (unsigned int i = 0; i < req->set_count; i++) {
		unsigned int this_vecs = req->set_sizes[i];
		// A calculator whose sets add up to more than the spread vectors
		// would write past the array.
		if (WARN_ON_ONCE(this_vecs > affvecs - usedvecs)) {
			kfree(masks);
			return nullptr;
		}
		cpumask *result = group_cpus_evenly(this_vecs);
		if (!result) {
			kfree(masks);
			return nullptr;
		}
		for (unsigned int j = 0; j < this_vecs; j++)
			masks[curvec + j].mask = result[j];
		kfree(result);
		curvec += this_vecs;
		usedvecs += this_vecs;
	}

	curvec = req->leading_vectors + (usedvecs < affvecs ? usedvecs : affvecs);
	for (; curvec < nvecs; curvec++)
		masks[curvec].mask = default_irq_affinity;

	for (unsigned int i = req->leading_vectors; i < nvecs - req->trailing_vectors; i++)
		masks[i].kernel_managed = 1;
	return masks;
}

unsigned int irq_calc_affinity_vectors(unsigned int minvec, unsigned int maxvec, const irq_spread_request *req)
{
	unsigned int resv = req->leading_vectors + req->trailing_vectors;
	if (resv > minvec)
		return 0;
	if (req->size_sets)
		return maxvec;
	cpus_read_lock();
	unsigned int set_vecs = num_possible_cpus();
	cpus_read_unlock();
	unsigned int avail = maxvec - resv;
	return resv + (set_vecs < avail ? set_vecs : avail);
}
