// The frame-pointer unwinder: walks the chain of saved frame pointers of a
// kernel stack, crossing into the stack an interrupt or exception came
// from through the register frames the entry code leaves behind.
#pragma once

#include <asm/stacktrace.h>

struct unwind_state {
	struct stack_info stack_info;
	unsigned long stack_mask;	// stack types already visited
	task_struct *task;
	bool error;
	bool got_irq;			// a register frame was met
	unsigned long *bp;		// the current frame header, or null
	unsigned long *orig_sp;		// the first frame seen
	unsigned long ip;		// the current return address
	unsigned long *next_bp;		// deferred next frame pointer
	entry_register_frame *regs;	// the current frame when it is a register frame
};

void __unwind_start(unwind_state *state, task_struct *task, entry_register_frame *regs,
		    unsigned long *first_frame);
bool unwind_next_frame(unwind_state *state);
unsigned long unwind_get_return_address(unwind_state *state);
unsigned long *unwind_get_return_address_ptr(unwind_state *state);

static inline bool unwind_done(const unwind_state *state)
{
	return state->stack_info.type == STACK_TYPE_UNKNOWN;
}

static inline bool unwind_error(const unwind_state *state)
{
	return state->error;
}

static inline void unwind_start(unwind_state *state, task_struct *task, entry_register_frame *regs,
				unsigned long *first_frame)
{
	first_frame = first_frame ? first_frame : (unsigned long *)__builtin_frame_address(0);
	__unwind_start(state, task, regs, first_frame);
}

// The register frame of the current position, when it is a complete one.
static inline entry_register_frame *unwind_get_entry_regs(const unwind_state *state, bool *partial)
{
	if (unwind_done(state))
		return nullptr;
	if (partial)
		*partial = false;
	return state->regs;
}
