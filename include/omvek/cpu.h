// Processor hot-plug: bringing processors up and holding them from coming
// or going.
#pragma once

#include <omvek/compiler.h>
#include <omvek/types.h>
#include <omvek/cpuhotplug.h>

// Readers (for example code rewriting text other processors run) keep the
// set of online processors stable until they unlock; nests.
void cpus_read_lock(void);
void cpus_read_unlock(void);
[[nodiscard]] bool cpus_read_trylock(void);
void cpus_write_lock(void);
void cpus_write_unlock(void);
static inline void lockdep_assert_cpus_held(void) {}

// The processor-maps mutex, serialising every bring-up and take-down.
void cpu_maps_update_begin(void);
void cpu_maps_update_done(void);
void cpu_hotplug_disable(void);
void cpu_hotplug_enable(void);

// Brings cpu up to target (CPUHP_ONLINE for a full bring-up); 0, -EINVAL
// (not possible or not present), -EBUSY (hot-plug disabled), or the error
// of the state that failed (the walk is rolled back).
[[nodiscard]] int cpu_up(unsigned int cpu, enum cpuhp_state target);
// Takes cpu down to target (CPUHP_OFFLINE for a full take-down); 0,
// -EBUSY (hot-plug disabled, or cpu the last one online), -EINVAL, or the
// error of the state that failed (the walk is rolled back).
[[nodiscard]] int cpu_down(unsigned int cpu, enum cpuhp_state target);
// Whole take-down and bring-up of one processor.
[[nodiscard]] int remove_cpu(unsigned int cpu);
[[nodiscard]] int add_cpu(unsigned int cpu);
// The next walk of cpu that reaches state fail fails there once with
// -EAGAIN (-1 clears it); -EINVAL for a state that cannot be failed.
[[nodiscard]] int cpuhp_set_fail(unsigned int cpu, int fail);
// Before a restart or the start of another kernel: every online processor
// but primary_cpu (or the first online one) goes down, stopping at the
// first failure, whose error is returned so that the caller knows others
// still run; hot-plug stays disabled afterwards.
[[nodiscard]] int smp_shutdown_nonboot_cpus(unsigned int primary_cpu);
// Suspend: every online processor but primary (-1: the first online) goes
// down and is remembered; hot-plug is disabled until thaw_secondary_cpus
// brings them back up.
[[nodiscard]] int freeze_secondary_cpus(int primary);
void thaw_secondary_cpus(void);
// Processors on their way down.
extern unsigned long cpus_dying_bits;
static inline bool cpu_dying(unsigned int cpu)
{
	return (__atomic_load_n(&cpus_dying_bits, __ATOMIC_ACQUIRE) >> cpu) & 1;
}
// Brings present processors up until max_cpus are online.
void bringup_nonboot_cpus(unsigned int max_cpus);
// Start-up in process 1: the other processors and the SMP summary.
void smp_init(void);
// The current hot-plug state of cpu.
int cpuhp_state_of(unsigned int cpu);

// The idle loop's hooks: the idle routine (entered with interrupts off,
// returns with them on), the hook before it, and the dead loop of an
// offline processor.
void cpu_idle_poll_ctrl(bool enable);
// Forced idle: the current task idles this processor for duration_ns,
// entering states with at most latency_ns exit latency.
void play_idle_precise(u64 duration_ns, u64 latency_ns);
int cpu_idle_poll_count(void);
void arch_cpu_idle(void);
void arch_cpu_idle_enter(void);
__noreturn void arch_cpu_idle_dead(void);

// The boot processor's number.
extern unsigned int __boot_cpu_id;
