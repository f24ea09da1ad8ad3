// The system-wide files at the top of /proc: memory, CPU and interrupt
// counters, load and uptime, the kernel's identity and its command line.
#include "internal.h"

#include <omvek/cpumask.h>
#include <omvek/init.h>
#include <omvek/interrupt.h>
#include <omvek/irqdesc.h>
#include <omvek/irqnr.h>
#include <omvek/jiffies.h>
#include <omvek/kernel_stat.h>
#include <omvek/mm.h>
#include <omvek/mman.h>
#include <omvek/mmzone.h>
#include <omvek/nsproxy.h>
#include <omvek/percpu.h>
#include <omvek/pid.h>
#include <omvek/rwsem.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/seq_file.h>
#include <omvek/string.h>
#include <omvek/timekeeping.h>
#include <omvek/utsname.h>
#include <omvek/vmstat.h>
#include <omvek/vmalloc.h>
#include <asm/irq.h>
#include <asm/processor.h>
#include <asm/set_memory.h>

namespace {

// ---- meminfo ------------------------------------------------------------------------------------

void show_val_kb(seq_file *m, const char *s, unsigned long num)
{
	seq_put_decimal_ull_width(m, s, (unsigned long long)num << (PAGE_SHIFT - 10), 8);
	seq_write(m, " kB\n", 4);
}

long clamp_pages(long v) { return v < 0 ? 0 : v; }

int meminfo_proc_show(seq_file *m, void *)
{
	unsigned long totalram = totalram_pages();
	unsigned long freeram = global_zone_page_state(NR_FREE_PAGES);
	unsigned long totalhigh = totalhigh_pages();
	unsigned long freehigh = 0;
	for (zone *z = first_online_pgdat()->node_zones;
	     z < first_online_pgdat()->node_zones + MAX_NR_ZONES; z++)
		if (is_highmem(z))
			freehigh += zone_page_state_snapshot(z, NR_FREE_PAGES);
	unsigned long active_anon = global_node_page_state(NR_ACTIVE_ANON);
	unsigned long inactive_anon = global_node_page_state(NR_INACTIVE_ANON);
	unsigned long active_file = global_node_page_state(NR_ACTIVE_FILE);
	unsigned long inactive_file = global_node_page_state(NR_INACTIVE_FILE);
	unsigned long sreclaimable = global_node_page_state(NR_SLAB_RECLAIMABLE_B) >> PAGE_SHIFT;
	unsigned long sunreclaim = global_node_page_state(NR_SLAB_UNRECLAIMABLE_B) >> PAGE_SHIFT;
	unsigned long misc_reclaimable = global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE);
	// Without swap: what is free plus what reclaim could drop without
	// writing anything out.
	unsigned long available = freeram + active_file + inactive_file + sreclaimable + misc_reclaimable;
	if (available > totalram)
		available = totalram;
	long cached = clamp_pages((long)global_node_page_state(NR_FILE_PAGES));

	show_val_kb(m, "MemTotal:       ", totalram);
	show_val_kb(m, "MemFree:        ", freeram);
	show_val_kb(m, "MemAvailable:   ", available);
	show_val_kb(m, "Buffers:        ", 0);
	show_val_kb(m, "Cached:         ", (unsigned long)cached);
	show_val_kb(m, "SwapCached:     ", 0);
	show_val_kb(m, "Active:         ", active_anon + active_file);
	show_val_kb(m, "Inactive:       ", inactive_anon + inactive_file);
	show_val_kb(m, "Active(anon):   ", active_anon);
	show_val_kb(m, "Inactive(anon): ", inactive_anon);
	show_val_kb(m, "Active(file):   ", active_file);
	show_val_kb(m, "Inactive(file): ", inactive_file);
	show_val_kb(m, "Unevictable:    ", global_node_page_state(NR_UNEVICTABLE));
	show_val_kb(m, "Mlocked:        ", global_zone_page_state(NR_MLOCK));
	show_val_kb(m, "HighTotal:      ", totalhigh);
	show_val_kb(m, "HighFree:       ", freehigh);
	show_val_kb(m, "LowTotal:       ", totalram - totalhigh);
	show_val_kb(m, "LowFree:        ", freeram > freehigh ? freeram - freehigh : 0);
	show_val_kb(m, "SwapTotal:      ", 0);
	show_val_kb(m, "SwapFree:       ", 0);
	show_val_kb(m, "Dirty:          ", global_node_page_state(NR_FILE_DIRTY));
	show_val_kb(m, "Writeback:      ", global_node_page_state(NR_WRITEBACK));
	show_val_kb(m, "AnonPages:      ", global_node_page_state(NR_ANON_MAPPED));
	show_val_kb(m, "Mapped:         ", global_node_page_state(NR_FILE_MAPPED));
	show_val_kb(m, "Shmem:          ", global_node_page_state(NR_SHMEM));
	show_val_kb(m, "KReclaimable:   ", sreclaimable + misc_reclaimable);
	show_val_kb(m, "Slab:           ", sreclaimable + sunreclaim);
	show_val_kb(m, "SReclaimable:   ", sreclaimable);
	show_val_kb(m, "SUnreclaim:     ", sunreclaim);
	// Kernel stacks are not counted separately from the pages they use.
	seq_printf(m, "KernelStack:    %8lu kB\n", 0ul);
	show_val_kb(m, "PageTables:     ", 0);
	show_val_kb(m, "SecPageTables:  ", 0);
	show_val_kb(m, "NFS_Unstable:   ", 0);
	show_val_kb(m, "Bounce:         ", global_zone_page_state(NR_BOUNCE));
	show_val_kb(m, "WritebackTmp:   ", global_node_page_state(NR_WRITEBACK_TEMP));
	show_val_kb(m, "CommitLimit:    ", vm_commit_limit());
	show_val_kb(m, "Committed_AS:   ", vm_memory_committed());
	seq_printf(m, "VmallocTotal:   %8lu kB\n", (unsigned long)(VMALLOC_END - VMALLOC_START) >> 10);
	show_val_kb(m, "VmallocUsed:    ", vmalloc_nr_pages());
	show_val_kb(m, "VmallocChunk:   ", 0);
	show_val_kb(m, "Percpu:         ", pcpu_nr_pages());
	char arch[160];
	size_t len = arch_report_meminfo(arch, sizeof(arch));
	seq_write(m, arch, len);
	return 0;
}

// ---- stat ---------------------------------------------------------------------------------------

int show_stat(seq_file *p, void *)
{
	u64 sums[NR_STATS] = {};
	u64 sum_irq = 0, sum_softirq = 0;
	unsigned int per_softirq_sums[NR_SOFTIRQS] = {};
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		const kernel_stat *ks = &per_cpu(kstat, cpu);
		for (int i = 0; i < NR_STATS; i++)
			sums[i] += READ_ONCE(ks->cpustat[i]);
		sum_irq += READ_ONCE(ks->irqs_sum) + arch_irq_stat_cpu(cpu);
		for (unsigned int j = 0; j < NR_SOFTIRQS; j++) {
			unsigned int softirq_stat = READ_ONCE(per_cpu(softirq_counts, cpu)[j]);
			per_softirq_sums[j] += softirq_stat;
			sum_softirq += softirq_stat;
		}
	}
	sum_irq += arch_irq_stat();

	// The columns of a cpu line, in the order tools read them.
	static constexpr int order[NR_STATS] = {
		CPUTIME_USER,	 CPUTIME_NICE,	CPUTIME_SYSTEM, CPUTIME_IDLE,  CPUTIME_IOWAIT,
		CPUTIME_IRQ,	 CPUTIME_SOFTIRQ, CPUTIME_STEAL, CPUTIME_GUEST, CPUTIME_GUEST_NICE,
	};
	seq_puts(p, "cpu ");
	for (int i : order)
		seq_put_decimal_ull(p, " ", nsec_to_clock_t(sums[i]));
	seq_putc(p, '\n');
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_online(cpu))
			continue;
		const kernel_stat *ks = &per_cpu(kstat, cpu);
		seq_printf(p, "cpu%u", cpu);
		for (int i : order)
			seq_put_decimal_ull(p, " ", nsec_to_clock_t(READ_ONCE(ks->cpustat[i])));
		seq_putc(p, '\n');
	}
	seq_put_decimal_ull(p, "intr ", sum_irq);
	for (int irq = 0; irq < nr_irqs; irq++)
		seq_put_decimal_ull(p, " ", irq_to_desc((unsigned int)irq) ? kstat_irqs_usr((unsigned int)irq) : 0);

	timespec64 boottime;
	getboottime64(&boottime);
	seq_printf(p, "\nctxt %llu\nbtime %llu\nprocesses %lu\nprocs_running %u\nprocs_blocked %u\n",
		   nr_context_switches(), (unsigned long long)boottime.tv_sec, total_forks, nr_running(),
		   nr_iowait());
	seq_put_decimal_ull(p, "softirq ", sum_softirq);
	for (unsigned int i = 0; i < NR_SOFTIRQS; i++)
		seq_put_decimal_ull(p, " ", per_softirq_sums[i]);
	seq_putc(p, '\n');
	return 0;
}

int stat_open(inode *ino, file *f)
{
	// Large enough for every CPU and interrupt line on the first pass.
	size_t size = 1024 + 128 * (size_t)num_online_cpus() + 2 * (size_t)nr_irqs;
	return single_open_size(f, show_stat, nullptr, size);
}

const proc_ops_table stat_proc_ops = {
	.flags = PROC_ENTRY_PERMANENT,
	.open = stat_open,
	.read_iter = seq_read_iter,
	.lseek = seq_lseek,
	.release = single_release,
};

// ---- softirqs -----------------------------------------------------------------------------------

int show_softirqs(seq_file *p, void *)
{
	seq_puts(p, "                    ");
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		seq_printf(p, "CPU%-8u", cpu);
	seq_putc(p, '\n');
	for (unsigned int i = 0; i < NR_SOFTIRQS; i++) {
		seq_printf(p, "%12s:", softirq_to_name[i]);
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
			seq_put_decimal_ull_width(p, " ", READ_ONCE(per_cpu(softirq_counts, cpu)[i]), 10);
		seq_putc(p, '\n');
	}
	return 0;
}

// ---- interrupts ---------------------------------------------------------------------------------

// One position per line plus one for the architecture's summary rows.
void *int_seq_start(seq_file *, loff_t *pos)
{
	return *pos <= nr_irqs ? pos : nullptr;
}

void *int_seq_next(seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	return *pos <= nr_irqs ? pos : nullptr;
}

void int_seq_stop(seq_file *, void *) {}

const seq_ops_table int_seq_ops = {
	.start = int_seq_start,
	.stop = int_seq_stop,
	.next = int_seq_next,
	.show = show_interrupts,
};

// ---- cpuinfo ------------------------------------------------------------------------------------

int cpuinfo_open(inode *, file *f) { return seq_open(f, &cpuinfo_op); }

const proc_ops_table cpuinfo_proc_ops = {
	.flags = PROC_ENTRY_PERMANENT,
	.open = cpuinfo_open,
	.read_iter = seq_read_iter,
	.lseek = seq_lseek,
	.release = seq_release,
};

// ---- loadavg, uptime, version, cmdline ----------------------------------------------------------

constexpr unsigned long FSHIFT = 11;
constexpr unsigned long FIXED_1 = 1ul << FSHIFT;

unsigned long load_int(unsigned long x) { return x >> FSHIFT; }
unsigned long load_frac(unsigned long x) { return load_int((x & (FIXED_1 - 1)) * 100); }

int loadavg_proc_show(seq_file *m, void *)
{
	unsigned long avnrun[3];
	get_avenrun(avnrun, FIXED_1 / 200, 0);
	pid_namespace *ns = proc_pid_ns(seq_user_file(m)->inode->sb);
	seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %u/%d %d\n", load_int(avnrun[0]),
		   load_frac(avnrun[0]), load_int(avnrun[1]), load_frac(avnrun[1]), load_int(avnrun[2]),
		   load_frac(avnrun[2]), nr_running(), nr_threads, (int)idr_get_cursor(&ns->idr) - 1);
	return 0;
}

int uptime_proc_show(seq_file *m, void *)
{
	u64 idle_nsec = 0;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		idle_nsec += get_idle_time((int)cpu);
	u64 uptime = (u64)ktime_get_boottime_ns();
	seq_printf(m, "%lu.%02lu %lu.%02lu\n", (unsigned long)(uptime / NSEC_PER_SEC),
		   (unsigned long)(uptime % NSEC_PER_SEC / (NSEC_PER_SEC / 100)),
		   (unsigned long)(idle_nsec / NSEC_PER_SEC),
		   (unsigned long)(idle_nsec % NSEC_PER_SEC / (NSEC_PER_SEC / 100)));
	return 0;
}

// The build's fixed parts of the banner.
constexpr const char OMVEK_COMPILE_BY[] = "omvek";
constexpr const char OMVEK_COMPILE_HOST[] = "omvek-build";
constexpr const char OMVEK_COMPILER[] = "g++ (C++20), GNU ld";

int version_proc_show(seq_file *m, void *)
{
	uts_namespace *uts = current->nsproxy->uts;
	down_read(&uts_sem);
	seq_printf(m, "%s version %s (%s@%s) (%s) %s\n", uts->name.sysname, uts->name.release,
		   OMVEK_COMPILE_BY, OMVEK_COMPILE_HOST, OMVEK_COMPILER, uts->name.version);
	up_read(&uts_sem);
	return 0;
}

int cmdline_proc_show(seq_file *m, void *)
{
	seq_puts(m, saved_command_line);
	seq_putc(m, '\n');
	return 0;
}

proc_dir_entry *permanent(proc_dir_entry *de)
{
	if (de)
		de->flags |= PROC_ENTRY_FLAG_PERMANENT;
	return de;
}

int __init proc_misc_init(void)
{
	proc_dir_entry *pde = permanent(proc_create_single("cmdline", 0, nullptr, cmdline_proc_show));
	if (pde)
		proc_set_size(pde, (loff_t)strlen(saved_command_line) + 1);
	proc_create("cpuinfo", 0, nullptr, &cpuinfo_proc_ops);
	proc_create_seq("interrupts", 0, nullptr, &int_seq_ops);
	permanent(proc_create_single("loadavg", 0, nullptr, loadavg_proc_show));
	permanent(proc_create_single("meminfo", 0, nullptr, meminfo_proc_show));
	proc_create("stat", 0, nullptr, &stat_proc_ops);
	permanent(proc_create_single("uptime", 0, nullptr, uptime_proc_show));
	permanent(proc_create_single("version", 0, nullptr, version_proc_show));
	permanent(proc_create_single("softirqs", 0, nullptr, show_softirqs));
	return 0;
}
fs_initcall(proc_misc_init);

} // namespace
