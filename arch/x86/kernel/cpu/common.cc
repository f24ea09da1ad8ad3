// Processor identification: the boot processor early in start-up and again
// in full before the mitigations are chosen, every other processor when it
// comes on line. Also the capability options of the command line, the CR4
// shadow with its pinned bits and the boot descriptor table.
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/string.h>
#include <omvek/ctype.h>
#include <omvek/sprintf.h>
#include <omvek/irqflags.h>
#include <omvek/kstrtox.h>
#include <omvek/panic.h>
#include <asm/cmdline.h>
#include <asm/cpufeature.h>
#include <asm/cpuid.h>
#include <asm/desc.h>
#include <asm/entry_stack.h>
#include <asm/delay.h>
#include <asm/fpu.h>
#include <asm/msr.h>
#include <asm/processor-flags.h>
#include <asm/segment.h>
#include <asm/setup.h>
#include <asm/syscall.h>
#include <omvek/sched.h>
#include <asm/text-patching.h>
#include <asm/traps.h>
#include "cpu.h"

// ---- The descriptor tables ---------------------------------------------------
//
// stand-in(arch/x86/kernel): the read-only copies in each processor's entry
// area, the per-CPU segment base and the task-state segments; the boot
// processor runs on the static boot table, every other processor on a
// writable copy of it made before it starts.

// Flat 4 GiB segments: code/data, ring 0 or 3, 32-bit, 4 KiB granularity.
static constexpr u64 gdt_flat(u8 access) { return 0x00cf00000000ffffull | ((u64)access << 40); }

// Entry 28 holds the processor number in its limit (raw_smp_processor_id
// reads it).
#define GDT_ENTRY_CPUNUMBER 28

static constexpr gdt_table boot_gdt_entries()
{
	gdt_table t = {};
	t.desc[GDT_ENTRY_KERNEL_CS] = gdt_flat(0x9a);
	t.desc[GDT_ENTRY_KERNEL_DS] = gdt_flat(0x92);
	t.desc[GDT_ENTRY_DEFAULT_USER_CS] = gdt_flat(0xfa);
	t.desc[GDT_ENTRY_DEFAULT_USER_DS] = gdt_flat(0xf2);
	t.desc[GDT_ENTRY_PERCPU] = gdt_flat(0x92);
	return t;
}

__aligned(4096) __section(".data..page_aligned") constinit gdt_table gdt_page = boot_gdt_entries();
// The tables of processors 1 .. NR_CPUS - 1.
__aligned(4096) __section(".bss..page_aligned") static gdt_table secondary_gdt_pages[NR_CPUS - 1];
static_assert(sizeof(gdt_table) <= 4096);

gdt_table *cpu_gdt_table(unsigned int cpu)
{
	return cpu ? &secondary_gdt_pages[cpu - 1] : &gdt_page;
}

static_assert(gdt_flat(0x9a) == 0x00cf9a000000ffffull);
static_assert(__KERNEL_CS == GDT_ENTRY_KERNEL_CS * 8 && __KERNEL_DS == GDT_ENTRY_KERNEL_DS * 8);
static_assert(__USER_DS == GDT_ENTRY_DEFAULT_USER_DS * 8 + 3 && __KERNEL_PERCPU == GDT_ENTRY_PERCPU * 8);

// ---- State -----------------------------------------------------------------

x86_cpu_record boot_cpu_data;
DEFINE_PER_CPU(x86_cpu_record, cpu_info);
u32 forced_set_caps[NCAPINTS + NBUGINTS];
u32 forced_cleared_caps[NCAPINTS + NBUGINTS];
int cachesize_override = -1;
static int cpu_serial_disable = 1;

static const cpu_vendor_ops *cpu_vendor_slots[X86_VENDOR_NUM];

// Switched on once the boot processor's CR4 is final; from then on the
// pinned bits survive every CR4 and CR0 write.
static bool cr_pinning_on;
static unsigned long pinned_cr4_value;

// ---- The default vendor ----------------------------------------------------

static void default_init(x86_cpu_record *c)
{
	// Without CPUID the family is all there is to name the processor by.
	if (c->cpuid_level == -1) {
		if (c->family == 4)
			strscpy(c->model_name, "486", sizeof(c->model_name));
		else if (c->family == 3)
			strscpy(c->model_name, "386", sizeof(c->model_name));
	}
}

static const cpu_vendor_ops default_vendor_ops = {
	.vendor_name = "Unknown",
	.ident = {},
	.init = default_init,
	.vendor = X86_VENDOR_UNKNOWN,
};

// The descriptor in use: the default one until a vendor string is matched.
const cpu_vendor_ops *current_vendor_ops = &default_vendor_ops;

static const cpu_vendor_ops *const registered_vendors[] = {
	&intel_vendor_ops, &amd_vendor_ops, &hygon_vendor_ops, &nsc_vendor_ops,
	&cyrix_vendor_ops, &centaur_vendor_ops, &transmeta_vendor_ops, &umc_vendor_ops,
	&zhaoxin_vendor_ops, &vortex_vendor_ops,
};

// ---- Identification steps --------------------------------------------------

// Applies the bits forced off and on for every processor.
void apply_forced_caps(x86_cpu_record *c)
{
	for (unsigned int i = 0; i < NCAPINTS + NBUGINTS; i++) {
		c->caps[i] &= ~forced_cleared_caps[i];
		c->caps[i] |= forced_set_caps[i];
	}
}

// Highest basic leaf, vendor string and signature; the cache line size
// where CLFLUSH reports it.
void cpu_detect(x86_cpu_record *c)
{
	u32 eax, ebx, ecx, edx;

	cpuid(0x00000000, &eax, &ebx, &ecx, &edx);
	c->cpuid_level = (int)eax;
	memcpy(c->vendor_id + 0, &ebx, 4);
	memcpy(c->vendor_id + 4, &edx, 4);
	memcpy(c->vendor_id + 8, &ecx, 4);
	c->vendor_id[12] = '\0';

	c->family = 4;
	if (c->cpuid_level >= 0x00000001) {
		u32 sig, misc, cap0;
		cpuid(0x00000001, &sig, &misc, &ecx, &cap0);
		c->family = x86_family(sig);
		c->model = x86_model(sig);
		c->stepping = x86_stepping(sig);
		if (cap0 & (1u << 19)) {
			c->clflush_size = ((misc >> 8) & 0xff) * 8;
			c->cache_alignment = c->clflush_size;
		}
	}
}

// Chooses the vendor descriptor by the vendor string; an unknown string gets
// the default descriptor and one warning per boot.
void get_cpu_vendor(x86_cpu_record *c)
{
	const char *v = c->vendor_id;

	for (const cpu_vendor_ops *ops : cpu_vendor_slots) {
		if (!ops)
			break;
		if (!strcmp(v, ops->ident[0]) || (ops->ident[1] && !strcmp(v, ops->ident[1]))) {
			current_vendor_ops = ops;
			c->vendor = ops->vendor;
			return;
		}
	}

	static bool reported;
	if (!reported) {
		reported = true;
		pr_err("CPU: vendor_id '%s' unknown, using generic init.\nCPU: Your system may be unstable.\n", v);
	}
	c->vendor = X86_VENDOR_UNKNOWN;
	current_vendor_ops = &default_vendor_ops;
}

// Speculation-control bits that follow from the enumerated ones.
static void init_speculation_control(x86_cpu_record *c)
{
	if (cpu_has(c, cap_spec_ctrl)) {
		set_cpu_cap(c, cap_ibrs);
		set_cpu_cap(c, cap_ibpb);
		set_cpu_cap(c, cap_msr_spec_ctrl);
	}
	if (cpu_has(c, cap_intel_stibp))
		set_cpu_cap(c, cap_stibp);
	if (cpu_has(c, cap_spec_ctrl_ssbd) || cpu_has(c, cap_virt_ssbd))
		set_cpu_cap(c, cap_ssbd);
	if (cpu_has(c, cap_amd_ibrs)) {
		set_cpu_cap(c, cap_ibrs);
		set_cpu_cap(c, cap_msr_spec_ctrl);
	}
	if (cpu_has(c, cap_amd_ibpb))
		set_cpu_cap(c, cap_ibpb);
	if (cpu_has(c, cap_amd_stibp)) {
		set_cpu_cap(c, cap_stibp);
		set_cpu_cap(c, cap_msr_spec_ctrl);
	}
	if (cpu_has(c, cap_amd_ssbd)) {
		set_cpu_cap(c, cap_ssbd);
		set_cpu_cap(c, cap_msr_spec_ctrl);
		clear_cpu_cap(c, cap_virt_ssbd);
	}
}

// Reads the capability words of every leaf the processor has, the
// scattered bits, the derived speculation-control bits and the forced ones.
void get_cpu_cap(x86_cpu_record *c)
{
	u32 eax, ebx, ecx, edx;

	if (c->cpuid_level >= 0x00000001) {
		cpuid(0x00000001, &eax, &ebx, &ecx, &edx);
		c->caps[4] = ecx;
		c->caps[0] = edx;
	}
	if (c->cpuid_level >= 0x00000006)
		c->caps[14] = cpuid_eax(0x00000006);
	if (c->cpuid_level >= 0x00000007) {
		cpuid_count(0x00000007, 0, &eax, &ebx, &ecx, &edx);
		c->caps[9] = ebx;
		c->caps[16] = ecx;
		c->caps[18] = edx;
		if (eax >= 1) {
			cpuid_count(0x00000007, 1, &eax, &ebx, &ecx, &edx);
			c->caps[12] = eax;
		}
	}
	if (c->cpuid_level >= 0x0000000d) {
		cpuid_count(0x0000000d, 1, &eax, &ebx, &ecx, &edx);
		c->caps[10] = eax;
	}

	// A range outside 0x80000000-0x8000ffff means no extended leaves.
	eax = cpuid_eax(0x80000000);
	c->ext_cpuid_level = (eax & 0xffff0000) == 0x80000000 ? eax : 0;

	if (c->ext_cpuid_level > 0x80000000) {
		cpuid(0x80000001, &eax, &ebx, &ecx, &edx);
		c->caps[6] = ecx;
		c->caps[1] = edx;
	}
	if (c->ext_cpuid_level > 0x80000006) {
		cpuid(0x80000007, &eax, &ebx, &ecx, &edx);
		c->caps[17] = ebx;
		c->power_flags = (int)edx;
	}
	if (c->ext_cpuid_level > 0x80000007)
		c->caps[13] = cpuid_ebx(0x80000008);
	if (c->ext_cpuid_level > 0x80000009)
		c->caps[15] = cpuid_edx(0x8000000a);
	if (c->ext_cpuid_level > 0x8000001e)
		c->caps[19] = cpuid_eax(0x8000001f);
	if (c->ext_cpuid_level > 0x80000020)
		c->caps[20] = cpuid_eax(0x80000021);

	init_scattered_cpuid_features(c);
	init_speculation_control(c);
	apply_forced_caps(c);
}

// Physical and virtual address widths; without the leaf, 36-bit physical
// addresses (PAE) and 32-bit virtual ones.
void get_cpu_address_sizes(x86_cpu_record *c)
{
	if (c->ext_cpuid_level >= 0x80000008) {
		u32 eax = cpuid_eax(0x80000008);
		c->virt_bits = (eax >> 8) & 0xff;
		c->phys_bits = eax & 0xff;
	} else {
		c->phys_bits = 36;
	}
	c->cache_bits = c->phys_bits;
}

// Capabilities that are useless without a CPUID leaf to describe them.
void filter_cpuid_features(x86_cpu_record *c, bool warn)
{
	static const struct {
		u16 feature;
		u32 level;
	} deps[] = {
		{cap_monitor, 0x00000005},
		{cap_dca, 0x00000009},
		{cap_xsave, 0x0000000d},
	};

	for (const auto &d : deps) {
		if (!cpu_has(c, d.feature))
			continue;
		if (d.level & 0x80000000) {
			if (d.level <= c->ext_cpuid_level)
				continue;
		} else if ((int)d.level <= c->cpuid_level) {
			continue;
		}
		if (warn)
			pr_warn("CPU: CPU feature %s disabled, no CPUID level 0x%x\n", x86_cap_name(d.feature),
				d.level);
		clear_cpu_cap(c, d.feature);
	}
}

// A fresh reading of the capability words; kernel-defined bits are taken
// over from the boot record.
void store_cpu_caps(x86_cpu_record *c)
{
	c->cpuid_level = (int)cpuid_eax(0);
	memcpy(c->caps, boot_cpu_data.caps, sizeof(c->caps));
	get_cpu_cap(c);
}

// Family 4 if the alignment-check flag can be toggled, else 3; then give
// each vendor a chance to recognise (and switch on CPUID for) its part.
static void identify_cpu_without_cpuid(x86_cpu_record *c)
{
	c->family = flag_is_changeable_p(X86_EFLAGS_AC) ? 4 : 3;

	for (const cpu_vendor_ops *ops : cpu_vendor_slots) {
		if (!ops)
			break;
		if (!ops->identify)
			continue;
		c->vendor_id[0] = '\0';
		ops->identify(c);
		if (c->vendor_id[0]) {
			get_cpu_vendor(c);
			break;
		}
	}
}

// The 48-byte brand string of leaves 0x80000002-0x80000004, without its
// leading blanks and trailing white space.
static void get_model_name(x86_cpu_record *c)
{
	u32 *v = (u32 *)c->model_name;
	cpuid(0x80000002, &v[0], &v[1], &v[2], &v[3]);
	cpuid(0x80000003, &v[4], &v[5], &v[6], &v[7]);
	cpuid(0x80000004, &v[8], &v[9], &v[10], &v[11]);
	c->model_name[48] = '\0';

	char *p = c->model_name;
	while (*p == ' ')
		p++;
	size_t len = strlen(p);
	memmove(c->model_name, p, len + 1);
	while (len && isspace(c->model_name[len - 1]))
		c->model_name[--len] = '\0';
}

// ---- Command-line options --------------------------------------------------

// "clearcpuid=" items: bit numbers below 704 or capability names, separated
// by commas. Clearing taints the kernel: the processor no longer matches
// what it reports.
static void parse_clearcpuid(const char *cmdline)
{
	char arg[128];
	if (cmdline_find_option(cmdline, "clearcpuid", arg, sizeof(arg)) <= 0)
		return;

	bool taint = false;
	pr_info("Clearing CPUID bits:");
	char *rest = arg;
	for (char *opt = strsep(&rest, ","); opt; opt = strsep(&rest, ",")) {
		unsigned int bit;
		if (!kstrtouint(opt, 10, &bit)) {
			if (bit >= NCAPBITS)
				continue;
			if (x86_cap_name(bit))
				pr_cont(" %s", x86_cap_name(bit));
			else
				pr_cont(" %d:%d", bit >> 5, bit & 31);
			setup_clear_cpu_cap(bit);
			taint = true;
			continue;
		}
		bool found = false;
		for (bit = 0; bit < NCAPBITS; bit++) {
			const char *name = x86_cap_name(bit);
			if (!name || strcmp(name, opt))
				continue;
			pr_cont(" %s", name);
			setup_clear_cpu_cap(bit);
			taint = true;
			found = true;
			break;
		}
		if (!found)
			pr_cont(" (unknown: %s)", opt);
	}
	pr_cont("\n");
	if (taint)
		add_taint(TAINT_CPU_OUT_OF_SPEC, LOCKDEP_STILL_OK);
}

// The capability options act on the raw command line during early
// identification, before the option parser runs.
static void cpu_parse_early_param(void)
{
	const char *cmdline = boot_command_line;

	if (cmdline_find_option_bool(cmdline, "no387") > 0)
		pr_err("Option 'no387' requires math emulation, which this kernel does not have.\n");
	if (cmdline_find_option_bool(cmdline, "nofxsr") > 0)
		setup_clear_cpu_cap(cap_fxsr);
	if (cmdline_find_option_bool(cmdline, "noxsave") > 0)
		setup_clear_cpu_cap(cap_xsave);
	if (cmdline_find_option_bool(cmdline, "noxsaveopt") > 0)
		setup_clear_cpu_cap(cap_xsaveopt);
	if (cmdline_find_option_bool(cmdline, "noxsaves") > 0)
		setup_clear_cpu_cap(cap_xsaves);
	if (cmdline_find_option_bool(cmdline, "nousershstk") > 0)
		setup_clear_cpu_cap(cap_user_shstk);
	parse_clearcpuid(cmdline);
}

// Early identification parsed "clearcpuid=" already.
static int __init clearcpuid_setup(char *val) { return 0; }
__setup("clearcpuid=", clearcpuid_setup);

static int __init x86_serial_nr_setup(char *val)
{
	cpu_serial_disable = 0;
	return 0;
}
__setup("serialnumber", x86_serial_nr_setup);

static int __init cachesize_setup(char *val)
{
	int size;
	if (val && !kstrtoint(val, 0, &size))
		cachesize_override = size;
	return 0;
}
__setup("cachesize=", cachesize_setup);

static int __init x86_noinvpcid_setup(char *val)
{
	if (val)
		return -EINVAL;
	if (!boot_cpu_has(cap_invpcid))
		return 0;
	setup_clear_cpu_cap(cap_invpcid);
	pr_info("noinvpcid: INVPCID feature disabled\n");
	return 0;
}
early_param("noinvpcid", x86_noinvpcid_setup);

static int __init x86_nofsgsbase_setup(char *val)
{
	if (val)
		return 0;
	if (boot_cpu_has(cap_fsgsbase)) {
		setup_clear_cpu_cap(cap_fsgsbase);
		pr_info("FSGSBASE disabled via kernel command line\n");
	}
	return 0;
}
__setup("nofsgsbase", x86_nofsgsbase_setup);

// ---- Early identification --------------------------------------------------

static void early_identify_cpu(x86_cpu_record *c)
{
	c->clflush_size = 32;
	c->cache_alignment = c->clflush_size;
	c->virt_bits = 32;
	c->phys_bits = 32;
	memset(c->caps, 0, sizeof(c->caps));
	c->ext_cpuid_level = 0;

	if (!have_cpuid_p())
		identify_cpu_without_cpuid(c);

	// The vendor's identify hook may have switched CPUID on.
	if (have_cpuid_p()) {
		cpu_detect(c);
		get_cpu_vendor(c);
		get_cpu_cap(c);
		get_cpu_address_sizes(c);
		setup_force_cpu_cap(cap_cpuid);
		cpu_parse_early_param();
		if (current_vendor_ops->early_init)
			current_vendor_ops->early_init(c);
		c->cpu_index = 0;
		filter_cpuid_features(c, false);
		clear_unmet_cpu_deps(c, false);
		if (current_vendor_ops->bsp_init)
			current_vendor_ops->bsp_init(c);
	} else {
		setup_clear_cpu_cap(cap_cpuid);
	}

	setup_force_cpu_cap(cap_always);
	cpu_set_bug_bits(c);
	// stand-in(arch/x86/kernel/cpu): the split-lock detection set-up, which
	// arrives with the split-lock and TSX code.

	// PCID needs long mode; this kernel has neither five-level paging nor
	// a use for NOPL.
	setup_clear_cpu_cap(cap_pcid);
	setup_clear_cpu_cap(cap_la57);
	setup_clear_cpu_cap(cap_nopl);
}

// The entry head identified the processor before paging was on; its
// findings are the boot record's until identification proper runs.
static void take_head_identity(x86_cpu_record *c)
{
	c->cpuid_level = head_cpuid_level;
	c->family = (u8)head_x86_family;
	c->model = (u8)head_x86_model;
	c->stepping = (u8)head_x86_stepping;
	memcpy(c->vendor_id, head_x86_vendor_id, sizeof(c->vendor_id));
	c->vendor_id[12] = '\0';
	c->caps[0] = head_x86_capability0;
}

// Start-up, boot processor only, before the early options are parsed:
// gathers the vendor descriptors and identifies the processor early.
void __init early_cpu_init(void)
{
	unsigned int count = 0;
	for (const cpu_vendor_ops *ops : registered_vendors) {
		if (count >= X86_VENDOR_NUM)
			break;
		cpu_vendor_slots[count++] = ops;
	}
	take_head_identity(&boot_cpu_data);
	early_identify_cpu(&boot_cpu_data);
}

// ---- CR4 and CR0 -----------------------------------------------------------

// The last value written to this processor's CR4.
unsigned long cr4_read_shadow(void) { return smp_processor_id() == 0 ? cr4_shadow : native_read_cr4(); }

// Writes CR4; once pinning is on, a value that lost pinned bits is written
// again with them (and reported once).
void native_write_cr4(unsigned long val)
{
	__asm__ __volatile__("movl %0, %%cr4" : : "r"(val) : "memory");
	if (!READ_ONCE(cr_pinning_on))
		return;
	unsigned long changed = (val & X86_CR4_PINNED) ^ pinned_cr4_value;
	if (likely(!changed))
		return;
	val = (val & ~(unsigned long)X86_CR4_PINNED) | pinned_cr4_value;
	__asm__ __volatile__("movl %0, %%cr4" : : "r"(val) : "memory");
	WARN_ONCE(1, "pinned CR4 bits changed: 0x%lx!?\n", changed);
}

// Writes CR0; once pinning is on, write protection cannot be switched off.
void native_write_cr0(unsigned long val)
{
	__asm__ __volatile__("movl %0, %%cr0" : : "r"(val) : "memory");
	if (!READ_ONCE(cr_pinning_on) || (val & X86_CR0_WP))
		return;
	val |= X86_CR0_WP;
	__asm__ __volatile__("movl %0, %%cr0" : : "r"(val) : "memory");
	WARN_ONCE(1, "CR0 WP bit went missing!?\n");
}

// Interrupts must be off: the shadow and the register change together.
// stand-in(arch/x86/kernel): one CR4 shadow per processor; the shadow word
// is the boot processor's, and the others work from their register.
void cr4_update_irqsoff(unsigned long set, unsigned long clear)
{
	const bool boot = smp_processor_id() == 0;
	const unsigned long cur = boot ? cr4_shadow : native_read_cr4();
	unsigned long newval = (cur & ~clear) | set;
	if (newval == cur)
		return;
	if (boot)
		cr4_shadow = newval;
	native_write_cr4(newval);
}

// Sets or clears CR4 bits with interrupts off around the update.
void cr4_set_bits(unsigned long mask)
{
	unsigned long flags;
	local_irq_save(flags);
	cr4_update_irqsoff(mask, 0);
	local_irq_restore(flags);
}

void cr4_clear_bits(unsigned long mask)
{
	unsigned long flags;
	local_irq_save(flags);
	cr4_update_irqsoff(0, mask);
	local_irq_restore(flags);
}

// A starting processor takes over the current CR4 with the boot-wide bits.
void cr4_init(void)
{
	unsigned long cr4 = native_read_cr4();
	if (boot_cpu_has(cap_pcid))
		cr4 |= X86_CR4_PCIDE;
	if (READ_ONCE(cr_pinning_on))
		cr4 = (cr4 & ~(unsigned long)X86_CR4_PINNED) | pinned_cr4_value;
	native_write_cr4(cr4);
	if (smp_processor_id() == 0)
		cr4_shadow = cr4;
}

static void setup_cr_pinning(void)
{
	pinned_cr4_value = cr4_shadow & X86_CR4_PINNED;
	WRITE_ONCE(cr_pinning_on, true);
}

// ---- Descriptor tables and per-processor entry state ------------------------

// stand-in(arch/x86/kernel): one writable GDT page per processor and its
// read-only alias in the CPU entry area; until the per-CPU areas exist every
// processor uses the boot table, and the alias is the table itself.
void load_direct_gdt(int cpu)
{
	struct {
		u16 pad;
		u16 limit;
		u32 base;
	} __packed __aligned(4) desc = {0, GDT_ENTRIES * 8 - 1, (u32)cpu_gdt_table((unsigned int)cpu)};
	// The operand covers all six bytes, so that the base is stored too.
	__asm__ __volatile__("lgdt %0" : : "m"(*(const u8(*)[6]) &desc.limit));
}

void load_fixmap_gdt(int cpu) { load_direct_gdt(cpu); }

void switch_gdt_and_percpu_base(int cpu)
{
	load_direct_gdt(cpu);
	__asm__ __volatile__("movl %0, %%fs" : : "r"((u32)__KERNEL_PERCPU));
}

DEFINE_PER_CPU(entry_stack_page, cpu_entry_stack);

// SYSENTER enters at entry_SYSENTER_32 on this processor's entry stack. The
// code selector is also cached in the task-state segment, where the context
// switch compares it with the next task's.
void enable_sep_cpu(void)
{
	const unsigned int cpu = smp_processor_id();
	tss_struct *tss = this_cpu_ptr_of(cpu_tss_rw);
	tss->x86_tss.ss1 = __KERNEL_CS;
	wrmsr(MSR_IA32_SYSENTER_CS, __KERNEL_CS, 0);
	wrmsr(MSR_IA32_SYSENTER_ESP, (u32)cpu_entry_stack_top(cpu), 0);
	wrmsr(MSR_IA32_SYSENTER_EIP, (u32)(unsigned long)entry_SYSENTER_32, 0);
}

// An available 32-bit task-state segment descriptor of ring 0 whose limit
// covers the I/O bitmaps, so that the bitmap offset can select either.
static constexpr u64 tss_desc(u32 base, u32 limit)
{
	return (u64)(limit & 0xffff) | (u64)(base & 0xffffff) << 16 | (u64)0x89 << 40 |
	       (u64)((limit >> 16) & 0xf) << 48 | (u64)(base >> 24) << 56;
}
static_assert(tss_desc(0xc1234567, 0x407b) == 0xc10089234567407bull);

void setup_cpu_entry_state(unsigned int cpu)
{
	tss_struct *tss = per_cpu_ptr_of(cpu_tss_rw, cpu);
	entry_stack_page *es = per_cpu_ptr_of(cpu_entry_stack, cpu);
	es->tss = tss;
	tss->x86_tss.sp0 = (u32)cpu_entry_stack_top(cpu);
	tss->x86_tss.ss0 = __KERNEL_DS;
	tss->x86_tss.sp1 = (u32)current->thread.sp0;
	tss->x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_INVALID;
	// A descriptor loaded before (a processor coming back on line) is
	// marked busy; LTR wants it available.
	cpu_gdt_table(cpu)->desc[GDT_ENTRY_TSS] = tss_desc((u32)(unsigned long)tss, sizeof(tss_struct) - 1);
	__asm__ __volatile__("ltr %w0" : : "r"(GDT_ENTRY_TSS * 8) : "memory");
}

// The descriptor whose limit is the processor number, so that user space
// can read it with LSL: ring 3, read-only accessed data, 32-bit.
static constexpr u64 cpu_number_desc(u32 cpu)
{
	return (u64)(cpu & 0xffff) | (u64)0xf5 << 40 | (u64)((cpu >> 16) & 0xf) << 48 | (u64)0x4 << 52;
}
static_assert(cpu_number_desc(0x12345) == 0x0041f50000002345ull);
static_assert(GDT_ENTRY_CPUNUMBER == 28, "raw_smp_processor_id reads this entry");

void setup_secondary_gdt(unsigned int cpu)
{
	gdt_table *t = cpu_gdt_table(cpu);
	*t = boot_gdt_entries();
	t->desc[GDT_ENTRY_CPUNUMBER] = cpu_number_desc(cpu);
}

// stand-in(arch/x86/kernel): the FSGSBASE hardware-capability bit for
// programs. A secondary processor's table already carries its number.
void cpu_init_exception_handling(void)
{
	const u32 cpu = smp_processor_id();

	if (boot_cpu_has(cap_rdpid) || boot_cpu_has(cap_rdtscp))
		wrmsrl(MSR_TSC_AUX, cpu);
	cpu_gdt_table(cpu)->desc[GDT_ENTRY_CPUNUMBER] = cpu_number_desc(cpu);
	// A later processor follows the boot processor, which pinned its
	// choice before the capability was final.
	if (boot_cpu_has(cap_fsgsbase) && (!READ_ONCE(cr_pinning_on) || (pinned_cr4_value & X86_CR4_FSGSBASE)))
		cr4_set_bits(X86_CR4_FSGSBASE);
	setup_cpu_entry_state(cpu);
	load_current_idt();
}

// stand-in(arch/x86/kernel): the initial address space, TLB state, the
// task-state segment's stack, the LDT and the double-fault TSS, which arrive
// with the memory and entry code.
void cpu_init(void)
{
	if (boot_cpu_has(cap_vme) || boot_cpu_has(cap_tsc) || boot_cpu_has(cap_de))
		cr4_clear_bits(X86_CR4_VME | X86_CR4_PVI | X86_CR4_TSD | X86_CR4_DE);

	// No breakpoints survive from the firmware or an earlier kernel.
	__asm__ __volatile__("movl %0, %%db7" : : "r"(0));
	__asm__ __volatile__("movl %0, %%db6" : : "r"(0xffff0ff0));
	__asm__ __volatile__("movl %0, %%db0" : : "r"(0));
	__asm__ __volatile__("movl %0, %%db1" : : "r"(0));
	__asm__ __volatile__("movl %0, %%db2" : : "r"(0));
	__asm__ __volatile__("movl %0, %%db3" : : "r"(0));
	load_fixmap_gdt((int)smp_processor_id());
}

// ---- Full identification ---------------------------------------------------

// The processor serial number is a privacy hazard: switch it off unless
// "serialnumber" asked to keep it.
static void squash_the_stupid_serial_number(x86_cpu_record *c)
{
	if (!cpu_has(c, cap_pn) || !cpu_serial_disable)
		return;
	u64 v = native_read_msr(MSR_IA32_BBL_CR_CTL);
	wrmsrl(MSR_IA32_BBL_CR_CTL, v | (1u << 21));
	pr_notice("CPU serial number disabled.\n");
	clear_cpu_cap(c, cap_pn);
	c->cpuid_level = (int)cpuid_eax(0);
}

static void setup_umip(x86_cpu_record *c)
{
	if (boot_cpu_has(cap_umip) && cpu_has(c, cap_umip)) {
		cr4_set_bits(X86_CR4_UMIP);
		static bool reported;
		if (!reported) {
			reported = true;
			pr_info("x86/cpu: User Mode Instruction Prevention (UMIP) activated\n");
		}
		return;
	}
	cr4_clear_bits(X86_CR4_UMIP);
}

// The name of the vendor's legacy table for this family and model, if any.
static const char *table_lookup_model(const x86_cpu_record *c)
{
	if (c->model >= 16)
		return nullptr;
	for (const legacy_model_names *info = current_vendor_ops->legacy_models; info->family; info++) {
		if (info->family == c->family)
			return info->model_names[c->model];
	}
	return nullptr;
}

// The protected processor inventory number, where firmware lets it be read.
struct ppin_descriptor {
	u32 feature;
	u32 msr_ppin_ctl;
	u32 msr_ppin;
};

static const ppin_descriptor ppin_intel = {cap_intel_ppin, MSR_PPIN_CTL, MSR_PPIN};
static const ppin_descriptor ppin_amd = {cap_amd_ppin, MSR_AMD_PPIN_CTL, MSR_AMD_PPIN};

#define PPIN_INTEL_MODEL(m) {X86_VENDOR_INTEL, 6, m, 0, 0, X86_MATCH_VALID, (unsigned long)&ppin_intel}
static const x86_cpu_match ppin_cpuids[] = {
	{X86_VENDOR_ANY, 0, 0, 0, cap_amd_ppin, X86_MATCH_VALID, (unsigned long)&ppin_amd},
	{X86_VENDOR_ANY, 0, 0, 0, cap_intel_ppin, X86_MATCH_VALID, (unsigned long)&ppin_intel},
	PPIN_INTEL_MODEL(0x3e),
	PPIN_INTEL_MODEL(0x3f),
	PPIN_INTEL_MODEL(0x56),
	PPIN_INTEL_MODEL(0x4f),
	PPIN_INTEL_MODEL(0x55),
	PPIN_INTEL_MODEL(0x6a),
	PPIN_INTEL_MODEL(0x6c),
	PPIN_INTEL_MODEL(0x8f),
	PPIN_INTEL_MODEL(0xcf),
	PPIN_INTEL_MODEL(0x57),
	PPIN_INTEL_MODEL(0x85),
	{},
};

static void ppin_init(x86_cpu_record *c)
{
	const x86_cpu_match *id = x86_match_cpu(ppin_cpuids);
	if (!id)
		return;
	const ppin_descriptor *info = (const ppin_descriptor *)id->driver_data;

	u64 ctl, ppin;
	// A faulting access counts as "not enabled".
	if (rdmsrl_safe(info->msr_ppin_ctl, &ctl))
		goto clear_ppin;
	// Locked and disabled: nothing can be done.
	if ((ctl & 3) == 1)
		goto clear_ppin;
	if (!(ctl & 2)) {
		if (wrmsrl_safe(info->msr_ppin_ctl, ctl | 2) || rdmsrl_safe(info->msr_ppin_ctl, &ctl))
			goto clear_ppin;
	}
	if ((ctl & 2) && !rdmsrl_safe(info->msr_ppin, &ppin)) {
		c->ppin = ppin;
		set_cpu_cap(c, info->feature);
		return;
	}
clear_ppin:
	clear_cpu_cap(c, info->feature);
}

// Full identification of the calling processor into c, vendor hooks
// included; a record other than the boot one narrows the boot record's
// capabilities to the common ones.
void identify_cpu(x86_cpu_record *c)
{
	c->lpj = loops_per_jiffy;
	c->cache_size_kb = 0;
	c->vendor = X86_VENDOR_UNKNOWN;
	c->model = 0;
	c->stepping = 0;
	c->vendor_id[0] = '\0';
	c->model_name[0] = '\0';
	c->max_cores = 1;
	c->core_id_bits = 0;
	c->compute_unit_id = 0xff;
	c->cpuid_level = -1;
	c->clflush_size = 32;
	c->phys_bits = 32;
	c->virt_bits = 32;
	c->cache_alignment = c->clflush_size;
	memset(c->caps, 0, sizeof(c->caps));
	memset(c->vmx_caps, 0, sizeof(c->vmx_caps));
	c->ext_cpuid_level = 0;

	if (!have_cpuid_p())
		identify_cpu_without_cpuid(c);
	if (have_cpuid_p()) {
		cpu_detect(c);
		get_cpu_vendor(c);
		get_cpu_cap(c);
		get_cpu_address_sizes(c);
		if (c->cpuid_level >= 0x00000001) {
			c->initial_apic_id = (cpuid_ebx(1) >> 24) & 0xff;
			// stand-in(arch/x86/kernel/apic): the APIC driver's
			// package-id operation; natively it is the id shifted
			// by 0.
			c->apic_id = c->initial_apic_id;
			c->phys_pkg_id = c->initial_apic_id;
		}
		if (c->ext_cpuid_level >= 0x80000004)
			get_model_name(c);
		set_cpu_bug(c, bug_espfix);
	}

	if (current_vendor_ops->identify)
		current_vendor_ops->identify(c);
	apply_forced_caps(c);
	// AMD and Hygon need no fence before APIC MSR writes and clear it.
	set_cpu_cap(c, cap_apic_msrs_fence);
	if (current_vendor_ops->init)
		current_vendor_ops->init(c);

	squash_the_stupid_serial_number(c);

	if (cpu_has(c, cap_smep))
		cr4_set_bits(X86_CR4_SMEP);
	// Nothing may run with user accesses open at this point.
	WARN_ON(native_save_fl() & X86_EFLAGS_AC);
	if (cpu_has(c, cap_smap))
		cr4_set_bits(X86_CR4_SMAP);
	setup_umip(c);

	filter_cpuid_features(c, true);
	clear_unmet_cpu_deps(c, true);

	if (!c->model_name[0]) {
		const char *p = table_lookup_model(c);
		if (p) {
			// A name that does not fit is a bug in the tables.
			BUG_ON(strlen(p) >= sizeof(c->model_name));
			strscpy(c->model_name, p, sizeof(c->model_name));
		} else {
			snprintf(c->model_name, sizeof(c->model_name), "%02x/%02x", c->family, c->model);
		}
	}

	x86_init_rdrand(c);
	apply_forced_caps(c);

	// The boot record keeps what all processors have; every record carries
	// every processor's bugs.
	if (c != &boot_cpu_data) {
		for (unsigned int i = 0; i < NCAPINTS; i++)
			boot_cpu_data.caps[i] &= c->caps[i];
		for (unsigned int i = NCAPINTS; i < NCAPINTS + NBUGINTS; i++)
			c->caps[i] |= boot_cpu_data.caps[i];
	}

	ppin_init(c);
	// stand-in(arch/x86/kernel/cpu/mce): the machine-check set-up of this
	// processor and the idle-routine choice, which arrive with their own
	// code.
}

// Identification of a secondary processor as it comes on line.
void identify_secondary_cpu(x86_cpu_record *c)
{
	if (WARN_ON(c == &boot_cpu_data))
		return;
	identify_cpu(c);
	if (cpu_has(c, cap_sep))
		enable_sep_cpu();
	// stand-in(arch/x86/kernel/apic): the APIC-id cross-check against the
	// APIC driver.
	if (topology_update_package_map(c->phys_pkg_id, c->cpu_index))
		WARN_ON(1);
	if (topology_update_die_map(c->die_id, c->cpu_index))
		WARN_ON(1);
	// stand-in(arch/x86/kernel/cpu): this processor's speculation-control,
	// SRBDS, GDS and TSX set-up, which arrive with the mitigation and TSX
	// code.
}

// The processor's banner line, as continuation text: vendor (unless the
// model name has it), model name, family, model and stepping.
void print_cpu_info(const x86_cpu_record *c)
{
	const char *vendor = nullptr;

	if (c->vendor < X86_VENDOR_NUM)
		vendor = current_vendor_ops->vendor_name;
	else if (c->cpuid_level >= 0)
		vendor = c->vendor_id;

	if (vendor && !strstr(c->model_name, vendor))
		pr_cont("%s ", vendor);
	if (c->model_name[0])
		pr_cont("%s", c->model_name);
	else
		pr_cont("%d86", c->family);
	pr_cont(" (family: 0x%x, model: 0x%x", c->family, c->model);
	if (c->stepping || c->cpuid_level >= 0)
		pr_cont(", stepping: 0x%x)\n", c->stepping);
	else
		pr_cont(")\n");
}

// IA32_ARCH_CAPABILITIES, or 0 where the processor has none.
u64 x86_read_arch_cap_msr(void)
{
	if (!boot_cpu_has(cap_arch_capabilities))
		return 0;
	return native_read_msr(MSR_IA32_ARCH_CAPABILITIES);
}

// After a late microcode load: did the processor's capabilities change?
void microcode_check(const x86_cpu_record *prev)
{
	// stand-in(arch/x86/events): the performance-event recheck, which
	// arrives with the PMU drivers.
	amd_check_microcode();

	static x86_cpu_record curr;
	store_cpu_caps(&curr);
	if (!memcmp(prev->caps, curr.caps, sizeof(curr.caps)))
		return;
	pr_warn("x86/CPU: CPU features have changed after loading microcode, but might not take effect.\n");
	pr_warn("x86/CPU: Please consider either early loading through initrd/built-in or a potential BIOS update.\n");
}

// Nothing to do: the null-selector base behaviour only matters for 64-bit
// user programs.
void check_null_seg_clears_base(x86_cpu_record *c) {}

static void cpu_detect_tlb(x86_cpu_record *c)
{
	if (current_vendor_ops->detect_tlb)
		current_vendor_ops->detect_tlb(c);
	pr_info("Last level iTLB entries: 4KB %d, 2MB %d, 4MB %d\n", last_itlb_4k, last_itlb_2m,
		last_itlb_4m);
	pr_info("Last level dTLB entries: 4KB %d, 2MB %d, 4MB %d, 1GB %d\n", last_dtlb_4k, last_dtlb_2m,
		last_dtlb_4m, last_dtlb_1g);
}

// Start-up, after the memory and command-line set-up: the boot processor's
// full identification, its TLB sizes, CR pinning and the mitigations.
void __init arch_cpu_finalize_init(void)
{
	identify_cpu(&boot_cpu_data);
	if (boot_cpu_has(cap_sep))
		enable_sep_cpu();
	cpu_detect_tlb(&boot_cpu_data);
	setup_cr_pinning();
	// stand-in(arch/x86/kernel/cpu): the TSX start-up choice and handing
	// the SMT thread count to the hot-plug core, which arrive with their
	// own code.

	cpu_select_mitigations();
	// stand-in(arch/x86/kernel/cpu): the SMT updates of the mitigations and
	// the APIC.

	if (boot_cpu_data.family < 4)
		panic("Kernel requires i486+ for 'invlpg' and other features");
	// stand-in(arch/x86/kernel/cpu): the machine name uname reports ("i486"
	// .. "i686"), which arrives with its own code.

	fpu__init_system();
	alternative_instructions();
	// stand-in(arch/x86/kernel/fpu): the FPU bug check, which arrives with
	// its own code.
}
