// The frame-pointer unwinder. Every kernel function saves the caller's
// frame pointer next to its return address, so the chain of frame headers
// (saved frame pointer, return address) leads from the innermost frame to
// the first one of the task. The entry code stores a frame pointer with bit
// 31 cleared when it builds a register frame; such a value names the
// register frame of the interrupted context, 68 bytes long.
//
// stand-in(kernel/sched): task records (the saved stacks of other tasks and
// their switch frames); every walk is of the current task's stack.
#include <omvek/kernel.h>
#include <omvek/extable.h>
#include <asm/page_32.h>
#include <asm/ptrace.h>
#include <asm/switch_to.h>
#include <omvek/sched.h>
#include <asm/unwind.h>

#define FRAME_HEADER_SIZE (2 * sizeof(long))

static entry_register_frame *decode_frame_pointer(unsigned long *bp)
{
	unsigned long value = (unsigned long)bp;

	if (value & 0x80000000ul)
		return nullptr;
	return (entry_register_frame *)(value | 0x80000000ul);
}

// The register frame at the top of the walked task's stack.
static entry_register_frame *walked_task_regs(const unwind_state *state)
{
	return task_pt_regs(state->task ? state->task : current);
}

static bool is_last_task_frame(unwind_state *state)
{
	unsigned long *last_bp = (unsigned long *)walked_task_regs(state) - 2;
	unsigned long *aligned_bp = last_bp - 1;

	// The usual place of the first frame.
	if (state->bp == last_bp)
		return true;
	// A function that realigned the stack pushed its return address twice.
	if (state->bp == aligned_bp && *(aligned_bp + 1) == *(last_bp + 1))
		return true;
	// The layout a function-tracing handler leaves.
	if (state->bp == aligned_bp && *(aligned_bp) == (unsigned long)(aligned_bp + 2) &&
	    *(aligned_bp + 1) == *(aligned_bp + 4))
		return true;
	return false;
}

unsigned long *unwind_get_return_address_ptr(unwind_state *state)
{
	if (unwind_done(state))
		return nullptr;
	return state->regs ? &state->regs->ip : state->bp + 1;
}

unsigned long unwind_get_return_address(unwind_state *state)
{
	if (unwind_done(state))
		return 0;
	return __kernel_text_address(state->ip) ? state->ip : 0;
}

// Moves the state to the frame at next_bp, switching stacks as the frame
// requires; false when the frame is not on a known stack or the walk would
// go down instead of up.
static bool update_stack_state(unwind_state *state, unsigned long *next_bp)
{
	stack_info *info = &state->stack_info;
	enum stack_type prev_type = info->type;
	unsigned long *frame, *prev_frame_end;
	size_t len;

	if (state->regs)
		prev_frame_end = (unsigned long *)((char *)state->regs + sizeof(*state->regs));
	else
		prev_frame_end = (unsigned long *)((char *)state->bp + FRAME_HEADER_SIZE);

	entry_register_frame *regs = decode_frame_pointer(next_bp);
	if (regs) {
		frame = (unsigned long *)regs;
		len = sizeof(*regs);
		state->got_irq = true;
	} else {
		frame = next_bp;
		len = FRAME_HEADER_SIZE;
	}

	while (!on_stack(info, frame, len))
		if (get_stack_info(info->next_sp, state->task, info, &state->stack_mask))
			return false;

	if (state->orig_sp && info->type == prev_type && frame < prev_frame_end)
		return false;

	if (regs) {
		state->regs = regs;
		state->bp = nullptr;
	} else {
		state->bp = next_bp;
		state->regs = nullptr;
	}

	if (state->regs && user_mode(state->regs))
		state->ip = 0;
	else
		state->ip = READ_ONCE(*unwind_get_return_address_ptr(state));

	if (!state->orig_sp)
		state->orig_sp = frame;
	return true;
}

bool unwind_next_frame(unwind_state *state)
{
	entry_register_frame *regs;
	unsigned long *next_bp;

	if (unwind_done(state))
		return false;

	if (state->regs && user_mode(state->regs))
		goto the_end;

	if (is_last_task_frame(state)) {
		regs = walked_task_regs(state);
		// A kernel thread's walk ends here; a user task's ends with
		// its user register frame.
		if (!user_mode(regs))
			goto the_end;
		state->regs = regs;
		state->bp = nullptr;
		state->ip = 0;
		return true;
	}

	if (state->next_bp) {
		next_bp = state->next_bp;
		state->next_bp = nullptr;
	} else if (state->regs) {
		next_bp = (unsigned long *)state->regs->bp;
	} else {
		next_bp = (unsigned long *)READ_ONCE(*state->bp);
	}

	if (!update_stack_state(state, next_bp)) {
		state->error = true;
		goto the_end;
	}
	return true;

the_end:
	state->stack_info.type = STACK_TYPE_UNKNOWN;
	return false;
}

void __unwind_start(unwind_state *state, task_struct *task, entry_register_frame *regs,
			       unsigned long *first_frame)
{
	unsigned long *bp;

	*state = unwind_state{};
	state->task = task;
	state->got_irq = regs != nullptr;

	if (regs && user_mode(regs)) {
		state->stack_info.type = STACK_TYPE_UNKNOWN;
		return;
	}

	// A sleeping task's walk starts at the frame its switch left.
	bp = regs ? (unsigned long *)regs->bp
	   : task && task != current ? &((switch_frame *)task->thread.sp)->bp
				     : (unsigned long *)__builtin_frame_address(0);

	// A call through a null pointer: the caller's return address is the
	// word at sp, so pretend a frame just below it.
	if (regs && regs->ip == 0 && (unsigned long *)regs->sp >= first_frame) {
		state->next_bp = bp;
		bp = (unsigned long *)regs->sp - 1;
	}

	get_stack_info(bp, state->task, &state->stack_info, &state->stack_mask);
	update_stack_state(state, bp);

	// Skip the frames below the one the caller asked for.
	while (!unwind_done(state) &&
	       (!on_stack(&state->stack_info, first_frame, sizeof(long)) ||
		(!state->next_bp && state->bp < first_frame)))
		unwind_next_frame(state);
}
