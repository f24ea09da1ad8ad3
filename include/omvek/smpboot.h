// Per-CPU hot-plug threads: one kernel thread per CPU that is parked while
// its CPU is down and runs the client's callbacks while it is up.
#pragma once

#include <omvek/types.h>
#include <omvek/list.h>

struct task_struct;

// Filled by the client. store points at the client's per-CPU task slots.
struct smp_hotplug_thread {
	task_struct **store;
	list_head list;
	int (*thread_should_run)(unsigned int cpu);
	void (*thread_fn)(unsigned int cpu);
	void (*create)(unsigned int cpu);
	void (*setup)(unsigned int cpu);
	void (*cleanup)(unsigned int cpu, bool online);
	void (*park)(unsigned int cpu);
	void (*unpark)(unsigned int cpu);
	bool selfparking;
	const char *thread_comm;	// one %u for the CPU
};

// Creates (and, unless self-parking, unparks) the thread of every online
// CPU; on failure every thread of ht is stopped again. 0 or an error.
[[nodiscard]] int smpboot_register_percpu_thread(smp_hotplug_thread *plug_thread);
void smpboot_unregister_percpu_thread(smp_hotplug_thread *plug_thread);

// CPU hot-plug steps: create the threads of a CPU being prepared, unpark
// them once it is online, park them before it goes down.
int smpboot_create_threads(unsigned int cpu);
int smpboot_unpark_threads(unsigned int cpu);
int smpboot_park_threads(unsigned int cpu);

// The idle tasks kept for bringing CPUs up.
task_struct *idle_thread_get(unsigned int cpu);
void idle_thread_set_boot_cpu(void);
void idle_threads_init(void);
