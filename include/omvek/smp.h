// Cross-processor function calls: a processor asks others to run a function
// in interrupt context through their per-processor call queues and an
// interprocessor interrupt.
#pragma once

#include <omvek/compiler.h>
#include <omvek/cpumask.h>
#include <omvek/llist.h>

typedef void (*smp_call_func_t)(void *info);
typedef bool (*smp_cond_func_t)(int cpu, void *info);

// Flags word of a call record.
#define CSD_FLAG_LOCK 0x01u
#define CSD_TYPE_ASYNC 0x00u	// unlocked before the function runs
#define CSD_TYPE_SYNC 0x10u	// unlocked after the function ran
#define CSD_TYPE_IRQ_WORK 0x20u	// the head of an irq_work item
#define CSD_TYPE_TTWU 0x30u	// a task's remote wake-up entry
#define CSD_FLAG_TYPE_MASK 0xf0u

// One request to run func(info) on a processor; the sender owns it until
// the target unlocks it.
struct cross_cpu_call {
	llist_link node;
	unsigned int flags;
	smp_call_func_t func;
	void *info;
} __aligned(16);
static_assert(sizeof(cross_cpu_call) == 16);
typedef cross_cpu_call call_single_data;

// Runs func(info) on every online processor, this one included (with
// interrupts disabled locally); with wait, returns only when all are done.
void on_each_cpu(smp_call_func_t func, void *info, int wait);
// The same for the processors of mask for which cond_func(cpu, info) holds
// (all of them without cond_func).
void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
			   const cpumask *mask);
static inline void on_each_cpu_mask(const cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
	on_each_cpu_cond_mask(nullptr, func, info, wait, mask);
}

// Runs func(info) on processor cpu with interrupts disabled there; with
// wait, returns when it has run. -ENXIO when cpu is not online.
[[nodiscard]] int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);

// Queues csd's function for processor cpu and returns at once; -ENXIO when
// cpu is not online, -EBUSY while csd is still in use.
[[nodiscard]] int smp_call_function_single_async(int cpu, call_single_data *csd);

// Runs func(info) on this processor when it is in mask, else on another
// online one of mask; -ENXIO when there is none.
[[nodiscard]] int smp_call_function_any(const cpumask *mask, smp_call_func_t func, void *info, int wait);

// Runs func(info) on every online processor of mask except the caller's.
void smp_call_function_many(const cpumask *mask, smp_call_func_t func, void *info, bool wait);
// The same for every other online processor.
void smp_call_function(smp_call_func_t func, void *info, int wait);

// A full barrier, then a synchronous empty call on every other processor.
void kick_all_cpus_sync(void);
// Wakes every other online processor that idles.
void wake_up_all_idle_cpus(void);

// The common transport: pushes link on cpu's call queue, sending the
// call-function-single interrupt when the queue was empty.
void __smp_call_single_queue(int cpu, llist_link *node);

// Interrupt body of both call-function vectors: runs this processor's queue.
void generic_smp_call_function_single_interrupt(void);
// Runs this processor's queue if it holds anything (the idle loop).
void flush_smp_call_function_queue(void);
// Start-up: every possible processor's queue.
void call_function_init(void);

// Hot-plug callbacks of the call queues.
int smpcfd_prepare_cpu(unsigned int cpu);
int smpcfd_dead_cpu(unsigned int cpu);
int smpcfd_dying_cpu(unsigned int cpu);

// Processor bring-up (the architecture's SMP operations).
void smp_prepare_cpus(unsigned int max_cpus);
void smp_cpus_done(unsigned int max_cpus);
void smp_send_reschedule(int cpu);
void arch_smp_send_reschedule(int cpu);
void arch_send_call_function_single_ipi(int cpu);
void arch_send_call_function_ipi_mask(const cpumask *mask);
// Stops every other processor (reboot, halt, panic).
void smp_send_stop(void);
