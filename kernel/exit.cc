// Ending tasks and reaping them: do_exit, zombies, handing children to a
// new parent, the parent's notification, release_task and the wait family.
//
// Lock order: tasklist_lock (written with interrupts off) covers the
// reparenting, the zombie transition and the autoreap decision; the
// signal lock nests inside it.
#include <omvek/cgroup.h>
#include <omvek/tty.h>
#include <omvek/proc_fs.h>
#include <omvek/ipc.h>
#include <omvek/oom.h>
#include <omvek/nsproxy.h>
#include <omvek/resource.h>
#include <omvek/sched.h>
#include <omvek/mm.h>
#include <asm/tlbflush.h>
#include <omvek/sched/task.h>
#include <omvek/sched/signal.h>
#include <omvek/pid.h>
#include <omvek/posix-timers.h>
#include <omvek/rculist.h>
#include <omvek/rcupdate.h>
#include <omvek/rcupdate_trace.h>
#include <omvek/fdtable.h>
#include <omvek/fs_struct.h>
#include <omvek/cred.h>
#include <omvek/completion.h>
#include <omvek/uaccess.h>
#include <omvek/errno.h>
#include <omvek/err.h>
#include <omvek/bug.h>
#include <omvek/irqflags.h>
#include <omvek/file.h>
#include <omvek/usercopy.h>
#include <omvek/kernel.h>
#include <omvek/task_work.h>
#include <omvek/syscalls.h>
#include <asm/ptrace.h>
#include <omvek/ptrace.h>

// The restart code of a wait cut short by a signal.
#define RESTART_IF_ALLOWED 512

static void __unhash_process(task_struct *p, bool group_dead)
{
	nr_threads--;
	detach_pid(p, PIDTYPE_PID);
	if (group_dead) {
		detach_pid(p, PIDTYPE_TGID);
		detach_pid(p, PIDTYPE_PGID);
		detach_pid(p, PIDTYPE_SID);
		list_del_rcu(&p->tasks);
		list_del_init(&p->sibling);
		per_cpu(process_counts, smp_processor_id())--;
	}
	list_del_rcu(&p->thread_node);
}

// Takes the task out of its process: its times go to the process record,
// its private signals are dropped, and the last thread takes the shared
// ones with it.
static void __exit_signal(task_struct *tsk)
{
	group_signal_state *sig = tsk->signal;
	bool group_dead = thread_group_leader(tsk);
	sighand *sigh = tsk->sighand;
	{
		spin_lock_guard g(&sigh->siglock);
		if (!group_dead) {
			// An exec waiting for the other threads to go.
			if (sig->notify_count > 0 && !--sig->notify_count && sig->group_exec_task)
				wake_up_process(sig->group_exec_task);
			if (tsk == sig->curr_target)
				sig->curr_target = next_thread_in(tsk);
		} else {
			sig->tty = nullptr;
			posix_cpu_timers_exit_group(tsk);
		}
		posix_cpu_timers_exit(tsk);
		sig->utime += tsk->utime;
		sig->stime += tsk->stime;
		sig->gtime += tsk->gtime;
		sig->nvcsw += tsk->nvcsw;
		sig->nivcsw += tsk->nivcsw;
		sig->sum_sched_runtime += tsk->se.sum_exec_runtime;
		sig->nr_threads--;
		__unhash_process(tsk, group_dead);
		flush_sigqueue(sig, tsk);
		tsk->pending = 0;
		tsk->sighand = nullptr;
		if (group_dead) {
			flush_sigqueue(sig, nullptr);
			sig->shared_pending = 0;
		}
	}
	__cleanup_sighand(sigh);
	clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
}

void release_task(task_struct *p)
{
	for (;;) {
		// stand-in(kernel): the per-user process count is given back
		// with the credentials when the record is freed.
		cgroup_release(p);
		task_struct *leader;
		bool reap_leader = false;
		unsigned long flags;
		write_lock_irqsave(&tasklist_lock, flags);
		pid *thread_pid = get_pid(p->thread_pid);
		ptrace_release_task(p);
		__exit_signal(p);
		// The last thread of a process whose leader already waits as a
		// zombie: the leader's parent can be told now.
		leader = p->group_leader;
		if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
			reap_leader = do_notify_parent(leader, leader->exit_signal);
			if (reap_leader)
				leader->exit_state = EXIT_DEAD;
		}
		write_unlock_irqrestore(&tasklist_lock, flags);
		// Its /proc directories go from the dentry cache at once.
		proc_flush_pid(thread_pid);
		put_pid(thread_pid);
		put_task_struct_rcu_user(p);
		if (!reap_leader)
			return;
		p = leader;
	}
}

void __wake_up_parent(task_struct *p, task_struct *parent)
{
	__wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, p);
}

bool thread_group_exited(pid *pid)
{
	rcu_read_lock();
	task_struct *task = pid_task(pid, PIDTYPE_TGID);
	bool exited = !task || (READ_ONCE(task->exit_state) && thread_group_empty(task));
	rcu_read_unlock();
	return exited;
}

task_struct *find_alive_thread(task_struct *p)
{
	task_struct *t;
	for_each_thread(p, t)
		if (!(t->flags & PF_EXITING))
			return t;
	return nullptr;
}

// ---------------------------------------------------------------------------
// Orphaned process groups.

int will_become_orphaned_pgrp(pid *pgrp, task_struct *ignored_task)
{
	task_struct *p;
	for_each_pid_task(pgrp, PIDTYPE_PGID, p) {
		if (p == ignored_task || (p->exit_state && thread_group_empty(p)) ||
		    is_global_init(p->real_parent))
			continue;
		if (task_pgrp(p->real_parent) != pgrp && task_session(p->real_parent) == task_session(p))
			return 0;
	}
	return 1;
}

int is_current_pgrp_orphaned(void)
{
	read_lock(&tasklist_lock);
	int retval = will_become_orphaned_pgrp(task_pgrp(current), nullptr);
	read_unlock(&tasklist_lock);
	return retval;
}

static bool has_stopped_jobs(pid *pgrp)
{
	task_struct *p;
	for_each_pid_task(pgrp, PIDTYPE_PGID, p)
		if (p->signal->flags & SIGNAL_STOP_STOPPED)
			return true;
	return false;
}

// A process group that loses its last link to a parent outside it while
// some member is stopped would stay stopped for ever: wake it with SIGHUP
// and SIGCONT.
static void kill_orphaned_pgrp(task_struct *tsk, task_struct *parent)
{
	pid *pgrp = task_pgrp(tsk);
	task_struct *ignored_task = tsk;
	if (!parent)
		parent = tsk->real_parent;
	else
		ignored_task = nullptr;
	if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
	    will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
		__kill_pgrp_info(SIGHUP, SEND_SIG_PRIV, pgrp);
		__kill_pgrp_info(SIGCONT, SEND_SIG_PRIV, pgrp);
	}
}

// ---------------------------------------------------------------------------
// Exit notification.

static task_struct *find_child_reaper(task_struct *father)
{
	pid_namespace *ns = task_active_pid_ns(father);
	task_struct *reaper = ns->child_reaper;
	if (likely(reaper != father))
		return reaper;
	task_struct *t = find_alive_thread(father);
	if (t) {
		ns->child_reaper = t;
		return t;
	}
	// The namespace's first process is going: every other process of the
	// namespace goes first. (The initial namespace's panics earlier.)
	write_unlock_irq(&tasklist_lock);
	zap_pid_ns_processes(ns);
	write_lock_irq(&tasklist_lock);
	return father;
}

static task_struct *find_new_reaper(task_struct *father, task_struct *child_reaper)
{
	task_struct *thread = find_alive_thread(father);
	if (thread)
		return thread;
	if (father->signal->has_child_subreaper) {
		unsigned int ns_level = task_pid(father)->level;
		for (task_struct *reaper = father->real_parent;
		     reaper != &init_task && task_pid(reaper)->level == ns_level; reaper = reaper->real_parent) {
			if (reaper == child_reaper)
				break;
			if (!reaper->signal->is_child_subreaper)
				continue;
			thread = find_alive_thread(reaper);
			if (thread)
				return thread;
		}
	}
	return child_reaper;
}

// A child process handed to a new parent outside the old one's process:
// it reports with SIGCHLD now, and a zombie reports at once.
static void reparent_leader(task_struct *father, task_struct *p, list_head *dead)
{
	if (unlikely(p->exit_state == EXIT_DEAD))
		return;
	p->exit_signal = SIGCHLD;
	if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
		if (do_notify_parent(p, p->exit_signal)) {
			p->exit_state = EXIT_DEAD;
			list_move_tail(&p->sibling, dead);
		}
	}
	kill_orphaned_pgrp(p, father);
}

static void forget_original_parent(task_struct *father, list_head *dead)
{
	if (unlikely(!list_empty(&father->traced_list)))
		exit_ptrace(father, dead);
	task_struct *reaper = find_child_reaper(father);
	if (list_empty(&father->children))
		return;
	reaper = find_new_reaper(father, reaper);

	task_struct *p, *n;
	list_for_each_entry_safe(p, n, &father->children, sibling) {
		task_struct *t;
		for_each_thread(p, t) {
			t->real_parent = reaper;
			if (likely(!t->ptrace))
				t->parent = t->real_parent;
			if (t->pdeath_signal)
				group_send_sig_info(t->pdeath_signal, SEND_SIG_NOINFO, t, PIDTYPE_TGID);
		}
		if (!same_thread_group(reaper, father))
			reparent_leader(father, p, dead);
	}
	list_splice_tail_init(&father->children, &reaper->children);
}

static void exit_notify(task_struct *tsk, bool group_dead)
{
	LIST_HEAD(dead);
	bool autoreap;
	write_lock_irq(&tasklist_lock);
	forget_original_parent(tsk, &dead);
	if (group_dead)
		kill_orphaned_pgrp(tsk->group_leader, nullptr);

	tsk->exit_state = EXIT_ZOMBIE;
	if (unlikely(tsk->ptrace)) {
		int sig = thread_group_leader(tsk) && thread_group_empty(tsk) &&
				  same_thread_group(tsk->real_parent, tsk->parent)
			? tsk->exit_signal : SIGCHLD;
		autoreap = do_notify_parent(tsk, sig);
	} else if (thread_group_leader(tsk)) {
		autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
	} else {
		autoreap = true;
	}
	if (autoreap) {
		tsk->exit_state = EXIT_DEAD;
		if (thread_group_leader(tsk))
			list_move_tail(&tsk->sibling, &dead);
		else
			list_add_tail(&tsk->sibling, &dead);
	}
	if (unlikely(tsk->signal->notify_count < 0) && tsk->signal->group_exec_task)
		wake_up_process(tsk->signal->group_exec_task);
	write_unlock_irq(&tasklist_lock);

	task_struct *p, *n;
	list_for_each_entry_safe(p, n, &dead, sibling) {
		list_del_init(&p->sibling);
		release_task(p);
	}
}

// The end of the task's use of its address space: its futexes are
// cleaned up, its clear-child-TID word is cleared with a wake, the vfork
// parent (or whoever waits on vfork_done) is let go, this processor keeps
// the page tables lazily and the task's reference goes.
static void exit_mm(task_struct *tsk)
{
	exit_mm_release(tsk, tsk->mm);
	mm_struct *mm;
	{
		spin_lock_guard g(&tsk->alloc_lock);
		mm = tsk->mm;
		tsk->mm = nullptr;
		tsk->active_mm = nullptr;
	}
	if (!mm)
		return;
	enter_lazy_tlb(mm, tsk);
	mmput(mm);
	if (tsk_is_oom_victim(tsk))
		exit_oom_victim();
}

void do_exit(long code)
{
	task_struct *tsk = current;
	WARN_ON(irqs_disabled());

	ptrace_event(PTRACE_EVENT_EXIT, (unsigned long)code);
	exit_signals(tsk);
	bool group_dead = atomic_dec_and_test(&tsk->signal->live);
	if (group_dead) {
		{
			// The group's code is that of the last thread unless the
			// process already exits as a group.
			spin_lock_irqsave_guard g(&tsk->sighand->siglock);
			if (!(tsk->signal->flags & SIGNAL_GROUP_EXIT)) {
				tsk->signal->flags = SIGNAL_GROUP_EXIT;
				tsk->signal->group_exit_code = (int)code;
				tsk->signal->group_stop_count = 0;
			}
		}
		if (unlikely(is_global_init(tsk)))
			panic("Attempted to kill init! exitcode=0x%08x\n",
			      tsk->signal->group_exit_code ? tsk->signal->group_exit_code : (int)code);
		hrtimer_cancel(&tsk->signal->real_timer);
		exit_itimers(tsk);
	}
	tsk->exit_code = (int)code;
	// Every address space is dumpable by its user, so a zombie stays
	// inspectable as its live self was.
	if (tsk->mm)
		tsk->exit_dumpable = true;
	exit_mm(tsk);
	exit_sem(tsk);
	exit_shm(tsk);
	exit_files(tsk);
	exit_fs(tsk);
	exit_task_namespaces(tsk);
	exit_task_work(tsk);
	cgroup_exit(tsk);
	// A dead session leader leaves its terminal; every dead group drops
	// its reference.
	if (group_dead) {
		disassociate_ctty(1);
		proc_clear_tty(tsk);
	}
	exit_thread(tsk);
	exit_notify(tsk, group_dead);
	exit_tasks_rcu_finish();
	exit_task_stack_account(tsk);
	do_task_dead();
}

void do_group_exit(int exit_code)
{
	group_signal_state *sig = current->signal;
	if (sig->flags & SIGNAL_GROUP_EXIT) {
		exit_code = sig->group_exit_code;
	} else if (sig->group_exec_task) {
		exit_code = 0;
	} else {
		sighand *sh = current->sighand;
		spin_lock_irq(&sh->siglock);
		if (sig->flags & SIGNAL_GROUP_EXIT) {
			exit_code = sig->group_exit_code;
		} else if (sig->group_exec_task) {
			exit_code = 0;
		} else {
			sig->group_exit_code = exit_code;
			sig->flags = SIGNAL_GROUP_EXIT;
			zap_other_threads(current);
		}
		spin_unlock_irq(&sh->siglock);
	}
	do_exit(exit_code);
}

long __ia32_sys_exit(int error_code)
{
	do_exit((error_code & 0xff) << 8);
}

long __ia32_sys_exit_group(int error_code)
{
	do_group_exit((error_code & 0xff) << 8);
}

// ---------------------------------------------------------------------------
// Waiting for children.

namespace {

struct wait_request {
	enum pid_type wo_type;		// PIDTYPE_MAX: any child
	int wo_flags;
	pid *wo_pid;
	waitid_info *wo_info;
	int wo_stat;
	rusage *wo_rusage;
	wait_entry child_wait;
	int notask_error;
};

} // namespace

static int child_wait_callback(wait_entry *wait, unsigned int mode, int sync, void *key)
{
	wait_request *wo = container_of(wait, wait_request, child_wait);
	task_struct *p = (task_struct *)key;
	if (wo->wo_type != PIDTYPE_MAX) {
		pid *want = wo->wo_type == PIDTYPE_PID ? task_pid(p) : p->signal->pids[wo->wo_type];
		if (want != wo->wo_pid)
			return 0;
	}
	if ((wo->wo_flags & __WNOTHREAD) && wait->private_data != p->parent)
		return 0;
	return default_wake_function(wait, mode, sync, key);
}

static pid *task_pid_type(task_struct *p, enum pid_type type)
{
	return type == PIDTYPE_PID ? task_pid(p) : p->signal->pids[type];
}

static bool eligible_pid(wait_request *wo, task_struct *p)
{
	return wo->wo_type == PIDTYPE_MAX || task_pid_type(p, wo->wo_type) == wo->wo_pid;
}

static int eligible_child(wait_request *wo, bool ptrace, task_struct *p)
{
	if (!eligible_pid(wo, p))
		return 0;
	if (ptrace || (wo->wo_flags & __WALL))
		return 1;
	// Children with another exit signal than SIGCHLD answer only to
	// __WCLONE, the others only without it.
	if ((p->exit_signal != SIGCHLD) ^ !!(wo->wo_flags & __WCLONE))
		return 0;
	return 1;
}

static void wait_collect_usage(wait_request *wo, task_struct *p)
{
	if (wo->wo_rusage)
		getrusage(p, RUSAGE_BOTH, wo->wo_rusage);
}

static int report_info(wait_request *wo, task_struct *p, pid_t pid, u32 uid, int cause, int status)
{
	(void)p;
	if (wo->wo_info) {
		wo->wo_info->cause = cause;
		wo->wo_info->status = status;
		wo->wo_info->pid = pid;
		wo->wo_info->uid = uid;
	}
	return pid;
}

// Reaps (or, with WNOWAIT, reports) a zombie; tasklist_lock is held for
// reading and released when the answer is non-zero.
static int wait_task_zombie(wait_request *wo, task_struct *p)
{
	if (!(wo->wo_flags & WEXITED))
		return 0;
	pid_t pid = task_pid_nr_ns(p, task_active_pid_ns(current));
	u32 uid = p->objective_cred->real_uid;

	if (unlikely(wo->wo_flags & WNOWAIT)) {
		int status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
		get_task_struct(p);
		read_unlock(&tasklist_lock);
		wait_collect_usage(wo, p);
		put_task_struct(p);
		wo->wo_stat = status;
		goto out_info;
	}
	{
		int state = (thread_group_leader(p) && p->ptrace && !same_thread_group(p->real_parent, current))
			? EXIT_TRACE : EXIT_DEAD;
		int expected = EXIT_ZOMBIE;
		if (!__atomic_compare_exchange_n(&p->exit_state, &expected, state, false, __ATOMIC_SEQ_CST,
						 __ATOMIC_SEQ_CST))
			return 0;
		read_unlock(&tasklist_lock);

		if (state == EXIT_DEAD && thread_group_leader(p)) {
			group_signal_state *psig = current->signal, *sig = p->signal;
			u64 tgutime, tgstime;
			thread_group_cputime_adjusted(p, &tgutime, &tgstime);
			spin_lock_irqsave_guard g(&current->sighand->siglock);
			psig->cutime += tgutime + sig->cutime;
			psig->cstime += tgstime + sig->cstime;
			psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
			psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
			psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
		}
		wait_collect_usage(wo, p);
		int status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
		wo->wo_stat = status;

		if (state == EXIT_TRACE) {
			write_lock_irq(&tasklist_lock);
			__ptrace_unlink(p);
			state = do_notify_parent(p, p->exit_signal) ? EXIT_DEAD : EXIT_ZOMBIE;
			p->exit_state = state;
			write_unlock_irq(&tasklist_lock);
		}
		if (state == EXIT_DEAD)
			release_task(p);
	}
out_info:
	{
		int status = wo->wo_stat;
		if ((status & 0x7f) == 0)
			return report_info(wo, p, pid, uid, CLD_EXITED, status >> 8);
		return report_info(wo, p, pid, uid, (status & 0x80) ? CLD_DUMPED : CLD_KILLED, status & 0x7f);
	}
}

static int wait_task_stopped(wait_request *wo, bool ptrace, task_struct *p)
{
	if (!ptrace && !(wo->wo_flags & WUNTRACED))
		return 0;
	int exit_code = 0;
	{
		spin_lock_irqsave_guard g(&p->sighand->siglock);
		int *p_code = nullptr;
		if (ptrace && (p->job_state_word & (JOBCTL_TRACED | JOBCTL_LISTENING)) == JOBCTL_TRACED)
			p_code = &p->exit_code;
		else if (p->signal->flags & SIGNAL_STOP_STOPPED)
			p_code = &p->signal->group_exit_code;
		if (p_code) {
			exit_code = *p_code;
			if (exit_code && !(wo->wo_flags & WNOWAIT))
				*p_code = 0;
		}
	}
	if (!exit_code)
		return 0;
	u32 uid = p->objective_cred->real_uid;
	get_task_struct(p);
	pid_t pid = task_pid_nr_ns(p, task_active_pid_ns(current));
	read_unlock(&tasklist_lock);
	wait_collect_usage(wo, p);
	put_task_struct(p);
	if (!(wo->wo_flags & WNOWAIT))
		wo->wo_stat = (exit_code << 8) | 0x7f;
	return report_info(wo, p, pid, uid, ptrace ? CLD_TRAPPED : CLD_STOPPED, exit_code);
}

static int wait_task_continued(wait_request *wo, task_struct *p)
{
	if (!(wo->wo_flags & WCONTINUED))
		return 0;
	if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
		return 0;
	{
		spin_lock_irqsave_guard g(&p->sighand->siglock);
		if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
			return 0;
		if (!(wo->wo_flags & WNOWAIT))
			p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
	}
	u32 uid = p->objective_cred->real_uid;
	pid_t pid = task_pid_nr_ns(p, task_active_pid_ns(current));
	get_task_struct(p);
	read_unlock(&tasklist_lock);
	wait_collect_usage(wo, p);
	put_task_struct(p);
	if (!wo->wo_info) {
		wo->wo_stat = 0xffff;
		return pid;
	}
	return report_info(wo, p, pid, uid, CLD_CONTINUED, SIGCONT);
}

static int wait_consider_task(wait_request *wo, bool ptrace, task_struct *p)
{
	int exit_state = READ_ONCE(p->exit_state);
	if (unlikely(exit_state == EXIT_DEAD))
		return 0;
	if (!eligible_child(wo, ptrace, p))
		return 0;
	if (unlikely(exit_state == EXIT_TRACE)) {
		if (!ptrace)
			wo->notask_error = 0;
		return 0;
	}
	if (exit_state == EXIT_ZOMBIE) {
		if (!(thread_group_leader(p) && !thread_group_empty(p)) && (ptrace || !p->ptrace))
			return wait_task_zombie(wo, p);
		if (!ptrace || (wo->wo_flags & (WCONTINUED | WEXITED)))
			wo->notask_error = 0;
	} else {
		wo->notask_error = 0;
	}
	int ret = wait_task_stopped(wo, ptrace, p);
	if (ret)
		return ret;
	return wait_task_continued(wo, p);
}

static int do_wait_thread(wait_request *wo, task_struct *tsk)
{
	task_struct *p;
	list_for_each_entry(p, &tsk->children, sibling) {
		int ret = wait_consider_task(wo, false, p);
		if (ret)
			return ret;
	}
	list_for_each_entry(p, &tsk->traced_list, trace_link) {
		int ret = wait_consider_task(wo, true, p);
		if (ret)
			return ret;
	}
	return 0;
}

static bool is_effectively_child(wait_request *wo, task_struct *parent)
{
	return (wo->wo_flags & __WNOTHREAD) ? parent == current : same_thread_group(current, parent);
}

static int do_wait_pid(wait_request *wo)
{
	task_struct *target = pid_task(wo->wo_pid, PIDTYPE_TGID);
	if (target && is_effectively_child(wo, target->real_parent)) {
		int ret = wait_consider_task(wo, false, target);
		if (ret)
			return ret;
	}
	target = pid_task(wo->wo_pid, PIDTYPE_PID);
	if (target && target->ptrace && is_effectively_child(wo, target->parent))
		return wait_consider_task(wo, true, target);
	return 0;
}

static long do_wait(wait_request *wo)
{
	init_wait_entry(&wo->child_wait, 0);
	wo->child_wait.func = child_wait_callback;
	wo->child_wait.private_data = current;
	add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
	long retval;
	for (;;) {
		wo->notask_error = -ECHILD;
		if (wo->wo_type < PIDTYPE_MAX && (!wo->wo_pid || !pid_has_task(wo->wo_pid, wo->wo_type)))
			goto notask;
		set_current_state(TASK_INTERRUPTIBLE);
		read_lock(&tasklist_lock);
		if (wo->wo_type == PIDTYPE_PID) {
			retval = do_wait_pid(wo);
			if (retval)
				break;
		} else {
			task_struct *tsk = current;
			do {
				retval = do_wait_thread(wo, tsk);
				if (retval)
					goto end;
				if (wo->wo_flags & __WNOTHREAD)
					break;
				tsk = next_thread_in(tsk);
			} while (tsk != current);
		}
		read_unlock(&tasklist_lock);
notask:
		retval = wo->notask_error;
		if (retval || (wo->wo_flags & WNOHANG))
			break;
		if (signal_pending(current)) {
			retval = -RESTART_IF_ALLOWED;
			break;
		}
		schedule();
	}
end:
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
	return retval;
}

long kernel_wait4(pid_t upid, int __user *stat_addr, int options, rusage *ru)
{
	if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
		return -EINVAL;
	if (upid == INT_MIN)
		return -ESRCH;
	wait_request wo = {};
	pid *p = nullptr;
	enum pid_type type;
	if (upid == -1) {
		type = PIDTYPE_MAX;
	} else if (upid < 0) {
		type = PIDTYPE_PGID;
		p = find_get_pid(-upid);
	} else if (upid == 0) {
		type = PIDTYPE_PGID;
		p = get_pid(task_pgrp(current));
	} else {
		type = PIDTYPE_PID;
		p = find_get_pid(upid);
	}
	wo.wo_type = type;
	wo.wo_pid = p;
	wo.wo_flags = options | WEXITED;
	wo.wo_rusage = ru;
	long ret = do_wait(&wo);
	put_pid(p);
	if (ret > 0 && stat_addr && copy_to_user(stat_addr, &wo.wo_stat, sizeof(int)))
		ret = -EFAULT;
	return ret;
}

pid_t kernel_wait(pid_t pid, int *stat)
{
	wait_request wo = {};
	wo.wo_type = PIDTYPE_PID;
	wo.wo_pid = find_get_pid(pid);
	wo.wo_flags = WEXITED;
	long ret = do_wait(&wo);
	if (ret > 0 && stat && wo.wo_stat)
		*stat = wo.wo_stat;
	else if (ret > 0 && stat)
		*stat = 0;
	put_pid(wo.wo_pid);
	return (pid_t)ret;
}

long kernel_waitid(int which, pid_t upid, waitid_info *infop, int options, rusage *ru)
{
	if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
		return -EINVAL;
	if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
		return -EINVAL;
	enum pid_type type;
	pid *p = nullptr;
	unsigned int f_flags = 0;
	switch (which) {
	case P_ALL:
		type = PIDTYPE_MAX;
		break;
	case P_PID:
		type = PIDTYPE_PID;
		if (upid <= 0)
			return -EINVAL;
		p = find_get_pid(upid);
		break;
	case P_PGID:
		type = PIDTYPE_PGID;
		if (upid < 0)
			return -EINVAL;
		p = upid ? find_get_pid(upid) : get_pid(task_pgrp(current));
		break;
	case P_PIDFD:
		type = PIDTYPE_PID;
		if (upid < 0)
			return -EINVAL;
		p = pidfd_get_pid((unsigned int)upid, &f_flags);
		if (IS_ERR(p))
			return PTR_ERR(p);
		break;
	default:
		return -EINVAL;
	}
	wait_request wo = {};
	wo.wo_type = type;
	wo.wo_pid = p;
	wo.wo_flags = options;
	wo.wo_info = infop;
	wo.wo_rusage = ru;
	if (f_flags & O_NONBLOCK)
		wo.wo_flags |= WNOHANG;
	long ret = do_wait(&wo);
	if (!ret && !(options & WNOHANG) && (f_flags & O_NONBLOCK))
		ret = -EAGAIN;
	put_pid(p);
	return ret;
}

long __ia32_sys_waitid(entry_register_frame *regs)
{
	return __ia32_sys_waitid((int)regs->bx, (pid_t)regs->cx, (signal_info_record __user *)regs->dx,
				 (int)regs->si, (rusage __user *)regs->di);
}

long __ia32_sys_wait4(pid_t upid, int __user *stat_addr, int options, rusage __user *ru)
{
	rusage r = {};
	long err = kernel_wait4(upid, stat_addr, options, ru ? &r : nullptr);
	if (err > 0 && ru && copy_to_user(ru, &r, sizeof(r)))
		return -EFAULT;
	return err;
}

long __ia32_sys_waitpid(pid_t pid, int __user *stat_addr, int options)
{
	return kernel_wait4(pid, stat_addr, options, nullptr);
}

long __ia32_sys_waitid(int which, pid_t upid, signal_info_record __user *infop, int options, rusage __user *ru)
{
	rusage r = {};
	waitid_info info = {};
	long err = kernel_waitid(which, upid, &info, options, ru ? &r : nullptr);
	int signo = 0;
	if (err > 0) {
		signo = SIGCHLD;
		err = 0;
		if (ru && copy_to_user(ru, &r, sizeof(r)))
			return -EFAULT;
	}
	if (!infop)
		return err;
	// The POSIX layout: signal, error, code, id, uid, status.
	int words[6] = {signo, 0, info.cause, info.pid, (int)info.uid, info.status};
	if (!access_ok(infop, 128) || copy_to_user(infop, words, sizeof(words)))
		return -EFAULT;
	return err;
}

long __ia32_sys_wait4(entry_register_frame *regs)
{
	return __ia32_sys_wait4((pid_t)regs->bx, (int __user *)regs->cx, (int)regs->dx, (rusage __user *)regs->si);
}

long __ia32_sys_waitpid(entry_register_frame *regs)
{
	return __ia32_sys_waitpid((pid_t)regs->bx, (int __user *)regs->cx, (int)regs->dx);
}
