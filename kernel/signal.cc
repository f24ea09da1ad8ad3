// Signal generation: the pending sets of threads and processes, the rules
// that make a signal ignored, merged or queued, the choice of the thread
// that takes a process-wide signal, and the kernel's ways of sending one.
//
// Pending signals are bit sets (task->pending, signal->shared_pending);
// the information records that go with them sit on one list per process,
// each marked with the thread it belongs to (none: the process).
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/entry-common.h>
#include <omvek/sched/signal.h>
#include <omvek/signalfd.h>
#include <omvek/task_work.h>
#include <omvek/cred.h>
#include <omvek/pid.h>
#include <omvek/posix-timers.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/errno.h>
#include <omvek/bug.h>
#include <omvek/printk.h>
#include <omvek/rcupdate.h>
#include <omvek/irqflags.h>
#include <omvek/init.h>
#include <omvek/kstrtox.h>
#include <omvek/hrtimer.h>
#include <omvek/ktime.h>
#include <omvek/time.h>
#include <omvek/wait_bit.h>
#include <omvek/syscalls.h>
#include <omvek/uaccess.h>
#include <asm/ptrace.h>
#include <omvek/ptrace.h>
#include <asm/switch_to.h>
#include <asm/sighandling.h>

static kmem_cache *sigqueue_cachep;

// The file /proc/sys/kernel/print-fatal-signals.
int print_fatal_signals;

// The user namespace of a task's credentials (RCU read lock held).
static user_namespace *task_cred_ns(task_struct *t)
{
	return __task_cred(t)->user_namespace;
}

void signals_init(void)
{
	sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(sigqueue), __alignof__(sigqueue),
					    SLAB_PANIC, nullptr);
}

void init_signal_queues(group_signal_state *sig)
{
	INIT_LIST_HEAD(&sig->queue);
	init_waitqueue_head(&sig->wait_chldexit);
}

static inline bool sig_kernel_only(int sig) { return sig_in(sig, SIG_KERNEL_ONLY_MASK); }
static inline bool sig_kernel_stop(int sig) { return sig_in(sig, SIG_KERNEL_STOP_MASK); }
static inline bool sig_kernel_ignore(int sig) { return sig_in(sig, SIG_KERNEL_IGNORE_MASK); }
static inline bool sig_kernel_coredump(int sig) { return sig_in(sig, SIG_KERNEL_COREDUMP_MASK); }
static inline bool is_si_special(const signal_info_record *info)
{
	return info == SEND_SIG_NOINFO || info == SEND_SIG_PRIV;
}

sigqueue *__sigqueue_alloc(int sig, task_struct *t, gfp_t gfp_flags, int override_rlimit, int sigqueue_flags)
{
	// The count takes a reference on the user's counters when it leaves 0,
	// so they outlive the task while records are queued.
	rcu_read_lock();
	ucounts *uc = task_ucounts(t);
	long sigpending = inc_rlimit_get_ucounts(uc, UCOUNT_RLIMIT_SIGPENDING, override_rlimit);
	rcu_read_unlock();
	if (!sigpending)
		return nullptr;
	if (!override_rlimit && (unsigned long)sigpending > task_rlimit(t, RLIMIT_SIGPENDING)) {
		dec_rlimit_put_ucounts(uc, UCOUNT_RLIMIT_SIGPENDING);
		if (print_fatal_signals)
			pr_info("%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", t->comm, t->tgid, sig);
		return nullptr;
	}
	sigqueue *q = (sigqueue *)kmem_cache_alloc(sigqueue_cachep, gfp_flags);
	if (!q) {
		dec_rlimit_put_ucounts(uc, UCOUNT_RLIMIT_SIGPENDING);
		return nullptr;
	}
	INIT_LIST_HEAD(&q->list);
	q->flags = sigqueue_flags;
	q->ucounts = uc;
	q->owner = nullptr;
	return q;
}

void __sigqueue_free(sigqueue *q)
{
	if (q->flags & SIGQUEUE_PREALLOC)
		return;
	if (q->ucounts)
		dec_rlimit_put_ucounts(q->ucounts, UCOUNT_RLIMIT_SIGPENDING);
	kmem_cache_free(sigqueue_cachep, q);
}

void flush_sigqueue(group_signal_state *sig, task_struct *t)
{
	sigqueue *q, *n;
	list_for_each_entry_safe(q, n, &sig->queue, list) {
		if (t && q->owner != t)
			continue;
		list_del_init(&q->list);
		__sigqueue_free(q);
	}
}

// Drops the records of signals in mask from one pending set (owner t, or
// the process's with t null).
static void flush_sigqueue_mask(u64 mask, group_signal_state *sig, task_struct *t, u64 *set)
{
	if (!(*set & mask))
		return;
	*set &= ~mask;
	sigqueue *q, *n;
	list_for_each_entry_safe(q, n, &sig->queue, list) {
		if (q->owner == t && (sigmask(q->info.si_signo) & mask)) {
			list_del_init(&q->list);
			__sigqueue_free(q);
		}
	}
}

void flush_signals(task_struct *t)
{
	unsigned long flags;
	spin_lock_irqsave(&t->sighand->siglock, flags);
	clear_tsk_thread_flag(t, TIF_SIGPENDING);
	t->pending = 0;
	t->signal->shared_pending = 0;
	flush_sigqueue(t->signal, nullptr);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

void ignore_signals(task_struct *t)
{
	for (int i = 0; i < _NSIG; i++)
		t->sighand->action[i].handler = SIG_IGN;
	flush_signals(t);
}

static bool recalc_sigpending_tsk(task_struct *t)
{
	if ((t->job_state_word & (JOBCTL_PENDING_MASK | JOBCTL_TRAP_FREEZE)) ||
	    ((t->pending | t->signal->shared_pending) & ~t->blocked)) {
		set_tsk_thread_flag(t, TIF_SIGPENDING);
		return true;
	}
	return false;
}

void recalc_sigpending(void)
{
	if (!recalc_sigpending_tsk(current))
		clear_tsk_thread_flag(current, TIF_SIGPENDING);
}

void signal_wake_up_state(task_struct *t, unsigned int state)
{
	set_tsk_thread_flag(t, TIF_SIGPENDING);
	if (!wake_up_state(t, state | TASK_INTERRUPTIBLE))
		kick_process(t);
}

sighand *__lock_task_sighand(task_struct *task, unsigned long *flags)
{
	rcu_read_lock();
	for (;;) {
		sighand *sh = READ_ONCE(task->sighand);
		if (!sh)
			break;
		spin_lock_irqsave(&sh->siglock, *flags);
		if (likely(sh == READ_ONCE(task->sighand))) {
			rcu_read_unlock();
			return sh;
		}
		spin_unlock_irqrestore(&sh->siglock, *flags);
	}
	rcu_read_unlock();
	return nullptr;
}

// Whether the signal would do nothing on arrival at t.
static bool sig_task_ignored(task_struct *t, int sig, bool force)
{
	void *handler = t->sighand->action[sig - 1].handler;
	if (is_global_init(t) && sig_kernel_only(sig))
		return true;
	if ((t->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL && !(force && sig_kernel_only(sig)))
		return true;
	return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

static bool sig_ignored(task_struct *t, int sig, bool force)
{
	if ((t->blocked | t->real_blocked) & sigmask(sig))
		return false;
	if (t->ptrace && sig != SIGKILL)
		return false;
	return sig_task_ignored(t, sig, force);
}

// Whether to queue the signal; also the stop/continue interplay.
static bool prepare_signal(int sig, task_struct *p, bool force)
{
	group_signal_state *signal = p->signal;
	task_struct *t;
	if (signal->flags & SIGNAL_GROUP_EXIT) {
		// stand-in(kernel): a core dump in progress still takes SIGKILL;
		// core dumps come with exec's binary loaders.
		return false;
	}
	if (sig_kernel_stop(sig)) {
		flush_sigqueue_mask(sigmask(SIGCONT), signal, nullptr, &signal->shared_pending);
		for_each_thread(p, t)
			flush_sigqueue_mask(sigmask(SIGCONT), signal, t, &t->pending);
	} else if (sig == SIGCONT) {
		u64 stops = SIG_KERNEL_STOP_MASK;
		flush_sigqueue_mask(stops, signal, nullptr, &signal->shared_pending);
		for_each_thread(p, t) {
			flush_sigqueue_mask(stops, signal, t, &t->pending);
			task_clear_jobctl_pending(t, JOBCTL_STOP_PENDING);
			if (likely(!(t->ptrace & PT_SEIZED))) {
				t->job_state_word &= ~JOBCTL_STOPPED;
				wake_up_state(t, __TASK_STOPPED);
			} else {
				ptrace_trap_notify(t);
			}
		}
		unsigned int why = 0;
		if (signal->flags & SIGNAL_STOP_STOPPED)
			why = SIGNAL_CLD_CONTINUED;
		else if (signal->group_stop_count)
			why = SIGNAL_CLD_STOPPED;
		if (why) {
			signal->flags = (signal->flags & ~SIGNAL_STOP_MASK) | why | SIGNAL_STOP_CONTINUED;
			signal->group_stop_count = 0;
			signal->group_exit_code = 0;
		}
	}
	return !sig_ignored(p, sig, force);
}

static bool wants_signal(int sig, task_struct *p)
{
	if (p->blocked & sigmask(sig))
		return false;
	if (p->flags & PF_EXITING)
		return false;
	if (sig == SIGKILL)
		return true;
	if (p->run_state & (__TASK_STOPPED | __TASK_TRACED))
		return false;
	return task_curr(p) || !signal_pending(p);
}

static void complete_signal(int sig, task_struct *p, enum pid_type type)
{
	group_signal_state *signal = p->signal;
	task_struct *t;

	if (wants_signal(sig, p)) {
		t = p;
	} else if (type == PIDTYPE_PID || thread_group_empty(p)) {
		return;
	} else {
		t = signal->curr_target;
		while (!wants_signal(sig, t)) {
			t = next_thread_in(t);
			if (t == signal->curr_target)
				return;
		}
		signal->curr_target = t;
	}

	void *handler = p->sighand->action[sig - 1].handler;
	bool fatal = handler == SIG_DFL && !sig_in(sig, SIG_KERNEL_IGNORE_MASK | SIG_KERNEL_STOP_MASK);
	if (sig >= SIGRTMIN)
		fatal = handler == SIG_DFL;
	// A signal waited for in rt_sigtimedwait is taken there, not fatal.
	if (fatal && !(signal->flags & SIGNAL_GROUP_EXIT) && !(t->real_blocked & sigmask(sig)) &&
	    (sig == SIGKILL || !t->ptrace)) {
		if (!sig_kernel_coredump(sig)) {
			// The whole process dies: every thread gets SIGKILL.
			signal->flags = SIGNAL_GROUP_EXIT;
			signal->group_exit_code = sig;
			signal->group_stop_count = 0;
			task_struct *u;
			for_each_thread(p, u) {
				task_clear_jobctl_pending(u, JOBCTL_PENDING_MASK);
				u->pending |= sigmask(SIGKILL);
				signal_wake_up(u, true);
			}
			return;
		}
	}
	signal_wake_up(t, sig == SIGKILL);
}

static int __send_signal_locked(int sig, signal_info_record *info, task_struct *t, enum pid_type type,
				bool force)
{
	if (!prepare_signal(sig, t, force))
		return 0;
	bool shared = type != PIDTYPE_PID;
	u64 *set = shared ? &t->signal->shared_pending : &t->pending;
	// A classic signal is pending at most once.
	if (sig < SIGRTMIN && (*set & sigmask(sig)))
		return 0;

	if (sig != SIGKILL && !(t->flags & PF_KTHREAD)) {
		int override = sig < SIGRTMIN && (is_si_special(info) || info->si_code >= 0);
		sigqueue *q = __sigqueue_alloc(sig, t, GFP_ATOMIC, override, 0);
		if (q) {
			q->owner = shared ? nullptr : t;
			memset(&q->info, 0, sizeof(q->info));
			q->info.si_signo = sig;
			if (info == SEND_SIG_NOINFO) {
				q->info.si_code = SI_USER;
				q->info.kill.pid = task_tgid_nr_ns(current, task_active_pid_ns(t));
				q->info.kill.uid = from_kuid_munged(task_cred_ns(t), current_uid());
			} else if (info == SEND_SIG_PRIV) {
				q->info.si_code = SI_KERNEL;
			} else {
				q->info = *info;
			}
			list_add_tail(&q->list, &t->signal->queue);
		} else if (sig >= SIGRTMIN && !is_si_special(info) && info->si_code != SI_USER) {
			// A queued real-time signal without its record would lose
			// what the sender meant to pass.
			return -EAGAIN;
		}
	}

	*set |= sigmask(sig);
	if (type == PIDTYPE_PGID || type == PIDTYPE_MAX) {
		for (hlist_node *n = t->signal->multiprocess.first; n; n = n->next) {
			u64 *s = &container_of(n, multiprocess_signals, node)->signal;
			if (sig_kernel_stop(sig))
				*s &= ~sigmask(SIGCONT);
			else if (sig == SIGCONT)
				*s &= ~SIG_KERNEL_STOP_MASK;
			*s |= sigmask(sig);
		}
	}
	signalfd_notify(&t->sighand->signalfd_wqh);
	complete_signal(sig, t, type);
	return 0;
}

int send_signal_locked(int sig, signal_info_record *info, task_struct *t, enum pid_type type)
{
	bool force = false;
	if (info == SEND_SIG_PRIV) {
		force = true;
	} else if (info != SEND_SIG_NOINFO && info->si_code == SI_KERNEL) {
		force = true;
	} else if (!task_pid_nr_ns(current, task_active_pid_ns(t))) {
		// A sender from an ancestor namespace is not seen in the
		// target's: it may end even a namespace's first process.
		force = true;
	}
	return __send_signal_locked(sig, info, t, type, force);
}

int do_send_sig_info(int sig, signal_info_record *info, task_struct *p, enum pid_type type)
{
	unsigned long flags;
	if (!__lock_task_sighand(p, &flags))
		return -ESRCH;
	int ret = send_signal_locked(sig, info, p, type);
	unlock_task_sighand(p, &flags);
	return ret;
}

static bool kill_ok_by_cred(task_struct *t)
{
	const cred *c = current_cred(), *tc = __task_cred(t);
	return c->effective_uid == tc->saved_uid || c->effective_uid == tc->real_uid ||
	       c->real_uid == tc->saved_uid || c->real_uid == tc->real_uid ||
	       ns_capable(tc->user_namespace, CAP_KILL);
}

int check_kill_permission(int sig, signal_info_record *info, task_struct *t)
{
	if (!valid_signal(sig))
		return -EINVAL;
	if (info == SEND_SIG_PRIV || (info != SEND_SIG_NOINFO && info->si_code > 0))
		return 0;
	if (same_thread_group(current, t) || kill_ok_by_cred(t))
		return 0;
	if (sig == SIGCONT) {
		pid *sid = task_session(t);
		if (!sid || sid == task_session(current))
			return 0;
	}
	return -EPERM;
}

int group_send_sig_info(int sig, signal_info_record *info, task_struct *p, enum pid_type type)
{
	int ret;
	rcu_read_lock();
	ret = check_kill_permission(sig, info, p);
	rcu_read_unlock();
	if (!ret && sig)
		ret = do_send_sig_info(sig, info, p, type);
	return ret;
}

int __kill_pgrp_info(int sig, signal_info_record *info, pid *pgrp)
{
	if (!pgrp)
		return -ESRCH;
	bool success = false;
	int retval = -ESRCH;
	task_struct *p;
	for_each_pid_task(pgrp, PIDTYPE_PGID, p) {
		int err = group_send_sig_info(sig, info, p, PIDTYPE_PGID);
		success |= !err;
		retval = err;
	}
	return success ? 0 : retval;
}

int kill_pgrp(pid *pid, int sig, int priv)
{
	read_lock(&tasklist_lock);
	int ret = __kill_pgrp_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
	read_unlock(&tasklist_lock);
	return ret;
}

int kill_pid_info(int sig, signal_info_record *info, pid *pid)
{
	for (;;) {
		rcu_read_lock();
		task_struct *p = pid_task(pid, PIDTYPE_PID);
		int error = -ESRCH;
		if (p)
			error = group_send_sig_info(sig, info, p, PIDTYPE_TGID);
		rcu_read_unlock();
		if (likely(!p || error != -ESRCH))
			return error;
	}
}

int kill_pid(pid *pid, int sig, int priv)
{
	return kill_pid_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
}

int send_sig_info(int sig, signal_info_record *info, task_struct *p)
{
	if (!valid_signal(sig))
		return -EINVAL;
	return do_send_sig_info(sig, info, p, PIDTYPE_TGID);
}

int send_sig(int sig, task_struct *p, int priv)
{
	return send_sig_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, p);
}

// A signal the task cannot go on without: a blocked or ignored one is
// unblocked and its handler reset, and the target is never spared.
static int force_sig_info_to_task(signal_info_record *info, task_struct *t)
{
	unsigned long flags;
	int sig = info == SEND_SIG_PRIV ? 0 : info->si_signo;
	spin_lock_irqsave(&t->sighand->siglock, flags);
	k_sigaction *action = &t->sighand->action[sig - 1];
	bool ignored = action->handler == SIG_IGN;
	bool blocked = t->blocked & sigmask(sig);
	if (blocked || ignored) {
		action->handler = SIG_DFL;
		if (blocked)
			t->blocked &= ~sigmask(sig);
	}
	if (action->handler == SIG_DFL && !t->ptrace)
		t->signal->flags &= ~SIGNAL_UNKILLABLE;
	int ret = send_signal_locked(sig, info, t, PIDTYPE_PID);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
	return ret;
}

int force_sig_info(signal_info_record *info)
{
	return force_sig_info_to_task(info, current);
}

void force_sig(int sig)
{
	signal_info_record info = {};
	info.si_signo = sig;
	info.si_code = SI_KERNEL;
	force_sig_info_to_task(&info, current);
}

int force_sig_fault_to_task(int sig, int code, void __user *addr, task_struct *t)
{
	signal_info_record info = {};
	info.si_signo = sig;
	info.si_code = code;
	info.fault.addr = (u32)(unsigned long)addr;
	return force_sig_info_to_task(&info, t);
}

int force_sig_fault(int sig, int code, void __user *addr)
{
	return force_sig_fault_to_task(sig, code, addr, current);
}

bool do_notify_parent(task_struct *tsk, int sig)
{
	WARN_ON_ONCE(sig == -1);
	WARN_ON_ONCE(!tsk->ptrace && (tsk->group_leader != tsk || !thread_group_empty(tsk)));

	__wake_up(&task_pid(tsk)->wait_pidfd, TASK_NORMAL, 0, nullptr);
	if (sig != SIGCHLD && tsk->parent_exec_id != READ_ONCE(tsk->parent->self_exec_id))
		sig = SIGCHLD;

	signal_info_record info = {};
	info.si_signo = sig;
	rcu_read_lock();
	info.chld.pid = task_pid_nr_ns(tsk, task_active_pid_ns(tsk->parent));
	info.chld.uid = from_kuid_munged(task_cred_ns(tsk->parent), __task_cred(tsk)->real_uid);
	rcu_read_unlock();
	// Times in clock ticks of 100 per second.
	info.chld.utime = (int)((tsk->utime + tsk->signal->utime) / 10000000ull);
	info.chld.stime = (int)((tsk->stime + tsk->signal->stime) / 10000000ull);
	int status = tsk->exit_code;
	if (status & 0x80) {
		info.si_code = CLD_DUMPED;
		info.chld.status = status & 0x7f;
	} else if (status & 0x7f) {
		info.si_code = CLD_KILLED;
		info.chld.status = status & 0x7f;
	} else {
		info.si_code = CLD_EXITED;
		info.chld.status = status >> 8;
	}

	bool autoreap = false;
	sighand *psig = tsk->parent->sighand;
	unsigned long flags;
	spin_lock_irqsave(&psig->siglock, flags);
	if (!tsk->ptrace && sig == SIGCHLD &&
	    (psig->action[SIGCHLD - 1].handler == SIG_IGN || (psig->action[SIGCHLD - 1].flags & SA_NOCLDWAIT))) {
		autoreap = true;
		if (psig->action[SIGCHLD - 1].handler == SIG_IGN)
			sig = 0;
	}
	if (sig >= 1 && sig <= _NSIG)
		(void)__send_signal_locked(sig, &info, tsk->parent, PIDTYPE_TGID, false);
	__wake_up_parent(tsk, tsk->parent);
	spin_unlock_irqrestore(&psig->siglock, flags);
	return autoreap;
}

int zap_other_threads(task_struct *p)
{
	int count = 0;
	p->signal->group_stop_count = 0;
	task_struct *t;
	for_each_thread(p, t) {
		if (t == p)
			continue;
		if ((t->flags & (PF_IO_WORKER | PF_USER_WORKER)) != PF_USER_WORKER)
			count++;
		if (t->exit_state)
			continue;
		t->pending |= sigmask(SIGKILL);
		signal_wake_up(t, true);
	}
	return count;
}


// --- Job control -------------------------------------------------------

static void signal_set_stop_flags(group_signal_state *sig, unsigned int flags)
{
	sig->flags = (sig->flags & ~SIGNAL_STOP_MASK) | flags;
}

bool task_set_jobctl_pending(task_struct *task, unsigned int mask)
{
	if (unlikely(fatal_signal_pending(task) || (task->flags & PF_EXITING)))
		return false;
	if (mask & JOBCTL_STOP_SIGMASK)
		task->job_state_word &= ~JOBCTL_STOP_SIGMASK;
	task->job_state_word |= mask;
	return true;
}

void task_clear_jobctl_trapping(task_struct *task)
{
	if (unlikely(task->job_state_word & JOBCTL_TRAPPING)) {
		task->job_state_word &= ~JOBCTL_TRAPPING;
		smp_mb();
		wake_up_bit(&task->job_state_word, 21);
	}
}

void task_clear_jobctl_pending(task_struct *task, unsigned int mask)
{
	if (mask & JOBCTL_STOP_PENDING)
		mask |= JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
	task->job_state_word &= ~mask;
	if (!(task->job_state_word & JOBCTL_TRAP_MASK))
		task_clear_jobctl_trapping(task);
}

// This thread's part of a group stop is done; true when it was the last
// and the parent is to be told.
bool task_participate_group_stop(task_struct *task)
{
	group_signal_state *sig = task->signal;
	bool consume = task->job_state_word & JOBCTL_STOP_CONSUME;
	task_clear_jobctl_pending(task, JOBCTL_STOP_PENDING);
	if (!consume)
		return false;
	if (!WARN_ON_ONCE(sig->group_stop_count == 0))
		sig->group_stop_count--;
	if (!sig->group_stop_count && !(sig->flags & SIGNAL_STOP_STOPPED)) {
		signal_set_stop_flags(sig, SIGNAL_STOP_STOPPED);
		return true;
	}
	return false;
}

void task_join_group_stop(task_struct *task)
{
	unsigned int mask = current->job_state_word & JOBCTL_STOP_SIGMASK;
	group_signal_state *sig = current->signal;
	if (sig->group_stop_count) {
		sig->group_stop_count++;
		mask |= JOBCTL_STOP_CONSUME;
	} else if (!(sig->flags & SIGNAL_STOP_STOPPED)) {
		return;
	}
	// The new thread stops on its first way out, like the others.
	if (task_set_jobctl_pending(task, mask | JOBCTL_STOP_PENDING))
		set_tsk_thread_flag(task, TIF_SIGPENDING);
}

// Tells the parent (the group leader's real parent) that the process
// stopped or continued. tasklist_lock is held for reading.
void do_notify_parent_cldstop(task_struct *tsk, bool for_ptracer, int why)
{
	task_struct *parent;
	if (for_ptracer) {
		parent = tsk->parent;
	} else {
		tsk = tsk->group_leader;
		parent = tsk->real_parent;
	}
	signal_info_record info = {};
	info.si_signo = SIGCHLD;
	info.si_code = why;
	rcu_read_lock();
	info.chld.pid = task_pid_nr_ns(tsk, task_active_pid_ns(parent));
	info.chld.uid = from_kuid_munged(task_cred_ns(parent), __task_cred(tsk)->real_uid);
	rcu_read_unlock();
	info.chld.utime = (int)(tsk->utime / 10000000ull);
	info.chld.stime = (int)(tsk->stime / 10000000ull);
	switch (why) {
	case CLD_CONTINUED:
		info.chld.status = SIGCONT;
		break;
	case CLD_STOPPED:
		info.chld.status = tsk->signal->group_exit_code & 0x7f;
		break;
	case CLD_TRAPPED:
		info.chld.status = tsk->exit_code & 0x7f;
		break;
	default:
		BUG();
	}
	sighand *sh = parent->sighand;
	unsigned long flags;
	spin_lock_irqsave(&sh->siglock, flags);
	if (sh->action[SIGCHLD - 1].handler != SIG_IGN && !(sh->action[SIGCHLD - 1].flags & SA_NOCLDSTOP))
		(void)send_signal_locked(SIGCHLD, &info, parent, PIDTYPE_TGID);
	__wake_up_parent(tsk, parent);
	spin_unlock_irqrestore(&sh->siglock, flags);
}

// Stops the caller for a group stop, starting one for a dequeued stop
// signal signr (0: only join one in progress). siglock held; released when
// the caller stopped (true).
static bool do_signal_stop(int signr)
{
	group_signal_state *sig = current->signal;
	if (!(current->job_state_word & JOBCTL_STOP_PENDING)) {
		unsigned int gstop = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME;
		if (!(current->job_state_word & JOBCTL_STOP_DEQUEUED) || unlikely(signal_group_exit(sig)))
			return false;
		if (!(sig->flags & SIGNAL_STOP_STOPPED))
			sig->group_exit_code = signr;
		sig->group_stop_count = 0;
		if (task_set_jobctl_pending(current, (unsigned int)signr | gstop))
			sig->group_stop_count++;
		for (task_struct *t = next_thread_in(current); t != current; t = next_thread_in(t)) {
			if (!(READ_ONCE(t->run_state) & __TASK_STOPPED) &&
			    task_set_jobctl_pending(t, (unsigned int)signr | gstop)) {
				sig->group_stop_count++;
				signal_wake_up(t, false);
			}
		}
	}
	if (unlikely(current->ptrace)) {
		// A traced thread stops as a trap for its tracer.
		task_set_jobctl_pending(current, JOBCTL_TRAP_STOP);
		return false;
	}
	bool notify = task_participate_group_stop(current);
	current->job_state_word |= JOBCTL_STOPPED;
	set_current_state(TASK_STOPPED);
	spin_unlock_irq(&current->sighand->siglock);
	if (notify) {
		read_lock(&tasklist_lock);
		do_notify_parent_cldstop(current, false, CLD_STOPPED);
		read_unlock(&tasklist_lock);
	}
	// stand-in(kernel/cgroup): the freezer's frozen state while stopped.
	schedule();
	return true;
}

// --- Taking signals off the queues ---------------------------------------

// The lowest pending signal not in mask; synchronous ones (faults) first
// among the classic signals.
static int next_signal(u64 pending, u64 mask)
{
	u64 x = pending & ~mask;
	if (x & 0xffffffffull) {
		u64 sync = x & SIG_KERNEL_SYNC_MASK;
		return __builtin_ctzll(sync ? sync : x) + 1;
	}
	return x ? __builtin_ctzll(x) + 1 : 0;
}

// Takes sig's first record for owner (or plain information) and leaves the
// signal pending while another record waits.
static void collect_signal(int sig, u64 *set, task_struct *owner, signal_info_record *info)
{
	sigqueue *first = nullptr, *q;
	bool more = false;
	list_for_each_entry(q, &current->signal->queue, list) {
		if (q->owner != owner || q->info.si_signo != sig)
			continue;
		if (first) {
			more = true;
			break;
		}
		first = q;
	}
	if (!more)
		*set &= ~sigmask(sig);
	if (first) {
		list_del_init(&first->list);
		*info = first->info;
		// Only a timer's own record may ask for its re-arm.
		if (info->si_code == SI_TIMER && !(first->flags & SIGQUEUE_PREALLOC))
			info->timer.sys_private = 0;
		__sigqueue_free(first);
	} else {
		*info = {};
		info->si_signo = sig;
		info->si_code = SI_USER;
	}
}

static int __dequeue_signal(u64 *set, task_struct *owner, u64 mask, signal_info_record *info)
{
	int sig = next_signal(*set, mask);
	if (sig)
		collect_signal(sig, set, owner, info);
	return sig;
}

int dequeue_signal(task_struct *tsk, u64 mask, signal_info_record *info, enum pid_type *type)
{
	*type = PIDTYPE_PID;
	int sig = __dequeue_signal(&tsk->pending, tsk, mask, info);
	if (!sig) {
		*type = PIDTYPE_TGID;
		sig = __dequeue_signal(&tsk->signal->shared_pending, nullptr, mask, info);
		// ITIMER_REAL reloads when its signal is taken, not when it
		// fires, so an unhandled alarm does not pile up expiries.
		if (sig == SIGALRM) {
			hrtimer *tmr = &tsk->signal->real_timer;
			if (!hrtimer_is_queued(tmr) && tsk->signal->it_real_incr != 0) {
				hrtimer_forward(tmr, hrtimer_cb_get_time(tmr), tsk->signal->it_real_incr);
				hrtimer_start(tmr, hrtimer_get_expires(tmr), HRTIMER_MODE_ABS);
			}
		}
	}
	recalc_sigpending();
	if (!sig)
		return 0;
	if (info->si_code == SI_TIMER && info->timer.sys_private) {
		// The timer's lock nests outside the signal lock.
		spin_unlock(&tsk->sighand->siglock);
		posixtimer_rearm(info);
		spin_lock(&tsk->sighand->siglock);
		info->timer.sys_private = 0;
	}
	if (sig_kernel_stop(sig))
		current->job_state_word |= JOBCTL_STOP_DEQUEUED;
	return sig;
}

// A fault's own signal goes before anything else that is pending: the
// first kernel-made record of a synchronous signal in the private queue.
static int dequeue_synchronous_signal(signal_info_record *info)
{
	task_struct *tsk = current;
	u64 ready = tsk->pending & ~tsk->blocked & SIG_KERNEL_SYNC_MASK;
	if (!ready)
		return 0;
	sigqueue *q, *sync = nullptr;
	list_for_each_entry(q, &tsk->signal->queue, list) {
		if (q->owner == tsk && (sigmask(q->info.si_signo) & ready) && q->info.si_code > SI_USER) {
			sync = q;
			break;
		}
	}
	if (!sync)
		return 0;
	int sig = sync->info.si_signo;
	bool more = false;
	for (q = list_next_entry(sync, list); &q->list != &tsk->signal->queue; q = list_next_entry(q, list))
		if (q->owner == tsk && q->info.si_signo == sig) {
			more = true;
			break;
		}
	if (!more)
		tsk->pending &= ~sigmask(sig);
	recalc_sigpending();
	list_del_init(&sync->list);
	*info = sync->info;
	__sigqueue_free(sync);
	return sig;
}

// --- Delivery -------------------------------------------------------------

static void print_fatal_signal(int signr)
{
	pr_info("%s: potentially unexpected fatal signal %d.\n", current->comm, signr);
	// stand-in(arch/x86/kernel): the code bytes at the user instruction
	// pointer and the register dump.
}

static int __init setup_print_fatal_signals(char *str)
{
	if (!str || !*str)
		return -EINVAL;
	print_fatal_signals = (int)simple_strtol(str, nullptr, 0);
	return 0;
}
__setup("print-fatal-signals=", setup_print_fatal_signals);

bool get_signal(delivery_record *rec)
{
	sighand *sh = current->sighand;
	group_signal_state *signal = current->signal;
	int signr = 0;

	clear_tsk_thread_flag(current, TIF_NOTIFY_SIGNAL);
	if (unlikely(task_work_pending(current)))
		task_work_run();
	// stand-in(kernel/cgroup): the freezer.
	if (!signal_pending(current))
		return false;

relock:
	spin_lock_irq(&sh->siglock);
	if (unlikely(signal->flags & SIGNAL_CLD_MASK)) {
		int why = (signal->flags & SIGNAL_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
		signal->flags &= ~SIGNAL_CLD_MASK;
		spin_unlock_irq(&sh->siglock);
		read_lock(&tasklist_lock);
		do_notify_parent_cldstop(current, false, why);
		read_unlock(&tasklist_lock);
		goto relock;
	}

	for (;;) {
		bool fatal = false;
		if (signal_group_exit(signal)) {
			signr = SIGKILL;
			current->pending &= ~sigmask(SIGKILL);
			recalc_sigpending();
			rec->info = {};
			rec->info.si_signo = SIGKILL;
			fatal = true;
		} else {
			if (unlikely(current->job_state_word & JOBCTL_STOP_PENDING) && do_signal_stop(0))
				goto relock;
			if (unlikely(current->job_state_word & JOBCTL_TRAP_MASK)) {
				do_jobctl_trap();
				spin_unlock_irq(&sh->siglock);
				goto relock;
			}
			if (unlikely(current->job_state_word & JOBCTL_TRAP_FREEZE)) {
				// stand-in(kernel/cgroup): the cgroup freezer; nothing
				// sets this bit yet.
				current->job_state_word &= ~JOBCTL_TRAP_FREEZE;
				recalc_sigpending();
			}
			enum pid_type type = PIDTYPE_PID;
			signr = dequeue_synchronous_signal(&rec->info);
			if (!signr)
				signr = dequeue_signal(current, current->blocked, &rec->info, &type);
			if (!signr)
				break;
			if (unlikely(current->ptrace) && signr != SIGKILL &&
			    !(sh->action[signr - 1].flags & SA_IMMUTABLE) && !(signr = ptrace_signal(signr, &rec->info, type)))
				continue;
			k_sigaction *ka = &sh->action[signr - 1];
			if (ka->handler == SIG_IGN)
				continue;
			if (ka->handler != SIG_DFL) {
				rec->ka = *ka;
				if (ka->flags & SA_RESETHAND)
					ka->handler = SIG_DFL;
				break;
			}
			if (sig_kernel_ignore(signr))
				continue;
			// A namespace's init ignores all but what it cannot.
			if (unlikely(signal->flags & SIGNAL_UNKILLABLE) && !sig_kernel_only(signr))
				continue;
			if (sig_kernel_stop(signr)) {
				// Job control signals stop nothing in an orphaned
				// process group; SIGSTOP always stops.
				if (signr != SIGSTOP) {
					spin_unlock_irq(&sh->siglock);
					if (is_current_pgrp_orphaned())
						goto relock;
					spin_lock_irq(&sh->siglock);
				}
				if (likely(do_signal_stop(signr)))
					goto relock;
				continue;
			}
			fatal = true;
		}
		if (fatal) {
			spin_unlock_irq(&sh->siglock);
			current->flags |= PF_SIGNALED;
			if (sig_kernel_coredump(signr) && print_fatal_signals)
				print_fatal_signal(signr);
			// stand-in(fs): core dumps; the status is the bare signal.
			if (current->flags & PF_USER_WORKER) {
				rec->sig = signr;
				return true;
			}
			note_fatal_signal(&rec->info);
			do_group_exit(signr);
		}
	}
	spin_unlock_irq(&sh->siglock);
	rec->sig = signr;
	return signr > 0;
}

static void sas_ss_reset(task_struct *t)
{
	t->sas_ss_sp = 0;
	t->sas_ss_size = 0;
	t->sas_ss_flags = SS_DISABLE;
}

void signal_setup_done(int failed, delivery_record *rec, int stepping)
{
	if (failed) {
		force_sigsegv(rec->sig);
		return;
	}
	current->restore_sigmask = false;
	u64 blocked = current->blocked | rec->ka.mask;
	if (!(rec->ka.flags & SA_NODEFER))
		blocked |= sigmask(rec->sig);
	set_current_blocked(blocked);
	if (current->sas_ss_flags & SS_AUTODISARM)
		sas_ss_reset(current);
	if (stepping)
		(void)ptrace_notify(SIGTRAP, 0);
}

void force_sigsegv(int sig)
{
	if (sig == SIGSEGV) {
		// The handler of SIGSEGV itself failed: no second try.
		unsigned long flags;
		spin_lock_irqsave(&current->sighand->siglock, flags);
		current->sighand->action[SIGSEGV - 1].handler = SIG_DFL;
		spin_unlock_irqrestore(&current->sighand->siglock, flags);
	}
	force_sig(SIGSEGV);
}

// Offers the process-wide signals in which to the other threads, in list
// order, waking those that take some.
static void retarget_shared_pending(task_struct *tsk, u64 which)
{
	u64 retarget = tsk->signal->shared_pending & which;
	if (!retarget)
		return;
	for (task_struct *t = next_thread_in(tsk); t != tsk; t = next_thread_in(t)) {
		if (t->flags & PF_EXITING)
			continue;
		u64 take = retarget & ~t->blocked;
		if (!take)
			continue;
		if (!signal_pending(t))
			signal_wake_up(t, false);
		retarget &= ~take;
		if (!retarget)
			break;
	}
}

void exit_signals(task_struct *tsk)
{
	if (thread_group_empty(tsk) || signal_group_exit(tsk->signal)) {
		tsk->flags |= PF_EXITING;
		return;
	}
	bool notify = false;
	spin_lock_irq(&tsk->sighand->siglock);
	tsk->flags |= PF_EXITING;
	if (signal_pending(tsk))
		retarget_shared_pending(tsk, ~tsk->blocked);
	if (unlikely(tsk->job_state_word & JOBCTL_STOP_PENDING) && task_participate_group_stop(tsk))
		notify = true;
	spin_unlock_irq(&tsk->sighand->siglock);
	if (notify) {
		read_lock(&tasklist_lock);
		do_notify_parent_cldstop(tsk, false, CLD_STOPPED);
		read_unlock(&tasklist_lock);
	}
}

void __set_task_blocked(task_struct *tsk, u64 newset)
{
	if (signal_pending(tsk) && !thread_group_empty(tsk))
		retarget_shared_pending(tsk, newset & ~tsk->blocked);
	tsk->blocked = newset;
	if (tsk == current)
		recalc_sigpending();
	else
		recalc_sigpending_tsk(tsk);
}

void __set_current_blocked(u64 newset)
{
	newset &= ~(sigmask(SIGKILL) | sigmask(SIGSTOP));
	if (current->blocked == newset)
		return;
	spin_lock_irq(&current->sighand->siglock);
	__set_task_blocked(current, newset);
	spin_unlock_irq(&current->sighand->siglock);
}

void set_current_blocked(u64 newset)
{
	__set_current_blocked(newset);
}

// --- System calls ---------------------------------------------------------

int copy_siginfo_to_user(void __user *to, const signal_info_record *from)
{
	if (copy_to_user(to, from, sizeof(*from)))
		return -EFAULT;
	if (clear_user((char __user *)to + sizeof(*from), SIGINFO_USER_SIZE - sizeof(*from)))
		return -EFAULT;
	return 0;
}

siginfo_layout_kind siginfo_layout(int sig, int code)
{
	// Codes above SI_USER and below SI_KERNEL are the kernel's own, their
	// meaning set by the signal; the highest code each signal defines.
	struct code_range {
		int sig;
		int limit;
		siginfo_layout_kind layout;
	};
	static constexpr code_range ranges[] = {
		{4, 11, SIL_FAULT},	// SIGILL
		{5, 6, SIL_FAULT},	// SIGTRAP
		{7, 5, SIL_FAULT},	// SIGBUS
		{8, 15, SIL_FAULT},	// SIGFPE
		{11, 10, SIL_FAULT},	// SIGSEGV
		{17, 6, SIL_CHLD},	// SIGCHLD
		{29, 6, SIL_POLL},	// SIGIO
		{31, 2, SIL_SYS},	// SIGSYS
	};
	if (code > SI_USER && code < SI_KERNEL) {
		for (const code_range &r : ranges) {
			if (r.sig != sig || code > r.limit)
				continue;
			if (sig == 7 && (code == 4 || code == 5))
				return SIL_FAULT_MCEERR;
			if (sig == SIGSEGV && code == 3)
				return SIL_FAULT_BNDERR;
			if (sig == SIGSEGV && code == 4)
				return SIL_FAULT_PKUERR;
			if (sig == 5 && code == 6)
				return SIL_FAULT_PERF_EVENT;
			return r.layout;
		}
		return code <= 6 ? SIL_POLL : SIL_KILL;
	}
	if (code == SI_TIMER)
		return SIL_TIMER;
	if (code == -5)	// SI_SIGIO
		return SIL_POLL;
	return code < 0 ? SIL_RT : SIL_KILL;
}

// Whether the 20 bytes after the header have a layout the kernel knows for
// this signal and code; unknown layouts must bring zeros in the rest.
static bool siginfo_layout_known(int sig, int code)
{
	if (code <= SI_USER)
		return true;	// kill, queue, timer, tkill and the other user codes
	if (code == SI_KERNEL)
		return true;
	if (sig == SIGCHLD)
		return code >= CLD_EXITED && code <= CLD_CONTINUED;
	if (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP)
		return code >= 1 && code <= 10;
	return false;
}

int copy_siginfo_from_user(signal_info_record *to, const void __user *from)
{
	if (copy_from_user(to, from, sizeof(*to)))
		return -EFAULT;
	if (siginfo_layout_known(to->si_signo, to->si_code))
		return 0;
	u8 rest[SIGINFO_USER_SIZE - sizeof(*to)];
	if (copy_from_user(rest, (const char __user *)from + sizeof(*to), sizeof(rest)))
		return -EFAULT;
	for (u8 b : rest)
		if (b)
			return -E2BIG;
	return 0;
}

static pid_t current_tgid_vnr(void) { return __task_pid_nr_ns(current, PIDTYPE_TGID, nullptr); }
static pid_t current_tid_vnr(void) { return __task_pid_nr_ns(current, PIDTYPE_PID, nullptr); }

// The information of a signal a user sends with kill or tkill.
static signal_info_record user_info(int sig, int code)
{
	signal_info_record info = {};
	info.si_signo = sig;
	info.si_code = code;
	info.kill.pid = current_tgid_vnr();
	info.kill.uid = from_kuid_munged(current_user_ns(), current_uid());
	return info;
}

static int kill_proc_info(int sig, signal_info_record *info, pid_t pid)
{
	rcu_read_lock();
	int error = kill_pid_info(sig, info, find_vpid(pid));
	rcu_read_unlock();
	return error;
}

// kill's targets: a process (pid > 0), the caller's group (0), a group
// (-pgid), or every process the caller may signal but init and itself (-1).
static int kill_something_info(int sig, signal_info_record *info, pid_t pid)
{
	if (pid > 0)
		return kill_proc_info(sig, info, pid);
	if (pid == INT_MIN)
		return -ESRCH;
	int ret;
	read_lock(&tasklist_lock);
	if (pid != -1) {
		ret = __kill_pgrp_info(sig, info, pid ? find_vpid(-pid) : task_pgrp(current));
	} else {
		int retval = 0, count = 0;
		task_struct *p;
		list_for_each_entry(p, &init_task.tasks, tasks) {
			if (__task_pid_nr_ns(p, PIDTYPE_PID, nullptr) > 1 && !same_thread_group(p, current)) {
				int err = group_send_sig_info(sig, info, p, PIDTYPE_MAX);
				++count;
				if (err != -EPERM)
					retval = err;
			}
		}
		ret = count ? retval : -ESRCH;
	}
	read_unlock(&tasklist_lock);
	return ret;
}

long __ia32_sys_kill(entry_register_frame *regs)
{
	int sig = (int)regs->cx;
	signal_info_record info = user_info(sig, SI_USER);
	return kill_something_info(sig, &info, (pid_t)regs->bx);
}

// One thread, optionally checked against its process; a thread that went
// away between lookup and send counts as done.
static int do_send_specific(pid_t tgid, pid_t pid, int sig, signal_info_record *info)
{
	int error = -ESRCH;
	rcu_read_lock();
	task_struct *p = find_task_by_vpid(pid);
	if (p && (tgid <= 0 || __task_pid_nr_ns(p, PIDTYPE_TGID, nullptr) == tgid)) {
		error = check_kill_permission(sig, info, p);
		if (!error && sig) {
			error = do_send_sig_info(sig, info, p, PIDTYPE_PID);
			if (unlikely(error == -ESRCH))
				error = 0;
		}
	}
	rcu_read_unlock();
	return error;
}

static int do_tkill(pid_t tgid, pid_t pid, int sig)
{
	signal_info_record info = user_info(sig, SI_TKILL);
	return do_send_specific(tgid, pid, sig, &info);
}

long __ia32_sys_tgkill(entry_register_frame *regs)
{
	pid_t tgid = (pid_t)regs->bx, pid = (pid_t)regs->cx;
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	return do_tkill(tgid, pid, (int)regs->dx);
}

long __ia32_sys_tkill(entry_register_frame *regs)
{
	pid_t pid = (pid_t)regs->bx;
	if (pid <= 0)
		return -EINVAL;
	return do_tkill(0, pid, (int)regs->cx);
}

// Information from a user: kernel codes and SI_TKILL may only be sent to
// the caller itself.
static int queueinfo_from_user(signal_info_record *info, int sig, const void __user *uinfo, pid_t target)
{
	int ret = copy_siginfo_from_user(info, uinfo);
	if (ret)
		return ret;
	if ((info->si_code >= 0 || info->si_code == SI_TKILL) && target != current_tid_vnr())
		return -EPERM;
	info->si_signo = sig;
	return 0;
}

long __ia32_sys_rt_sigqueueinfo(entry_register_frame *regs)
{
	pid_t pid = (pid_t)regs->bx;
	int sig = (int)regs->cx;
	signal_info_record info;
	int ret = queueinfo_from_user(&info, sig, (const void __user *)regs->dx, pid);
	if (ret)
		return ret;
	return kill_proc_info(sig, &info, pid);
}

long __ia32_sys_rt_tgsigqueueinfo(entry_register_frame *regs)
{
	pid_t tgid = (pid_t)regs->bx, pid = (pid_t)regs->cx;
	int sig = (int)regs->dx;
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	signal_info_record info;
	int ret = queueinfo_from_user(&info, sig, (const void __user *)regs->si, pid);
	if (ret)
		return ret;
	return do_send_specific(tgid, pid, sig, &info);
}

// Whether sig would not reach a handler of tsk's (none installed, or
// ignored, which a forced fault signal overrides): what makes a fault worth
// a log line.
bool unhandled_signal(task_struct *tsk, int sig)
{
	void *handler = tsk->sighand->action[sig - 1].handler;
	return handler == SIG_DFL || handler == SIG_IGN;
}

static bool sig_handler_ignored(void *handler, int sig)
{
	return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

int do_sigaction(int sig, const k_sigaction *act, k_sigaction *oact)
{
	task_struct *p = current;
	if (sig < 1 || sig > _NSIG || (act && sig_kernel_only(sig)))
		return -EINVAL;
	k_sigaction *k = &p->sighand->action[sig - 1];
	spin_lock_irq(&p->sighand->siglock);
	if (k->flags & SA_IMMUTABLE) {
		spin_unlock_irq(&p->sighand->siglock);
		return -EINVAL;
	}
	if (oact) {
		*oact = *k;
		oact->flags &= SA_KNOWN_FLAGS;
	}
	if (act) {
		*k = *act;
		k->flags &= SA_KNOWN_FLAGS;
		k->mask &= ~(sigmask(SIGKILL) | sigmask(SIGSTOP));
		// A signal that now does nothing leaves every pending set,
		// blocked or not.
		if (sig_handler_ignored(k->handler, sig)) {
			u64 mask = sigmask(sig);
			flush_sigqueue_mask(mask, p->signal, nullptr, &p->signal->shared_pending);
			task_struct *t;
			for_each_thread(p, t)
				flush_sigqueue_mask(mask, p->signal, t, &t->pending);
		}
	}
	spin_unlock_irq(&p->sighand->siglock);
	return 0;
}

void kernel_sigaction(int sig, void *handler)
{
	spin_lock_irq(&current->sighand->siglock);
	current->sighand->action[sig - 1].handler = handler;
	if (handler == SIG_IGN) {
		u64 mask = sigmask(sig);
		flush_sigqueue_mask(mask, current->signal, nullptr, &current->signal->shared_pending);
		flush_sigqueue_mask(mask, current->signal, current, &current->pending);
		recalc_sigpending();
	}
	spin_unlock_irq(&current->sighand->siglock);
}

// The action records of rt_sigaction (20 bytes) and sigaction (16 bytes).
struct user_sigaction {
	u32 handler;
	u32 flags;
	u32 restorer;
	u64 mask;
} __packed;
static_assert(sizeof(user_sigaction) == 20);

struct user_old_sigaction {
	u32 handler;
	u32 mask;
	u32 flags;
	u32 restorer;
};
static_assert(sizeof(user_old_sigaction) == 16);

long __ia32_sys_rt_sigaction(entry_register_frame *regs)
{
	int sig = (int)regs->bx;
	auto *act = (const user_sigaction __user *)regs->cx;
	auto *oact = (user_sigaction __user *)regs->dx;
	if (regs->si != sizeof(u64))
		return -EINVAL;
	k_sigaction new_ka = {}, old_ka = {};
	if (act) {
		user_sigaction u;
		if (copy_from_user(&u, act, sizeof(u)))
			return -EFAULT;
		new_ka = {(void *)(unsigned long)u.handler, u.flags, (void *)(unsigned long)u.restorer, u.mask};
	}
	int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
	if (!ret && oact) {
		user_sigaction u = {(u32)(unsigned long)old_ka.handler, (u32)old_ka.flags,
				    (u32)(unsigned long)old_ka.restorer, old_ka.mask};
		if (copy_to_user(oact, &u, sizeof(u)))
			return -EFAULT;
	}
	return ret;
}

long __ia32_sys_sigaction(entry_register_frame *regs)
{
	int sig = (int)regs->bx;
	auto *act = (const user_old_sigaction __user *)regs->cx;
	auto *oact = (user_old_sigaction __user *)regs->dx;
	k_sigaction new_ka = {}, old_ka = {};
	if (act) {
		user_old_sigaction u;
		if (copy_from_user(&u, act, sizeof(u)))
			return -EFAULT;
		new_ka = {(void *)(unsigned long)u.handler, u.flags, (void *)(unsigned long)u.restorer, u.mask};
	}
	int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
	if (!ret && oact) {
		user_old_sigaction u = {(u32)(unsigned long)old_ka.handler, (u32)old_ka.mask, (u32)old_ka.flags,
					(u32)(unsigned long)old_ka.restorer};
		if (copy_to_user(oact, &u, sizeof(u)))
			return -EFAULT;
	}
	return ret;
}

long __ia32_sys_signal(entry_register_frame *regs)
{
	k_sigaction new_sa = {(void *)regs->cx, SA_RESETHAND | SA_NODEFER, nullptr, 0}, old_sa = {};
	int ret = do_sigaction((int)regs->bx, &new_sa, &old_sa);
	return ret ? ret : (long)(unsigned long)old_sa.handler;
}

// how: 0 block, 1 unblock, 2 set.
#define SIG_BLOCK 0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2

static int sigprocmask(int how, u64 set)
{
	u64 newset;
	switch (how) {
	case SIG_BLOCK:
		newset = current->blocked | set;
		break;
	case SIG_UNBLOCK:
		newset = current->blocked & ~set;
		break;
	case SIG_SETMASK:
		newset = set;
		break;
	default:
		return -EINVAL;
	}
	__set_current_blocked(newset);
	return 0;
}

long __ia32_sys_rt_sigprocmask(entry_register_frame *regs)
{
	int how = (int)regs->bx;
	auto *nset = (const u64 __user *)regs->cx;
	auto *oset = (u64 __user *)regs->dx;
	if (regs->si != sizeof(u64))
		return -EINVAL;
	u64 old = current->blocked;
	if (nset) {
		u64 n;
		if (copy_from_user(&n, nset, sizeof(n)))
			return -EFAULT;
		int error = sigprocmask(how, n & ~(sigmask(SIGKILL) | sigmask(SIGSTOP)));
		if (error)
			return error;
	}
	if (oset && copy_to_user(oset, &old, sizeof(old)))
		return -EFAULT;
	return 0;
}

long __ia32_sys_sigprocmask(entry_register_frame *regs)
{
	int how = (int)regs->bx;
	auto *nset = (const u32 __user *)regs->cx;
	auto *oset = (u32 __user *)regs->dx;
	u32 old = (u32)current->blocked;
	if (nset) {
		u32 n;
		if (get_user(n, nset))
			return -EFAULT;
		u64 newset = current->blocked;
		switch (how) {
		case SIG_BLOCK:
			newset |= n;
			break;
		case SIG_UNBLOCK:
			newset &= ~(u64)n;
			break;
		case SIG_SETMASK:
			newset = (newset & ~0xffffffffull) | n;
			break;
		default:
			return -EINVAL;
		}
		set_current_blocked(newset);
	}
	if (oset && put_user(old, oset))
		return -EFAULT;
	return 0;
}

static u64 do_sigpending(void)
{
	spin_lock_irq(&current->sighand->siglock);
	u64 set = (current->pending | current->signal->shared_pending) & current->blocked;
	spin_unlock_irq(&current->sighand->siglock);
	return set;
}

long __ia32_sys_rt_sigpending(entry_register_frame *regs)
{
	if (regs->cx > sizeof(u64))
		return -EINVAL;
	u64 set = do_sigpending();
	if (copy_to_user((void __user *)regs->bx, &set, regs->cx))
		return -EFAULT;
	return 0;
}

long __ia32_sys_sigpending(entry_register_frame *regs)
{
	u32 set = (u32)do_sigpending();
	if (put_user(set, (u32 __user *)regs->bx))
		return -EFAULT;
	return 0;
}

// Sleeps until a signal is pending.
static void sleep_for_signal(void)
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (signal_pending(current))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

static long sigsuspend(u64 set)
{
	current->saved_sigmask = current->blocked;
	set_current_blocked(set);
	sleep_for_signal();
	current->restore_sigmask = true;
	return -ERESTARTNOHAND;
}

long __ia32_sys_rt_sigsuspend(entry_register_frame *regs)
{
	if (regs->cx != sizeof(u64))
		return -EINVAL;
	u64 set;
	if (copy_from_user(&set, (const void __user *)regs->bx, sizeof(set)))
		return -EFAULT;
	return sigsuspend(set);
}

long __ia32_sys_sigsuspend(entry_register_frame *regs)
{
	return sigsuspend((u32)regs->dx);
}

long __ia32_sys_pause(entry_register_frame *regs)
{
	(void)regs;
	sleep_for_signal();
	return -ERESTARTNOHAND;
}

// Waits for one of which (or takes it if pending); ts: none waits for
// ever, zero polls. The signal, -EAGAIN after the time, -EINTR when
// something else came.
int do_sigtimedwait(u64 which, signal_info_record *info, const timespec64 *ts)
{
	task_struct *tsk = current;
	ktime_t timeout = KTIME_MAX, *to = nullptr;
	if (ts) {
		if (!timespec64_valid(ts))
			return -EINVAL;
		timeout = timespec64_to_ktime(*ts);
		to = &timeout;
	}
	which &= ~(sigmask(SIGKILL) | sigmask(SIGSTOP));
	enum pid_type type;
	int ret = 0;
	spin_lock_irq(&tsk->sighand->siglock);
	int sig = dequeue_signal(tsk, ~which, info, &type);
	if (!sig && timeout) {
		// The wanted signals are unblocked while we sleep so that they
		// wake us; the caller's set comes back afterwards.
		tsk->real_blocked = tsk->blocked;
		tsk->blocked &= ~which;
		recalc_sigpending();
		spin_unlock_irq(&tsk->sighand->siglock);
		__set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
		ret = schedule_hrtimeout_range(to, tsk->timer_slack_ns, HRTIMER_MODE_REL);
		spin_lock_irq(&tsk->sighand->siglock);
		__set_task_blocked(tsk, tsk->real_blocked);
		tsk->real_blocked = 0;
		sig = dequeue_signal(tsk, ~which, info, &type);
	}
	spin_unlock_irq(&tsk->sighand->siglock);
	if (sig)
		return sig;
	return ret ? -EINTR : -EAGAIN;
}

static long rt_sigtimedwait(entry_register_frame *regs, bool time32)
{
	if (regs->si != sizeof(u64))
		return -EINVAL;
	u64 these;
	if (copy_from_user(&these, (const void __user *)regs->bx, sizeof(these)))
		return -EFAULT;
	timespec64 ts;
	if (regs->dx) {
		int err = time32 ? get_old_timespec32(&ts, (const old_timespec32 __user *)regs->dx)
				 : get_timespec64(&ts, (const __kernel_timespec __user *)regs->dx);
		if (err)
			return err;
	}
	signal_info_record info = {};
	int ret = do_sigtimedwait(these, &info, regs->dx ? &ts : nullptr);
	if (ret > 0 && regs->cx && copy_siginfo_to_user((void __user *)regs->cx, &info))
		return -EFAULT;
	return ret;
}

long __ia32_sys_rt_sigtimedwait(entry_register_frame *regs) { return rt_sigtimedwait(regs, false); }
long __ia32_sys_rt_sigtimedwait_time32(entry_register_frame *regs) { return rt_sigtimedwait(regs, true); }

bool on_sig_stack(unsigned long sp)
{
	task_struct *t = current;
	if (t->sas_ss_flags & SS_AUTODISARM)
		return false;
	return sp > t->sas_ss_sp && sp - t->sas_ss_sp <= t->sas_ss_size;
}

int sas_ss_flags(unsigned long sp)
{
	if (!current->sas_ss_size)
		return SS_DISABLE;
	return on_sig_stack(sp) ? SS_ONSTACK : 0;
}

int do_sigaltstack(const user_stack_record *ss, user_stack_record *oss, unsigned long sp, size_t min_ss_size)
{
	task_struct *t = current;
	if (oss) {
		oss->ss_sp = (u32)t->sas_ss_sp;
		oss->ss_size = (u32)t->sas_ss_size;
		oss->ss_flags = sas_ss_flags(sp) | (int)(t->sas_ss_flags & SS_FLAG_BITS);
	}
	if (!ss)
		return 0;
	if (unlikely(on_sig_stack(sp)))
		return -EPERM;
	unsigned int flags = (unsigned int)ss->ss_flags;
	unsigned int mode = flags & ~SS_FLAG_BITS;
	if (mode != SS_DISABLE && mode != SS_ONSTACK && mode != 0)
		return -EINVAL;
	unsigned long base = ss->ss_sp;
	size_t size = ss->ss_size;
	if (t->sas_ss_sp == base && t->sas_ss_size == size && t->sas_ss_flags == flags)
		return 0;
	int ret = 0;
	spin_lock_irq(&t->sighand->siglock);
	if (mode == SS_DISABLE) {
		base = 0;
		size = 0;
	} else if (size < min_ss_size || !sigaltstack_size_valid(size)) {
		ret = -ENOMEM;
	}
	if (!ret) {
		t->sas_ss_sp = base;
		t->sas_ss_size = size;
		t->sas_ss_flags = flags;
	}
	spin_unlock_irq(&t->sighand->siglock);
	return ret;
}

long __ia32_sys_sigaltstack(entry_register_frame *regs)
{
	auto *uss = (const user_stack_record __user *)regs->bx;
	auto *uoss = (user_stack_record __user *)regs->cx;
	user_stack_record n, o;
	if (uss && copy_from_user(&n, uss, sizeof(n)))
		return -EFAULT;
	int err = do_sigaltstack(uss ? &n : nullptr, uoss ? &o : nullptr, regs->sp, MINSIGSTKSZ);
	if (!err && uoss && copy_to_user(uoss, &o, sizeof(o)))
		err = -EFAULT;
	return err;
}

int restore_altstack(const user_stack_record __user *uss)
{
	user_stack_record n;
	if (copy_from_user(&n, uss, sizeof(n)))
		return -EFAULT;
	// Only a fault counts: a stack the caller may not set stays as it is.
	(void)do_sigaltstack(&n, nullptr, current_pt_regs()->sp, MINSIGSTKSZ);
	return 0;
}

int __save_altstack(user_stack_record __user *uss, unsigned long sp)
{
	// The flags as recorded: a return puts back exactly what was set.
	(void)sp;
	task_struct *t = current;
	user_stack_record r = {(u32)t->sas_ss_sp, (int)t->sas_ss_flags, (u32)t->sas_ss_size};
	return copy_to_user(uss, &r, sizeof(r)) ? -EFAULT : 0;
}

int send_sigqueue(sigqueue *q, pid *pid, enum pid_type type)
{
	int sig = q->info.si_signo;
	int ret = -1;
	rcu_read_lock();
	task_struct *t = pid_task(pid, type);
	unsigned long flags;
	if (t && __lock_task_sighand(t, &flags)) {
		ret = 1;
		if (prepare_signal(sig, t, false)) {
			ret = 0;
			if (!list_empty(&q->list)) {
				// Still waiting to be taken: one more expiry missed.
				q->info.timer.overrun++;
			} else {
				q->info.timer.overrun = 0;
				bool shared = type != PIDTYPE_PID;
				q->owner = shared ? nullptr : t;
				list_add_tail(&q->list, &t->signal->queue);
				*(shared ? &t->signal->shared_pending : &t->pending) |= sigmask(sig);
				complete_signal(sig, t, type);
			}
		}
		unlock_task_sighand(t, &flags);
	}
	rcu_read_unlock();
	return ret;
}

void sigqueue_free(sigqueue *q)
{
	spin_lock_irqsave_guard g(&current->sighand->siglock);
	q->flags &= ~SIGQUEUE_PREALLOC;
	if (list_empty(&q->list))
		__sigqueue_free(q);
}
