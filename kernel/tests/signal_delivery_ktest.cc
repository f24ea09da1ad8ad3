// In-kernel tests of signal delivery and the signal system calls: which
// signal is taken first, handlers and default actions, group stop and
// SIGCONT across the threads of a process with the parent's notices, and
// the argument rules of the calls.
#include <omvek/ktest.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/sched/signal.h>
#include <omvek/cred.h>
#include <omvek/pid.h>
#include <omvek/errno.h>
#include <omvek/string.h>
#include <omvek/syscalls.h>
#include <omvek/delay.h>
#include <omvek/ktime.h>
#include <asm/ptrace.h>
#include <asm/user_space.h>

namespace {

k_sigaction saved_actions[_NSIG];

// The caller's signal state, put back with nothing left pending; every
// signal is blocked while the case runs.
struct signal_fixture {
	u64 blocked = current->blocked;
	signal_fixture()
	{
		for (int i = 0; i < _NSIG; i++)
			saved_actions[i] = current->sighand->action[i];
		current->blocked = ~0ull & ~(sigmask(SIGKILL) | sigmask(SIGSTOP));
	}
	~signal_fixture()
	{
		flush_signals(current);
		for (int i = 0; i < _NSIG; i++)
			current->sighand->action[i] = saved_actions[i];
		current->blocked = blocked;
		current->sas_ss_sp = 0;
		current->sas_ss_size = 0;
		current->sas_ss_flags = 0;
		recalc_sigpending();
	}
};

signal_info_record rt_info(int sig, int value)
{
	signal_info_record info = {};
	info.si_signo = sig;
	info.si_code = SI_QUEUE;
	info.rt.value = value;
	return info;
}

// A fault's signal first, then the lowest classic signal, then real-time
// signals lowest first, each in the order queued.
void signals_are_taken_in_order(ktest *t)
{
	signal_fixture fx;
	KEXPECT_EQ(t, do_send_sig_info(SIGUSR1, SEND_SIG_NOINFO, current, PIDTYPE_PID), 0);
	signal_info_record a = rt_info(SIGRTMIN + 1, 1), b = rt_info(SIGRTMIN, 2), c = rt_info(SIGRTMIN + 1, 3);
	KEXPECT_EQ(t, do_send_sig_info(a.si_signo, &a, current, PIDTYPE_PID), 0);
	KEXPECT_EQ(t, do_send_sig_info(b.si_signo, &b, current, PIDTYPE_TGID), 0);
	KEXPECT_EQ(t, do_send_sig_info(c.si_signo, &c, current, PIDTYPE_PID), 0);
	KEXPECT_EQ(t, force_sig_fault(SIGSEGV, SEGV_MAPERR, (void __user *)0x1234), 0);
	static const struct {
		int sig, code, value;
		enum pid_type type;
	} want[] = {
		{SIGSEGV, SEGV_MAPERR, 0, PIDTYPE_PID},
		{SIGUSR1, SI_USER, 0, PIDTYPE_PID},
		{SIGRTMIN + 1, SI_QUEUE, 1, PIDTYPE_PID},
		{SIGRTMIN + 1, SI_QUEUE, 3, PIDTYPE_PID},	// the thread's own set first
		{SIGRTMIN, SI_QUEUE, 2, PIDTYPE_TGID},
		{0, 0, 0, PIDTYPE_TGID},
	};
	spin_lock_irq(&current->sighand->siglock);
	signal_info_record got[ARRAY_SIZE(want)];
	int sigs[ARRAY_SIZE(want)];
	enum pid_type types[ARRAY_SIZE(want)];
	for (size_t i = 0; i < ARRAY_SIZE(want); i++)
		sigs[i] = dequeue_signal(current, 0, &got[i], &types[i]);
	spin_unlock_irq(&current->sighand->siglock);
	for (size_t i = 0; i < ARRAY_SIZE(want); i++) {
		KEXPECT_EQ(t, sigs[i], want[i].sig);
		if (!want[i].sig)
			break;
		KEXPECT_EQ(t, got[i].si_code, want[i].code);
		KEXPECT_EQ(t, types[i], want[i].type);
		if (want[i].code == SI_QUEUE)
			KEXPECT_EQ(t, got[i].rt.value, want[i].value);
	}
	KEXPECT_EQ(t, got[0].fault.addr, 0x1234u);
	KEXPECT_FALSE(t, test_tsk_thread_flag(current, TIF_SIGPENDING));
}

void wait_switched_out(task_struct *p)
{
	while (READ_ONCE(p->run_state) != TASK_DEAD || READ_ONCE(p->running_now))
		schedule();
}

// What a child saw of its own deliveries.
struct action_report {
	bool first, reset, second;
	int first_sig;
	void *first_handler;
};

// A one-shot handler runs once; an ignored-by-default signal is dropped at
// delivery; the second one-shot signal takes the default action: death.
int actions_child(void *arg)
{
	action_report *r = (action_report *)arg;
	k_sigaction h = {(void *)0x1234, SA_RESETHAND, nullptr, 0};
	(void)do_sigaction(SIGUSR2, &h, nullptr);
	set_current_blocked(sigmask(SIGWINCH) | sigmask(SIGUSR2));
	(void)send_sig(SIGWINCH, current, 0);
	(void)send_sig(SIGUSR2, current, 0);
	set_current_blocked(0);
	delivery_record rec;
	r->first = get_signal(&rec);
	r->first_sig = rec.sig;
	r->first_handler = rec.ka.handler;
	r->reset = current->sighand->action[SIGUSR2 - 1].handler == SIG_DFL;
	r->second = get_signal(&rec);
	(void)send_sig(SIGUSR2, current, 0);
	get_signal(&rec);
	do_exit(0);	// not reached
}

void handlers_and_default_actions(ktest *t)
{
	action_report r = {};
	pid_t nr = kernel_thread(actions_child, &r, "ktest-actions", SIGCHLD);
	KASSERT_TRUE(t, nr > 0);
	task_struct *p = get_task_struct(find_task_by_vpid(nr));
	int status = -1;
	KEXPECT_EQ(t, kernel_wait(nr, &status), nr);
	KEXPECT_EQ(t, status, SIGUSR2);
	KEXPECT_TRUE(t, r.first);
	KEXPECT_EQ(t, r.first_sig, SIGUSR2);
	KEXPECT_TRUE(t, r.first_handler == (void *)0x1234);
	KEXPECT_TRUE(t, r.reset);
	KEXPECT_FALSE(t, r.second);
	KEXPECT_TRUE(t, p->flags & PF_SIGNALED);
	wait_switched_out(p);
	put_task_struct(p);
}

// A process of three threads that take their signals as a user program
// would on each return to user mode.
struct job_process {
	atomic_t ready;
	task_struct *threads[3];
};

int job_thread(void *arg)
{
	job_process *jp = (job_process *)arg;
	set_current_blocked(0);	// not the parent's blocked set
	jp->threads[atomic_inc_return(&jp->ready) - 1] = get_task_struct(current);
	for (;;) {
		if (signal_pending(current)) {
			delivery_record rec;
			get_signal(&rec);
		}
		set_current_state(TASK_INTERRUPTIBLE);
		if (!signal_pending(current))
			schedule();
		__set_current_state(TASK_RUNNING);
	}
}

constexpr unsigned long job_thread_flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD;

int job_leader(void *arg)
{
	for (int i = 0; i < 2; i++)
		if (kernel_thread(job_thread, arg, "ktest-job", job_thread_flags) < 0)
			do_exit(1);
	return job_thread(arg);
}

bool all_threads(job_process *jp, bool stopped)
{
	for (task_struct *th : jp->threads) {
		bool is = (READ_ONCE(th->run_state) & __TASK_STOPPED) && (th->job_state_word & JOBCTL_STOPPED);
		if (is != stopped)
			return false;
	}
	return true;
}

// A stop signal stops every thread and the parent hears once, when the
// last one stopped; SIGCONT wakes them and the first thread back tells
// the parent; SIGKILL ends the stopped or running process.
// SIGCHLD records queued for the caller with this cause; taken off the
// queue with the pending bit.
int take_sigchld(int cause)
{
	int n = 0;
	spin_lock_irq(&current->sighand->siglock);
	sigqueue *q, *tmp;
	list_for_each_entry_safe(q, tmp, &current->signal->queue, list) {
		if (q->info.si_signo == SIGCHLD && !q->owner) {
			n += q->info.si_code == cause;
			list_del_init(&q->list);
			__sigqueue_free(q);
		}
	}
	current->signal->shared_pending &= ~sigmask(SIGCHLD);
	spin_unlock_irq(&current->sighand->siglock);
	return n;
}

void group_stop_and_continue(ktest *t)
{
	signal_fixture fx;
	// The parent catches SIGCHLD (blocked: the records stay queued).
	current->sighand->action[SIGCHLD - 1].handler = (void *)0x1000;
	job_process jp = {};
	pid_t nr = kernel_thread(job_leader, &jp, "ktest-job", SIGCHLD);
	KASSERT_TRUE(t, nr > 0);
	while (atomic_read(&jp.ready) < 3)
		schedule();
	pid *pp = find_get_pid(nr);

	// SIGTSTP stops nothing in an orphaned process group (the child is
	// in the caller's group).
	task_struct *leader = jp.threads[0]->group_leader;
	if (is_current_pgrp_orphaned()) {
		KEXPECT_EQ(t, kill_pid(pp, SIGTSTP, 1), 0);
		for (int i = 0; i < 1000 && (READ_ONCE(leader->signal->shared_pending) & sigmask(SIGTSTP)); i++)
			schedule();
		KEXPECT_FALSE(t, READ_ONCE(leader->signal->shared_pending) & sigmask(SIGTSTP));
		KEXPECT_FALSE(t, leader->signal->flags & SIGNAL_STOP_STOPPED);
	}
	KEXPECT_EQ(t, kill_pid(pp, SIGSTOP, 1), 0);
	waitid_info info = {};
	KEXPECT_EQ(t, kernel_waitid(P_PID, nr, &info, WSTOPPED, nullptr), (long)nr);
	KEXPECT_EQ(t, info.cause, CLD_STOPPED);
	KEXPECT_EQ(t, info.status, SIGSTOP);
	KEXPECT_TRUE(t, leader->signal->flags & SIGNAL_STOP_STOPPED);
	KEXPECT_EQ(t, leader->signal->group_stop_count, 0);
	for (int i = 0; i < 1000 && !all_threads(&jp, true); i++)
		schedule();
	KEXPECT_TRUE(t, all_threads(&jp, true));
	// Reported once: nothing more to collect, one notice.
	KEXPECT_EQ(t, kernel_waitid(P_PID, nr, &info, WSTOPPED | WNOHANG, nullptr), 0);
	KEXPECT_EQ(t, take_sigchld(CLD_STOPPED), 1);

	KEXPECT_EQ(t, kill_pid(pp, SIGCONT, 1), 0);
	info = {};
	KEXPECT_EQ(t, kernel_waitid(P_PID, nr, &info, WCONTINUED, nullptr), (long)nr);
	KEXPECT_EQ(t, info.cause, CLD_CONTINUED);
	KEXPECT_EQ(t, info.status, SIGCONT);
	for (int i = 0; i < 1000 && !all_threads(&jp, false); i++)
		schedule();
	KEXPECT_TRUE(t, all_threads(&jp, false));
	// The first thread back tells the parent.
	for (int i = 0; i < 1000 && !(READ_ONCE(current->signal->shared_pending) & sigmask(SIGCHLD)); i++)
		schedule();
	KEXPECT_EQ(t, take_sigchld(CLD_CONTINUED), 1);

	// Stopped again, then killed.
	KEXPECT_EQ(t, kill_pid(pp, SIGSTOP, 1), 0);
	KEXPECT_EQ(t, kernel_waitid(P_PID, nr, &info, WSTOPPED, nullptr), (long)nr);
	KEXPECT_EQ(t, kill_pid(pp, SIGKILL, 1), 0);
	int status = -1;
	KEXPECT_EQ(t, kernel_wait(nr, &status), nr);
	KEXPECT_EQ(t, status, SIGKILL);
	put_pid(pp);
	for (task_struct *th : jp.threads) {
		wait_switched_out(th);
		put_task_struct(th);
	}
}

// A page of user memory for the system-call cases.
struct user_page {
	static constexpr unsigned long addr = 0x40000;
	user_space us;
	u8 *k = nullptr;
	bool ok = false;
	user_page()
	{
		if (user_space_init(&us))
			return;
		k = (u8 *)user_space_map(&us, addr);
		if (!k)
			return;
		user_space_load(&us);
		ok = true;
	}
	~user_page() { user_space_destroy(&us); }
	template <typename T> T *at(unsigned long off) { return (T *)(k + off); }
	static unsigned long u(unsigned long off) { return addr + off; }
};

long sys(long (*fn)(entry_register_frame *), unsigned long a = 0, unsigned long b = 0, unsigned long c = 0,
	 unsigned long d = 0, unsigned long sp = 0)
{
	entry_register_frame r = {};
	r.bx = a;
	r.cx = b;
	r.dx = c;
	r.si = d;
	r.sp = sp;
	return fn(&r);
}

// The argument rules of the action and mask calls.
void actions_and_masks(ktest *t)
{
	signal_fixture fx;
	user_page up;
	KASSERT_TRUE(t, up.ok);
	u32 *act = up.at<u32>(0);	// handler, flags, restorer, mask (8)
	act[0] = 0x5000;
	act[1] = SA_SIGINFO | 0x00000100;	// an unknown flag is dropped
	KEXPECT_EQ(t, sys(__ia32_sys_rt_sigaction, SIGKILL, up.u(0), 0, 8), -EINVAL);
	KEXPECT_EQ(t, sys(__ia32_sys_rt_sigaction, SIGKILL, 0, up.u(64), 8), 0);
	KEXPECT_EQ(t, sys(__ia32_sys_rt_sigaction, SIGUSR1, up.u(0), 0, 4), -EINVAL);
	KEXPECT_EQ(t, sys(__ia32_sys_rt_sigaction, 65, up.u(0), 0, 8), -EINVAL);
	KEXPECT_EQ(t, sys(__ia32_sys_rt_sigaction, SIGUSR1, up.u(0), 0, 8), 0);
	KEXPECT_EQ(t, sys(__ia32_sys_rt_sigaction, SIGUSR1, 0, up.u(64), 8), 0);
	KEXPECT_EQ(t, *up.at<u32>(64), 0x5000u);
	KEXPECT_EQ(t, *up.at<u32>(68), (u32)SA_SIGINFO);
	KEXPECT_EQ(t, sys(__ia32_sys_rt_sigaction, SIGUSR1, 0, 0x30000, 8), -EFAULT);

	// signal(): the old handler back, one-shot and no-defer flags.
	KEXPECT_EQ(t, sys(__ia32_sys_signal, SIGUSR1, 0x6000), 0x5000);
	KEXPECT_TRUE(t, current->sighand->action[SIGUSR1 - 1].flags == (SA_RESETHAND | SA_NODEFER));

	// Masks: size 8 only; SIGKILL and SIGSTOP never blocked.
	u64 *set = up.at<u64>(128);
	*set = sigmask(SIGKILL) | sigmask(SIGUSR2);
	KEXPECT_EQ(t, sys(__ia32_sys_rt_sigprocmask, 2, up.u(128), 0, 4), -EINVAL);
	KEXPECT_EQ(t, sys(__ia32_sys_rt_sigprocmask, 7, up.u(128), 0, 8), -EINVAL);
	KEXPECT_EQ(t, sys(__ia32_sys_rt_sigprocmask, 2, up.u(128), up.u(136), 8), 0);
	KEXPECT_EQ(t, current->blocked, sigmask(SIGUSR2));
	KEXPECT_EQ(t, *up.at<u64>(136), ~0ull & ~(sigmask(SIGKILL) | sigmask(SIGSTOP)));
	// The legacy call keeps signals 33-64.
	current->blocked |= sigmask(SIGRTMIN + 2);
	*up.at<u32>(144) = sigmask(SIGINT);
	KEXPECT_EQ(t, sys(__ia32_sys_sigprocmask, 2, up.u(144), up.u(148)), 0);
	KEXPECT_EQ(t, current->blocked, sigmask(SIGINT) | sigmask(SIGRTMIN + 2));
	KEXPECT_EQ(t, *up.at<u32>(148), (u32)sigmask(SIGUSR2));

	// Ignoring SIGCHLD drops a pending one, though blocked.
	set_current_blocked(sigmask(SIGCHLD));
	current->sighand->action[SIGCHLD - 1].handler = (void *)0x7000;
	KEXPECT_EQ(t, send_sig(SIGCHLD, current, 0), 0);
	KEXPECT_EQ(t, sys(__ia32_sys_rt_sigpending, up.u(160), 8), 0);
	KEXPECT_EQ(t, *up.at<u64>(160), sigmask(SIGCHLD));
	act[0] = 1;	// SIG_IGN
	act[1] = 0;
	KEXPECT_EQ(t, sys(__ia32_sys_rt_sigaction, SIGCHLD, up.u(0), 0, 8), 0);
	KEXPECT_EQ(t, sys(__ia32_sys_rt_sigpending, up.u(160), 8), 0);
	KEXPECT_EQ(t, *up.at<u64>(160), 0ull);
	KEXPECT_EQ(t, sys(__ia32_sys_rt_sigpending, up.u(160), 9), -EINVAL);
}

// Waiting, queueing and the alternate stack.
void waits_queues_and_stacks(ktest *t)
{
	signal_fixture fx;
	user_page up;
	KASSERT_TRUE(t, up.ok);
	u64 *set = up.at<u64>(0);
	*set = sigmask(SIGUSR1) | sigmask(SIGRTMIN);
	s64 *ts = up.at<s64>(16);	// zero: poll
	ts[0] = ts[1] = 0;
	KEXPECT_EQ(t, sys(__ia32_sys_rt_sigtimedwait, up.u(0), up.u(64), up.u(16), 8), -EAGAIN);
	ts[1] = 1000000000;
	KEXPECT_EQ(t, sys(__ia32_sys_rt_sigtimedwait, up.u(0), up.u(64), up.u(16), 8), -EINVAL);
	ts[1] = 0;
	KEXPECT_EQ(t, sys(__ia32_sys_rt_sigtimedwait, up.u(0), up.u(64), up.u(16), 4), -EINVAL);

	// rt_sigqueueinfo: SI_QUEUE to oneself or others; kernel codes only
	// to oneself.
	signal_info_record *info = up.at<signal_info_record>(256);
	memset(info, 0, 128);
	info->si_code = SI_QUEUE;
	info->rt.value = 77;
	pid_t self = current->pid;
	KEXPECT_EQ(t, sys(__ia32_sys_rt_sigqueueinfo, self, SIGRTMIN, up.u(256)), 0);
	KEXPECT_EQ(t, sys(__ia32_sys_rt_sigtimedwait, up.u(0), up.u(64), up.u(16), 8), SIGRTMIN);
	signal_info_record *got = up.at<signal_info_record>(64);
	KEXPECT_EQ(t, got->si_code, SI_QUEUE);
	KEXPECT_EQ(t, got->rt.value, 77);
	info->si_code = SI_USER;
	KEXPECT_EQ(t, sys(__ia32_sys_rt_sigqueueinfo, 2, SIGRTMIN, up.u(256)), -EPERM);
	// An unknown layout must bring zeros in the tail.
	info->si_code = 0x7777;
	up.at<u8>(256)[100] = 1;
	KEXPECT_EQ(t, sys(__ia32_sys_rt_sigqueueinfo, self, SIGRTMIN, up.u(256)), -E2BIG);

	// kill and tgkill: bad ids, permission, success.
	KEXPECT_EQ(t, sys(__ia32_sys_tgkill, 0, self, SIGUSR1), -EINVAL);
	KEXPECT_EQ(t, sys(__ia32_sys_tkill, -1, SIGUSR1), -EINVAL);
	KEXPECT_EQ(t, sys(__ia32_sys_tgkill, self + 100000, self, SIGUSR1), -ESRCH);
	KEXPECT_EQ(t, sys(__ia32_sys_tgkill, self, self, SIGUSR1), 0);
	KEXPECT_EQ(t, sys(__ia32_sys_rt_sigtimedwait, up.u(0), up.u(64), 0, 8), SIGUSR1);
	KEXPECT_EQ(t, got->si_code, SI_TKILL);
	KEXPECT_EQ(t, sys(__ia32_sys_kill, self, 65), -EINVAL);
	KEXPECT_EQ(t, sys(__ia32_sys_kill, 0x7ffffff0, SIGUSR1), -ESRCH);

	// The alternate stack: sizes, modes, and no change while on it.
	u32 *ss = up.at<u32>(512);	// base, flags, size
	u32 *oss = up.at<u32>(528);
	ss[0] = 0x50000;
	ss[1] = 0;
	ss[2] = 2047;
	KEXPECT_EQ(t, sys(__ia32_sys_sigaltstack, up.u(512), 0, 0, 0, 0x1000), -ENOMEM);
	ss[1] = 5;
	ss[2] = 8192;
	KEXPECT_EQ(t, sys(__ia32_sys_sigaltstack, up.u(512), 0, 0, 0, 0x1000), -EINVAL);
	ss[1] = SS_AUTODISARM;
	KEXPECT_EQ(t, sys(__ia32_sys_sigaltstack, up.u(512), up.u(528), 0, 0, 0x1000), 0);
	KEXPECT_EQ(t, oss[1], (u32)SS_DISABLE);
	ss[1] = 0;
	KEXPECT_EQ(t, sys(__ia32_sys_sigaltstack, up.u(512), up.u(528), 0, 0, 0x1000), 0);
	KEXPECT_EQ(t, oss[0], 0x50000u);
	KEXPECT_EQ(t, oss[1], (u32)SS_AUTODISARM);
	KEXPECT_EQ(t, sys(__ia32_sys_sigaltstack, 0, up.u(528), 0, 0, 0x51000), 0);
	KEXPECT_EQ(t, oss[1], (u32)SS_ONSTACK);
	KEXPECT_EQ(t, sys(__ia32_sys_sigaltstack, up.u(512), 0, 0, 0, 0x51000), -EPERM);
	ss[1] = SS_DISABLE;
	KEXPECT_EQ(t, sys(__ia32_sys_sigaltstack, up.u(512), 0, 0, 0, 0x1000), 0);
	KEXPECT_EQ(t, current->sas_ss_size, 0u);
}

// A child that sends sig to its parent after a short sleep.
int late_sender(void *arg)
{
	msleep(20);
	(void)kill_pid(task_tgid(current->real_parent), (int)(long)arg, 1);
	do_exit(0);
}

// What a suspended child saw when it woke.
struct suspend_report {
	long result;
	bool restore;
	u64 saved, during;
};

int suspender(void *arg)
{
	suspend_report *r = (suspend_report *)arg;
	set_current_blocked(sigmask(SIGUSR1) | sigmask(SIGUSR2));
	entry_register_frame regs = {};
	// The legacy form: signals 1-32 as a value; all blocked but SIGUSR1.
	regs.dx = ~(u32)sigmask(SIGUSR1);
	r->result = __ia32_sys_sigsuspend(&regs);
	r->restore = current->restore_sigmask;
	r->saved = current->saved_sigmask;
	r->during = current->blocked;
	do_exit(0);
}

// rt_sigtimedwait sleeps for the wanted signal (with it unblocked only
// while asleep) and gives up after its time; sigsuspend sleeps with the
// given mask and leaves the old one to be put back after the handler.
void timed_waits_and_suspend(ktest *t)
{
	signal_fixture fx;
	u64 before = current->blocked;
	timespec64 ts = {1, 0};
	signal_info_record info = {};
	pid_t nr = kernel_thread(late_sender, (void *)(long)SIGUSR1, "ktest-sender", SIGCHLD);
	KASSERT_TRUE(t, nr > 0);
	task_struct *p = get_task_struct(find_task_by_vpid(nr));
	KEXPECT_EQ(t, do_sigtimedwait(sigmask(SIGUSR1), &info, &ts), SIGUSR1);
	KEXPECT_EQ(t, info.si_signo, SIGUSR1);
	KEXPECT_EQ(t, current->blocked, before);
	KEXPECT_EQ(t, current->real_blocked, 0ull);
	int status = -1;
	KEXPECT_EQ(t, kernel_wait(nr, &status), nr);
	wait_switched_out(p);
	put_task_struct(p);
	ts = {0, 10000000};
	KEXPECT_EQ(t, do_sigtimedwait(sigmask(SIGUSR2), &info, &ts), -EAGAIN);

	suspend_report r = {};
	nr = kernel_thread(suspender, &r, "ktest-suspend", SIGCHLD);
	KASSERT_TRUE(t, nr > 0);
	p = get_task_struct(find_task_by_vpid(nr));
	// Sent until it arrives while the child sleeps in the call.
	while (READ_ONCE(p->run_state) != TASK_INTERRUPTIBLE)
		schedule();
	KEXPECT_EQ(t, kill_pid(task_pid(p), SIGUSR1, 1), 0);
	KEXPECT_EQ(t, kernel_wait(nr, &status), nr);
	KEXPECT_EQ(t, r.result, -ERESTARTNOHAND);
	KEXPECT_TRUE(t, r.restore);
	KEXPECT_EQ(t, r.saved, sigmask(SIGUSR1) | sigmask(SIGUSR2));
	KEXPECT_EQ(t, r.during, ~0ull & 0xffffffffull & ~(sigmask(SIGUSR1) | sigmask(SIGKILL) | sigmask(SIGSTOP)));
	wait_switched_out(p);
	put_task_struct(p);
}

} // namespace

KTEST_SUITE(signal_delivery,
	KTEST_CASE(signals_are_taken_in_order),
	KTEST_CASE(handlers_and_default_actions),
	KTEST_CASE(group_stop_and_continue),
	KTEST_CASE(actions_and_masks),
	KTEST_CASE(waits_queues_and_stacks),
	KTEST_CASE(timed_waits_and_suspend));
