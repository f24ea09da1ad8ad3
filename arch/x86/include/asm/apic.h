// The local APIC: register map, the APIC driver table through which every
// access goes, and the set-up, IPI and registration interfaces.
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>
#include <omvek/cpumask.h>
#include <omvek/static_call.h>
#include <asm/irq_vectors.h>

// Registers (offsets into the 4 KiB window; 32 bits at 16-byte spacing).
#define APIC_ID 0x020
#define APIC_LVR 0x030
#define APIC_TASKPRI 0x080
#define APIC_EOI 0x0b0
#define APIC_LDR 0x0d0
#define APIC_DFR 0x0e0
#define APIC_SPIV 0x0f0
#define APIC_ISR 0x100
#define APIC_IRR 0x200
#define APIC_ESR 0x280
#define APIC_LVTCMCI 0x2f0
#define APIC_ICR 0x300
#define APIC_ICR2 0x310
#define APIC_LVTT 0x320
#define APIC_LVTTHMR 0x330
#define APIC_LVTPC 0x340
#define APIC_LVT0 0x350
#define APIC_LVT1 0x360
#define APIC_LVTERR 0x370
#define APIC_TMICT 0x380
#define APIC_TMCCT 0x390
#define APIC_TDCR 0x3e0
#define APIC_EILVTn(n) (0x500 + 0x10 * (n))
#define APIC_EILVT_NR_MAX 4

// Bits.
#define APIC_TPRI_MASK 0xffu
#define APIC_SPIV_APIC_ENABLED 0x100u
#define APIC_SPIV_FOCUS_DISABLED 0x200u
#define APIC_DFR_FLAT 0xffffffffu
#define APIC_LVT_MASKED 0x10000u
#define APIC_LVT_LEVEL_TRIGGER 0x8000u
#define APIC_LVT_REMOTE_IRR 0x4000u
#define APIC_INPUT_POLARITY 0x2000u
#define APIC_SEND_PENDING 0x1000u
#define APIC_MODE_MASK 0x700u
#define APIC_DM_FIXED 0x000u
#define APIC_DM_NMI 0x400u
#define APIC_DM_EXTINT 0x700u
#define APIC_DEST_LOGICAL 0x800u
#define APIC_DEST_PHYSICAL 0x000u
#define APIC_DEST_SELF 0x40000u
#define APIC_DEST_ALLINC 0x80000u
#define APIC_DEST_ALLBUT 0xc0000u
#define APIC_ICR_BUSY 0x1000u
#define APIC_LVT_TIMER_PERIODIC 0x20000u
#define APIC_LVT_TIMER_TSCDEADLINE 0x40000u
#define APIC_TDR_DIV_16 0x3u

#define APIC_DEFAULT_PHYS_BASE 0xfee00000u
#define MSR_IA32_APICBASE 0x1b
#define MSR_IA32_APICBASE_ENABLE (1u << 11)
#define MSR_IA32_APICBASE_BASE 0xfffff000u

#define BAD_APICID 0xffu

// Flag word of a driver.
#define APIC_DRV_ESR_DISABLED 0x1u
#define APIC_DRV_DEST_LOGICAL 0x2u
#define APIC_DRV_SET_MAX_APICID 0x4u
#define APIC_DRV_NMI_TO_OFFLINE_CPU 0x8u

// A 256-bit map of APIC ids.
struct physid_mask {
	u32 mask[8];
};

// One APIC driver: a constant table chosen once at boot.
struct apic_driver_ops {
	void (*eoi)(void);
	void (*native_eoi)(void);
	void (*write)(u32 reg, u32 v);
	u32 (*read)(u32 reg);
	void (*wait_icr_idle)(void);
	u32 (*safe_wait_icr_idle)(void);
	void (*send_IPI)(int cpu, int vector);
	void (*send_IPI_mask)(const cpumask *mask, int vector);
	void (*send_IPI_mask_allbutself)(const cpumask *mask, int vector);
	void (*send_IPI_allbutself)(int vector);
	void (*send_IPI_all)(int vector);
	void (*send_IPI_self)(int vector);
	u32 delivery_mode;
	u32 flags;
	u32 (*calc_dest_apicid)(unsigned int cpu);
	u64 (*icr_read)(void);
	void (*icr_write)(u32 low, u32 high);
	u32 max_apic_id;
	int (*probe)(void);
	int (*acpi_madt_oem_check)(const char *oem_id, const char *oem_table_id);
	bool (*apic_id_registered)(void);
	bool (*check_apicid_used)(const physid_mask *map, u32 apicid);
	void (*init_apic_ldr)(void);
	void (*ioapic_phys_id_map)(const physid_mask *phys_map, physid_mask *retmap);
	u32 (*cpu_present_to_apicid)(int mps_cpu);
	u32 (*phys_pkg_id)(u32 cpuid_apic, int index_msb);
	u32 (*get_apic_id)(u32 id);
	u32 (*set_apic_id)(u32 apicid);
	int (*wakeup_secondary_cpu)(u32 apicid, unsigned long start_eip);
	int (*wakeup_secondary_cpu_64)(u32 apicid, unsigned long start_eip);
	const char *name;
};

// The current driver and the two built-in ones.
extern const apic_driver_ops *apic;
extern const apic_driver_ops apic_default;
extern const apic_driver_ops apic_noop;

// The "noop" driver's operations, also the static calls' first targets.
void noop_apic_eoi(void);
u64 noop_apic_icr_read(void);
void noop_apic_icr_write(u32 low, u32 high);
u32 noop_apic_read(u32 reg);
void noop_apic_write(u32 reg, u32 v);
void noop_send_IPI(int cpu, int vector);
void noop_send_IPI_mask(const cpumask *mask, int vector);
void noop_send_IPI_shorthand(int vector);
void noop_apic_wait_icr_idle(void);
int noop_wakeup_secondary_cpu(u32 apicid, unsigned long start_eip);

// The hot paths reach the current driver's operations through these.
DECLARE_STATIC_CALL(apic_call_eoi, void(void));
DECLARE_STATIC_CALL(apic_call_native_eoi, void(void));
DECLARE_STATIC_CALL(apic_call_icr_read, u64(void));
DECLARE_STATIC_CALL(apic_call_icr_write, void(u32, u32));
DECLARE_STATIC_CALL(apic_call_read, u32(u32));
DECLARE_STATIC_CALL(apic_call_write, void(u32, u32));
DECLARE_STATIC_CALL(apic_call_send_IPI, void(int, int));
DECLARE_STATIC_CALL(apic_call_send_IPI_mask, void(const cpumask *, int));
DECLARE_STATIC_CALL(apic_call_send_IPI_mask_allbutself, void(const cpumask *, int));
DECLARE_STATIC_CALL(apic_call_send_IPI_allbutself, void(int));
DECLARE_STATIC_CALL(apic_call_send_IPI_all, void(int));
DECLARE_STATIC_CALL(apic_call_send_IPI_self, void(int));
DECLARE_STATIC_CALL(apic_call_wait_icr_idle, void(void));
DECLARE_STATIC_CALL(apic_call_wakeup_secondary_cpu, int(u32, unsigned long));
DECLARE_STATIC_CALL(apic_call_wakeup_secondary_cpu_64, int(u32, unsigned long));

static inline u32 apic_read(u32 reg) { return static_call(apic_call_read)(reg); }
static inline void apic_write(u32 reg, u32 v) { static_call(apic_call_write)(reg, v); }
static inline void apic_eoi(void) { static_call(apic_call_eoi)(); }
static inline u64 apic_icr_read(void) { return static_call(apic_call_icr_read)(); }
static inline void apic_icr_write(u32 low, u32 high) { static_call(apic_call_icr_write)(low, high); }
static inline void apic_wait_icr_idle(void) { static_call_cond(apic_call_wait_icr_idle)(); }
static inline void __apic_send_IPI(int cpu, int vector) { static_call(apic_call_send_IPI)(cpu, vector); }
static inline void __apic_send_IPI_mask(const cpumask *mask, int vector)
{
	static_call(apic_call_send_IPI_mask)(mask, vector);
}
static inline void __apic_send_IPI_mask_allbutself(const cpumask *mask, int vector)
{
	static_call(apic_call_send_IPI_mask_allbutself)(mask, vector);
}
static inline void __apic_send_IPI_allbutself(int vector) { static_call(apic_call_send_IPI_allbutself)(vector); }
static inline void __apic_send_IPI_all(int vector) { static_call(apic_call_send_IPI_all)(vector); }
static inline void __apic_send_IPI_self(int vector) { static_call(apic_call_send_IPI_self)(vector); }

static inline u32 read_apic_id(void) { return apic->get_apic_id(apic_read(APIC_ID)); }

// --- Driver installation (arch/x86/kernel/apic/init.cc) ---
// Makes drv the current driver and refreshes the static calls; logs the
// switch. No effect when drv is current already.
void apic_install_driver(const apic_driver_ops *drv);
void apic_setup_apic_calls(void);
// The driver for this machine: the one "apic=" named, else the first
// whose probe accepts it.
const apic_driver_ops *apic_probe_driver(void);

// --- Memory accessors and ICR (arch/x86/kernel/apic/ipi.cc) ---
u32 native_apic_mem_read(u32 reg);
void native_apic_mem_write(u32 reg, u32 v);
void native_apic_mem_eoi(void);
u64 native_apic_icr_read(void);
void native_apic_icr_write(u32 low, u32 high);
void apic_mem_wait_icr_idle(void);
u32 apic_mem_wait_icr_idle_timeout(void);
void __default_send_IPI_dest_field(u32 dest, int vector, u32 dest_mode);
void __default_send_IPI_shortcut(u32 shortcut, int vector);
void default_send_IPI_single(int cpu, int vector);
void default_send_IPI_single_phys(int cpu, int vector);
void default_send_IPI_mask_sequence_phys(const cpumask *mask, int vector);
void default_send_IPI_mask_allbutself_phys(const cpumask *mask, int vector);
void default_send_IPI_mask_sequence_logical(const cpumask *mask, int vector);
void default_send_IPI_mask_allbutself_logical(const cpumask *mask, int vector);
void default_send_IPI_mask_logical(const cpumask *mask, int vector);
void default_send_IPI_allbutself(int vector);
void default_send_IPI_all(int vector);
void default_send_IPI_self(int vector);
void apic_send_IPI_allbutself(unsigned int vector);
void native_smp_send_reschedule(int cpu);
void native_send_call_func_single_ipi(int cpu);
void native_send_call_func_ipi(const cpumask *mask);
void apic_send_nmi_to_offline_cpu(unsigned int cpu);
void apic_smt_update(void);
int safe_smp_processor_id(void);
// Whether shorthand broadcasts may be used; "no_ipi_broadcast=" forbids them.
extern bool ipi_shorthand_allowed;
extern int ipi_shorthand_off;
// Processors that have been brought up at least once.
extern unsigned long cpus_booted_once_bits;

// --- The local APIC (arch/x86/kernel/apic/apic.cc) ---
extern int apic_verbose_level;
extern int extnmi_mode; // 0 boot processor, 1 all, 2 none
extern bool board_pic_mode;
extern bool lapic_via_apicbase;
extern unsigned long lapic_mmio_base;
extern u32 mp_lapic_addr;
extern bool apic_is_disabled;
extern u32 boot_cpu_apicid;
extern u32 disabled_apicid;
extern unsigned int processor_count;
extern unsigned int disabled_processor_count;
extern u32 logical_cpuid_table[NR_CPUS];
extern physid_mask present_apicid_map;
extern u16 cpu_apicid_map[NR_CPUS];
// Timer counts per tick at divider 1; 0 until known.
extern unsigned int lapic_timer_period;
// Counters shown in /proc/interrupts.
extern unsigned int irq_spurious_count[NR_CPUS];
extern unsigned int icr_read_retry_count[NR_CPUS];

int lapic_get_maxlvt(void);
bool lapic_is_integrated(void);
u32 get_physical_broadcast(void);
bool arch_match_cpu_phys_id(int cpu, u64 phys_id);
void setup_local_APIC(void);
void end_local_APIC_setup(void);
void apic_ap_setup(void);
void clear_local_APIC(void);
void apic_soft_disable(void);
void disable_local_APIC(void);
void lapic_shutdown(void);
int lapic_suspend(void);
void lapic_resume(void);
void disconnect_bsp_APIC(int virt_wire_setup);
[[nodiscard]] int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask);
int generic_processor_info(u32 apicid);
// Reads the window's address, maps it and registers the boot processor.
void register_lapic_address(u32 address);
// Interrupt-mode set-up of the boot processor: chooses the driver and
// programs the local APIC (interrupts stay off).
void apic_intr_mode_init(void);
// Bodies of the spurious- and error-vector handlers.
void spurious_interrupt_handler(u32 vector);
void error_interrupt_handler(void);

// --- The APIC timer (arch/x86/kernel/apic/apic_timer.cc) ---
struct clockevents_device;
extern unsigned int local_timer_interrupt_count[NR_CPUS];
// Programs the timer LVT, divider and (periodic) period; clocks counts per
// tick at divider 1.
void __setup_APIC_LVTT(unsigned int clocks, int oneshot, int irqen);
int lapic_next_deadline(unsigned long delta, clockevents_device *evt);
int lapic_timer_shutdown(clockevents_device *evt);
void setup_APIC_timer(void);
void setup_secondary_APIC_clock(void);
void lapic_update_tsc_freq(void);
struct entry_register_frame;
void local_apic_timer_interrupt(entry_register_frame *regs);
// Calibrates the timer on the boot processor and registers its device.
void setup_boot_APIC_clock(void);

// APIC id map helpers.
static inline void physid_set(u32 id, physid_mask *m) { m->mask[(id & 0xff) / 32] |= 1u << (id % 32); }
static inline bool physid_isset(u32 id, const physid_mask *m)
{
	return id < 256 && (m->mask[id / 32] >> (id % 32)) & 1;
}
