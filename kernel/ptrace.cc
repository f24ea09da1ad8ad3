// Process tracing: the tracer-tracee link, the access check, attach, seize
// and detach, the generic requests and the stops a tracee makes for its
// tracer.
#include <omvek/ptrace.h>
#include <omvek/bug.h>
#include <omvek/capability.h>
#include <omvek/cred.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/list.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/mutex.h>
#include <omvek/pid.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/security.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/syscalls.h>
#include <omvek/task_work.h>
#include <omvek/uaccess.h>
#include <omvek/usercopy.h>
#include <omvek/user_namespace.h>
#include <omvek/wait_bit.h>
#include <asm/ptrace.h>
#include <asm/step.h>
#include <asm/switch_to.h>
#include <asm/syscall.h>

// The trapping bit's number: attach waits on it.
static constexpr int jobctl_trapping_bit = 21;
static_assert(JOBCTL_TRAPPING == 1u << jobctl_trapping_bit);

static pid_t task_pid_vnr(task_struct *t) { return pid_vnr(task_pid(t)); }
static bool task_is_traced(const task_struct *t) { return READ_ONCE(t->job_state_word) & JOBCTL_TRACED; }
static bool task_is_stopped(const task_struct *t) { return READ_ONCE(t->job_state_word) & JOBCTL_STOPPED; }

static void syscall_work_set(task_struct *t, unsigned long bits)
{
	__atomic_fetch_or(&t->thread.syscall_work, bits, __ATOMIC_SEQ_CST);
}

static void syscall_work_clear(task_struct *t, unsigned long bits)
{
	__atomic_fetch_and(&t->thread.syscall_work, ~bits, __ATOMIC_SEQ_CST);
}

// stand-in(mm): an address space's dump mode and owning user namespace
// come with core dumps; every space is dumpable by its user and belongs to
// the initial namespace.
static int mm_dump_mode(const mm_struct *mm)
{
	(void)mm;
	return 1;
}

static user_namespace *mm_user_ns(const mm_struct *mm)
{
	(void)mm;
	return &init_user_ns;
}

// --- Link and unlink ------------------------------------------------------------

void __ptrace_link(task_struct *child, task_struct *new_parent, const cred *ptracer_cred)
{
	BUG_ON(!list_empty(&child->trace_link));
	list_add(&child->trace_link, &new_parent->traced_list);
	child->parent = new_parent;
	child->tracer_cred = get_cred(ptracer_cred);
}

// Wakes a tracee for a signal; resume also lets it out of its traced stop.
static void ptrace_signal_wake_up(task_struct *t, bool resume)
{
	unsigned int state = 0;
	if (resume) {
		t->job_state_word &= ~JOBCTL_TRACED;
		state = __TASK_TRACED;
	}
	signal_wake_up_state(t, state);
}

void __ptrace_unlink(task_struct *child)
{
	BUG_ON(!child->ptrace);
	syscall_work_clear(child, SYSCALL_WORK_SYSCALL_TRACE | SYSCALL_WORK_SYSCALL_EMU);
	child->parent = child->real_parent;
	list_del_init(&child->trace_link);
	const cred *old = child->tracer_cred;
	child->tracer_cred = nullptr;
	put_cred(old);

	spin_lock(&child->sighand->siglock);
	child->ptrace = 0;
	task_clear_jobctl_pending(child, JOBCTL_TRAP_MASK);
	task_clear_jobctl_trapping(child);
	// A process in a group stop takes the untraced thread back into it.
	if (!(child->flags & PF_EXITING) &&
	    ((child->signal->flags & SIGNAL_STOP_STOPPED) || child->signal->group_stop_count)) {
		child->job_state_word |= JOBCTL_STOP_PENDING;
		if (!(child->job_state_word & JOBCTL_STOP_SIGMASK))
			child->job_state_word |= SIGSTOP;
	}
	if ((child->job_state_word & JOBCTL_STOP_PENDING) || task_is_traced(child))
		ptrace_signal_wake_up(child, true);
	spin_unlock(&child->sighand->siglock);
}

void ptrace_init_task(task_struct *child, bool trace)
{
	INIT_LIST_HEAD(&child->traced_list);
	INIT_LIST_HEAD(&child->trace_link);
	child->ptrace = 0;
	child->ptrace_message = 0;
	child->last_siginfo = nullptr;
	child->exit_dumpable = false;
	child->tracer_cred = nullptr;
	child->parent = child->real_parent;
	if (unlikely(trace) && (current->ptrace & PT_PTRACED)) {
		child->ptrace = current->ptrace;
		__ptrace_link(child, current->parent, current->tracer_cred);
		// A seized tracer sees new tasks stop at once.
		if (child->ptrace & PT_SEIZED)
			task_set_jobctl_pending(child, JOBCTL_TRAP_STOP);
		else
			child->pending |= sigmask(SIGSTOP);
		set_tsk_thread_flag(child, TIF_SIGPENDING);
	}
}

static bool ignoring_children(sighand *sh)
{
	spin_lock_guard g(&sh->siglock);
	return sh->action[SIGCHLD - 1].handler == SIG_IGN || (sh->action[SIGCHLD - 1].flags & SA_NOCLDWAIT);
}

// Unlinks p; true when p was a zombie that nobody else waits for, so the
// caller releases it. tasklist_lock written.
static bool __ptrace_detach(task_struct *tracer, task_struct *p)
{
	__ptrace_unlink(p);
	if (p->exit_state != EXIT_ZOMBIE)
		return false;
	bool dead = !thread_group_leader(p);
	if (!dead && thread_group_empty(p)) {
		if (!same_thread_group(p->real_parent, tracer)) {
			dead = do_notify_parent(p, p->exit_signal);
		} else if (ignoring_children(tracer->sighand)) {
			__wake_up_parent(p, tracer);
			dead = true;
		}
	}
	if (dead)
		p->exit_state = EXIT_DEAD;
	return dead;
}

void exit_ptrace(task_struct *tracer, list_head *dead)
{
	task_struct *p, *n;
	list_for_each_entry_safe(p, n, &tracer->traced_list, trace_link) {
		if (unlikely(p->ptrace & PT_EXITKILL))
			(void)send_sig_info(SIGKILL, SEND_SIG_PRIV, p);
		if (__ptrace_detach(tracer, p))
			list_move_tail(&p->sibling, dead);
	}
}

// --- The access check --------------------------------------------------------------

static bool ptrace_has_cap(user_namespace *ns, unsigned int mode)
{
	if (mode & PTRACE_MODE_NOAUDIT)
		return ns_capable_noaudit(ns, CAP_SYS_PTRACE);
	return ns_capable(ns, CAP_SYS_PTRACE);
}

int __ptrace_may_access(task_struct *task, unsigned int mode)
{
	if (!(mode & PTRACE_MODE_FSCREDS) == !(mode & PTRACE_MODE_REALCREDS)) {
		WARN(1, "denying ptrace access check without PTRACE_MODE_*CREDS\n");
		return -EPERM;
	}
	if (same_thread_group(task, current))
		return 0;
	{
		rcu_read_lock();
		const cred *c = current_cred(), *tc = __task_cred(task);
		kuid_t uid = (mode & PTRACE_MODE_FSCREDS) ? c->fs_uid : c->real_uid;
		kgid_t gid = (mode & PTRACE_MODE_FSCREDS) ? c->fs_gid : c->real_gid;
		bool same = uid == tc->effective_uid && uid == tc->saved_uid && uid == tc->real_uid &&
			    gid == tc->effective_gid && gid == tc->saved_gid && gid == tc->real_gid;
		bool ok = same || ptrace_has_cap(tc->user_namespace, mode);
		rcu_read_unlock();
		if (!ok)
			return -EPERM;
	}
	// Pairs with commit_creds publishing a dumpability change first.
	smp_rmb();
	mm_struct *mm = task->mm;
	if (mm) {
		if (mm_dump_mode(mm) != 1 && !ptrace_has_cap(mm_user_ns(mm), mode))
			return -EPERM;
	} else if (!task->exit_dumpable && !ptrace_has_cap(&init_user_ns, mode)) {
		return -EPERM;
	}
	return cap_ptrace_access_check(task, mode);
}

bool ptrace_may_access(task_struct *task, unsigned int mode)
{
	spin_lock_guard g(&task->alloc_lock);
	return !__ptrace_may_access(task, mode);
}

// --- Attach, traceme, detach ------------------------------------------------------

static long ptrace_traceme(void)
{
	long ret = -EPERM;
	write_lock_irq(&tasklist_lock);
	if (!current->ptrace) {
		ret = cap_ptrace_traceme(current->real_parent);
		if (!ret && !(current->real_parent->flags & PF_EXITING)) {
			current->ptrace = PT_PTRACED;
			__ptrace_link(current, current->real_parent, current_cred());
		}
	}
	write_unlock_irq(&tasklist_lock);
	return ret;
}

static long ptrace_attach(task_struct *task, long request, unsigned long addr, unsigned long flags)
{
	bool seize = request == PTRACE_SEIZE;
	unsigned int word = PT_PTRACED;
	if (seize) {
		if (addr != 0 || (flags & ~(unsigned long)PTRACE_SEIZE_OPTIONS))
			return -EIO;
		if (flags & PTRACE_O_SUSPEND_SECCOMP)
			return -EINVAL;
		word = PT_PTRACED | PT_SEIZED | (unsigned int)(flags << PT_OPT_FLAG_SHIFT);
	}
	if (task->flags & PF_KTHREAD)
		return -EPERM;
	if (same_thread_group(task, current))
		return -EPERM;
	if (mutex_lock_interruptible(&task->signal->cred_guard_mutex))
		return -ERESTARTNOINTR;

	long ret;
	{
		spin_lock_guard g(&task->alloc_lock);
		ret = __ptrace_may_access(task, PTRACE_MODE_ATTACH_REALCREDS);
	}
	if (!ret) {
		write_lock_irq(&tasklist_lock);
		if (task->exit_state || task->ptrace) {
			ret = -EPERM;
		} else {
			task->ptrace = word;
			__ptrace_link(task, current, current_cred());
			if (!seize)
				(void)send_sig_info(SIGSTOP, SEND_SIG_PRIV, task);
			// A task already stopped moves into a traced stop: its
			// trap makes the tracer's first wait see it.
			spin_lock(&task->sighand->siglock);
			if (task_is_stopped(task) && task_set_jobctl_pending(task, JOBCTL_TRAP_STOP | JOBCTL_TRAPPING)) {
				task->job_state_word &= ~JOBCTL_STOPPED;
				signal_wake_up_state(task, __TASK_STOPPED);
			}
			spin_unlock(&task->sighand->siglock);
		}
		write_unlock_irq(&tasklist_lock);
	}
	mutex_unlock(&task->signal->cred_guard_mutex);
	if (!ret) {
		(void)out_of_line_wait_on_bit(&task->job_state_word, jobctl_trapping_bit, bit_wait, TASK_KILLABLE);
		// stand-in(net/netlink): the process-events report of the attach.
	}
	return ret;
}

static bool looks_like_a_spurious_pid(task_struct *task)
{
	if (task->exit_code != ((PTRACE_EVENT_EXEC << 8) | SIGTRAP))
		return false;
	return task_pid_vnr(task) != (pid_t)task->ptrace_message;
}

// Holds a traced-stopped tracee in its stop while a request runs: only
// SIGKILL may take it out meanwhile.
static bool ptrace_freeze_traced(task_struct *task)
{
	if (READ_ONCE(task->job_state_word) & JOBCTL_LISTENING)
		return false;
	spin_lock_irq(&task->sighand->siglock);
	bool ret = false;
	if (task_is_traced(task) && !looks_like_a_spurious_pid(task) && !__fatal_signal_pending(task)) {
		task->job_state_word |= JOBCTL_PTRACE_FROZEN;
		ret = true;
	}
	spin_unlock_irq(&task->sighand->siglock);
	return ret;
}

static void ptrace_unfreeze_traced(task_struct *task)
{
	unsigned long flags;
	if (!(READ_ONCE(task->job_state_word) & JOBCTL_PTRACE_FROZEN))
		return;
	if (__lock_task_sighand(task, &flags)) {
		task->job_state_word &= ~JOBCTL_PTRACE_FROZEN;
		if (__fatal_signal_pending(task)) {
			task->job_state_word &= ~JOBCTL_TRACED;
			wake_up_state(task, __TASK_TRACED);
		}
		unlock_task_sighand(task, &flags);
	}
}

// The caller is child's tracer and child is stopped for it (unless
// ignore_state): 0 with child frozen, or -ESRCH.
static int ptrace_check_attach(task_struct *child, bool ignore_state)
{
	int ret = -ESRCH;
	read_lock(&tasklist_lock);
	if (child->ptrace && child->parent == current) {
		if (ignore_state || ptrace_freeze_traced(child))
			ret = 0;
	}
	read_unlock(&tasklist_lock);
	if (!ret && !ignore_state && WARN_ON_ONCE(!wait_task_inactive(child, __TASK_TRACED)))
		ret = -ESRCH;
	return ret;
}

static long ptrace_detach(task_struct *child, unsigned long data)
{
	if (!valid_signal(data))
		return -EIO;
	ptrace_disable(child);
	write_lock_irq(&tasklist_lock);
	WARN_ON(!child->ptrace || child->exit_state);
	child->exit_code = (int)data;
	(void)__ptrace_detach(current, child);
	write_unlock_irq(&tasklist_lock);
	// stand-in(net/netlink): the process-events report of the detach.
	return 0;
}

static long ptrace_resume(task_struct *child, long request, unsigned long data)
{
	if (!valid_signal(data))
		return -EIO;
	if (request == PTRACE_SYSCALL)
		syscall_work_set(child, SYSCALL_WORK_SYSCALL_TRACE);
	else
		syscall_work_clear(child, SYSCALL_WORK_SYSCALL_TRACE);
	if (request == PTRACE_SYSEMU || request == PTRACE_SYSEMU_SINGLESTEP)
		syscall_work_set(child, SYSCALL_WORK_SYSCALL_EMU);
	else
		syscall_work_clear(child, SYSCALL_WORK_SYSCALL_EMU);

	if (request == PTRACE_SINGLEBLOCK)
		user_enable_block_step(child);
	else if (request == PTRACE_SINGLESTEP || request == PTRACE_SYSEMU_SINGLESTEP)
		user_enable_single_step(child);
	else
		user_disable_single_step(child);

	spin_lock_irq(&child->sighand->siglock);
	child->exit_code = (int)data;
	child->job_state_word &= ~JOBCTL_TRACED;
	wake_up_state(child, __TASK_TRACED);
	spin_unlock_irq(&child->sighand->siglock);
	return 0;
}

// --- Memory -----------------------------------------------------------------------

int ptrace_access_vm(task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
	mm_struct *mm = get_task_mm(tsk);
	if (!mm)
		return 0;
	int ret = 0;
	bool allowed;
	{
		rcu_read_lock();
		allowed = tsk->ptrace && current == tsk->parent &&
			  (mm_dump_mode(mm) == 1 || ptracer_capable(tsk, mm_user_ns(mm)));
		rcu_read_unlock();
	}
	if (allowed)
		ret = access_process_vm(tsk, addr, buf, len, gup_flags);
	mmput(mm);
	return ret;
}

int ptrace_readdata(task_struct *tsk, unsigned long src, char __user *dst, int len)
{
	int copied = 0;
	while (len > 0) {
		char buf[128];
		int this_len = len > (int)sizeof(buf) ? (int)sizeof(buf) : len;
		int retval = ptrace_access_vm(tsk, src, buf, this_len, FOLL_FORCE);
		if (!retval) {
			if (copied)
				break;
			return -EIO;
		}
		if (copy_to_user(dst, buf, retval))
			return -EFAULT;
		copied += retval;
		src += retval;
		dst += retval;
		len -= retval;
	}
	return copied;
}

int ptrace_writedata(task_struct *tsk, const char __user *src, unsigned long dst, int len)
{
	int copied = 0;
	while (len > 0) {
		char buf[128];
		int this_len = len > (int)sizeof(buf) ? (int)sizeof(buf) : len;
		if (copy_from_user(buf, src, this_len))
			return -EFAULT;
		int retval = ptrace_access_vm(tsk, dst, buf, this_len, FOLL_FORCE | FOLL_WRITE);
		if (!retval) {
			if (copied)
				break;
			return -EIO;
		}
		copied += retval;
		src += retval;
		dst += retval;
		len -= retval;
	}
	return copied;
}

int generic_ptrace_peekdata(task_struct *tsk, unsigned long addr, unsigned long data)
{
	unsigned long tmp;
	int copied = ptrace_access_vm(tsk, addr, &tmp, sizeof(tmp), FOLL_FORCE);
	if (copied != (int)sizeof(tmp))
		return -EIO;
	return put_user(tmp, (unsigned long __user *)data);
}

int generic_ptrace_pokedata(task_struct *tsk, unsigned long addr, unsigned long data)
{
	int copied = ptrace_access_vm(tsk, addr, &data, sizeof(data), FOLL_FORCE | FOLL_WRITE);
	return copied == (int)sizeof(data) ? 0 : -EIO;
}

// --- Register sets -------------------------------------------------------------------

int regset_get(task_struct *target, const register_set *set, unsigned int size, void *data)
{
	if (!set->get)
		return -EOPNOTSUPP;
	if (size > set->n * set->size)
		size = set->n * set->size;
	int left = set->get(target, set, data, size);
	return left < 0 ? left : (int)size - left;
}

int regset_get_alloc(task_struct *target, const register_set *set, unsigned int size, void **data)
{
	if (!set->get)
		return -EOPNOTSUPP;
	if (size > set->n * set->size)
		size = set->n * set->size;
	void *p = kvzalloc(size, GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	int res = regset_get(target, set, size, p);
	if (res < 0) {
		kvfree(p);
		return res;
	}
	*data = p;
	return res;
}

int copy_regset_to_user(task_struct *target, const user_regset_view *view, unsigned int setno,
			unsigned int offset, unsigned int size, void __user *data)
{
	(void)offset;
	void *buf;
	int ret = regset_get_alloc(target, &view->regsets[setno], size, &buf);
	if (ret > 0)
		ret = copy_to_user(data, buf, ret) ? -EFAULT : 0;
	if (ret >= 0 || ret == -EFAULT)
		kvfree(buf);
	return ret;
}

int copy_regset_from_user(task_struct *target, const user_regset_view *view, unsigned int setno,
			  unsigned int offset, unsigned int size, const void __user *data)
{
	const register_set *set = &view->regsets[setno];
	if (!set->set)
		return -EOPNOTSUPP;
	if (!access_ok(data, size))
		return -EFAULT;
	return set->set(target, set, offset, size, nullptr, data);
}

static const register_set *find_regset(const user_regset_view *view, unsigned int type)
{
	for (unsigned int i = 0; i < view->n; i++)
		if (view->regsets[i].core_note_type == type)
			return &view->regsets[i];
	return nullptr;
}

// The (base, length) pair that GETREGSET and SETREGSET read and update.
struct user_iovec32 {
	u32 base;
	u32 len;
};
static_assert(sizeof(user_iovec32) == 8);

static long ptrace_regset(task_struct *task, long req, unsigned int type, user_iovec32 *kiov)
{
	const user_regset_view *view = task_user_regset_view(task);
	const register_set *set = find_regset(view, type);
	if (!set || (kiov->len % set->size) != 0)
		return -EINVAL;
	unsigned int setno = (unsigned int)(set - view->regsets);
	unsigned int len = kiov->len;
	if (len > set->n * set->size)
		len = set->n * set->size;
	kiov->len = len;
	void __user *base = (void __user *)(unsigned long)kiov->base;
	if (req == PTRACE_GETREGSET)
		return copy_regset_to_user(task, view, setno, 0, len, base);
	return copy_regset_from_user(task, view, setno, 0, len, base);
}

// --- Signal information --------------------------------------------------------------

static long ptrace_getsiginfo(task_struct *child, signal_info_record *info)
{
	unsigned long flags;
	long error = -ESRCH;
	if (__lock_task_sighand(child, &flags)) {
		error = -EINVAL;
		if (likely(child->last_siginfo)) {
			*info = *child->last_siginfo;
			error = 0;
		}
		unlock_task_sighand(child, &flags);
	}
	return error;
}

static long ptrace_setsiginfo(task_struct *child, const signal_info_record *info)
{
	unsigned long flags;
	long error = -ESRCH;
	if (__lock_task_sighand(child, &flags)) {
		error = -EINVAL;
		if (likely(child->last_siginfo)) {
			*child->last_siginfo = *info;
			error = 0;
		}
		unlock_task_sighand(child, &flags);
	}
	return error;
}

// The queued record at position pos of the thread's private queue (or the
// process's shared one); siglock held.
static sigqueue *nth_queued(task_struct *child, bool shared, u64 pos)
{
	sigqueue *q;
	list_for_each_entry(q, &child->signal->queue, list) {
		if (shared ? q->owner != nullptr : q->owner != child)
			continue;
		if (!pos--)
			return q;
	}
	return nullptr;
}

static long ptrace_peek_siginfo(task_struct *child, unsigned long addr, unsigned long data)
{
	(void)data;
	ptrace_peeksiginfo_args arg;
	if (copy_from_user(&arg, (const void __user *)addr, sizeof(arg)))
		return -EFAULT;
	if (arg.flags & ~PTRACE_PEEKSIGINFO_SHARED)
		return -EINVAL;
	if (arg.nr < 0)
		return -EINVAL;
	// An offset beyond any queue finds nothing.
	if (arg.off > 0xffffffffull)
		return 0;
	bool shared = arg.flags & PTRACE_PEEKSIGINFO_SHARED;
	long ret = 0;
	int i;
	for (i = 0; i < arg.nr;) {
		signal_info_record info;
		bool found = false;
		{
			spin_lock_irqsave_guard g(&child->sighand->siglock);
			sigqueue *q = nth_queued(child, shared, arg.off + (u64)i);
			if (q) {
				info = q->info;
				found = true;
			}
		}
		if (!found)
			break;
		if (copy_siginfo_to_user((void __user *)(data + (unsigned long)i * SIGINFO_USER_SIZE), &info)) {
			ret = -EFAULT;
			break;
		}
		i++;
		if (signal_pending(current))
			break;
		cond_resched();
	}
	return i > 0 ? i : ret;
}

// --- System-call information ----------------------------------------------------------

static unsigned long syscall_arg(const entry_register_frame *regs, int n)
{
	const unsigned long a[6] = {regs->bx, regs->cx, regs->dx, regs->si, regs->di, regs->bp};
	return a[n];
}

long ptrace_get_syscall_info(task_struct *child, unsigned long user_size, void __user *datavp)
{
	entry_register_frame *regs = task_pt_regs(child);
	ptrace_syscall_info info = {};
	info.op = PTRACE_SYSCALL_INFO_NONE;
	info.arch = AUDIT_ARCH_I386;
	info.instruction_pointer = regs->ip;
	info.stack_pointer = regs->sp;
	unsigned long actual_size = 24;
	int code = child->last_siginfo ? child->last_siginfo->si_code : 0;
	if (code == (SIGTRAP | 0x80)) {
		if (child->ptrace_message == PTRACE_EVENTMSG_SYSCALL_ENTRY) {
			info.op = PTRACE_SYSCALL_INFO_ENTRY;
			info.entry.nr = (u64)(s64)(long)regs->orig_ax;
			for (int i = 0; i < 6; i++)
				info.entry.args[i] = syscall_arg(regs, i);
			actual_size = 80;
		} else if (child->ptrace_message == PTRACE_EVENTMSG_SYSCALL_EXIT) {
			info.op = PTRACE_SYSCALL_INFO_EXIT;
			long rval = (long)regs->ax;
			info.exit.rval = rval;
			info.exit.is_error = rval >= -4095 && rval <= -1;
			actual_size = 33;
		}
	} else if (code == ((PTRACE_EVENT_SECCOMP << 8) | SIGTRAP)) {
		info.op = PTRACE_SYSCALL_INFO_SECCOMP;
		info.seccomp.nr = (u64)(s64)(long)regs->orig_ax;
		for (int i = 0; i < 6; i++)
			info.seccomp.args[i] = syscall_arg(regs, i);
		info.seccomp.ret_data = (u32)child->ptrace_message;
		actual_size = 84;
	}
	unsigned long n = user_size < actual_size ? user_size : actual_size;
	if (n && copy_to_user(datavp, &info, n))
		return -EFAULT;
	return (long)actual_size;
}

// --- The generic requests --------------------------------------------------------------

static int ptrace_setoptions(task_struct *child, unsigned long data)
{
	if (data & ~(unsigned long)PTRACE_O_MASK)
		return -EINVAL;
	// stand-in(kernel): seccomp filters, which the suspend option needs.
	unsigned int flags = child->ptrace & ~(PTRACE_O_MASK << PT_OPT_FLAG_SHIFT);
	flags |= (unsigned int)(data << PT_OPT_FLAG_SHIFT);
	child->ptrace = flags;
	return 0;
}

long ptrace_request(task_struct *child, long request, unsigned long addr, unsigned long data)
{
	bool seized = child->ptrace & PT_SEIZED;
	void __user *datavp = (void __user *)data;
	unsigned long flags;
	long ret = -EIO;
	signal_info_record siginfo;

	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA:
		return generic_ptrace_peekdata(child, addr, data);
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA:
		return generic_ptrace_pokedata(child, addr, data);
	case PTRACE_OLDSETOPTIONS:
	case PTRACE_SETOPTIONS:
		return ptrace_setoptions(child, data);
	case PTRACE_GETEVENTMSG:
		return put_user((u32)child->ptrace_message, (u32 __user *)datavp);
	case PTRACE_PEEKSIGINFO:
		return ptrace_peek_siginfo(child, addr, data);
	case PTRACE_GETSIGINFO:
		ret = ptrace_getsiginfo(child, &siginfo);
		if (!ret)
			ret = copy_siginfo_to_user(datavp, &siginfo);
		return ret;
	case PTRACE_SETSIGINFO:
		ret = copy_siginfo_from_user(&siginfo, datavp);
		if (!ret)
			ret = ptrace_setsiginfo(child, &siginfo);
		return ret;
	case PTRACE_GETSIGMASK: {
		if (addr != sizeof(u64))
			return -EINVAL;
		u64 mask = child->restore_sigmask ? child->saved_sigmask : child->blocked;
		return copy_to_user(datavp, &mask, sizeof(mask)) ? -EFAULT : 0;
	}
	case PTRACE_SETSIGMASK: {
		if (addr != sizeof(u64))
			return -EINVAL;
		u64 mask;
		if (copy_from_user(&mask, datavp, sizeof(mask)))
			return -EFAULT;
		mask &= ~(sigmask(SIGKILL) | sigmask(SIGSTOP));
		{
			spin_lock_irqsave_guard g(&child->sighand->siglock);
			child->blocked = mask;
		}
		child->restore_sigmask = false;
		return 0;
	}
	case PTRACE_INTERRUPT:
		if (unlikely(!seized || !__lock_task_sighand(child, &flags)))
			return -EIO;
		// A tracee that is already trapping stays where it is; one in a
		// listen is woken to trap again.
		if (likely(task_set_jobctl_pending(child, JOBCTL_TRAP_STOP)))
			ptrace_signal_wake_up(child, child->job_state_word & JOBCTL_LISTENING);
		unlock_task_sighand(child, &flags);
		return 0;
	case PTRACE_LISTEN:
		if (unlikely(!seized || !__lock_task_sighand(child, &flags)))
			return -EIO;
		ret = -EIO;
		if (child->last_siginfo && (child->last_siginfo->si_code >> 8) == PTRACE_EVENT_STOP) {
			child->job_state_word |= JOBCTL_LISTENING;
			if (child->job_state_word & JOBCTL_TRAP_NOTIFY)
				ptrace_signal_wake_up(child, true);
			ret = 0;
		}
		unlock_task_sighand(child, &flags);
		return ret;
	case PTRACE_DETACH:
		return ptrace_detach(child, data);
	case PTRACE_SINGLESTEP:
	case PTRACE_SINGLEBLOCK:
	case PTRACE_SYSEMU:
	case PTRACE_SYSEMU_SINGLESTEP:
	case PTRACE_SYSCALL:
	case PTRACE_CONT:
		return ptrace_resume(child, request, data);
	case PTRACE_KILL:
		(void)send_sig_info(SIGKILL, SEND_SIG_NOINFO, child);
		return 0;
	case PTRACE_GETREGSET:
	case PTRACE_SETREGSET: {
		user_iovec32 kiov;
		if (copy_from_user(&kiov, datavp, sizeof(kiov)))
			return -EFAULT;
		ret = ptrace_regset(child, request, (unsigned int)addr, &kiov);
		if (!ret)
			ret = put_user(kiov.len, &((user_iovec32 __user *)datavp)->len);
		return ret;
	}
	case PTRACE_GET_SYSCALL_INFO:
		return ptrace_get_syscall_info(child, addr, datavp);
	case PTRACE_SECCOMP_GET_FILTER:
	case PTRACE_SECCOMP_GET_METADATA:
		return -EINVAL;
	case PTRACE_SET_SYSCALL_USER_DISPATCH_CONFIG:
	case PTRACE_GET_SYSCALL_USER_DISPATCH_CONFIG:
		// stand-in(kernel/entry): syscall user dispatch.
		return -EINVAL;
	default:
		return -EIO;
	}
}

long __ia32_sys_ptrace(entry_register_frame *regs)
{
	long request = (long)regs->bx;
	pid_t pid = (pid_t)regs->cx;
	unsigned long addr = regs->dx, data = regs->si;

	if (request == PTRACE_TRACEME)
		return ptrace_traceme();
	task_struct *child = find_get_task_by_vpid(pid);
	if (!child)
		return -ESRCH;
	long ret;
	if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
		ret = ptrace_attach(child, request, addr, data);
	} else {
		ret = ptrace_check_attach(child, request == PTRACE_KILL || request == PTRACE_INTERRUPT);
		if (!ret) {
			ret = arch_ptrace(child, request, addr, data);
			if (ret || request != PTRACE_DETACH)
				ptrace_unfreeze_traced(child);
		}
	}
	put_task_struct(child);
	return ret;
}

// --- Stops for the tracer -----------------------------------------------------------------

int ptrace_stop(int exit_code, int why, unsigned long message, signal_info_record *info)
{
	if (!current->ptrace || __fatal_signal_pending(current))
		return exit_code;

	set_current_state(__TASK_TRACED);
	current->job_state_word |= JOBCTL_TRACED;
	current->ptrace_message = message;
	current->last_siginfo = info;
	current->exit_code = exit_code;

	bool gstop_done = false;
	if (why == CLD_STOPPED && (current->job_state_word & JOBCTL_STOP_PENDING))
		gstop_done = task_participate_group_stop(current);
	task_clear_jobctl_pending(current, JOBCTL_TRAP_STOP);
	if (info && (info->si_code >> 8) == PTRACE_EVENT_STOP)
		task_clear_jobctl_pending(current, JOBCTL_TRAP_NOTIFY);
	task_clear_jobctl_trapping(current);
	spin_unlock_irq(&current->sighand->siglock);

	read_lock(&tasklist_lock);
	if (current->ptrace)
		do_notify_parent_cldstop(current, true, why);
	if (gstop_done && (!current->ptrace || !same_thread_group(current->parent, current->real_parent)))
		do_notify_parent_cldstop(current, false, why);
	read_unlock(&tasklist_lock);
	// stand-in(kernel/cgroup): the freezer's frozen state while traced.
	schedule();

	spin_lock_irq(&current->sighand->siglock);
	exit_code = current->exit_code;
	current->last_siginfo = nullptr;
	current->ptrace_message = 0;
	current->exit_code = 0;
	current->job_state_word &= ~(JOBCTL_LISTENING | JOBCTL_PTRACE_FROZEN);
	recalc_sigpending();
	return exit_code;
}

static int ptrace_do_notify(int signr, int exit_code, int why, unsigned long message)
{
	signal_info_record info = {};
	info.si_signo = signr;
	info.si_code = exit_code;
	info.kill.pid = task_pid_vnr(current);
	info.kill.uid = from_kuid_munged(current_user_ns(), current_cred()->real_uid);
	return ptrace_stop(exit_code, why, message, &info);
}

int ptrace_notify(int exit_code, unsigned long message)
{
	BUG_ON((exit_code & (0x7f | ~0xffff)) != SIGTRAP);
	if (unlikely(task_work_pending(current)))
		task_work_run();
	spin_lock_irq(&current->sighand->siglock);
	int signr = ptrace_do_notify(SIGTRAP, exit_code, CLD_TRAPPED, message);
	spin_unlock_irq(&current->sighand->siglock);
	return signr;
}

void ptrace_event(int event, unsigned long message)
{
	if (unlikely(ptrace_event_enabled_for(current, event))) {
		(void)ptrace_notify((event << 8) | SIGTRAP, message);
	} else if (event == PTRACE_EVENT_EXEC) {
		// A tracer of the old kind learns of the exec by a SIGTRAP.
		if ((current->ptrace & (PT_PTRACED | PT_SEIZED)) == PT_PTRACED)
			(void)send_sig(SIGTRAP, current, 0);
	}
}

void ptrace_event_pid(int event, struct pid *pid)
{
	if (!ptrace_event_enabled_for(current, event))
		return;
	unsigned long message = 0;
	rcu_read_lock();
	pid_namespace *ns = task_active_pid_ns(rcu_dereference(current->parent));
	if (ns)
		message = (unsigned long)pid_nr_ns(pid, ns);
	rcu_read_unlock();
	ptrace_event(event, message);
}

int ptrace_signal(int signr, signal_info_record *info, enum pid_type type)
{
	// The tracer may replace a stop signal; the group stop then has
	// nothing dequeued to act on.
	current->job_state_word |= JOBCTL_STOP_DEQUEUED;
	signr = ptrace_stop(signr, CLD_TRAPPED, 0, info);
	if (signr == 0)
		return 0;
	if (signr != info->si_signo) {
		*info = {};
		info->si_signo = signr;
		info->si_code = SI_USER;
		rcu_read_lock();
		task_struct *tracer = rcu_dereference(current->parent);
		info->kill.pid = task_pid_vnr(tracer);
		info->kill.uid = from_kuid_munged(current_user_ns(), __task_cred(tracer)->real_uid);
		rcu_read_unlock();
	}
	if ((current->blocked & sigmask(signr)) || fatal_signal_pending(current)) {
		(void)send_signal_locked(signr, info, current, type);
		signr = 0;
	}
	return signr;
}

void do_jobctl_trap(void)
{
	group_signal_state *signal = current->signal;
	int signr = (int)(current->job_state_word & JOBCTL_STOP_SIGMASK);
	if (!current->ptrace) {
		task_clear_jobctl_pending(current, JOBCTL_TRAP_MASK);
		return;
	}
	if (current->ptrace & PT_SEIZED) {
		if (!signal->group_stop_count && !(signal->flags & SIGNAL_STOP_STOPPED))
			signr = SIGTRAP;
		WARN_ON_ONCE(!signr);
		(void)ptrace_do_notify(signr, signr | (PTRACE_EVENT_STOP << 8), CLD_STOPPED, 0);
	} else {
		WARN_ON_ONCE(!signr);
		(void)ptrace_stop(signr, CLD_STOPPED, 0, nullptr);
	}
	// A stop that did not happen (a fatal signal) must not trap again.
	if (__fatal_signal_pending(current))
		task_clear_jobctl_pending(current, JOBCTL_TRAP_MASK);
}

void ptrace_trap_notify(task_struct *t)
{
	WARN_ON_ONCE(!(t->ptrace & PT_SEIZED));
	t->job_state_word |= JOBCTL_TRAP_NOTIFY;
	ptrace_signal_wake_up(t, t->job_state_word & JOBCTL_LISTENING);
}

// A system-call stop: SIGTRAP, with 0x80 when the tracer asked to tell
// these apart; a signal the tracer hands back is sent to the task.
static int ptrace_report_syscall(unsigned long message)
{
	int ptrace = (int)current->ptrace;
	if (!(ptrace & PT_PTRACED))
		return 0;
	int signr = ptrace_notify(SIGTRAP | ((ptrace & PT_TRACESYSGOOD) ? 0x80 : 0), message);
	if (signr)
		(void)send_sig(signr, current, 1);
	return fatal_signal_pending(current);
}

bool ptrace_report_syscall_entry(entry_register_frame *regs)
{
	(void)regs;
	return ptrace_report_syscall(PTRACE_EVENTMSG_SYSCALL_ENTRY);
}

void ptrace_report_syscall_exit(entry_register_frame *regs, int step)
{
	if (step)
		user_single_step_report(regs);
	else
		(void)ptrace_report_syscall(PTRACE_EVENTMSG_SYSCALL_EXIT);
}
