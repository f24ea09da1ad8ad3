// Bringing the secondary processors up: the possible processors, the
// INIT/STARTUP wake-up through the local APIC, the first code a woken
// processor runs, and the topology maps built as each one arrives.
#include <omvek/rcutree.h>
#include <asm/tlbflush.h>
#include <asm/smp.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/current.h>
#include <asm/desc.h>
#include <asm/fpu/api.h>
#include <asm/hw_irq.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/irq.h>
#include <asm/mc146818rtc.h>
#include <asm/mpspec.h>
#include <asm/page_32.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/realmode.h>
#include <asm/text-patching.h>
#include <asm/tsc.h>
#include <asm/delay.h>
#include <omvek/delay.h>
#include <omvek/cpu.h>
#include <omvek/cpumask.h>
#include <omvek/delay.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/irqflags.h>
#include <omvek/kstrtox.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/smp.h>
#include <omvek/string.h>
#include <omvek/topology.h>
#include "cpu/cpu.h"

DEFINE_PER_CPU(cpumask, cpu_sibling_map);
DEFINE_PER_CPU(cpumask, cpu_core_map);
DEFINE_PER_CPU(cpumask, cpu_die_map);
DEFINE_PER_CPU(cpumask, cpu_llc_shared_map);
DEFINE_PER_CPU(cpumask, cpu_l2c_shared_map);
unsigned int smp_num_siblings = 1;
unsigned int max_smt_threads = 1;
unsigned int __max_die_per_package = 1;
unsigned int __max_logical_packages;
static cpumask sibling_setup_map;
// Cache domains of each processor (0xff: unknown), set by the cache
// information code.
DEFINE_PER_CPU(u16, cpu_llc_id) = {0xff, 0xff, 0xff, 0xff};
DEFINE_PER_CPU(u16, cpu_l2c_id) = {0xff, 0xff, 0xff, 0xff};

int possible_cpus_setting = -1;
unsigned int total_cpus;
unsigned int init_udelay = ~0u;

// Where a processor that went dead sleeps; a processor coming up zeroes it.
struct mwait_mailbox {
	u32 control;
	u32 status;
};
static DEFINE_PER_CPU(mwait_mailbox, mwait_dead_mailbox);

static int warm_reset_users;

// --- Options ------------------------------------------------------------------

static int __init parse_possible_cpus(char *arg)
{
	int n;
	if (!arg || kstrtoint(arg, 0, &n))
		return -EINVAL;
	possible_cpus_setting = n;
	return 0;
}
early_param("possible_cpus", parse_possible_cpus);

static int __init parse_cpu_init_udelay(char *arg)
{
	unsigned int v;
	if (!arg || kstrtouint(arg, 0, &v))
		return -EINVAL;
	init_udelay = v;
	return 0;
}
early_param("cpu_init_udelay", parse_cpu_init_udelay);

// --- Processors the firmware lists ---------------------------------------------

static u32 listed_apicids[8];
static unsigned int listed_count, listed_disabled;

void __init smp_record_processor(u32 apicid, bool enabled)
{
	if (!enabled) {
		listed_disabled++;
		return;
	}
	if (listed_count < ARRAY_SIZE(listed_apicids))
		listed_apicids[listed_count] = apicid;
	listed_count++;
}

void __init prefill_possible_map(void)
{
	// Without a firmware list only the boot processor is known.
	const int found = listed_count ? (int)listed_count : 1;
	const int disabled = (int)listed_disabled;
	int possible;
	if (possible_cpus_setting == -1) {
		possible = found;
		if (setup_max_cpus)
			possible += disabled;
	} else {
		possible = possible_cpus_setting;
	}
	total_cpus = (unsigned int)(possible > found + disabled ? possible : found + disabled);
	if (possible > NR_CPUS) {
		pr_warn("smpboot: %d Processors exceeds NR_CPUS limit of %u\n", possible, (unsigned int)NR_CPUS);
		possible = NR_CPUS;
	}
	if (!setup_max_cpus && possible > 1) {
		pr_warn("smpboot: %d Processors exceeds max_cpus limit of %u\n", possible, setup_max_cpus);
		possible = 1;
	}
	if (possible < 1)
		possible = 1;
	nr_cpu_ids = (unsigned int)possible;
	pr_info("smpboot: Allowing %d CPUs, %d hotplug CPUs\n", possible, possible - found > 0 ? possible - found : 0);
	for (int i = 0; i < NR_CPUS; i++)
		set_cpu_possible((unsigned int)i, i < possible);
}

// The processors after the boot one, as the APIC code numbers them.
static void __init register_listed_processors(void)
{
	unsigned int n = listed_count < ARRAY_SIZE(listed_apicids) ? listed_count : ARRAY_SIZE(listed_apicids);
	for (unsigned int i = 0; i < n; i++) {
		if (listed_apicids[i] == boot_cpu_apicid)
			continue;
		if (processor_count >= nr_cpu_ids)
			break;
		(void)generic_processor_info(listed_apicids[i]);
	}
	// Registration marks what it finds possible; the limit decided at
	// start-up stands.
	for (unsigned int cpu = nr_cpu_ids; cpu < NR_CPUS; cpu++) {
		set_cpu_possible(cpu, false);
		set_cpu_present(cpu, false);
	}
}

// --- Topology maps ---------------------------------------------------------------

static void link_mask(cpumask *(*map)(int), int a, int b)
{
	cpumask_set_cpu((unsigned int)a, map(b));
	cpumask_set_cpu((unsigned int)b, map(a));
}

static cpumask *sibling_of(int c) { return &per_cpu(cpu_sibling_map, c); }
static cpumask *core_of(int c) { return &per_cpu(cpu_core_map, c); }
static cpumask *die_of(int c) { return &per_cpu(cpu_die_map, c); }
static cpumask *llc_of(int c) { return &per_cpu(cpu_llc_shared_map, c); }
static cpumask *l2_of(int c) { return &per_cpu(cpu_l2c_shared_map, c); }

static bool match_pkg(const x86_cpu_record *c, const x86_cpu_record *o) { return c->phys_pkg_id == o->phys_pkg_id; }

static bool match_die(const x86_cpu_record *c, const x86_cpu_record *o)
{
	return c->phys_pkg_id == o->phys_pkg_id && c->die_id == o->die_id;
}

static bool match_smt(int a, int b)
{
	const x86_cpu_record *c = &cpu_data(a), *o = &cpu_data(b);
	if (boot_cpu_has(cap_topoext)) {
		if (c->phys_pkg_id != o->phys_pkg_id || c->die_id != o->die_id ||
		    per_cpu(cpu_llc_id, a) != per_cpu(cpu_llc_id, b))
			return false;
		return c->core_id == o->core_id ||
		       (c->compute_unit_id == o->compute_unit_id && c->compute_unit_id != 0xff);
	}
	return match_die(c, o) && c->core_id == o->core_id;
}

static bool match_llc(int a, int b)
{
	return per_cpu(cpu_llc_id, a) != 0xff && per_cpu(cpu_llc_id, a) == per_cpu(cpu_llc_id, b);
}

static bool match_l2c(int a, int b)
{
	if (per_cpu(cpu_l2c_id, a) == 0xff)
		return match_smt(a, b);
	return per_cpu(cpu_l2c_id, a) == per_cpu(cpu_l2c_id, b);
}

void set_cpu_sibling_map(int cpu)
{
	const bool has_smt = smp_num_siblings > 1;
	const bool has_mp = has_smt || boot_cpu_data.max_cores > 1;
	x86_cpu_record *c = &cpu_data(cpu);
	cpumask_set_cpu((unsigned int)cpu, &sibling_setup_map);
	if (!has_mp) {
		cpumask_set_cpu((unsigned int)cpu, sibling_of(cpu));
		cpumask_set_cpu((unsigned int)cpu, llc_of(cpu));
		cpumask_set_cpu((unsigned int)cpu, l2_of(cpu));
		cpumask_set_cpu((unsigned int)cpu, core_of(cpu));
		cpumask_set_cpu((unsigned int)cpu, die_of(cpu));
		c->booted_cores = 1;
		return;
	}
	unsigned int i;
	for_each_cpu(i, &sibling_setup_map) {
		x86_cpu_record *o = &cpu_data(i);
		const bool self = (int)i == cpu;
		if (self || (has_smt && match_smt(cpu, (int)i)))
			link_mask(sibling_of, cpu, (int)i);
		if (self || match_llc(cpu, (int)i))
			link_mask(llc_of, cpu, (int)i);
		if (self || match_l2c(cpu, (int)i))
			link_mask(l2_of, cpu, (int)i);
		if (self || match_die(c, o))
			link_mask(die_of, cpu, (int)i);
	}
	const unsigned int threads = cpumask_weight(sibling_of(cpu));
	if (threads > max_smt_threads)
		max_smt_threads = threads;
	for_each_cpu(i, sibling_of(cpu))
		cpu_data(i).smt_active = threads > 1;
	for_each_cpu(i, &sibling_setup_map) {
		x86_cpu_record *o = &cpu_data(i);
		if ((int)i != cpu && !match_pkg(c, o))
			continue;
		link_mask(core_of, cpu, (int)i);
		if (threads == 1) {
			if (__builtin_ctzl(sibling_of((int)i)->bits[0]) == (int)i)
				c->booted_cores++;
			if ((int)i != cpu)
				o->booted_cores++;
		} else if ((int)i != cpu && !c->booted_cores) {
			c->booted_cores = o->booted_cores;
		}
	}
}

void remove_siblinginfo(int cpu)
{
	x86_cpu_record *c = &cpu_data(cpu);
	unsigned int sibling;
	for_each_cpu(sibling, core_of(cpu)) {
		cpumask_clear_cpu((unsigned int)cpu, core_of((int)sibling));
		if (cpumask_weight(sibling_of(cpu)) == 1)
			cpu_data(sibling).booted_cores--;
	}
	for_each_cpu(sibling, die_of(cpu))
		cpumask_clear_cpu((unsigned int)cpu, die_of((int)sibling));
	for_each_cpu(sibling, sibling_of(cpu)) {
		cpumask_clear_cpu((unsigned int)cpu, sibling_of((int)sibling));
		if (cpumask_weight(sibling_of((int)sibling)) == 1)
			cpu_data(sibling).smt_active = false;
	}
	for_each_cpu(sibling, llc_of(cpu))
		cpumask_clear_cpu((unsigned int)cpu, llc_of((int)sibling));
	for_each_cpu(sibling, l2_of(cpu))
		cpumask_clear_cpu((unsigned int)cpu, l2_of((int)sibling));
	cpumask_clear(llc_of(cpu));
	cpumask_clear(l2_of(cpu));
	cpumask_clear(sibling_of(cpu));
	cpumask_clear(core_of(cpu));
	cpumask_clear(die_of(cpu));
	c->core_id = 0;
	c->booted_cores = 0;
	cpumask_clear_cpu((unsigned int)cpu, &sibling_setup_map);
	unsigned int most = 1, i;
	for_each_online_cpu(i) {
		if (cpumask_weight(sibling_of((int)i)) > most)
			most = cpumask_weight(sibling_of((int)i));
	}
	max_smt_threads = most;
}

void smp_store_cpu_info(int cpu)
{
	x86_cpu_record *c = &cpu_data(cpu);
	if (!c->initialized)
		*c = boot_cpu_data;
	c->cpu_index = (u16)cpu;
	identify_secondary_cpu(c);
	c->initialized = 1;
}

// --- Preparation ---------------------------------------------------------------

void disable_smp(void)
{
	pr_info("smpboot: SMP disabled\n");
	disable_ioapic_support();
	cpu_present_bits = 1;
	cpu_possible_bits = 1;
	nr_cpu_ids = 1;
	memset(&present_apicid_map, 0, sizeof(present_apicid_map));
	physid_set(boot_cpu_apicid != BAD_APICID ? boot_cpu_apicid : 0, &present_apicid_map);
	cpumask_set_cpu(0, sibling_of(0));
	cpumask_set_cpu(0, core_of(0));
	cpumask_set_cpu(0, die_of(0));
}

void arch_disable_smp_support(void)
{
	disable_ioapic_support();
}

void native_smp_prepare_boot_cpu(void)
{
	// stand-in(arch/x86/kernel): the paravirtual spinlock set-up of guests.
}

static void __init smp_prepare_cpus_common(void)
{
	unsigned int i;
	for_each_possible_cpu(i) {
		if (i)
			cpu_data(i).cpu_index = (u16)nr_cpu_ids;
	}
	cpu_data(0) = boot_cpu_data;
	cpu_data(0).cpu_index = 0;
	(void)topology_update_package_map(cpu_data(0).phys_pkg_id, 0);
	(void)topology_update_die_map(cpu_data(0).die_id, 0);
	cpu_data(0).initialized = 1;
	smp_mb();
	for_each_possible_cpu(i) {
		cpumask_clear(sibling_of((int)i));
		cpumask_clear(core_of((int)i));
		cpumask_clear(die_of((int)i));
		cpumask_clear(llc_of((int)i));
		cpumask_clear(l2_of((int)i));
	}
	set_cpu_sibling_map(0);
}

void __init native_smp_prepare_cpus(unsigned int max_cpus)
{
	if (!apic_is_disabled)
		register_listed_processors();
	smp_prepare_cpus_common();
	// Without a local APIC the processors cannot be woken; without a
	// configuration table nothing says where they are.
	if (apic_is_disabled || !boot_cpu_has(cap_apic) || !smp_found_config) {
		disable_smp();
	} else if (int err = setup_real_mode(); err) {
		pr_err("smpboot: no start page for the other processors (%d)\n", err);
		disable_smp();
	}
	pr_info("smpboot: CPU0: ");
	print_cpu_info(&cpu_data(0));
	if (init_udelay == ~0u) {
		const x86_cpu_record *c = &boot_cpu_data;
		if ((c->vendor == X86_VENDOR_INTEL && c->family == 6) ||
		    (c->vendor == X86_VENDOR_HYGON && c->family >= 0x18) ||
		    (c->vendor == X86_VENDOR_AMD && c->family >= 0xf))
			init_udelay = 0;
		else
			init_udelay = 10000;
	}
	// stand-in(arch/x86/kernel/cpu): the per-core speculative-store-bypass
	// link, which arrives with the mitigations.
}

void native_smp_cpus_done(unsigned int max_cpus)
{
	const unsigned int per_package = cpu_data(0).booted_cores * max_smt_threads;
	__max_logical_packages = per_package ? (total_cpus + per_package - 1) / per_package : 1;
	pr_info("smpboot: Max logical packages: %u\n", __max_logical_packages);
	// stand-in(kernel/sched): handing the SMT and package levels to the
	// scheduler's domains.
	unsigned long sum = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu)
		sum += cpu_data(cpu).lpj;
	pr_info("smpboot: Total of %d processors activated (%lu.%02lu BogoMIPS)\n", (int)num_online_cpus(),
		sum / (500000 / HZ), (sum / (5000 / HZ)) % 100);
}

// --- Waking one processor --------------------------------------------------------

static void start_secondary(void);

int common_cpu_up(unsigned int cpu, task_struct *idle)
{
	alternatives_enable_smp();
	per_cpu(pcpu_hot, cpu).current_task = idle;
	int ret = irq_init_percpu_irqstack(cpu);
	if (ret)
		return ret;
	per_cpu(pcpu_hot, cpu).top_of_stack = (unsigned long)idle->stack + THREAD_SIZE - 8;
	return 0;
}

static unsigned int decimal_digits(unsigned int v)
{
	unsigned int n = 1;
	while (v >= 10) {
		v /= 10;
		n++;
	}
	return n;
}

static void announce_cpu(unsigned int cpu, u32 apicid)
{
	static bool first = true;
	const int node = 0;
	if (system_state < SYSTEM_RUNNING) {
		const int width = (int)decimal_digits(num_possible_cpus()) + 1;
		if (first) {
			first = false;
			pr_info("smpboot: x86: Booting SMP configuration:\n");
			pr_info(".... node %*s#%d, CPUs:  ", (int)decimal_digits(1) + 1 - (int)decimal_digits(node), "",
				node);
		}
		pr_cont("%*s#%u", width - (int)decimal_digits(cpu), "", cpu);
		if (cpu + 1 >= nr_cpu_ids || cpu + 1 >= setup_max_cpus)
			pr_cont("\n");
	} else {
		pr_info("smpboot: Booting Node %d Processor %u APIC 0x%x\n", node, cpu, apicid);
	}
}

static void cmos_write(u8 val, u8 reg)
{
	outb(reg, RTC_PORT_INDEX);
	outb(val, RTC_PORT_DATA);
}

static void smpboot_setup_warm_reset_vector(unsigned long start_eip)
{
	unsigned long flags;
	local_irq_save(flags);
	lock_cmos(0x0f);
	if (warm_reset_users++ == 0) {
		cmos_write(0x0a, 0x0f);
		*(volatile u16 *)__va(0x469) = (u16)(start_eip >> 4);
		*(volatile u16 *)__va(0x467) = (u16)(start_eip & 0xf);
	}
	unlock_cmos();
	local_irq_restore(flags);
}

void arch_cpuhp_cleanup_kick_cpu(unsigned int cpu)
{
	if (smp_ops.kick_ap_alive != native_kick_ap)
		return;
	unsigned long flags;
	local_irq_save(flags);
	lock_cmos(0x0f);
	if (warm_reset_users > 0 && --warm_reset_users == 0) {
		cmos_write(0, 0x0f);
		*(volatile u32 *)__va(0x467) = 0;
	}
	unlock_cmos();
	local_irq_restore(flags);
}

void arch_cpuhp_cleanup_dead_cpu(unsigned int cpu)
{
	if (smp_ops.cleanup_dead_cpu)
		smp_ops.cleanup_dead_cpu(cpu);
	if (system_state == SYSTEM_RUNNING)
		pr_info("smpboot: CPU %u is now offline\n", cpu);
}

static void clear_esr(void)
{
	apic_write(APIC_ESR, 0);
	(void)apic_read(APIC_ESR);
}

static u32 safe_wait_icr_idle(void)
{
	return apic->safe_wait_icr_idle ? apic->safe_wait_icr_idle() : apic_mem_wait_icr_idle_timeout();
}

// The INIT, INIT de-assert, STARTUP sequence; 0 or the OR of the send and
// accept errors.
static int wakeup_secondary_cpu_via_init(u32 phys_apicid, unsigned long start_eip)
{
	const int maxlvt = lapic_get_maxlvt();
	const bool integrated = lapic_is_integrated();
	if (integrated && maxlvt > 3)
		clear_esr();

	apic_icr_write(0xc500, phys_apicid);
	(void)safe_wait_icr_idle();
	udelay(init_udelay);
	apic_icr_write(0x8500, phys_apicid);
	u32 send_status = safe_wait_icr_idle();
	smp_mb();

	u32 accept_status = 0;
	if (integrated) {
		for (int j = 1; j <= 2; j++) {
			if (maxlvt > 3)
				clear_esr();
			apic_icr_write(0x600 | (u32)(start_eip >> 12), phys_apicid);
			udelay(init_udelay == 0 ? 10 : 300);
			send_status = safe_wait_icr_idle();
			udelay(init_udelay == 0 ? 10 : 200);
			if (maxlvt > 3)
				apic_write(APIC_ESR, 0);
			accept_status = apic_read(APIC_ESR) & 0xef;
			if (send_status || accept_status)
				break;
		}
	}
	if (send_status)
		pr_err("smpboot: APIC never delivered???\n");
	if (accept_status)
		pr_err("smpboot: APIC delivery error (%lx)\n", (unsigned long)accept_status);
	return (int)(send_status | accept_status);
}

int native_kick_ap(unsigned int cpu, task_struct *tidle)
{
	const u32 apicid = apic->cpu_present_to_apicid((int)cpu);
	if (apicid == BAD_APICID || !physid_isset(apicid, &present_apicid_map) || apicid > apic->max_apic_id) {
		pr_err("smpboot: %s: bad cpu %d\n", "native_kick_ap", (int)cpu);
		return -EINVAL;
	}
	// stand-in(arch/x86/kernel/cpu): saving the MTRR state for the
	// new processor.
	int err = common_cpu_up(cpu, tidle);
	if (err)
		return err;

	setup_secondary_gdt(cpu);
	ap_entry_code = start_secondary;
	ap_entry_stack = (unsigned long)tidle->stack + THREAD_SIZE - 8 - sizeof(entry_register_frame);
	ap_boot_gdt_addr = (u32)(unsigned long)cpu_gdt_table(cpu);
	const unsigned long start_ip = real_mode_start;

	announce_cpu(cpu, apicid);

	smpboot_setup_warm_reset_vector(start_ip);
	if (lapic_is_integrated())
		clear_esr();
	smp_mb();

	if (apic->wakeup_secondary_cpu_64)
		err = apic->wakeup_secondary_cpu_64(apicid, start_ip);
	else if (apic->wakeup_secondary_cpu)
		err = apic->wakeup_secondary_cpu(apicid, start_ip);
	else
		err = wakeup_secondary_cpu_via_init(apicid, start_ip);
	if (err) {
		arch_cpuhp_cleanup_kick_cpu(cpu);
		pr_err("smpboot: do_boot_cpu failed(%d) to wakeup CPU#%u\n", err, cpu);
	}
	return err;
}

int arch_cpuhp_kick_ap_alive(unsigned int cpu, task_struct *tidle)
{
	return smp_ops.kick_ap_alive(cpu, tidle);
}

// --- The new processor -------------------------------------------------------------

static void start_secondary(void)
{
	cr4_init();
	native_write_cr3(__pa(initial_page_table));
	__flush_tlb_all();
	cpu_init_exception_handling();
	// stand-in(arch/x86/kernel/cpu/microcode): the early microcode load.
	cpuhp_ap_sync_alive();
	cpu_init();
	fpu__init_cpu();
	const int cpu = (int)smp_processor_id();
	rcu_cpu_starting((unsigned int)cpu);
	per_cpu(mwait_dead_mailbox, cpu) = {0, 0};
	apic_ap_setup();
	smp_store_cpu_info(cpu);
	set_cpu_sibling_map(cpu);
	smp_mb();
	notify_cpu_starting((unsigned int)cpu);
	check_tsc_sync_target();
	calibrate_delay();
	cpu_data(cpu).lpj = (u32)loops_per_jiffy;
	// Interrupt set-up never sees the processor online without its
	// vector space (lapic_online takes the vector lock itself).
	lock_vector_lock();
	set_cpu_online((unsigned int)cpu, true);
	unlock_vector_lock();
	lapic_online();
	local_irq_enable();
	setup_secondary_APIC_clock();
	__asm__ __volatile__("" ::: "memory");
	cpu_startup_entry(CPUHP_AP_ONLINE_IDLE);
}

// --- The table -----------------------------------------------------------------------

smp_operations smp_ops = {
	.smp_prepare_boot_cpu = native_smp_prepare_boot_cpu,
	.smp_prepare_cpus = native_smp_prepare_cpus,
	.smp_cpus_done = native_smp_cpus_done,
	.stop_other_cpus = native_stop_other_cpus,
	.crash_stop_other_cpus = nullptr,
	.smp_send_reschedule = native_smp_send_reschedule,
	.cleanup_dead_cpu = nullptr,
	.poll_sync_state = nullptr,
	.kick_ap_alive = native_kick_ap,
	.cpu_disable = native_cpu_disable,
	.cpu_die = native_cpu_die,
	.play_dead = native_play_dead,
	.send_call_func_ipi = native_send_call_func_ipi,
	.send_call_func_single_ipi = native_send_call_func_single_ipi,
};

// The generic names the rest of the kernel calls.
void smp_prepare_cpus(unsigned int max_cpus)
{
	smp_ops.smp_prepare_cpus(max_cpus);
}

void smp_cpus_done(unsigned int max_cpus)
{
	smp_ops.smp_cpus_done(max_cpus);
}

void arch_smp_send_reschedule(int cpu)
{
	smp_ops.smp_send_reschedule(cpu);
}

void arch_send_call_function_single_ipi(int cpu)
{
	smp_ops.send_call_func_single_ipi(cpu);
}

void arch_send_call_function_ipi_mask(const cpumask *mask)
{
	smp_ops.send_call_func_ipi(mask);
}

// --- Going offline ----------------------------------------------------------------

int native_cpu_disable(void)
{
	int ret = lapic_can_unplug_cpu();
	if (ret)
		return ret;
	const int cpu = (int)smp_processor_id();
	remove_siblinginfo(cpu);
	// Interrupt set-up never sees the processor online without its
	// vector space, as on the way up.
	lock_vector_lock();
	set_cpu_online((unsigned int)cpu, false);
	unlock_vector_lock();
	// stand-in(kernel/irq): moving the interrupts aimed at this processor
	// (irq_migrate_all_off_this_cpu); device interrupts stay on the boot
	// processor until affinity changes exist.
	lapic_offline();
	// Broadcast interprocessor interrupts must not reach it any more.
	apic_soft_disable();
	return 0;
}

int __cpu_disable(void)
{
	return smp_ops.cpu_disable ? smp_ops.cpu_disable() : -ENOSYS;
}

void native_cpu_die(unsigned int cpu)
{
	// The hot-plug core waits for the dead report itself.
	(void)cpu;
}

void native_play_dead(void)
{
	// stand-in(arch/x86/kernel): MWAIT in the deepest state with the
	// mailbox kexec uses, and flushing the caches first; halting is what
	// INIT wakes from.
	leave_mm(smp_processor_id());
	cpuhp_ap_report_dead();
	local_irq_disable();
	halt_forever();
}

void arch_cpu_idle_dead(void)
{
	smp_ops.play_dead();
	halt_forever();
}
