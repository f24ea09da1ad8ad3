// Bringing the other processors up, the topology maps and the SMP
// operations of the platform.
#pragma once

#include <omvek/types.h>
#include <omvek/cpumask.h>

struct task_struct;

// The platform's SMP operations; one native table.
struct smp_operations {
	void (*smp_prepare_boot_cpu)(void);
	void (*smp_prepare_cpus)(unsigned int max_cpus);
	void (*smp_cpus_done)(unsigned int max_cpus);
	void (*stop_other_cpus)(int wait);
	void (*crash_stop_other_cpus)(void);
	void (*smp_send_reschedule)(int cpu);
	void (*cleanup_dead_cpu)(unsigned int cpu);
	void (*poll_sync_state)(void);
	int (*kick_ap_alive)(unsigned int cpu, task_struct *tidle);
	int (*cpu_disable)(void);
	void (*cpu_die)(unsigned int cpu);
	void (*play_dead)(void);
	void (*send_call_func_ipi)(const cpumask *mask);
	void (*send_call_func_single_ipi)(int cpu);
};
extern smp_operations smp_ops;

// Boot option "possible_cpus=" (-1: not given), the possible-processor
// total and the delay after INIT in microseconds (all ones: not set).
extern int possible_cpus_setting;
extern unsigned int total_cpus;
extern unsigned int init_udelay;

// Processors the firmware tables list, as the ACPI and MP parsers find
// them (at most 8 are remembered); registered with the APIC code when SMP
// is prepared.
void smp_record_processor(u32 apicid, bool enabled);

// Start-up, from the end of setup_arch: the possible processors.
void prefill_possible_map(void);

void native_smp_prepare_boot_cpu(void);
void native_smp_prepare_cpus(unsigned int max_cpus);
void native_smp_cpus_done(unsigned int max_cpus);
[[nodiscard]] int native_kick_ap(unsigned int cpu, task_struct *tidle);
[[nodiscard]] int common_cpu_up(unsigned int cpu, task_struct *idle);
void disable_smp(void);
void arch_disable_smp_support(void);
void native_stop_other_cpus(int wait);

// Taking a processor down: on itself, leaving the online mask with its
// interrupts moved (0 or an error); on the controlling processor, waiting
// for it to die; the dead loop.
[[nodiscard]] int __cpu_disable(void);
[[nodiscard]] int native_cpu_disable(void);
void native_cpu_die(unsigned int cpu);
[[noreturn]] void native_play_dead(void);

// Hooks of the hot-plug core.
[[nodiscard]] int arch_cpuhp_kick_ap_alive(unsigned int cpu, task_struct *tidle);
void arch_cpuhp_cleanup_kick_cpu(unsigned int cpu);
void arch_cpuhp_cleanup_dead_cpu(unsigned int cpu);

// --- Topology maps ---
DECLARE_PER_CPU(cpumask, cpu_die_map);
DECLARE_PER_CPU(cpumask, cpu_llc_shared_map);
DECLARE_PER_CPU(cpumask, cpu_l2c_shared_map);
DECLARE_PER_CPU(u16, cpu_llc_id);
DECLARE_PER_CPU(u16, cpu_l2c_id);
extern unsigned int smp_num_siblings;
extern unsigned int max_smt_threads;
extern unsigned int __max_die_per_package;
extern unsigned int __max_logical_packages;

void smp_store_cpu_info(int cpu);
void set_cpu_sibling_map(int cpu);
void remove_siblinginfo(int cpu);

// --- Stopping (arch/x86/kernel/smp.cc) ---
// -1 until a processor starts stopping the others.
extern int stopper_cpu;
extern unsigned long stop_pending_bits;
// Never returns: this processor leaves the stop mask and halts.
[[noreturn]] void stop_this_cpu(void *dummy);
// Set by the reboot code when the other processors are not to get NMIs.
extern bool smp_no_nmi_ipi;

// --- TSC synchronisation (arch/x86/kernel/tsc_sync.cc) ---
void check_tsc_sync_source(void *cpu);
void check_tsc_sync_target(void);
// Counters of the last warp test, for reports.
extern unsigned int tsc_sync_checks, tsc_sync_warps;
