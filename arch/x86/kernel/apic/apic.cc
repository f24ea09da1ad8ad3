// The local APIC of each processor: set-up, clearing, sleep and hand-back
// to the legacy PIC, the spurious- and error-vector handlers, extended LVT
// reservations and the registration of processors.
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/irq.h>
#include <asm/io_apic.h>
#include <asm/msr.h>
#include <asm/io.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/percpu.h>
#include <omvek/irqflags.h>
#include <omvek/printk.h>
#include <omvek/string.h>
#include <omvek/panic.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/kstrtox.h>

int apic_verbose_level;
int extnmi_mode;
bool board_pic_mode;
bool lapic_via_apicbase;
unsigned long lapic_mmio_base;
u32 mp_lapic_addr;
bool apic_is_disabled;
u32 boot_cpu_apicid = BAD_APICID;
u32 disabled_apicid = BAD_APICID;
unsigned int processor_count;
unsigned int disabled_processor_count;
u32 logical_cpuid_table[NR_CPUS] = {BAD_APICID, BAD_APICID, BAD_APICID, BAD_APICID};
static_assert(NR_CPUS == 4, "one initialiser per processor");
static unsigned int logical_cpuid_count;
physid_mask present_apicid_map;
u16 cpu_apicid_map[NR_CPUS] = {BAD_APICID, BAD_APICID, BAD_APICID, BAD_APICID};
unsigned int lapic_timer_period;
unsigned int irq_spurious_count[NR_CPUS];

// Registers saved over system sleep.
static struct {
	bool active;
	u32 apic_id, apic_taskpri, apic_ldr, apic_dfr, apic_spiv, apic_lvtt, apic_lvtpc, apic_lvt0,
		apic_lvt1, apic_lvterr, apic_tmict, apic_tdcr, apic_thmr, apic_cmci;
} lapic_pm_state;

static u32 eilvt_reservations[APIC_EILVT_NR_MAX];

#define apic_printk(level, fmt, ...) do { \
	if (apic_verbose_level >= (level)) \
		printk(fmt, ##__VA_ARGS__); \
} while (0)
#define APIC_VERBOSE 1
#define APIC_DEBUG 2

// --- Options ---------------------------------------------------------------

static int __init apic_set_verbosity(char *arg)
{
	if (!arg)
		return 0;
	if (!strcmp(arg, "debug"))
		apic_verbose_level = APIC_DEBUG;
	else if (!strcmp(arg, "verbose"))
		apic_verbose_level = APIC_VERBOSE;
	return 0;
}
early_param("apic", apic_set_verbosity);

static int __init apic_set_extnmi(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (!strcmp(arg, "all"))
		extnmi_mode = 1;
	else if (!strcmp(arg, "none"))
		extnmi_mode = 2;
	else if (!strcmp(arg, "bsp"))
		extnmi_mode = 0;
	else {
		pr_warn("Unknown external NMI delivery mode `%s' ignored\n", arg);
		return -EINVAL;
	}
	return 0;
}
early_param("apic_extnmi", apic_set_extnmi);

static int __init apic_set_disabled_cpu_apicid(char *arg)
{
	if (!arg)
		return -EINVAL;
	unsigned long v;
	if (kstrtoul(arg, 0, &v))
		return -EINVAL;
	disabled_apicid = (u32)v;
	return 0;
}
early_param("disable_cpu_apicid", apic_set_disabled_cpu_apicid);

// --- Queries ---------------------------------------------------------------

bool lapic_is_integrated(void)
{
	return (apic_read(APIC_LVR) & 0xf0) != 0;
}

int lapic_get_maxlvt(void)
{
	u32 v = apic_read(APIC_LVR);
	return (v & 0xf0) ? (int)((v >> 16) & 0xff) : 2;
}

static bool modern_apic(void)
{
	if (boot_cpu_data.vendor == X86_VENDOR_AMD && boot_cpu_data.family >= 0xf)
		return true;
	if (boot_cpu_data.vendor == X86_VENDOR_HYGON)
		return true;
	return (apic_read(APIC_LVR) & 0xff) >= 0x14;
}

u32 get_physical_broadcast(void)
{
	return modern_apic() ? 0xff : 0x0f;
}

bool arch_match_cpu_phys_id(int cpu, u64 phys_id)
{
	return cpu >= 0 && cpu < NR_CPUS && phys_id == (u64)logical_cpuid_table[cpu];
}

// --- Set-up ----------------------------------------------------------------

#define APIC_IR_REGS 8
#define APIC_IR_MAPSIZE (APIC_IR_REGS * 32)

// Acknowledges whatever is still in service from before this kernel and
// waits for pending requests to drain.
static void apic_pending_intr_clear(void)
{
	unsigned long irr[APIC_IR_REGS], isr[APIC_IR_REGS];
	for (int pass = 0; pass < 512; pass++) {
		bool any_irr = false, any_isr = false;
		for (int i = APIC_IR_REGS - 1; i >= 0; i--) {
			irr[i] = apic_read(APIC_IRR + i * 0x10);
			isr[i] = apic_read(APIC_ISR + i * 0x10);
			any_irr |= irr[i] != 0;
			any_isr |= isr[i] != 0;
		}
		if (any_isr) {
			for (int i = 0; i < APIC_IR_REGS; i++)
				for (unsigned long b = isr[i]; b; b &= b - 1)
					apic_eoi();
			continue;
		}
		if (!any_irr)
			return;
	}
	pr_warn("APIC: Stale IRR: %256pb ISR: %256pb\n", irr, isr);
}

static bool lvt_is_boot_cpu(void)
{
	return smp_processor_id() == 0;
}

void setup_local_APIC(void)
{
	int cpu = (int)smp_processor_id();

	if (apic_is_disabled) {
		disable_ioapic_support();
		return;
	}

	u32 value = apic_read(APIC_SPIV);
	value &= ~APIC_SPIV_APIC_ENABLED;
	apic_write(APIC_SPIV, value);

	if (lapic_is_integrated() && (apic->flags & APIC_DRV_ESR_DISABLED)) {
		for (int i = 0; i < 4; i++)
			apic_write(APIC_ESR, 0);
	}

	if (apic->apic_id_registered && !apic->apic_id_registered())
		panic("APIC: CPU%d APIC id %u is not registered\n", cpu, read_apic_id());

	if (apic->init_apic_ldr)
		apic->init_apic_ldr();

	value = apic_read(APIC_TASKPRI);
	value &= ~APIC_TPRI_MASK;
	value |= 0x10;
	apic_write(APIC_TASKPRI, value);

	apic_pending_intr_clear();

	value = apic_read(APIC_SPIV);
	value &= ~(APIC_TPRI_MASK | APIC_SPIV_FOCUS_DISABLED);
	value |= APIC_SPIV_APIC_ENABLED | SPURIOUS_APIC_VECTOR;
	apic_write(APIC_SPIV, value);

	// stand-in(kernel/events): perf_events_lapic_init, which programs the
	// performance-counter LVT once the performance-event core exists.

	// The boot processor keeps the 8259 reachable through LINT0 in
	// virtual-wire mode; every other processor masks it.
	value = apic_read(APIC_LVT0) & APIC_LVT_MASKED;
	if (lvt_is_boot_cpu() && (board_pic_mode || !value || ioapic_is_disabled)) {
		value = APIC_DM_EXTINT;
		apic_printk(APIC_VERBOSE, KERN_INFO "enabled ExtINT on CPU#%d\n", cpu);
	} else {
		value = APIC_DM_EXTINT | APIC_LVT_MASKED;
		apic_printk(APIC_VERBOSE, KERN_INFO "masked ExtINT on CPU#%d\n", cpu);
	}
	apic_write(APIC_LVT0, value);

	if ((lvt_is_boot_cpu() && extnmi_mode != 2) || extnmi_mode == 1)
		value = APIC_DM_NMI;
	else
		value = APIC_DM_NMI | APIC_LVT_MASKED;
	if (!lapic_is_integrated())
		value |= APIC_LVT_LEVEL_TRIGGER;
	apic_write(APIC_LVT1, value);

	// stand-in(arch/x86/kernel/cpu/mce): cmci_recheck on the boot
	// processor, once machine-check handling exists.
}

static void lapic_setup_esr(void)
{
	if (!lapic_is_integrated()) {
		pr_info("No ESR for 82489DX.\n");
		return;
	}
	if (apic->flags & APIC_DRV_ESR_DISABLED) {
		pr_info("Leaving ESR disabled.\n");
		return;
	}
	int maxlvt = lapic_get_maxlvt();
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	u32 oldvalue = apic_read(APIC_ESR);
	apic_write(APIC_LVTERR, ERROR_APIC_VECTOR);
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	u32 value = apic_read(APIC_ESR);
	if (value != oldvalue)
		apic_printk(APIC_VERBOSE, "ESR value before enabling vector: 0x%08x  after: 0x%08x\n", oldvalue,
			    value);
}

void end_local_APIC_setup(void)
{
	lapic_setup_esr();
	u32 value = apic_read(APIC_LVTT);
	value |= APIC_LVT_MASKED | LOCAL_TIMER_VECTOR;
	apic_write(APIC_LVTT, value);
	lapic_pm_state.active = true;
}

// The IO-APICs are the boot processor's to set up: doing it again here
// would clear the routing every online processor relies on.
void apic_ap_setup(void)
{
	setup_local_APIC();
	end_local_APIC_setup();
}

void clear_local_APIC(void)
{
	if (!lapic_mmio_base)
		return;
	int maxlvt = lapic_get_maxlvt();
	u32 v;

	if (maxlvt >= 3) {
		apic_write(APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED);
	}
	v = apic_read(APIC_LVTT);
	apic_write(APIC_LVTT, v | APIC_LVT_MASKED);
	v = apic_read(APIC_LVT0);
	apic_write(APIC_LVT0, v | APIC_LVT_MASKED);
	v = apic_read(APIC_LVT1);
	apic_write(APIC_LVT1, v | APIC_LVT_MASKED);
	if (maxlvt >= 4) {
		v = apic_read(APIC_LVTPC);
		apic_write(APIC_LVTPC, v | APIC_LVT_MASKED);
	}
	if (maxlvt >= 5) {
		v = apic_read(APIC_LVTTHMR);
		apic_write(APIC_LVTTHMR, v | APIC_LVT_MASKED);
	}
	if (maxlvt >= 6) {
		v = apic_read(APIC_LVTCMCI);
		if (!(v & APIC_LVT_MASKED))
			apic_write(APIC_LVTCMCI, v | APIC_LVT_MASKED);
	}

	apic_write(APIC_LVTT, APIC_LVT_MASKED);
	apic_write(APIC_LVT0, APIC_LVT_MASKED);
	apic_write(APIC_LVT1, APIC_LVT_MASKED);
	if (maxlvt >= 3)
		apic_write(APIC_LVTERR, APIC_LVT_MASKED);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, APIC_LVT_MASKED);

	if (lapic_is_integrated()) {
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		apic_read(APIC_ESR);
	}
}

void apic_soft_disable(void)
{
	clear_local_APIC();
	u32 value = apic_read(APIC_SPIV);
	value &= ~APIC_SPIV_APIC_ENABLED;
	apic_write(APIC_SPIV, value);
}

void disable_local_APIC(void)
{
	if (!lapic_mmio_base)
		return;
	apic_soft_disable();
	if (lapic_via_apicbase) {
		u32 l, h;
		rdmsr(MSR_IA32_APICBASE, l, h);
		l &= ~MSR_IA32_APICBASE_ENABLE;
		wrmsr(MSR_IA32_APICBASE, l, h);
	}
}

void lapic_shutdown(void)
{
	if ((!boot_cpu_has(cap_apic) && !mp_lapic_addr) || apic_is_disabled)
		return;
	unsigned long flags;
	local_irq_save(flags);
	if (lapic_via_apicbase)
		disable_local_APIC();
	else
		clear_local_APIC();
	local_irq_restore(flags);
}

int lapic_suspend(void)
{
	if (!lapic_pm_state.active)
		return 0;
	int maxlvt = lapic_get_maxlvt();
	auto &s = lapic_pm_state;
	s.apic_id = apic_read(APIC_ID);
	s.apic_taskpri = apic_read(APIC_TASKPRI);
	s.apic_ldr = apic_read(APIC_LDR);
	s.apic_dfr = apic_read(APIC_DFR);
	s.apic_spiv = apic_read(APIC_SPIV);
	s.apic_lvtt = apic_read(APIC_LVTT);
	if (maxlvt >= 4)
		s.apic_lvtpc = apic_read(APIC_LVTPC);
	s.apic_lvt0 = apic_read(APIC_LVT0);
	s.apic_lvt1 = apic_read(APIC_LVT1);
	s.apic_lvterr = apic_read(APIC_LVTERR);
	s.apic_tmict = apic_read(APIC_TMICT);
	s.apic_tdcr = apic_read(APIC_TDCR);
	if (maxlvt >= 5)
		s.apic_thmr = apic_read(APIC_LVTTHMR);
	if (maxlvt >= 6)
		s.apic_cmci = apic_read(APIC_LVTCMCI);

	unsigned long flags;
	local_irq_save(flags);
	mask_ioapic_entries();
	disable_local_APIC();
	local_irq_restore(flags);
	return 0;
}

void lapic_resume(void)
{
	if (!lapic_pm_state.active)
		return;
	unsigned long flags;
	local_irq_save(flags);
	mask_ioapic_entries();
	legacy_pic->mask_all();

	if (boot_cpu_data.family >= 6) {
		u32 l, h;
		rdmsr(MSR_IA32_APICBASE, l, h);
		l &= ~MSR_IA32_APICBASE_BASE;
		l |= MSR_IA32_APICBASE_ENABLE | mp_lapic_addr;
		wrmsr(MSR_IA32_APICBASE, l, h);
	}

	int maxlvt = lapic_get_maxlvt();
	auto &s = lapic_pm_state;
	apic_write(APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED);
	apic_write(APIC_ID, s.apic_id);
	apic_write(APIC_DFR, s.apic_dfr);
	apic_write(APIC_LDR, s.apic_ldr);
	apic_write(APIC_TASKPRI, s.apic_taskpri);
	apic_write(APIC_SPIV, s.apic_spiv);
	apic_write(APIC_LVT0, s.apic_lvt0);
	apic_write(APIC_LVT1, s.apic_lvt1);
	if (maxlvt >= 5)
		apic_write(APIC_LVTTHMR, s.apic_thmr);
	if (maxlvt >= 6)
		apic_write(APIC_LVTCMCI, s.apic_cmci);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, s.apic_lvtpc);
	apic_write(APIC_LVTT, s.apic_lvtt);
	apic_write(APIC_TDCR, s.apic_tdcr);
	apic_write(APIC_TMICT, s.apic_tmict);
	apic_write(APIC_ESR, 0);
	apic_read(APIC_ESR);
	apic_write(APIC_LVTERR, s.apic_lvterr);
	apic_write(APIC_ESR, 0);
	apic_read(APIC_ESR);
	local_irq_restore(flags);
}

void disconnect_bsp_APIC(int virt_wire_setup)
{
	if (board_pic_mode) {
		apic_printk(APIC_VERBOSE, "disabling APIC mode, entering PIC mode.\n");
		outb(0x70, 0x22);
		outb(0x00, 0x23);
		return;
	}
	u32 value = apic_read(APIC_SPIV);
	value &= ~APIC_TPRI_MASK;
	value |= APIC_SPIV_APIC_ENABLED | 0xf;
	apic_write(APIC_SPIV, value);

	constexpr u32 lvt_clear = APIC_MODE_MASK | APIC_SEND_PENDING | APIC_INPUT_POLARITY | APIC_LVT_REMOTE_IRR |
				  APIC_LVT_LEVEL_TRIGGER | APIC_LVT_MASKED;
	if (!virt_wire_setup) {
		value = apic_read(APIC_LVT0);
		value &= ~lvt_clear;
		value |= APIC_SEND_PENDING | APIC_LVT_REMOTE_IRR | APIC_DM_EXTINT;
		apic_write(APIC_LVT0, value);
	} else {
		apic_write(APIC_LVT0, APIC_LVT_MASKED);
	}
	value = apic_read(APIC_LVT1);
	value &= ~lvt_clear;
	value |= APIC_SEND_PENDING | APIC_LVT_REMOTE_IRR | APIC_DM_NMI;
	apic_write(APIC_LVT1, value);
}

// --- Extended LVT ----------------------------------------------------------

static bool eilvt_entry_is_changeable(u32 old, u32 neu)
{
	return (old & APIC_LVT_MASKED) || neu == APIC_LVT_MASKED || (neu & ~APIC_LVT_MASKED) == old;
}

static u32 reserve_eilvt_offset(int offset, u32 neu)
{
	if (offset >= APIC_EILVT_NR_MAX)
		return ~0u;
	u32 rsvd = __atomic_load_n(&eilvt_reservations[offset], __ATOMIC_RELAXED);
	u32 vector;
	do {
		vector = rsvd & ~APIC_LVT_MASKED;
		if (vector && !eilvt_entry_is_changeable(vector, neu))
			return rsvd;
	} while (!__atomic_compare_exchange_n(&eilvt_reservations[offset], &rsvd, neu, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));
	u32 nvec = neu & ~APIC_LVT_MASKED;
	if (nvec && nvec != vector)
		pr_info("LVT offset %d assigned for vector 0x%02x\n", offset, nvec);
	return neu;
}

int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask)
{
	u32 reg = APIC_EILVTn(offset);
	u32 neu = (u32)mask << 16 | (u32)msg_type << 8 | vector;
	u32 reserved = reserve_eilvt_offset(offset, neu);
	if (reserved != neu) {
		pr_err("[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, but the register "
		       "is already in use for vector 0x%x on another cpu\n",
		       (int)smp_processor_id(), (unsigned long)reg, offset, neu, reserved);
		return -EINVAL;
	}
	u32 old = apic_read(reg);
	if (!eilvt_entry_is_changeable(old, neu)) {
		pr_err("[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, but the register "
		       "is already in use for vector 0x%x on this cpu\n",
		       (int)smp_processor_id(), (unsigned long)reg, offset, neu, old);
		return -EBUSY;
	}
	apic_write(reg, neu);
	return 0;
}

// --- Interrupt handlers ----------------------------------------------------

void spurious_interrupt_handler(u32 v)
{
	int cpu = (int)smp_processor_id();
	irq_spurious_count[cpu]++;
	if (v == SPURIOUS_APIC_VECTOR) {
		pr_info("Spurious APIC interrupt (vector 0xFF) on CPU#%d, should never happen.\n", cpu);
		return;
	}
	// A vector that is really in service gets its EOI; one that is not
	// was never delivered and must not be acknowledged.
	u32 isr = apic_read(APIC_ISR + ((v & ~0x1fu) >> 1));
	if (isr & (1u << (v & 0x1f))) {
		pr_info("Spurious interrupt (vector 0x%02x) on CPU#%d. Acked\n", v, cpu);
		apic_eoi();
	} else {
		pr_info("Spurious interrupt (vector 0x%02x) on CPU#%d. Not pending!\n", v, cpu);
	}
}

static const char *const error_interrupt_reason[8] = {
	"Send CS error",      "Receive CS error", "Send accept error",       "Receive accept error",
	"Redirectable IPI",   "Send illegal vector", "Received illegal vector", "Illegal register address",
};

void error_interrupt_handler(void)
{
	if (lapic_get_maxlvt() > 3)
		apic_write(APIC_ESR, 0);
	u32 v = apic_read(APIC_ESR);
	apic_eoi();
	__atomic_fetch_add(&spurious_error_count, 1, __ATOMIC_RELAXED);

	apic_printk(APIC_DEBUG, KERN_DEBUG "APIC error on CPU%d: %02x", (int)smp_processor_id(), v);
	v &= 0xff;
	for (int i = 0; v; i++, v >>= 1)
		if (v & 1)
			apic_printk(APIC_DEBUG, KERN_CONT " : %s", error_interrupt_reason[i]);
	apic_printk(APIC_DEBUG, KERN_CONT "\n");
}

// --- Processor registration ------------------------------------------------

int generic_processor_info(u32 apicid)
{
	if (logical_cpuid_table[0] == BAD_APICID)
		panic("Boot CPU APIC not registered yet\n");
	if (apicid == boot_cpu_apicid)
		return 0;
	if (disabled_apicid != BAD_APICID && apicid == disabled_apicid) {
		pr_warn("APIC: Disabling requested cpu. Processor %d/0x%x ignored.\n",
			(int)(processor_count + disabled_processor_count), apicid);
		disabled_processor_count++;
		return -ENODEV;
	}
	if (processor_count >= NR_CPUS) {
		pr_warn("APIC: NR_CPUS/possible_cpus limit of %i reached. Processor %d/0x%x ignored.\n", NR_CPUS,
			(int)(processor_count + disabled_processor_count), apicid);
		disabled_processor_count++;
		return -EINVAL;
	}
	int cpu = -1;
	for (unsigned int i = 0; i < logical_cpuid_count; i++) {
		if (logical_cpuid_table[i] == apicid) {
			cpu = (int)i;
			break;
		}
	}
	if (cpu < 0) {
		if (logical_cpuid_count >= NR_CPUS) {
			static bool warned;
			if (!warned) {
				warned = true;
				pr_warn("APIC: NR_CPUS/possible_cpus limit of %u reached. Processor %d/0x%x and the "
					"rest are ignored.\n",
					(unsigned int)NR_CPUS, (int)(processor_count + disabled_processor_count),
					apicid);
			}
			disabled_processor_count++;
			return -EINVAL;
		}
		cpu = (int)logical_cpuid_count++;
		logical_cpuid_table[cpu] = apicid;
	}
	cpu_apicid_map[cpu] = (u16)apicid;
	cpu_possible_bits |= 1ul << cpu;
	cpu_present_bits |= 1ul << cpu;
	physid_set(apicid, &present_apicid_map);
	processor_count++;
	// stand-in(arch/x86/kernel): primary-thread marking after boot, which
	// needs the topology's sibling count.
	return cpu;
}

static void __init register_boot_cpu_apicid(u32 apicid)
{
	boot_cpu_apicid = apicid;
	logical_cpuid_table[0] = apicid;
	logical_cpuid_count = 1;
	cpu_apicid_map[0] = (u16)apicid;
	physid_set(apicid, &present_apicid_map);
	processor_count = 1;
}

// --- Discovery and the boot processor's interrupt mode --------------------

void __init register_lapic_address(u32 address)
{
	mp_lapic_addr = address;
	if (!lapic_mmio_base) {
		unsigned long vaddr = fix_to_virt(FIX_APIC_BASE);
		set_fixmap_pte(vaddr, (address & MSR_IA32_APICBASE_BASE) | __PAGE_KERNEL | _PAGE_PCD | _PAGE_PWT);
		lapic_mmio_base = vaddr;
	}
}

// Finds the APIC through the processor's base register, enabling it there
// when the firmware left it off.
static bool __init detect_init_APIC(void)
{
	if (!boot_cpu_has(cap_apic) || !boot_cpu_has(cap_msr))
		return false;
	u32 l, h;
	rdmsr(MSR_IA32_APICBASE, l, h);
	if (!(l & MSR_IA32_APICBASE_ENABLE)) {
		l |= MSR_IA32_APICBASE_ENABLE;
		wrmsr(MSR_IA32_APICBASE, l, h);
		lapic_via_apicbase = true;
	}
	u32 base = l & MSR_IA32_APICBASE_BASE;
	// stand-in(drivers/acpi): the MADT's local APIC address and processor
	// entries, and the MP table's (arch/x86/kernel/mpparse); without them
	// the window is where the base register says and only the boot
	// processor is registered.
	register_lapic_address(base ? base : APIC_DEFAULT_PHYS_BASE);
	return true;
}

// A processor whose identification hides its APIC may still have one in
// front of its interrupt pin (QEMU gives every processor of a
// multi-processor board one): enabled in the base register with LINT0
// masked, it swallows the 8259's interrupts and the tick never comes. It
// is set to pass them through as a virtual wire, as a firmware that knew
// of it would have.
static void __init pass_pic_through_hidden_apic(void)
{
	u64 base;
	if (boot_cpu_has(cap_apic) || !boot_cpu_has(cap_msr) || rdmsrl_safe(MSR_IA32_APICBASE, &base) ||
	    !(base & MSR_IA32_APICBASE_ENABLE))
		return;
	register_lapic_address((u32)base & MSR_IA32_APICBASE_BASE);
	u32 spiv = native_apic_mem_read(APIC_SPIV) & ~(APIC_TPRI_MASK | APIC_SPIV_FOCUS_DISABLED);
	native_apic_mem_write(APIC_SPIV, spiv | APIC_SPIV_APIC_ENABLED | SPURIOUS_APIC_VECTOR);
	native_apic_mem_write(APIC_LVT0, APIC_DM_EXTINT);
	native_apic_mem_write(APIC_LVT1, APIC_DM_NMI);
	pr_info("APIC: hidden local APIC passes the 8259 through (virtual wire)\n");
}

void __init apic_intr_mode_init(void)
{
	if (apic_is_disabled || !detect_init_APIC()) {
		apic_is_disabled = true;
		disable_ioapic_support();
		pass_pic_through_hidden_apic();
		return;
	}
	apic_install_driver(apic_probe_driver());
	if (apic == &apic_noop) {
		apic_is_disabled = true;
		return;
	}
	register_boot_cpu_apicid(read_apic_id());
	boot_cpu_data.apic_id = (u16)boot_cpu_apicid;
	apic_smt_update();
	setup_local_APIC();
	end_local_APIC_setup();
	setup_IO_APIC();
	lapic_update_legacy_vectors();
}
