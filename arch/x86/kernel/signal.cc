// Signal delivery on the way back to user mode.
//
// stand-in(kernel): get_signal and the signal frames; until they exist only
// default actions are taken. A signal whose default is to be ignored is
// dropped, a stop signal is dropped (no group stop yet), and every other one
// kills the process; a handler the program installed is not run: its signal
// acts as if it had none.
#include <omvek/entry-common.h>
#include <omvek/errno.h>
#include <omvek/irqflags.h>
#include <omvek/list.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/spinlock.h>
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <omvek/test_hooks.h>

#ifdef OMVEK_TEST_HOOKS
signal_info_record fatal_signal_seen;
pid_t fatal_signal_pid;
unsigned long fatal_signal_ip;
#endif

// Takes the lowest pending unblocked signal, the task's own before the
// process's, with the information its queued record carries (or a plain
// kernel one). Returns 0 when none is left. Called with the siglock held.
static int dequeue_signal(task_struct *tsk, signal_info_record *info)
{
	u64 *set = &tsk->pending;
	u64 ready = *set & ~tsk->blocked;
	task_struct *owner = tsk;
	if (!ready) {
		set = &tsk->signal->shared_pending;
		ready = *set & ~tsk->blocked;
		owner = nullptr;
	}
	if (!ready)
		return 0;
	int sig = __builtin_ctzll(ready) + 1;
	*info = {};
	info->si_signo = sig;
	info->si_code = SI_KERNEL;
	// A real-time signal may be queued more than once: it stays pending
	// while another record remains.
	bool found = false, more = false;
	sigqueue *q, *n;
	list_for_each_entry_safe(q, n, &tsk->signal->queue, list) {
		if (q->owner != owner || q->info.si_signo != sig)
			continue;
		if (found) {
			more = true;
			break;
		}
		found = true;
		*info = q->info;
		list_del_init(&q->list);
		__sigqueue_free(q);
	}
	if (!more)
		*set &= ~sigmask(sig);
	return sig;
}

// With no handler run, an interrupted call that asked to be restarted is
// made again: back to its INT 0x80 with its number restored.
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
	task_struct *tsk = current;
	sighand *sh = tsk->sighand;
	clear_tsk_thread_flag(tsk, TIF_NOTIFY_SIGNAL);
	spin_lock_irq(&sh->siglock);
	for (;;) {
		signal_info_record info;
		int sig = dequeue_signal(tsk, &info);
		if (!sig)
			break;
		if (sh->action[sig - 1].handler == SIG_IGN)
			continue;
		if (sig_in(sig, SIG_KERNEL_IGNORE_MASK | SIG_KERNEL_STOP_MASK))
			continue;
#ifdef OMVEK_TEST_HOOKS
		fatal_signal_seen = info;
		fatal_signal_pid = tsk->pid;
		fatal_signal_ip = regs->ip;
#endif
		spin_unlock_irq(&sh->siglock);
		// No core dumps are written, so the status is the bare signal.
		do_group_exit(sig);
	}
	recalc_sigpending();
	spin_unlock_irq(&sh->siglock);
	restart_without_handler(regs);
}
