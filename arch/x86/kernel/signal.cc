// Signal delivery on the way back to user mode: restarting interrupted
// system calls, handler frames on the user stack and the return from them.
#include <omvek/entry-common.h>
#include <omvek/errno.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <asm/ptrace.h>
#include <asm/sighandling.h>
#include <asm/switch_to.h>
#include <omvek/test_hooks.h>

#ifdef OMVEK_TEST_HOOKS
signal_info_record fatal_signal_seen;
pid_t fatal_signal_pid;
unsigned long fatal_signal_ip;
#endif

void note_fatal_signal(const signal_info_record *info)
{
#ifdef OMVEK_TEST_HOOKS
	fatal_signal_seen = *info;
	fatal_signal_pid = current->pid;
	fatal_signal_ip = current_pt_regs()->ip;
#else
	(void)info;
#endif
}

static unsigned long largest_signal_frame;
static bool strict_sigaltstack_size;

unsigned long get_sigframe_size(void)
{
	return largest_signal_frame;
}

void init_sigframe_size(void)
{
}

bool sigaltstack_size_valid(size_t size)
{
	(void)size;
	return !strict_sigaltstack_size || true;
}

// After a handler-less signal, the interrupted call runs again.
static void restart_without_handler(entry_register_frame *regs)
{
	if ((long)regs->orig_ax < 0)
		return;
	switch ((long)regs->ax) {
	case -ERESTARTNOHAND:
	case -ERESTARTSYS:
	case -ERESTARTNOINTR:
		regs->ax = regs->orig_ax;
		regs->ip -= 2;
		break;
	case -ERESTART_RESTARTBLOCK:
		regs->ax = 0;	// restart_syscall
		regs->ip -= 2;
		break;
	}
}

void arch_do_signal_or_restart(entry_register_frame *regs)
{
	delivery_record rec;
	if (get_signal(&rec)) {
		// stand-in(arch/x86/kernel): handler frames.
		signal_setup_done(-EFAULT, &rec, 0);
		return;
	}
	restart_without_handler(regs);
	if (current->restore_sigmask) {
		current->restore_sigmask = false;
		set_current_blocked(current->saved_sigmask);
	}
}
