// Hardware breakpoints as the rest of the kernel asks for them: a watched
// address, a length and an access kind, owned by one task.
#pragma once

#include <omvek/types.h>
#include <asm/hw_breakpoint.h>

struct entry_register_frame;
struct task_struct;

// Kinds and lengths of the breakpoint layer.
#define HW_BREAKPOINT_EMPTY 0
#define HW_BREAKPOINT_R 1
#define HW_BREAKPOINT_W 2
#define HW_BREAKPOINT_RW 3
#define HW_BREAKPOINT_X 4
#define HW_BREAKPOINT_LEN_1 1
#define HW_BREAKPOINT_LEN_2 2
#define HW_BREAKPOINT_LEN_4 4
#define HW_BREAKPOINT_LEN_8 8

// The attributes of a breakpoint request.
struct perf_event_attr {
	u64 bp_addr;
	u64 bp_len;
	u32 bp_type;
	unsigned disabled : 1;
	unsigned exclude_kernel : 1;
};

using perf_overflow_handler_t = void (*)(perf_event *bp, entry_register_frame *regs);

// A registered breakpoint.
struct perf_event {
	perf_event_attr attr;
	arch_hw_breakpoint info;
	perf_overflow_handler_t overflow_handler;
	task_struct *target;
	// The processor whose slot holds it, or -1.
	int installed_cpu;
};

static inline arch_hw_breakpoint *counter_arch_bp(perf_event *bp) { return &bp->info; }

// A breakpoint of task tsk, active whenever tsk runs unless disabled; the
// event or an error pointer (-EINVAL, -EOPNOTSUPP, -ENOSPC, -ENOMEM).
perf_event *register_user_hw_breakpoint(const perf_event_attr *attr, perf_overflow_handler_t triggered,
					task_struct *tsk);
// Changes address, kind, length and the disabled bit: 0 or an error, the
// breakpoint unchanged.
[[nodiscard]] int modify_user_hw_breakpoint(perf_event *bp, const perf_event_attr *attr);
void unregister_hw_breakpoint(perf_event *bp);
// A breakpoint fired in the task that owns it.
void perf_bp_event(perf_event *bp, entry_register_frame *regs);
// The context switch: prev's breakpoints leave this processor's slots,
// next's enter them (interrupts off).
void hw_breakpoint_switch(task_struct *prev, task_struct *next);
