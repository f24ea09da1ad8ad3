// The local APIC: the boot processor's set-up read back from the hardware,
// and the register sequences of set-up, IPIs, extended LVTs and the
// spurious handler checked against a recording register file.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/string.h>
#include <omvek/percpu.h>
#include <asm/apic.h>
#include <asm/irq.h>
#include <asm/io_apic.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <omvek/delay.h>
#include <omvek/irqflags.h>
#include <asm/tsc.h>
#include <asm/msr.h>

namespace {

// --- The real APIC, as the boot processor's set-up left it ----------------

void tc_boot_cpu_setup(ktest *t)
{
	KASSERT_TRUE(t, apic == &apic_default);
	KASSERT_TRUE(t, lapic_mmio_base != 0);
	u32 spiv = apic_read(APIC_SPIV);
	KEXPECT_EQ(t, spiv & 0xff, 0xffu);
	KEXPECT_TRUE(t, spiv & APIC_SPIV_APIC_ENABLED);
	KEXPECT_FALSE(t, spiv & APIC_SPIV_FOCUS_DISABLED);
	KEXPECT_EQ(t, apic_read(APIC_TASKPRI) & 0xff, 0x10u);
	KEXPECT_EQ(t, apic_read(APIC_DFR), APIC_DFR_FLAT);
	KEXPECT_EQ(t, apic_read(APIC_LDR) >> 24, 1u);
	// No IO-APIC routes interrupts: the 8259 reaches the boot processor
	// through LINT0 (ExtINT, unmasked); LINT1 carries NMIs.
	KEXPECT_EQ(t, apic_read(APIC_LVT0) & 0x1ffff, APIC_DM_EXTINT);
	KEXPECT_EQ(t, apic_read(APIC_LVT1) & 0x1ffff, APIC_DM_NMI);
	KEXPECT_EQ(t, apic_read(APIC_LVTERR) & 0x1ffff, (u32)ERROR_APIC_VECTOR);
	u32 lvtt = apic_read(APIC_LVTT);
	KEXPECT_EQ(t, lvtt & 0xff, (u32)LOCAL_TIMER_VECTOR);
	// The timer carries the tick: unmasked and periodic.
	KEXPECT_FALSE(t, lvtt & APIC_LVT_MASKED);
	KEXPECT_TRUE(t, lvtt & APIC_LVT_TIMER_PERIODIC);
	KEXPECT_EQ(t, apic_read(APIC_TMICT), lapic_timer_period / 16);
	// The boot processor is registered under the id its APIC reports.
	KEXPECT_EQ(t, read_apic_id(), boot_cpu_apicid);
	KEXPECT_EQ(t, (u32)cpu_apicid_map[0], boot_cpu_apicid);
	KEXPECT_TRUE(t, physid_isset(boot_cpu_apicid, &present_apicid_map));
	KEXPECT_TRUE(t, arch_match_cpu_phys_id(0, boot_cpu_apicid));
	KEXPECT_TRUE(t, lapic_is_integrated());
	KEXPECT_TRUE(t, lapic_get_maxlvt() >= 3);
	KEXPECT_EQ(t, safe_smp_processor_id(), 0);
}

// Setting the processor up again gives the same registers.
// The APIC timer carries the tick: a case that sets the real APIC up again
// (which masks the timer) puts the timer's registers back afterwards.
struct tick_keeper {
	unsigned long flags = arch_local_irq_save();
	u32 lvtt = apic_read(APIC_LVTT);
	u32 tdcr = apic_read(APIC_TDCR);
	u32 tmict = apic_read(APIC_TMICT);
	~tick_keeper()
	{
		apic_write(APIC_TDCR, tdcr);
		apic_write(APIC_LVTT, lvtt);
		apic_write(APIC_TMICT, tmict);
		arch_local_irq_restore(flags);
	}
};

void tc_setup_is_repeatable(ktest *t)
{
	KASSERT_TRUE(t, apic == &apic_default);
	tick_keeper keep;
	u32 before[] = {apic_read(APIC_SPIV), apic_read(APIC_TASKPRI), apic_read(APIC_LVT0),
			apic_read(APIC_LVT1), apic_read(APIC_LVTERR), apic_read(APIC_LDR)};
	setup_local_APIC();
	end_local_APIC_setup();
	u32 after[] = {apic_read(APIC_SPIV), apic_read(APIC_TASKPRI), apic_read(APIC_LVT0),
		       apic_read(APIC_LVT1), apic_read(APIC_LVTERR), apic_read(APIC_LDR)};
	for (unsigned int i = 0; i < ARRAY_SIZE(before); i++)
		KEXPECT_EQ(t, after[i], before[i]);
}

void tc_processor_registration(ktest *t)
{
	unsigned int count = processor_count, disabled = disabled_processor_count;
	unsigned long possible = cpu_possible_bits, present = cpu_present_bits;
	// The boot processor again: already registered, not counted.
	KEXPECT_EQ(t, generic_processor_info(boot_cpu_apicid), 0);
	KEXPECT_EQ(t, processor_count, count);
	// The id the command line disabled is refused and counted.
	u32 saved = disabled_apicid;
	disabled_apicid = 0x42;
	u64 mark = ktest_log_mark();
	KEXPECT_EQ(t, generic_processor_info(0x42), -ENODEV);
	KEXPECT_EQ(t, disabled_processor_count, disabled + 1);
	KEXPECT_TRUE(t, ktest_log_has(mark, "APIC: Disabling requested cpu. Processor "));
	disabled_apicid = saved;
	disabled_processor_count = disabled;
	KEXPECT_EQ(t, cpu_possible_bits, possible);
	KEXPECT_EQ(t, cpu_present_bits, present);
}

// --- A recording register file --------------------------------------------

struct reg_write {
	u32 reg, val;
};

struct fake_apic {
	u32 regs[0x600 / 4];
	reg_write log[64];
	unsigned int nlog;
	bool icr_busy;
	unsigned int eois;
};
fake_apic fake;

u32 fake_read(u32 reg)
{
	if (reg == APIC_ICR && fake.icr_busy)
		return fake.regs[reg / 4] | APIC_ICR_BUSY;
	return reg < sizeof(fake.regs) ? fake.regs[reg / 4] : 0;
}

void fake_write(u32 reg, u32 v)
{
	if (fake.nlog < ARRAY_SIZE(fake.log))
		fake.log[fake.nlog++] = {reg, v};
	if (reg == APIC_EOI)
		fake.eois++;
	if (reg < sizeof(fake.regs))
		fake.regs[reg / 4] = v;
}

void fake_eoi(void)
{
	fake_write(APIC_EOI, 0);
}

u32 fake_get_apic_id(u32 x)
{
	return x >> 24;
}

// The default driver's operations over the recording register file.
const apic_driver_ops apic_fake = {
	.eoi = fake_eoi,
	.native_eoi = nullptr,
	.write = fake_write,
	.read = fake_read,
	.wait_icr_idle = apic_mem_wait_icr_idle,
	.safe_wait_icr_idle = apic_mem_wait_icr_idle_timeout,
	.send_IPI = default_send_IPI_single,
	.send_IPI_mask = default_send_IPI_mask_logical,
	.send_IPI_mask_allbutself = default_send_IPI_mask_allbutself_logical,
	.send_IPI_allbutself = default_send_IPI_allbutself,
	.send_IPI_all = default_send_IPI_all,
	.send_IPI_self = default_send_IPI_self,
	.delivery_mode = APIC_DM_FIXED,
	.flags = APIC_DRV_DEST_LOGICAL,
	.calc_dest_apicid = nullptr,
	.icr_read = native_apic_icr_read,
	.icr_write = native_apic_icr_write,
	.max_apic_id = 0xfe,
	.probe = nullptr,
	.acpi_madt_oem_check = nullptr,
	.apic_id_registered = nullptr,
	.check_apicid_used = nullptr,
	.init_apic_ldr = nullptr,
	.ioapic_phys_id_map = nullptr,
	.cpu_present_to_apicid = nullptr,
	.phys_pkg_id = nullptr,
	.get_apic_id = fake_get_apic_id,
	.set_apic_id = nullptr,
	.wakeup_secondary_cpu = nullptr,
	.wakeup_secondary_cpu_64 = nullptr,
	.name = "ktest-recorder",
};

// Installs the recorder (a fresh register file, version 0x14 with six LVT
// entries) and puts the previous driver back afterwards. Interrupts stay
// off meanwhile: the tick's EOI would land in the recording.
struct recorder {
	unsigned long irq_flags = arch_local_irq_save();
	const apic_driver_ops *saved = apic;
	unsigned long online = cpu_online_bits;
	bool shorthand = ipi_shorthand_allowed;
	int nmi_mode = extnmi_mode;
	explicit recorder(u32 version = 0x00060014)
	{
		memset(&fake, 0, sizeof(fake));
		fake.regs[APIC_LVR / 4] = version;
		fake.regs[APIC_SPIV / 4] = 0xff;
		fake.regs[APIC_LVT0 / 4] = APIC_LVT_MASKED;
		for (int i = 0; i < APIC_EILVT_NR_MAX; i++)
			fake.regs[APIC_EILVTn(i) / 4] = APIC_LVT_MASKED;
		apic_install_driver(&apic_fake);
	}
	~recorder()
	{
		// The real online set first: reinstalling the driver rewrites
		// text and synchronises every online processor.
		cpu_online_bits = online;
		apic_install_driver(saved);
		ipi_shorthand_allowed = shorthand;
		extnmi_mode = nmi_mode;
		arch_local_irq_restore(irq_flags);
	}
	void clear_log() { fake.nlog = 0; }
};

bool log_is(ktest *t, const reg_write *want, unsigned int n)
{
	if (!KEXPECT_EQ(t, fake.nlog, n))
		return false;
	for (unsigned int i = 0; i < n; i++) {
		if (!KEXPECT_EQ(t, fake.log[i].reg, want[i].reg) || !KEXPECT_EQ(t, fake.log[i].val, want[i].val))
			return false;
	}
	return true;
}

void tc_icr_encoding(ktest *t)
{
	recorder r;
	// High word (destination) first, then the low word that sends.
	static const struct {
		u32 dest;
		int vector;
		u32 mode;
		u32 icr2, icr;
	} dest_cases[] = {
		{1u << 2, CALL_FUNCTION_VECTOR, APIC_DEST_LOGICAL, 0x04000000, 0x8fc},
		{3, RESCHEDULE_VECTOR, APIC_DEST_PHYSICAL, 0x03000000, 0x0fd},
		// Vector 2 goes out as an NMI.
		{0xff, NMI_VECTOR, APIC_DEST_PHYSICAL, 0xff000000, 0x400},
		{0x1, NMI_VECTOR, APIC_DEST_LOGICAL, 0x01000000, 0xc00},
	};
	for (const auto &c : dest_cases) {
		r.clear_log();
		__default_send_IPI_dest_field(c.dest, c.vector, c.mode);
		const reg_write want[] = {{APIC_ICR2, c.icr2}, {APIC_ICR, c.icr}};
		log_is(t, want, 2);
	}
	// Shorthands write the low word only.
	static const struct {
		void (*send)(int);
		int vector;
		u32 icr;
	} short_cases[] = {
		{default_send_IPI_allbutself, RESCHEDULE_VECTOR, 0xc00fd},
		{default_send_IPI_all, NMI_VECTOR, 0x80400},
		{default_send_IPI_self, LOCAL_TIMER_VECTOR, 0x400ec},
	};
	for (const auto &c : short_cases) {
		r.clear_log();
		c.send(c.vector);
		const reg_write want[] = {{APIC_ICR, c.icr}};
		log_is(t, want, 1);
	}
	// The ICR accessors.
	r.clear_log();
	native_apic_icr_write(0x4fd, 3);
	const reg_write icr_write[] = {{APIC_ICR2, 0x03000000}, {APIC_ICR, 0x4fd}};
	log_is(t, icr_write, 2);
	KEXPECT_EQ(t, native_apic_icr_read(), 0x03000000000004fdull);
}

void tc_mask_sends(ktest *t)
{
	recorder r;
	cpu_online_bits = 0x3;
	cpumask none = {}, cpu0 = cpumask_of_bits(1), both = cpumask_of_bits(3);

	// An empty logical mask sends nothing; a mask sends once, to the
	// whole first word.
	default_send_IPI_mask_logical(&none, CALL_FUNCTION_VECTOR);
	KEXPECT_EQ(t, fake.nlog, 0u);
	default_send_IPI_mask_logical(&both, CALL_FUNCTION_VECTOR);
	const reg_write logical[] = {{APIC_ICR2, 0x03000000}, {APIC_ICR, 0x8fc}};
	log_is(t, logical, 2);

	// Physical sequences address each processor by its APIC id and skip
	// the caller in the all-but-self form.
	r.clear_log();
	default_send_IPI_mask_sequence_phys(&cpu0, CALL_FUNCTION_SINGLE_VECTOR);
	const reg_write phys[] = {{APIC_ICR2, (u32)cpu_apicid_map[0] << 24}, {APIC_ICR, 0x0fb}};
	log_is(t, phys, 2);
	r.clear_log();
	default_send_IPI_mask_allbutself_phys(&cpu0, CALL_FUNCTION_SINGLE_VECTOR);
	KEXPECT_EQ(t, fake.nlog, 0u);
	default_send_IPI_mask_allbutself_logical(&both, RESCHEDULE_VECTOR);
	const reg_write but_self[] = {{APIC_ICR2, 0x02000000}, {APIC_ICR, 0x8fd}};
	log_is(t, but_self, 2);
}

// Call-function IPIs use a shorthand only when it reaches exactly the
// processors asked for (plus the caller).
void tc_shorthand_policy(ktest *t)
{
	recorder r;
	cpu_online_bits = 0x3;
	cpumask other = cpumask_of_bits(2), both = cpumask_of_bits(3);

	ipi_shorthand_allowed = true;
	native_send_call_func_ipi(&other);
	const reg_write allbut[] = {{APIC_ICR, 0xc00fc}};
	log_is(t, allbut, 1);
	r.clear_log();
	native_send_call_func_ipi(&both);
	const reg_write all[] = {{APIC_ICR, 0x800fc}};
	log_is(t, all, 1);

	r.clear_log();
	ipi_shorthand_allowed = false;
	native_send_call_func_ipi(&other);
	const reg_write masked[] = {{APIC_ICR2, 0x02000000}, {APIC_ICR, 0x8fc}};
	log_is(t, masked, 2);

	// The policy: one online processor, or the option, forbids them.
	cpu_online_bits = 0x1;
	apic_smt_update();
	KEXPECT_FALSE(t, ipi_shorthand_allowed);
	int off = ipi_shorthand_off;
	ipi_shorthand_off = 1;
	cpu_online_bits = 0x3;
	apic_smt_update();
	KEXPECT_FALSE(t, ipi_shorthand_allowed);
	ipi_shorthand_off = off;

	// Fewer than two online processors: nothing to send.
	r.clear_log();
	cpu_online_bits = 0x1;
	apic_send_IPI_allbutself(CALL_FUNCTION_VECTOR);
	KEXPECT_EQ(t, fake.nlog, 0u);
}

// An NMI goes out even when the ICR never becomes idle, after 1000 counted
// checks.
void tc_nmi_past_busy_icr(ktest *t)
{
	recorder r;
	fake.icr_busy = true;
	unsigned int retries = icr_read_retry_count[0];
	__default_send_IPI_dest_field(1, NMI_VECTOR, APIC_DEST_LOGICAL);
	KEXPECT_EQ(t, icr_read_retry_count[0] - retries, 1000u);
	const reg_write want[] = {{APIC_ICR2, 0x01000000}, {APIC_ICR, 0xc00}};
	log_is(t, want, 2);
	KEXPECT_EQ(t, apic_mem_wait_icr_idle_timeout(), (u32)APIC_ICR_BUSY);
	fake.icr_busy = false;
	KEXPECT_EQ(t, apic_mem_wait_icr_idle_timeout(), 0u);
	icr_read_retry_count[0] = retries;
}

// Set-up of an APIC on the register file: an integrated one, and a discrete
// 82489DX, which has no ESR and a level-triggered LINT1.
void tc_setup_sequence(ktest *t)
{
	static const struct {
		u32 version;
		int extnmi;
		u32 lvt1, lvterr;
		int maxlvt;
		const char *msg;
	} cases[] = {
		{0x00060014, 0, APIC_DM_NMI, ERROR_APIC_VECTOR, 6, nullptr},
		{0x00060014, 2, APIC_DM_NMI | APIC_LVT_MASKED, ERROR_APIC_VECTOR, 6, nullptr},
		{0x00060014, 1, APIC_DM_NMI, ERROR_APIC_VECTOR, 6, nullptr},
		{0x00030001, 0, APIC_DM_NMI | APIC_LVT_LEVEL_TRIGGER, 0, 2, "No ESR for 82489DX."},
	};
	// The 8259 path: the boot processor takes ExtINT through LINT0.
	ktest_restore<bool> pic_path(&ioapic_is_disabled, true);
	for (const auto &c : cases) {
		recorder r(c.version);
		extnmi_mode = c.extnmi;
		u64 mark = ktest_log_mark();
		setup_local_APIC();
		end_local_APIC_setup();
		KEXPECT_EQ(t, lapic_get_maxlvt(), c.maxlvt);
		KEXPECT_EQ(t, fake.regs[APIC_SPIV / 4], 0x1ffu);
		KEXPECT_EQ(t, fake.regs[APIC_TASKPRI / 4], 0x10u);
		KEXPECT_EQ(t, fake.regs[APIC_LVT0 / 4], APIC_DM_EXTINT);
		KEXPECT_EQ(t, fake.regs[APIC_LVT1 / 4], c.lvt1);
		KEXPECT_EQ(t, fake.regs[APIC_LVTERR / 4], c.lvterr);
		KEXPECT_EQ(t, fake.regs[APIC_LVTT / 4], APIC_LVT_MASKED | LOCAL_TIMER_VECTOR);
		if (c.msg)
			KEXPECT_TRUE(t, ktest_log_has(mark, c.msg));
		// Clearing masks everything.
		clear_local_APIC();
		KEXPECT_EQ(t, fake.regs[APIC_LVT0 / 4], APIC_LVT_MASKED);
		KEXPECT_EQ(t, fake.regs[APIC_LVT1 / 4], APIC_LVT_MASKED);
		KEXPECT_EQ(t, fake.regs[APIC_LVTT / 4], APIC_LVT_MASKED);
	}
}

// Stale in-service bits from before this kernel get one EOI each.
void tc_setup_drains_isr(ktest *t)
{
	recorder r;
	fake.regs[(APIC_ISR + 0x30) / 4] = 0x5; // vectors 0x60 and 0x62
	// The register file does not clear ISR on EOI: 512 passes, then the
	// report.
	u64 mark = ktest_log_mark();
	setup_local_APIC();
	KEXPECT_EQ(t, fake.eois, 2u * 512);
	KEXPECT_TRUE(t, ktest_log_has(mark, "APIC: Stale IRR: "));
}

void tc_spurious_handler(ktest *t)
{
	recorder r;
	unsigned int count = irq_spurious_count[0];
	fake.regs[(APIC_ISR + 0x10) / 4] = 1u << 1; // vector 0x21 in service
	static const struct {
		u32 vector;
		unsigned int eois;
		const char *msg;
	} cases[] = {
		{0x21, 1, "Spurious interrupt (vector 0x21) on CPU#0. Acked"},
		{0x22, 0, "Spurious interrupt (vector 0x22) on CPU#0. Not pending!"},
		{0xff, 0, "Spurious APIC interrupt (vector 0xFF) on CPU#0, should never happen."},
	};
	for (const auto &c : cases) {
		fake.eois = 0;
		u64 mark = ktest_log_mark();
		spurious_interrupt_handler(c.vector);
		KEXPECT_EQ(t, fake.eois, c.eois);
		KEXPECT_TRUE(t, ktest_log_has(mark, c.msg));
	}
	KEXPECT_EQ(t, irq_spurious_count[0] - count, 3u);
	irq_spurious_count[0] = count;
}

// An error interrupt clears and reads the error status, acknowledges, and
// counts in the one counter the "ERR" row of /proc/interrupts shows.
void tc_error_handler_counts_err(ktest *t)
{
	recorder r;
	unsigned int before = READ_ONCE(spurious_error_count);
	fake.eois = 0;
	error_interrupt_handler();
	KEXPECT_EQ(t, fake.eois, 1u);
	KEXPECT_EQ(t, READ_ONCE(spurious_error_count) - before, 1u);
	KEXPECT_EQ(t, arch_irq_stat() - before, 1u);
	__atomic_fetch_sub(&spurious_error_count, 1, __ATOMIC_RELAXED);
}

void tc_extended_lvt(ktest *t)
{
	recorder r;
	KEXPECT_EQ(t, setup_APIC_eilvt(4, 0x30, 0, 0), -EINVAL);
	// The same vector twice (as from two processors) succeeds both times.
	KEXPECT_EQ(t, setup_APIC_eilvt(1, 0x30, 0, 0), 0);
	KEXPECT_EQ(t, fake.regs[APIC_EILVTn(1) / 4], 0x30u);
	KEXPECT_EQ(t, setup_APIC_eilvt(1, 0x30, 0, 0), 0);
	// Another vector on a held offset: refused, register unchanged.
	KEXPECT_EQ(t, setup_APIC_eilvt(1, 0x31, 0, 0), -EINVAL);
	KEXPECT_EQ(t, fake.regs[APIC_EILVTn(1) / 4], 0x30u);
	// The register holds another vector on this processor.
	fake.regs[APIC_EILVTn(2) / 4] = 0x44;
	KEXPECT_EQ(t, setup_APIC_eilvt(2, 0x45, 0, 0), -EBUSY);
	// Masking always succeeds and frees the offsets again.
	KEXPECT_EQ(t, setup_APIC_eilvt(1, 0, 0, 1), 0);
	KEXPECT_EQ(t, fake.regs[APIC_EILVTn(1) / 4], APIC_LVT_MASKED);
	KEXPECT_EQ(t, setup_APIC_eilvt(2, 0, 0, 1), 0);
}

// The timer's register programming: periodic with the divider and period,
// one-shot without a period, and TSC-deadline mode with neither.
void tc_timer_programming(ktest *t)
{
	recorder r;
	__setup_APIC_LVTT(1600000, 0, 1);
	KEXPECT_EQ(t, fake.regs[APIC_LVTT / 4], LOCAL_TIMER_VECTOR | APIC_LVT_TIMER_PERIODIC);
	KEXPECT_EQ(t, fake.regs[APIC_TDCR / 4] & 0xf, APIC_TDR_DIV_16);
	KEXPECT_EQ(t, fake.regs[APIC_TMICT / 4], 100000u);

	r.clear_log();
	fake.regs[APIC_TDCR / 4] = 0xf0;
	__setup_APIC_LVTT(1600000, 1, 0);
	KEXPECT_EQ(t, fake.regs[APIC_LVTT / 4], LOCAL_TIMER_VECTOR | APIC_LVT_MASKED);
	KEXPECT_EQ(t, fake.regs[APIC_TDCR / 4], 0xf3u);
	const reg_write oneshot[] = {{APIC_LVTT, LOCAL_TIMER_VECTOR | APIC_LVT_MASKED}, {APIC_TDCR, 0xf3}};
	log_is(t, oneshot, 2);

	// TSC-deadline mode, with the capability faked on.
	bool had = boot_cpu_has(cap_tsc_deadline_timer);
	set_cpu_cap(&boot_cpu_data, cap_tsc_deadline_timer);
	r.clear_log();
	__setup_APIC_LVTT(1600000, 1, 1);
	const reg_write deadline[] = {{APIC_LVTT, LOCAL_TIMER_VECTOR | APIC_LVT_TIMER_TSCDEADLINE}};
	log_is(t, deadline, 1);
	if (!had)
		clear_cpu_cap(&boot_cpu_data, cap_tsc_deadline_timer);

	// A discrete 82489DX counts the divided clock.
	recorder discrete(0x00030001);
	__setup_APIC_LVTT(1600000, 0, 1);
	KEXPECT_EQ(t, fake.regs[APIC_LVTT / 4], LOCAL_TIMER_VECTOR | APIC_LVT_TIMER_PERIODIC | 0x80000u);
}

// The boot processor's timer was calibrated against the TSC: measured
// against the TSC over the same window, its count rate matches the
// calibration within 2%. Without instruction counting both clocks follow the
// host, whose scheduler may stop the machine between two reads: a few windows
// are tried and the closest one counts.
void tc_timer_calibrated(ktest *t)
{
	KASSERT_TRUE(t, apic == &apic_default);
	KASSERT_TRUE(t, lapic_timer_period >= 10000 && tsc_khz != 0);
	u32 lvtt = apic_read(APIC_LVTT);
	// The timer may be carrying the tick: its period is put back as well.
	u32 tmict = apic_read(APIC_TMICT);
	u64 best_error = ~0ull, best_want = 0;
	for (int attempt = 0; attempt < 5 && best_error * 50 > best_want; attempt++) {
		unsigned long flags;
		local_irq_save(flags);
		__setup_APIC_LVTT(0xffffffff, 0, 0);
		u64 t0 = rdtsc();
		u32 c0 = apic_read(APIC_TMCCT);
		udelay(10000);
		u32 c1 = apic_read(APIC_TMCCT);
		u64 t1 = rdtsc();
		apic_write(APIC_TMICT, 0);
		apic_write(APIC_LVTT, lvtt);
		apic_write(APIC_TMICT, tmict);
		local_irq_restore(flags);
		// Counts at divider 16 expected in t1 - t0 cycles: a tick's worth
		// (lapic_timer_period / 16) per tsc_khz * 10 cycles.
		u64 want = (t1 - t0) * (lapic_timer_period / 16) / ((u64)tsc_khz * (1000 / HZ));
		u64 got = c0 - c1;
		u64 error = got > want ? got - want : want - got;
		if (error * best_want < best_error * want || !best_want) {
			best_error = error;
			best_want = want;
		}
	}
	KEXPECT_TRUE(t, best_want && best_error <= best_want / 50);
	KEXPECT_EQ(t, apic_read(APIC_LVTT), lvtt);
}

} // namespace

KTEST_SUITE(apic, KTEST_CASE(tc_boot_cpu_setup), KTEST_CASE(tc_setup_is_repeatable),
	    KTEST_CASE(tc_processor_registration), KTEST_CASE(tc_icr_encoding), KTEST_CASE(tc_mask_sends),
	    KTEST_CASE(tc_shorthand_policy), KTEST_CASE(tc_nmi_past_busy_icr), KTEST_CASE(tc_setup_sequence),
	    KTEST_CASE(tc_setup_drains_isr), KTEST_CASE(tc_spurious_handler), KTEST_CASE(tc_error_handler_counts_err),
	    KTEST_CASE(tc_extended_lvt),
	    KTEST_CASE(tc_timer_programming), KTEST_CASE(tc_timer_calibrated));
