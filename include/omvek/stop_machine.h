// Per-CPU stoppers and stop_machine: each CPU's "migration/%u" thread, in
// the highest scheduling class, runs queued requests with preemption
// disabled; stop_machine makes every online CPU step through a common
// state machine with interrupts off while a function runs.
#pragma once

#include <omvek/completion.h>
#include <omvek/cpumask.h>
#include <omvek/list.h>
#include <omvek/types.h>

struct task_struct;

typedef int (*cpu_stop_fn_t)(void *arg);

// How many requests of one batch are still to finish, and the last
// non-zero result among them.
struct cpu_stop_done {
	atomic_t nr_todo;
	int ret;
	completion comp;
};

struct cpu_stop_request {
	list_head list;
	cpu_stop_fn_t fn;
	unsigned long caller;
	void *arg;
	cpu_stop_done *done;
};

// Runs fn(arg) on cpu's stopper and waits; fn's result, or -ENOENT when the
// stopper is disabled (its CPU parked or offline).
[[nodiscard]] int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg);
// Queues fn(arg) on cpu's stopper in the caller's request and returns;
// false when the stopper is disabled.
bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, cpu_stop_request *work_buf);
// Runs fn(arg) on cpu1 while cpu2 spins with interrupts off; -ENOENT if
// either stopper is disabled.
[[nodiscard]] int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg);

// Runs fn(data) on the CPUs of cpus (the first online CPU when null) while
// every online CPU spins with interrupts off; fn's result or -ENOENT.
// stop_machine takes the CPU hot-plug read lock; the _cpuslocked form
// expects it held.
int stop_machine(cpu_stop_fn_t fn, void *data, const cpumask *cpus);
int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const cpumask *cpus);
// The same limited to cpu's SMT siblings, fn running on all of them.
int stop_core_cpuslocked(unsigned int cpu, cpu_stop_fn_t fn, void *data);
// For a CPU being brought up (not yet active, cannot sleep).
int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const cpumask *cpus);

// CPU hot-plug: disable and park cpu's stopper; enable and unpark it.
void stop_machine_park(unsigned int cpu);
void stop_machine_unpark(unsigned int cpu);
// Logs the running function of task if it is a stopper thread.
void print_stop_info(const char *log_lvl, task_struct *task);
// The pause of a spinning participant.
void stop_machine_yield(const cpumask *cpumask);
