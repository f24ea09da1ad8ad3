// Inter-processor interrupts: the memory-mapped register accessors, the
// interrupt command register protocol and the policy on shorthand
// broadcasts.
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/kstrtox.h>
#include <omvek/percpu.h>
#include <omvek/irqflags.h>
#include <omvek/delay.h>
#include <omvek/printk.h>
#include <omvek/bug.h>

bool ipi_shorthand_allowed;
int ipi_shorthand_off;
// stand-in(arch/x86/kernel): the SMP bring-up that records every
// processor it started; the boot processor counts as started.
unsigned long cpus_booted_once_bits = 1;
unsigned int icr_read_retry_count[NR_CPUS];

static int __init apic_ipi_shorthand(char *str)
{
	if (!str)
		return -EINVAL;
	return kstrtoint(str, 0, &ipi_shorthand_off);
}
__setup("no_ipi_broadcast=", apic_ipi_shorthand);

u32 native_apic_mem_read(u32 reg)
{
	return *(volatile u32 *)(lapic_mmio_base + reg);
}

void native_apic_mem_write(u32 reg, u32 v)
{
	*(volatile u32 *)(lapic_mmio_base + reg) = v;
}

void native_apic_mem_eoi(void)
{
	native_apic_mem_write(APIC_EOI, 0);
}

u64 native_apic_icr_read(void)
{
	u32 high = apic_read(APIC_ICR2);
	u32 low = apic_read(APIC_ICR);
	return (u64)high << 32 | low;
}

// The high word first: writing the low word sends.
void native_apic_icr_write(u32 low, u32 high)
{
	unsigned long flags;
	local_irq_save(flags);
	apic_write(APIC_ICR2, high << 24);
	apic_write(APIC_ICR, low);
	local_irq_restore(flags);
}

void apic_mem_wait_icr_idle(void)
{
	while (apic_read(APIC_ICR) & APIC_ICR_BUSY)
		cpu_relax();
}

u32 apic_mem_wait_icr_idle_timeout(void)
{
	for (int cnt = 0; cnt < 1000; cnt++) {
		if (!(apic_read(APIC_ICR) & APIC_ICR_BUSY))
			return 0;
		icr_read_retry_count[smp_processor_id()]++;
		udelay(100);
	}
	return APIC_ICR_BUSY;
}

static u32 prepare_icr(u32 shortcut_or_mode, int vector)
{
	return shortcut_or_mode | (vector == NMI_VECTOR ? APIC_DM_NMI : (u32)vector);
}

// An NMI must go out even past a stuck ICR, so it waits with a time-out.
static void wait_icr_idle_for(int vector)
{
	if (vector == NMI_VECTOR)
		(void)apic->safe_wait_icr_idle();
	else
		apic_wait_icr_idle();
}

void __default_send_IPI_dest_field(u32 dest, int vector, u32 dest_mode)
{
	wait_icr_idle_for(vector);
	apic_write(APIC_ICR2, dest << 24);
	apic_write(APIC_ICR, prepare_icr(dest_mode, vector));
}

void __default_send_IPI_shortcut(u32 shortcut, int vector)
{
	wait_icr_idle_for(vector);
	apic_write(APIC_ICR, prepare_icr(shortcut, vector));
}

void default_send_IPI_single_phys(int cpu, int vector)
{
	unsigned long flags;
	local_irq_save(flags);
	__default_send_IPI_dest_field(cpu_apicid_map[cpu], vector, APIC_DEST_PHYSICAL);
	local_irq_restore(flags);
}

// Sends the vector to each CPU of the mask in turn, one ICR write per CPU,
// addressing it by APIC id (physical) or by its bit (flat logical);
// `but_self` leaves out the sending CPU.
static void send_IPI_mask_each(const cpumask *mask, int vector, u32 dest_mode, bool but_self)
{
	unsigned int this_cpu = but_self ? smp_processor_id() : ~0u;
	unsigned long flags;
	unsigned int cpu;
	local_irq_save(flags);
	for_each_cpu(cpu, mask) {
		if (cpu == this_cpu)
			continue;
		u32 dest = dest_mode == APIC_DEST_PHYSICAL ? (u32)cpu_apicid_map[cpu] : 1u << cpu;
		__default_send_IPI_dest_field(dest, vector, dest_mode);
	}
	local_irq_restore(flags);
}

void default_send_IPI_mask_sequence_phys(const cpumask *mask, int vector)
{
	send_IPI_mask_each(mask, vector, APIC_DEST_PHYSICAL, false);
}

void default_send_IPI_mask_allbutself_phys(const cpumask *mask, int vector)
{
	send_IPI_mask_each(mask, vector, APIC_DEST_PHYSICAL, true);
}

void default_send_IPI_mask_sequence_logical(const cpumask *mask, int vector)
{
	send_IPI_mask_each(mask, vector, APIC_DEST_LOGICAL, false);
}

void default_send_IPI_mask_allbutself_logical(const cpumask *mask, int vector)
{
	send_IPI_mask_each(mask, vector, APIC_DEST_LOGICAL, true);
}

void default_send_IPI_mask_logical(const cpumask *mask, int vector)
{
	unsigned long bits = mask->bits[0] & ((1ul << NR_CPUS) - 1);
	if (!bits)
		return;
	WARN_ON(bits & ~cpu_online_bits);
	unsigned long flags;
	local_irq_save(flags);
	__default_send_IPI_dest_field((u32)bits, vector, APIC_DEST_LOGICAL);
	local_irq_restore(flags);
}

void default_send_IPI_single(int cpu, int vector)
{
	cpumask m = {};
	cpumask_set_cpu((unsigned int)cpu, &m);
	apic->send_IPI_mask(&m, vector);
}

void default_send_IPI_allbutself(int vector)
{
	__default_send_IPI_shortcut(APIC_DEST_ALLBUT, vector);
}

void default_send_IPI_all(int vector)
{
	__default_send_IPI_shortcut(APIC_DEST_ALLINC, vector);
}

void default_send_IPI_self(int vector)
{
	__default_send_IPI_shortcut(APIC_DEST_SELF, vector);
}

void apic_smt_update(void)
{
	ipi_shorthand_allowed = !(ipi_shorthand_off || num_online_cpus() == 1 ||
				  (cpu_present_bits & ((1ul << NR_CPUS) - 1)) !=
					  (cpus_booted_once_bits & ((1ul << NR_CPUS) - 1)));
}

void apic_send_IPI_allbutself(unsigned int vector)
{
	if (num_online_cpus() < 2)
		return;
	if (ipi_shorthand_allowed) {
		__apic_send_IPI_allbutself((int)vector);
	} else {
		cpumask online = cpumask_of_bits(cpu_online_bits);
		__apic_send_IPI_mask_allbutself(&online, (int)vector);
	}
}

void native_send_call_func_ipi(const cpumask *mask)
{
	if (ipi_shorthand_allowed) {
		unsigned int cpu = smp_processor_id();
		cpumask with_me;
		cpumask me = {};
		cpumask_set_cpu(cpu, &me);
		cpumask_or(&with_me, mask, &me);
		if ((with_me.bits[0] & ((1ul << NR_CPUS) - 1)) == (cpu_online_bits & ((1ul << NR_CPUS) - 1))) {
			if (cpumask_test_cpu(cpu, mask))
				__apic_send_IPI_all(CALL_FUNCTION_VECTOR);
			else if (num_online_cpus() > 1)
				__apic_send_IPI_allbutself(CALL_FUNCTION_VECTOR);
			return;
		}
	}
	__apic_send_IPI_mask(mask, CALL_FUNCTION_VECTOR);
}

void native_smp_send_reschedule(int cpu)
{
	if (unlikely(!cpu_online((unsigned int)cpu))) {
		WARN(1, "sched: Unexpected reschedule of offline CPU#%d!\n", cpu);
		return;
	}
	__apic_send_IPI(cpu, RESCHEDULE_VECTOR);
}

void native_send_call_func_single_ipi(int cpu)
{
	__apic_send_IPI(cpu, CALL_FUNCTION_SINGLE_VECTOR);
}

void apic_send_nmi_to_offline_cpu(unsigned int cpu)
{
	if (WARN_ON_ONCE(!(apic->flags & APIC_DRV_NMI_TO_OFFLINE_CPU)))
		return;
	if (WARN_ON_ONCE(!((cpus_booted_once_bits >> cpu) & 1)))
		return;
	apic->send_IPI((int)cpu, NMI_VECTOR);
}

int safe_smp_processor_id(void)
{
	if (!boot_cpu_has(cap_apic))
		return 0;
	u32 apicid = read_apic_id();
	if (apicid == BAD_APICID)
		return 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (cpu_apicid_map[cpu] == apicid)
			return (int)cpu;
	}
	return 0;
}
