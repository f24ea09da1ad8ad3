// A snapshot of the system call a task is in, for /proc/PID/syscall and
// debuggers: its number, arguments and user stack and instruction pointers.
#include <omvek/ptrace.h>
#include <omvek/sched.h>
#include <omvek/string.h>
#include <asm/switch_to.h>

namespace {

void collect_syscall(task_struct *target, syscall_info *info)
{
	const entry_register_frame *regs = task_pt_regs(target);
	memset(info, 0, sizeof(*info));
	info->sp = regs->sp;
	info->instruction_pointer = regs->ip;
	info->data.nr = (int)regs->orig_ax;
	if (info->data.nr != -1) {
		info->data.args[0] = regs->bx;
		info->data.args[1] = regs->cx;
		info->data.args[2] = regs->dx;
		info->data.args[3] = regs->si;
		info->data.args[4] = regs->di;
		info->data.args[5] = regs->bp;
	}
}

} // namespace

int task_current_syscall(task_struct *target, syscall_info *info)
{
	if (target == current) {
		collect_syscall(target, info);
		return 0;
	}
	unsigned int state = READ_ONCE(target->run_state);
	if (!state)
		return -EAGAIN;
	unsigned long ncsw = wait_task_inactive(target, state);
	if (!ncsw)
		return -EAGAIN;
	collect_syscall(target, info);
	// It ran meanwhile: the registers may be half of two calls.
	if (wait_task_inactive(target, state) != ncsw)
		return -EAGAIN;
	return 0;
}
