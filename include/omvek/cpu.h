// Processor hot-plug: bringing processors up and holding them from coming
// or going.
#pragma once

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
// Brings present processors up until max_cpus are online.
void bringup_nonboot_cpus(unsigned int max_cpus);
// Start-up in process 1: the other processors and the SMP summary.
void smp_init(void);
// The current hot-plug state of cpu.
int cpuhp_state_of(unsigned int cpu);

// The boot processor's number.
extern unsigned int __boot_cpu_id;
