// The per-processor preemption count.
//
// Bits 0-7 preemption depth, 8-15 softirq (0x100 while a softirq runs,
// 0x200 per bottom-half disable), 16-19 hard-interrupt nesting, 20-23 NMI
// nesting; bit 31 is the inverted need-resched flag (1: nothing to do).
//
// stand-in(mm): the count in the per-CPU area reached through FS; until per-CPU
// areas exist it is one word per processor number.
#pragma once

#include <omvek/percpu.h>

#define PREEMPT_OFFSET 0x1u
#define SOFTIRQ_OFFSET 0x100u
#define SOFTIRQ_DISABLE_OFFSET 0x200u
#define HARDIRQ_OFFSET 0x10000u
#define NMI_OFFSET 0x100000u
#define PREEMPT_MASK 0xffu
#define SOFTIRQ_MASK 0xff00u
#define HARDIRQ_MASK 0xf0000u
#define NMI_MASK 0xf00000u
#define PREEMPT_NEED_RESCHED 0x80000000u

DECLARE_PER_CPU(unsigned int, __preempt_count);
// Re-enables bottom halves after a section that disabled them by cnt;
// ip is the caller's return address, for tracing.
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);

static __always_inline unsigned int preempt_count_raw(void)
{
	return READ_ONCE(this_cpu_read(__preempt_count)) & ~PREEMPT_NEED_RESCHED;
}
// Replaces the count, keeping the need-resched bit as it is.
static __always_inline void preempt_count_set(unsigned int pc)
{
	unsigned int *p = this_cpu_ptr_of(__preempt_count);
	*p = (pc & ~PREEMPT_NEED_RESCHED) | (READ_ONCE(*p) & PREEMPT_NEED_RESCHED);
	barrier();
}
static __always_inline void __preempt_count_add(unsigned int val)
{
	this_cpu_ptr_of(__preempt_count)[0] += val;
	barrier();
}
static __always_inline void __preempt_count_sub(unsigned int val)
{
	barrier();
	this_cpu_ptr_of(__preempt_count)[0] -= val;
}

// Interrupt context in the broad sense: serving a softirq, a hard interrupt
// or an NMI, or running with bottom halves disabled.
static __always_inline bool in_interrupt(void)
{
	return preempt_count_raw() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_MASK);
}
static __always_inline bool in_nmi(void) { return preempt_count_raw() & NMI_MASK; }
static __always_inline bool in_hardirq(void) { return preempt_count_raw() & HARDIRQ_MASK; }
static __always_inline bool in_serving_softirq(void) { return preempt_count_raw() & SOFTIRQ_OFFSET; }
static __always_inline bool in_task(void)
{
	return !(preempt_count_raw() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_OFFSET));
}

// The kernel is not preemptible: a preemption-disabled section only keeps
// the compiler from moving accesses across its ends, and the count is left
// as it is.
#define preempt_disable() barrier()
#define preempt_enable() barrier()
#define preempt_enable_no_resched() barrier()
#define preempt_disable_notrace() barrier()
#define preempt_enable_notrace() barrier()

static __always_inline void local_bh_disable(void)
{
	__preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
}
static __always_inline void local_bh_enable(void)
{
	__local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_DISABLE_OFFSET);
}
