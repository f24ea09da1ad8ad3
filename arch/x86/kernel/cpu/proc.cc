// /proc/cpuinfo: one block per online processor, in the "key\t: value"
// form that tools split at the colon.
#include <omvek/cpumask.h>
#include <omvek/percpu.h>
#include <omvek/seq_file.h>
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>
#include <asm/processor.h>
#include <asm/tsc.h>

namespace {

int show_cpuinfo(seq_file *m, void *v)
{
	unsigned int cpu = (unsigned int)((unsigned long)v - 1);
	const x86_cpu_record *c = &cpu_data(cpu);
	seq_printf(m, "processor\t: %u\nvendor_id\t: %s\ncpu family\t: %d\nmodel\t\t: %u\nmodel name\t: %s\n",
		   cpu, c->vendor_id[0] ? c->vendor_id : "unknown", c->family, c->model,
		   c->model_name[0] ? c->model_name : "unknown");
	seq_printf(m, "stepping\t: %d\n", c->stepping);
	if (c->microcode_rev)
		seq_printf(m, "microcode\t: 0x%x\n", c->microcode_rev);
	if (cpu_has(c, cap_tsc))
		seq_printf(m, "cpu MHz\t\t: %u.%03u\n", cpu_khz / 1000, cpu_khz % 1000);
	if (c->cache_size_kb)
		seq_printf(m, "cache size\t: %u KB\n", c->cache_size_kb);
	seq_printf(m, "physical id\t: %d\nsiblings\t: %u\ncore id\t\t: %d\ncpu cores\t: %d\napicid\t\t: %d\ninitial apicid\t: %d\n",
		   c->phys_pkg_id, num_online_cpus(), c->core_id, c->booted_cores ? c->booted_cores : 1,
		   c->apic_id, c->initial_apic_id);
	bool fpu = cpu_has(c, cap_fpu);
	seq_printf(m, "fdiv_bug\t: no\nf00f_bug\t: no\ncoma_bug\t: no\nfpu\t\t: %s\nfpu_exception\t: %s\ncpuid level\t: %d\nwp\t\t: yes\n",
		   fpu ? "yes" : "no", fpu ? "yes" : "no", c->cpuid_level);
	seq_puts(m, "flags\t\t:");
	for (unsigned int i = 0; i < NCAPBITS; i++) {
		const char *name = x86_cap_name(i);
		if (name && *name && cpu_has(c, i))
			seq_printf(m, " %s", name);
	}
	seq_puts(m, "\nbugs\t\t:");
	for (unsigned int i = 0; i < NBUGINTS * 32; i++) {
		const char *name = x86_bug_name(i);
		if (name && cpu_has(c, X86_BUG(i)))
			seq_printf(m, " %s", name);
	}
	seq_printf(m, "\nbogomips\t: %u.%02u\n", c->lpj / (500000 / 100), (c->lpj / (5000 / 100)) % 100);
	seq_printf(m, "clflush size\t: %u\ncache_alignment\t: %d\naddress sizes\t: %u bits physical, %u bits virtual\n",
		   c->clflush_size, c->cache_alignment, c->phys_bits, c->virt_bits);
	seq_puts(m, "power management:\n\n");
	return 0;
}

// Positions are processor numbers; the record is the number plus one so
// that processor 0 is not the end.
void *c_start(seq_file *, loff_t *pos)
{
	unsigned int cpu = (unsigned int)*pos;
	while (cpu < nr_cpu_ids && !cpu_online(cpu))
		cpu++;
	*pos = cpu;
	return cpu < nr_cpu_ids ? (void *)(unsigned long)(cpu + 1) : nullptr;
}

void *c_next(seq_file *m, void *, loff_t *pos)
{
	(*pos)++;
	return c_start(m, pos);
}

void c_stop(seq_file *, void *) {}

} // namespace

const seq_ops_table cpuinfo_op = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = show_cpuinfo,
};
