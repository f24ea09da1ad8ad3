// The status files of a process directory: "stat" (one line of 52 fields
// that process tools split at the last ") "), "statm" (sizes in pages) and
// "status" (one "Key:\tvalue" line per item).
#include "internal.h"

#include <omvek/capability.h>
#include <omvek/cpumask.h>
#include <omvek/cred.h>
#include <omvek/fdtable.h>
#include <omvek/fs_struct.h>
#include <omvek/jiffies.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/pid.h>
#include <omvek/ptrace.h>
#include <omvek/rcupdate.h>
#include <omvek/resource.h>
#include <omvek/rwsem.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/security.h>
#include <omvek/seq_file.h>
#include <omvek/string.h>
#include <omvek/tty.h>
#include <omvek/user_namespace.h>

namespace {

const char *const task_state_array[] = {
	"R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)",
	"X (dead)",    "Z (zombie)",   "P (parked)",	 "I (idle)",
};

// The letter's index: the highest bit of the reported state.
unsigned int task_state_index(const task_struct *tsk)
{
	unsigned int tsk_state = READ_ONCE(tsk->run_state);
	unsigned int state = (tsk_state | (unsigned int)tsk->exit_state) & 0x7f;
	if ((tsk_state & TASK_IDLE) == TASK_IDLE)
		state = TASK_REPORT_MAX;
	// A frozen task or one waiting on a sleeping spin lock looks blocked.
	if (tsk_state & (TASK_RTLOCK_WAIT | TASK_FROZEN))
		state = TASK_UNINTERRUPTIBLE;
	unsigned int index = 0;
	while (state) {
		index++;
		state >>= 1;
	}
	return index;
}

const char *get_task_state(const task_struct *tsk) { return task_state_array[task_state_index(tsk)]; }

void render_sigset_t(seq_file *m, const char *header, u64 set)
{
	seq_puts(m, header);
	seq_printf(m, "%016llx\n", (unsigned long long)set);
}

void collect_sigign_sigcatch(task_struct *p, u64 *sigign, u64 *sigcatch)
{
	const k_sigaction *k = p->sighand->action;
	for (int i = 1; i <= 64; ++i, ++k) {
		if (k->handler == SIG_IGN)
			*sigign |= 1ull << (i - 1);
		else if (k->handler != SIG_DFL)
			*sigcatch |= 1ull << (i - 1);
	}
}

void render_cap_t(seq_file *m, const char *header, kernel_cap_t a)
{
	seq_puts(m, header);
	seq_printf(m, "%016llx\n", (unsigned long long)a);
}

bool pid_alive(const task_struct *p) { return p->thread_pid != nullptr; }

pid_t task_ppid_nr_ns(task_struct *tsk, pid_namespace *ns)
{
	pid_t ppid = 0;
	rcu_read_lock();
	if (pid_alive(tsk))
		ppid = task_tgid_nr_ns(rcu_dereference(tsk->real_parent), ns);
	rcu_read_unlock();
	return ppid;
}

void task_state(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *p)
{
	user_namespace *user_ns = seq_user_file(m)->opener_cred->user_namespace;
	rcu_read_lock();
	const cred *c = __task_cred(p);
	pid_t ppid = pid_alive(p) ? task_tgid_nr_ns(rcu_dereference(p->real_parent), ns) : 0;
	pid_t tpid = 0;
	if (pid_alive(p) && (p->ptrace & PT_PTRACED)) {
		task_struct *tracer = rcu_dereference(p->parent);
		if (tracer)
			tpid = task_pid_nr_ns(tracer, ns);
	}
	pid_t tgid = task_tgid_nr_ns(p, ns);
	unsigned int max_fds = 0;
	int umask = -1;
	{
		spin_lock_guard g(&p->alloc_lock);
		if (p->fs)
			umask = p->fs->umask;
		if (p->files)
			max_fds = rcu_dereference(p->files->table)->capacity;
	}
	if (umask >= 0)
		seq_printf(m, "Umask:\t%#04o\n", umask);
	seq_puts(m, "State:\t");
	seq_puts(m, get_task_state(p));
	seq_put_decimal_ull(m, "\nTgid:\t", (unsigned long long)tgid);
	seq_put_decimal_ull(m, "\nNgid:\t", 0);
	seq_put_decimal_ull(m, "\nPid:\t", (unsigned long long)pid_nr_ns(pid, ns));
	seq_put_decimal_ull(m, "\nPPid:\t", (unsigned long long)ppid);
	seq_put_decimal_ull(m, "\nTracerPid:\t", (unsigned long long)tpid);
	seq_put_decimal_ull(m, "\nUid:\t", from_kuid_munged(user_ns, c->real_uid));
	seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, c->effective_uid));
	seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, c->saved_uid));
	seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, c->fs_uid));
	seq_put_decimal_ull(m, "\nGid:\t", from_kgid_munged(user_ns, c->real_gid));
	seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, c->effective_gid));
	seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, c->saved_gid));
	seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, c->fs_gid));
	seq_put_decimal_ull(m, "\nFDSize:\t", max_fds);
	seq_puts(m, "\nGroups:\t");
	const group_list *gl = c->groups;
	for (int g = 0; gl && g < gl->count; g++)
		seq_put_decimal_ull(m, g ? " " : "", from_kgid_munged(user_ns, gl->gid[g]));
	rcu_read_unlock();
	// Trailing space: tools expect it even when the list is empty.
	seq_putc(m, ' ');

	// One level of PID namespace: every chain has the task's own number.
	seq_puts(m, "\nNStgid:");
	seq_put_decimal_ull(m, "\t", (unsigned long long)tgid);
	seq_puts(m, "\nNSpid:");
	seq_put_decimal_ull(m, "\t", (unsigned long long)pid_nr_ns(pid, ns));
	seq_puts(m, "\nNSpgid:");
	seq_put_decimal_ull(m, "\t", (unsigned long long)__task_pid_nr_ns(p, PIDTYPE_PGID, ns));
	seq_puts(m, "\nNSsid:");
	seq_put_decimal_ull(m, "\t", (unsigned long long)__task_pid_nr_ns(p, PIDTYPE_SID, ns));
	seq_putc(m, '\n');
}

void task_sig(seq_file *m, task_struct *p)
{
	unsigned long flags;
	u64 pending = 0, shpending = 0, blocked = 0, ignored = 0, caught = 0;
	int num_threads = 0;
	unsigned int qsize = 0;
	unsigned long qlim = 0;
	if (__lock_task_sighand(p, &flags)) {
		pending = p->pending;
		shpending = p->signal->shared_pending;
		blocked = p->blocked;
		collect_sigign_sigcatch(p, &ignored, &caught);
		num_threads = p->signal->nr_threads;
		list_head *pos;
		list_for_each(pos, &p->signal->queue)
			qsize++;
		qlim = task_rlimit(p, RLIMIT_SIGPENDING);
		unlock_task_sighand(p, &flags);
	}
	seq_put_decimal_ull(m, "Threads:\t", (unsigned long long)num_threads);
	seq_put_decimal_ull(m, "\nSigQ:\t", qsize);
	seq_put_decimal_ull(m, "/", qlim);
	render_sigset_t(m, "\nSigPnd:\t", pending);
	render_sigset_t(m, "ShdPnd:\t", shpending);
	render_sigset_t(m, "SigBlk:\t", blocked);
	render_sigset_t(m, "SigIgn:\t", ignored);
	render_sigset_t(m, "SigCgt:\t", caught);
}

void task_cap(seq_file *m, task_struct *p)
{
	rcu_read_lock();
	const cred *c = __task_cred(p);
	kernel_cap_t inh = c->inheritable_caps, prm = c->permitted_caps, eff = c->effective_caps,
		     bnd = c->bounding_caps, amb = c->ambient_caps;
	rcu_read_unlock();
	render_cap_t(m, "CapInh:\t", inh);
	render_cap_t(m, "CapPrm:\t", prm);
	render_cap_t(m, "CapEff:\t", eff);
	render_cap_t(m, "CapBnd:\t", bnd);
	render_cap_t(m, "CapAmb:\t", amb);
}

void task_seccomp(seq_file *m, task_struct *p)
{
	seq_put_decimal_ull(m, "NoNewPrivs:\t", task_no_new_privs(p));
	// No filters can be installed, so every task runs unfiltered.
	seq_put_decimal_ull(m, "\nSeccomp:\t", 0);
	seq_put_decimal_ull(m, "\nSeccomp_filters:\t", 0);
	// The speculation controls cannot be queried per task: "unknown".
	seq_puts(m, "\nSpeculation_Store_Bypass:\tunknown");
	seq_puts(m, "\nSpeculationIndirectBranch:\tunsupported");
	seq_putc(m, '\n');
}

void task_cpus_allowed(seq_file *m, task_struct *task)
{
	unsigned long mask = *task->effective_cpus;
	if (nr_cpu_ids < BITS_PER_LONG)
		mask &= (1ul << nr_cpu_ids) - 1;
	seq_printf(m, "Cpus_allowed:\t%0*lx\n", (int)((nr_cpu_ids + 3) / 4), mask);
	seq_puts(m, "Cpus_allowed_list:\t");
	bool first = true;
	for (unsigned int i = 0; i < nr_cpu_ids;) {
		if (!(mask & (1ul << i))) {
			i++;
			continue;
		}
		unsigned int j = i;
		while (j + 1 < nr_cpu_ids && (mask & (1ul << (j + 1))))
			j++;
		if (!first)
			seq_putc(m, ',');
		first = false;
		if (j == i)
			seq_printf(m, "%u", i);
		else
			seq_printf(m, "%u-%u", i, j);
		i = j + 1;
	}
	seq_putc(m, '\n');
}

void task_context_switch_counts(seq_file *m, task_struct *p)
{
	seq_put_decimal_ull(m, "voluntary_ctxt_switches:\t", p->nvcsw);
	seq_put_decimal_ull(m, "\nnonvoluntary_ctxt_switches:\t", p->nivcsw);
	seq_putc(m, '\n');
}

int do_task_stat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task, int whole)
{
	int err = down_read_killable(&task->signal->exec_update_lock);
	if (err)
		return err;
	bool permitted = ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS |
							 PTRACE_MODE_NOAUDIT);
	char state = *get_task_state(task);
	unsigned long vsize = 0;
	mm_struct *mm = get_task_mm(task);
	if (mm)
		vsize = task_vsize(mm);
	// The user stack and instruction pointers are not shown: the saved
	// registers are stable only while the task writes its core, and no
	// task dumps one.
	unsigned long eip = 0, esp = 0;

	int tty_pgrp = -1, tty_nr = 0, num_threads = 0, exit_code = task->exit_code;
	pid_t ppid = 0, pgid = -1, sid = -1;
	u64 sigign = 0, sigcatch = 0, cutime = 0, cstime = 0, cgtime = 0, utime, stime, gtime;
	unsigned long rsslim = 0;
	unsigned long flags;
	if (__lock_task_sighand(task, &flags)) {
		group_signal_state *sig = task->signal;
		if (sig->tty) {
			struct pid *pgrp = tty_get_pgrp(sig->tty);
			tty_pgrp = pid_nr_ns(pgrp, ns);
			put_pid(pgrp);
			unsigned int major = (unsigned int)sig->tty->driver->major;
			unsigned int minor = (unsigned int)(sig->tty->driver->first_minor + sig->tty->index);
			tty_nr = (int)((minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12));
		}
		num_threads = sig->nr_threads;
		collect_sigign_sigcatch(task, &sigign, &sigcatch);
		cutime = sig->cutime;
		cstime = sig->cstime;
		cgtime = sig->cgtime;
		rsslim = READ_ONCE(sig->rlim[RLIMIT_RSS].rlim_cur);
		if (whole && (sig->flags & (SIGNAL_GROUP_EXIT | SIGNAL_STOP_STOPPED)))
			exit_code = sig->group_exit_code;
		sid = __task_pid_nr_ns(task, PIDTYPE_SID, ns);
		ppid = task_ppid_nr_ns(task, ns);
		pgid = __task_pid_nr_ns(task, PIDTYPE_PGID, ns);
		unlock_task_sighand(task, &flags);
	}

	int wchan = 0;
	if (permitted && READ_ONCE(task->run_state) != TASK_RUNNING && (!whole || num_threads < 2))
		wchan = 1;

	if (whole) {
		gtime = task->signal->gtime;
		rcu_read_lock();
		task_struct *t;
		for_each_thread(task, t)
			gtime += t->gtime;
		rcu_read_unlock();
		thread_group_cputime_adjusted(task, &utime, &stime);
	} else {
		gtime = task->gtime;
		task_cputime_adjusted(task, &utime, &stime);
	}
	int priority = task->eff_prio - MAX_RT_PRIO;
	int nice = task_nice(task);
	unsigned long long start_time = nsec_to_clock_t(task->start_boottime);

	seq_put_decimal_ull(m, "", (unsigned long long)pid_nr_ns(pid, ns));
	seq_puts(m, " (");
	proc_task_name(m, task, false);
	seq_puts(m, ") ");
	seq_putc(m, state);
	seq_put_decimal_ll(m, " ", ppid);
	seq_put_decimal_ll(m, " ", pgid);
	seq_put_decimal_ll(m, " ", sid);
	seq_put_decimal_ll(m, " ", tty_nr);
	seq_put_decimal_ll(m, " ", tty_pgrp);
	seq_put_decimal_ull(m, " ", task->flags);
	// Fault counts are not kept.
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", nsec_to_clock_t(utime));
	seq_put_decimal_ull(m, " ", nsec_to_clock_t(stime));
	seq_put_decimal_ll(m, " ", (long long)nsec_to_clock_t(cutime));
	seq_put_decimal_ll(m, " ", (long long)nsec_to_clock_t(cstime));
	seq_put_decimal_ll(m, " ", priority);
	seq_put_decimal_ll(m, " ", nice);
	seq_put_decimal_ll(m, " ", num_threads);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", start_time);
	seq_put_decimal_ull(m, " ", vsize);
	seq_put_decimal_ull(m, " ", mm ? mm_resident_pages(mm) : 0);
	seq_put_decimal_ull(m, " ", rsslim);
	seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->code_start : 1) : 0);
	seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->code_end : 1) : 0);
	seq_put_decimal_ull(m, " ", (permitted && mm) ? mm->stack_start : 0);
	seq_put_decimal_ull(m, " ", esp);
	seq_put_decimal_ull(m, " ", eip);
	// The numeric signal fields are obsolete; only the first 31 fit.
	seq_put_decimal_ull(m, " ", task->pending & 0x7fffffffull);
	seq_put_decimal_ull(m, " ", task->blocked & 0x7fffffffull);
	seq_put_decimal_ull(m, " ", sigign & 0x7fffffffull);
	seq_put_decimal_ull(m, " ", sigcatch & 0x7fffffffull);
	seq_put_decimal_ull(m, " ", (unsigned long long)wchan);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ll(m, " ", task->exit_signal);
	seq_put_decimal_ll(m, " ", (long long)task_cpu(task));
	seq_put_decimal_ull(m, " ", task->rt_priority);
	seq_put_decimal_ull(m, " ", task->policy);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", nsec_to_clock_t(gtime));
	seq_put_decimal_ll(m, " ", (long long)nsec_to_clock_t(cgtime));
	if (mm && permitted) {
		seq_put_decimal_ull(m, " ", mm->data_start);
		seq_put_decimal_ull(m, " ", mm->data_end);
		seq_put_decimal_ull(m, " ", mm->heap_start);
		seq_put_decimal_ull(m, " ", mm->args_start);
		seq_put_decimal_ull(m, " ", mm->args_end);
		seq_put_decimal_ull(m, " ", mm->envs_start);
		seq_put_decimal_ull(m, " ", mm->envs_end);
	} else {
		seq_puts(m, " 0 0 0 0 0 0 0");
	}
	if (permitted)
		seq_put_decimal_ll(m, " ", exit_code);
	else
		seq_puts(m, " 0");
	seq_putc(m, '\n');
	if (mm)
		mmput(mm);
	up_read(&task->signal->exec_update_lock);
	return 0;
}

} // namespace

void proc_task_name(seq_file *m, task_struct *p, bool escape)
{
	char tcomm[64];
	__get_task_comm(tcomm, sizeof(tcomm), p);
	if (!escape) {
		seq_printf(m, "%.64s", tcomm);
		return;
	}
	for (const char *s = tcomm; *s; s++) {
		if (*s == '\n')
			seq_puts(m, "\\n");
		else if (*s == '\\')
			seq_puts(m, "\\\\");
		else
			seq_putc(m, *s);
	}
}

int proc_tgid_stat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task)
{
	return do_task_stat(m, ns, pid, task, 1);
}

int proc_tid_stat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task)
{
	return do_task_stat(m, ns, pid, task, 0);
}

int proc_pid_statm(seq_file *m, pid_namespace *, struct pid *, task_struct *task)
{
	mm_struct *mm = get_task_mm(task);
	if (!mm) {
		seq_write(m, "0 0 0 0 0 0 0\n", 14);
		return 0;
	}
	unsigned long shared, text, data, resident;
	unsigned long size = task_statm(mm, &shared, &text, &data, &resident);
	mmput(mm);
	seq_put_decimal_ull(m, "", size);
	seq_put_decimal_ull(m, " ", resident);
	seq_put_decimal_ull(m, " ", shared);
	seq_put_decimal_ull(m, " ", text);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", data);
	seq_put_decimal_ull(m, " ", 0);
	seq_putc(m, '\n');
	return 0;
}

int proc_pid_status(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task)
{
	seq_puts(m, "Name:\t");
	proc_task_name(m, task, true);
	seq_putc(m, '\n');
	task_state(m, ns, pid, task);
	seq_printf(m, "Kthread:\t%c\n", (task->flags & PF_KTHREAD) ? '1' : '0');
	mm_struct *mm = get_task_mm(task);
	if (mm) {
		task_mem(m, mm);
		// No process writes core files, so none is ever dumping.
		seq_printf(m, "CoreDumping:\t%d\n", 0);
		seq_printf(m, "THP_enabled:\t%d\n", 0);
		seq_printf(m, "untag_mask:\t%#lx\n", ~0ul);
		mmput(mm);
	}
	task_sig(m, task);
	task_cap(m, task);
	task_seccomp(m, task);
	task_cpus_allowed(m, task);
	task_context_switch_counts(m, task);
	return 0;
}
