// Each processor's entry stack: the page that the processor switches to on
// an entry from user mode (the task-state segment's ring-0 stack) and that
// SYSENTER starts on. The entry code moves off it to the task's own stack at
// once, so only the entry stubs and their IRET and SYSEXIT tails run here.
//
// The pages of all processors lie back to back, so that the entry code can
// tell from the stack pointer alone whether it is on one. The last 8 bytes
// of each page sit above the stack top and name the processor's task-state
// segment: SYSENTER, which arrives with nothing but this stack pointer,
// finds the task's stack through it.
#pragma once

#define ENTRY_STACK_PAGE 4096
#define ENTRY_STACK_TRAILER 8
// Offset of the stack top (the TSS's ESP0 and the SYSENTER stack) in a page.
#define ENTRY_STACK_TOP (ENTRY_STACK_PAGE - ENTRY_STACK_TRAILER)
// Task-state segment fields the entry code reads.
#define TSS_SP0 4
#define TSS_SP1 12
// The descriptor whose limit is the processor number (read with LSL).
#define CPUNUMBER_SELECTOR (28 * 8 + 3)

#ifndef __ASSEMBLY__

#include <omvek/percpu.h>
#include <omvek/types.h>

struct tss_struct;

struct entry_stack_page {
	u8 stack[ENTRY_STACK_TOP];
	tss_struct *tss;
	u32 unused;
} __aligned(ENTRY_STACK_PAGE);
static_assert(sizeof(entry_stack_page) == ENTRY_STACK_PAGE);
static_assert(__builtin_offsetof(entry_stack_page, tss) == ENTRY_STACK_TOP);

DECLARE_PER_CPU(entry_stack_page, cpu_entry_stack);

static inline unsigned long cpu_entry_stack_top(unsigned int cpu)
{
	return (unsigned long)&per_cpu(cpu_entry_stack, cpu) + ENTRY_STACK_TOP;
}

// Points this processor's task-state segment at its entry stack and the
// running task's stack, and loads the task register.
void setup_cpu_entry_state(unsigned int cpu);

#endif
