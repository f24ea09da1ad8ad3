// Model tables: finding the boot processor's row.
#include <asm/cpufeature.h>

// The first valid row that matches the boot processor, or null. Vendor
// 0xffff and family, model, steppings and feature 0 match any processor.
const x86_cpu_match *x86_match_cpu(const x86_cpu_match *table)
{
	const x86_cpu_record *c = &boot_cpu_data;

	for (const x86_cpu_match *m = table; m->flags & X86_MATCH_VALID; m++) {
		if (m->vendor != X86_VENDOR_ANY && c->vendor != m->vendor)
			continue;
		if (m->family && c->family != m->family)
			continue;
		if (m->model && c->model != m->model)
			continue;
		if (m->steppings && !(m->steppings & (1u << c->stepping)))
			continue;
		if (m->feature && !cpu_has(c, m->feature))
			continue;
		return m;
	}
	return nullptr;
}

// True when the boot processor has a row in the table and its microcode
// revision is at least the row's minimum.
bool x86_cpu_has_min_microcode_rev(const x86_min_ucode_desc *table)
{
	const x86_cpu_record *c = &boot_cpu_data;

	for (const x86_min_ucode_desc *m = table; m->family || m->model; m++) {
		if (c->vendor == m->vendor && c->family == m->family && c->model == m->model &&
		    c->stepping == m->stepping)
			return c->microcode_rev >= m->min_rev;
	}
	return false;
}
