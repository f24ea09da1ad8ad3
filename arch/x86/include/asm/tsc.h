// The time-stamp counter: its calibration, the scheduler clock built on it
// and the rules that declare it unstable.
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>

// The 8254 PIT input clock, the ACPI power-management timer's rate and the
// tick rate the calibration windows are sized for.
#define PIT_TICK_RATE 1193182ul
#define PMTMR_TICKS_PER_SEC 3579545ul
#define TSC_CALIBRATE_HZ 100

// --- Pure arithmetic of the calibration (arch/x86/lib/tsc_calc.cc) --------

// The "no result" value of the reference measurements.
constexpr unsigned long TSC_REF_NONE = ~0ul;

// CPUID leaf 0x15 (and 0x16 as the crystal's fallback) read into a TSC
// rate. Outputs the crystal kHz (0 when unknown) and whether the rate
// counts as known outright (a crystal the leaf names).
struct tsc_cpuid_freq {
	u32 tsc_khz;
	u32 crystal_khz;
	bool known_freq;
	bool reliable;
};
tsc_cpuid_freq tsc_freq_from_cpuid(u32 denominator, u32 numerator, u32 crystal_hz, u8 model,
				   int cpuid_level, u32 base_mhz);

// The Atom frequency table: kHz from the FSB index and the bus ratio of a
// family 6 model, 0 when the model is not in the table. *freq_khz gets the
// bus frequency (0: the index is unknown) and *uses_platform_info whether
// the ratio comes from MSR_PLATFORM_INFO (else MSR_IA32_PERF_STATUS).
bool tsc_msr_model_known(u8 model, bool *uses_platform_info, u32 *index_mask);
u32 tsc_msr_khz(u8 model, u32 ratio, u32 index, u32 *freq_khz);

// Reference frequencies in kHz over a window of deltatsc cycles; the HPET
// counts wrap at 2^32 and the PM timer at 2^24. TSC_REF_NONE when there is
// nothing to compare against.
unsigned long calc_hpet_ref(u64 deltatsc, u64 hpet1, u64 hpet2, u32 hpet_period_fs);
unsigned long calc_pmtimer_ref(u64 deltatsc, u64 pm1, u64 pm2);

// One PIT window of the slow calibration: loops TSC reads between t1 and
// t2, consecutive reads at least delmin and at most delmax apart. kHz, or
// TSC_REF_NONE when too few reads were made or an SMI stretched one step.
unsigned long pit_window_khz(unsigned long loops, unsigned long min_loops, u64 delmin, u64 delmax,
			     u64 t1, u64 t2, unsigned long ms);

// True when the PIT result lies within 10% of the reference result.
bool pit_matches_ref(unsigned long pit_khz, unsigned long ref_khz);

// The fast PIT calibration after i steps of 256 PIT counts: the verdict on
// the uncertainty d1 + d2 of a window of delta cycles, and its result.
enum class quick_pit_step { give_up, more, done };
quick_pit_step quick_pit_verdict(u64 d1, u64 d2, u64 delta, unsigned int i);
unsigned long quick_pit_khz(u64 delta, unsigned int i);

// Makes the processor and TSC rates agree: a missing TSC rate takes the
// processor's; a processor rate more than 10% away takes the TSC's.
void tsc_reconcile_khz(unsigned int *cpu_khz_p, unsigned int *tsc_khz_p);

// Whether a refined rate freq may replace tsc_khz (within 1%), and whether
// a known rate differs from a measured one by more than 500 ppm.
bool tsc_refine_acceptable(unsigned long tsc_khz_now, unsigned long freq);
bool tsc_known_freq_deviates(unsigned long tsc_khz_now, unsigned long freq);

// Cycles to nanoseconds with a 96-bit intermediate product.
u64 cyc2ns_scale(u64 cycles, u32 mult, u32 shift, u64 offset);

// Always Running Timer values into TSC values.
u64 art_to_tsc(u64 art, u32 denominator, u32 numerator, u64 offset);
u64 art_ns_to_tsc(u64 art_ns, u32 tsc_khz_now);

// --- The kernel's TSC (arch/x86/kernel/tsc.cc, tsc_msr.cc) -----------------

struct clocksource;
struct notifier_block;

extern unsigned int cpu_khz;
extern unsigned int tsc_khz;
extern int tsc_clocksource_reliable;

unsigned long native_calibrate_tsc(void);
unsigned long native_calibrate_cpu_early(void);
unsigned long native_calibrate_cpu(void);
unsigned long cpu_khz_from_msr(void);
unsigned long quick_pit_calibrate(void);
unsigned long pit_hpet_ptimer_calibrate_cpu(void);
void recalibrate_cpu_khz(void);

// The start-up passes: early after identification, late in start-up.
void tsc_early_init(void);
void tsc_init(void);

// Nanoseconds since start-up on this processor.
u64 sched_clock(void);
u64 native_sched_clock(void);
bool using_native_sched_clock(void);

void mark_tsc_unstable(const char *reason);
int check_tsc_unstable(void);
int unsynchronized_tsc(void);
bool tsc_clocksource_watchdog_disabled(void);
unsigned long calibrate_delay_is_known(void);

void __set_cyc2ns_scale(unsigned long khz, int cpu, u64 tsc_now);
void tsc_save_sched_clock_state(void);
void tsc_restore_sched_clock_state(void);

// The per-processor cycles-to-nanoseconds record: readers take the copy
// the sequence counter's low bit selects.
struct cyc2ns_data {
	u32 cyc2ns_mul;
	u32 cyc2ns_shift;
	u64 cyc2ns_offset;
};
struct cyc2ns {
	cyc2ns_data data[2];
	u32 seq;
};

// A counter value and the clock source it belongs to (null when the
// processor has no Always Running Timer).
struct system_counterval {
	u64 cycles;
	clocksource *cs;
};

// Always Running Timer values, in its own counts or in nanoseconds, as TSC
// values.
system_counterval convert_art_to_tsc(u64 art);
system_counterval convert_art_ns_to_tsc(u64 art_ns);

void cyc2ns_read_begin(cyc2ns_data *data);
void cyc2ns_read_end(void);
