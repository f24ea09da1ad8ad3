// Signal generation: the pending sets of threads and processes, the rules
// that make a signal ignored, merged or queued, the choice of the thread
// that takes a process-wide signal, and the kernel's ways of sending one.
//
// Pending signals are bit sets (task->pending, signal->shared_pending);
// the information records that go with them sit on one list per process,
// each marked with the thread it belongs to (none: the process).
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/sched/signal.h>
#include <omvek/cred.h>
#include <omvek/pid.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/errno.h>
#include <omvek/bug.h>
#include <omvek/printk.h>
#include <omvek/rcupdate.h>
#include <omvek/irqflags.h>

static kmem_cache *sigqueue_cachep;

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
	if ((t->pending | t->signal->shared_pending) & ~t->blocked) {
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
	if (t->blocked & sigmask(sig))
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
			wake_up_state(t, __TASK_STOPPED);
		}
		unsigned int why = 0;
		if (signal->flags & SIGNAL_STOP_STOPPED)
			why = SIGNAL_CLD_CONTINUED;
		else if (signal->group_stop_count)
			why = SIGNAL_CLD_STOPPED;
		if (why) {
			signal->flags = why | SIGNAL_STOP_CONTINUED;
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
	if (fatal && !(signal->flags & SIGNAL_GROUP_EXIT) && (sig == SIGKILL || !t->ptrace)) {
		if (!sig_kernel_coredump(sig)) {
			// The whole process dies: every thread gets SIGKILL.
			signal->flags = SIGNAL_GROUP_EXIT;
			signal->group_exit_code = sig;
			signal->group_stop_count = 0;
			task_struct *u;
			for_each_thread(p, u) {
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
	}
	// stand-in(kernel): PID and user namespaces below the first; every
	// sender has an id in every target's namespace, and ids map to
	// themselves.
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

void exit_signals(task_struct *tsk)
{
	unsigned long flags;
	spin_lock_irqsave(&tsk->sighand->siglock, flags);
	tsk->flags |= PF_EXITING;
	// Signals for the whole process that this thread would have taken go
	// to another thread that can.
	u64 shared = tsk->signal->shared_pending & ~tsk->blocked;
	if (shared && !thread_group_empty(tsk) && !signal_group_exit(tsk->signal)) {
		task_struct *t;
		for_each_thread(tsk, t)
			if (!(t->flags & PF_EXITING) && (shared & ~t->blocked))
				signal_wake_up(t, false);
	}
	// stand-in(kernel): handing on group-stop duties comes with group stop.
	spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}
