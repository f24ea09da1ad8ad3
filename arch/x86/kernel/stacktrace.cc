// The stack-trace producers: a best-effort and a reliable walk of a kernel
// stack through the frame-pointer unwinder, and a walk of a user stack
// through the frame records user code leaves.
#include <omvek/stacktrace.h>
#include <omvek/errno.h>
#include <omvek/compiler.h>
#include <omvek/sched.h>
#include <omvek/uaccess.h>
#include <asm/ptrace.h>
#include <asm/switch_to.h>
#include <asm/unwind.h>

// The walk's first frame: a register frame's stack, a sleeping task's
// switch frame, or the caller's own frame (null: the unwinder takes it).
static unsigned long *first_frame_of(task_struct *task, entry_register_frame *regs)
{
	if (regs)
		return (unsigned long *)regs->sp;
	if (task != current)
		return &((switch_frame *)task->thread.sp)->bp;
	return nullptr;
}

// Kept out of line so that the current task's walk starts at its caller's
// frame, as the unwinder skips the frames below the one it is given.
noinline void arch_stack_walk(stack_trace_consume_fn consume_entry, void *cookie,
					       task_struct *task, entry_register_frame *regs)
{
	if (regs && !consume_entry(cookie, regs->ip))
		return;
	unwind_state state;
	unsigned long *first = first_frame_of(task, regs);
	for (unwind_start(&state, task, regs, first ? first : (unsigned long *)__builtin_frame_address(0));
	     !unwind_done(&state); unwind_next_frame(&state)) {
		unsigned long addr = unwind_get_return_address(&state);
		if (!addr || !consume_entry(cookie, addr))
			break;
	}
}

noinline int arch_stack_walk_reliable(stack_trace_consume_fn consume_entry, void *cookie,
						       task_struct *task)
{
	unwind_state state;
	unsigned long *first = first_frame_of(task, nullptr);
	for (unwind_start(&state, task, nullptr, first ? first : (unsigned long *)__builtin_frame_address(0));
	     !unwind_done(&state) && !unwind_error(&state); unwind_next_frame(&state)) {
		entry_register_frame *regs = unwind_get_entry_regs(&state, nullptr);
		if (regs) {
			// The entry from user mode ends a complete kernel stack;
			// an interrupt inside the kernel leaves a gap in the chain.
			if (user_mode(regs))
				return 0;
			return -EINVAL;
		}
		unsigned long addr = unwind_get_return_address(&state);
		if (!addr)
			return -EINVAL;
		if (!consume_entry(cookie, addr))
			return -EINVAL;
	}
	if (unwind_error(&state))
		return -EINVAL;
	return 0;
}

// One frame record of user code: the caller's frame pointer, then the
// return address.
struct user_stack_frame {
	u32 next_fp;
	u32 ret_addr;
};
static_assert(sizeof(user_stack_frame) == 8);

// The highest address at which a whole frame record still lies in user space.
static constexpr unsigned long user_frame_limit = 0xc0000000ul - sizeof(user_stack_frame);

static bool copy_stack_frame(unsigned long fp, user_stack_frame *frame)
{
	if (fp > user_frame_limit)
		return false;
	return copy_from_user_nofault(frame, (const void __user *)fp, sizeof(*frame)) == 0;
}

void arch_stack_walk_user(stack_trace_consume_fn consume_entry, void *cookie, const entry_register_frame *regs)
{
	if (!consume_entry(cookie, regs->ip))
		return;
	unsigned long fp = regs->bp;
	for (;;) {
		user_stack_frame frame;
		if (!copy_stack_frame(fp, &frame))
			break;
		if (fp < regs->sp)
			break;
		if (!frame.ret_addr || !consume_entry(cookie, frame.ret_addr))
			break;
		fp = frame.next_fp;
	}
}
