// RCU context tracking: whether RCU watches a CPU (it does not while the
// CPU idles), kept per CPU in an atomic state word that the grace-period
// code of other CPUs samples, with the nesting of interrupts and NMIs that
// arrive meanwhile.
#pragma once

#include <omvek/types.h>
#include <omvek/percpu.h>

// State word: bit 2 set while RCU watches; the low two bits the context.
#define CT_STATE_KERNEL 0
#define CT_STATE_IDLE 1
#define CT_STATE_MASK 0x3
#define CT_RCU_WATCHING 0x4
// NMI nesting while the CPU is in the kernel outside idle.
#define CT_NESTING_IRQ_NONIDLE 0x40000000

struct context_tracking {
	int state;		// atomic
	long nesting;		// process-level kernel entries
	long nmi_nesting;	// interrupt and NMI nesting
};
DECLARE_PER_CPU(context_tracking, context_tracking_state);

// An interrupt or NMI enters and leaves; interrupts off.
void ct_irq_enter(void);
void ct_irq_exit(void);
void ct_nmi_enter(void);
void ct_nmi_exit(void);
// The idle loop stops RCU watching and starts it again.
void ct_idle_enter(void);
void ct_idle_exit(void);

static inline bool rcu_is_watching_cpu(unsigned int cpu)
{
	return __atomic_load_n(&per_cpu(context_tracking_state, cpu).state, __ATOMIC_RELAXED) & CT_RCU_WATCHING;
}
// True when this CPU is in the idle context (after ct_idle_enter).
static inline bool ct_in_idle(void)
{
	return (__atomic_load_n(&this_cpu_ptr_of(context_tracking_state)->state, __ATOMIC_RELAXED) & CT_STATE_MASK) ==
	       CT_STATE_IDLE;
}
