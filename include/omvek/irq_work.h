// Interrupt work: callbacks that code running where almost nothing is
// allowed (NMI handlers, holders of scheduler locks) asks to have run soon
// after in hard-interrupt context, on this processor or another one.
#pragma once

#include <omvek/smp.h>

struct task_struct;

// Flags word bits of an item (the word of its call-queue node).
#define IRQ_WORK_PENDING 0x01u
#define IRQ_WORK_BUSY 0x02u
#define IRQ_WORK_LAZY 0x04u	// may wait for the next tick
#define IRQ_WORK_HARD_IRQ 0x08u
// Claiming sets pending, busy and the call-queue type in one atomic OR.
#define IRQ_WORK_CLAIMED (IRQ_WORK_PENDING | IRQ_WORK_BUSY)
#define IRQ_WORK_CLAIM (IRQ_WORK_CLAIMED | CSD_TYPE_IRQ_WORK)
static_assert(IRQ_WORK_CLAIM == 0x23u);

struct irq_work {
	cross_cpu_call node;		// queue link and flags word
	void (*func)(irq_work *work);
	task_struct *irqwait;		// the task waiting in irq_work_sync
};

static constexpr irq_work irq_work_initializer(void (*func)(irq_work *), unsigned int flags = 0)
{
	irq_work w = {};
	w.node.flags = flags;
	w.func = func;
	return w;
}

static inline void init_irq_work(irq_work *work, void (*func)(irq_work *))
{
	*work = irq_work_initializer(func);
}

static inline bool irq_work_is_pending(const irq_work *work)
{
	return __atomic_load_n(&work->node.flags, __ATOMIC_ACQUIRE) & IRQ_WORK_PENDING;
}

static inline bool irq_work_is_busy(const irq_work *work)
{
	return __atomic_load_n(&work->node.flags, __ATOMIC_ACQUIRE) & IRQ_WORK_BUSY;
}

// Queues work on this processor; false if it was pending already. Safe
// from NMI context.
bool irq_work_queue(irq_work *work);
// Queues work on cpu (locally when cpu is this processor); false if it was
// pending already. Not NMI-safe for another processor.
bool irq_work_queue_on(irq_work *work, int cpu);
// Whether this processor has work that only the tick would run, so that
// the tick may not stop.
bool irq_work_needs_cpu(void);
// Runs this processor's raised, then lazy items; interrupts off.
void irq_work_run(void);
// From the tick: the raised items only without an irq_work interrupt, then
// the lazy ones.
void irq_work_tick(void);
// Waits until work's callback is not running.
void irq_work_sync(irq_work *work);
// Runs one claimed item (the call-queue runner of another processor's
// request).
void irq_work_single(void *arg);

// The architecture: whether this processor has an irq_work interrupt, and
// raising it on this processor.
bool arch_irq_work_has_interrupt(void);
void arch_irq_work_raise(void);
