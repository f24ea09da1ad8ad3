// In-kernel tests of signal generation: classic signals merge, real-time
// ones queue with their information, the pending-signal limit drops
// information but not the signal, private and shared sets, ignored
// signals, and SIGCHLD with the child's status.
#include <omvek/ktest.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/sched/signal.h>
#include <omvek/cred.h>
#include <omvek/pid.h>
#include <omvek/errno.h>

namespace {

// The caller's actions while a case runs (one case at a time; too large
// for the stack).
k_sigaction saved_actions[_NSIG];

// The caller's signal state, put back with nothing left pending: the
// signals of a case are blocked so that they stay pending and never wake
// the caller.
struct signal_fixture {
	u64 blocked = current->blocked;
	k_sigaction *actions = saved_actions;
	rlimit limit = current->signal->rlim[RLIMIT_SIGPENDING];
	signal_fixture()
	{
		for (int i = 0; i < _NSIG; i++)
			actions[i] = current->sighand->action[i];
		current->blocked = ~0ull & ~(sigmask(SIGKILL) | sigmask(SIGSTOP));
	}
	~signal_fixture()
	{
		flush_signals(current);
		for (int i = 0; i < _NSIG; i++)
			current->sighand->action[i] = actions[i];
		current->signal->rlim[RLIMIT_SIGPENDING] = limit;
		current->blocked = blocked;
		recalc_sigpending();
	}
};

// Records queued for sig in the caller's private (or the process's) set;
// values collects their real-time values in queue order.
int queued(int sig, bool shared, int *values = nullptr)
{
	int n = 0;
	unsigned long flags;
	spin_lock_irqsave(&current->sighand->siglock, flags);
	sigqueue *q;
	list_for_each_entry(q, &current->signal->queue, list) {
		if (q->info.si_signo != sig || q->owner != (shared ? nullptr : current))
			continue;
		if (values)
			values[n] = q->info.rt.value;
		n++;
	}
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
	return n;
}

signal_info_record queue_info(int sig, int value)
{
	signal_info_record info = {};
	info.si_signo = sig;
	info.si_code = SI_QUEUE;
	info.rt.pid = current->tgid;
	info.rt.value = value;
	return info;
}

// Sent twice, a classic signal is pending once with one record; a
// real-time signal has both records, in order; the target set follows the
// pid type.
void classic_signals_merge_and_real_time_ones_queue(ktest *t)
{
	static const struct {
		int sig;
		enum pid_type type;
		int records;
	} cases[] = {
		{SIGUSR1, PIDTYPE_TGID, 1},
		{SIGUSR1, PIDTYPE_PID, 1},
		{SIGRTMIN, PIDTYPE_TGID, 2},
		{SIGRTMIN + 3, PIDTYPE_PID, 2},
	};
	for (const auto &c : cases) {
		signal_fixture fx;
		for (int v = 1; v <= 2; v++) {
			signal_info_record info = queue_info(c.sig, v);
			KEXPECT_EQ(t, do_send_sig_info(c.sig, &info, current, c.type), 0);
		}
		bool shared = c.type != PIDTYPE_PID;
		u64 set = shared ? current->signal->shared_pending : current->pending;
		u64 other = shared ? current->pending : current->signal->shared_pending;
		KEXPECT_EQ(t, set, sigmask(c.sig));
		KEXPECT_EQ(t, other, 0ull);
		int values[4] = {};
		KEXPECT_EQ(t, queued(c.sig, shared, values), c.records);
		KEXPECT_EQ(t, values[0], 1);
		KEXPECT_EQ(t, values[1], c.records == 2 ? 2 : 0);
	}
}

// With the user at its limit of queued records: a real-time signal with
// real information fails and nothing is pending; a kill-style real-time
// signal and a classic one are pending all the same.
void the_pending_limit_drops_information_not_signals(ktest *t)
{
	static const struct {
		int sig;
		bool with_info;
		int result;
		bool pending;
		int records;
	} cases[] = {
		{SIGRTMIN, true, -EAGAIN, false, 0},
		{SIGRTMIN, false, 0, true, 0},
		{SIGUSR2, true, 0, true, 0},
		{SIGUSR2, false, 0, true, 1},	// a kill's record may pass the limit
	};
	for (const auto &c : cases) {
		signal_fixture fx;
		current->signal->rlim[RLIMIT_SIGPENDING].rlim_cur =
			(unsigned long)get_rlimit_value(current_ucounts(), UCOUNT_RLIMIT_SIGPENDING);
		signal_info_record info = queue_info(c.sig, 9);
		KEXPECT_EQ(t, do_send_sig_info(c.sig, c.with_info ? &info : SEND_SIG_NOINFO, current, PIDTYPE_TGID),
			   c.result);
		KEXPECT_EQ(t, !!(current->signal->shared_pending & sigmask(c.sig)), c.pending);
		KEXPECT_EQ(t, queued(c.sig, true), c.records);
	}
}

// Signals whose action is to do nothing are dropped at once, unless
// blocked; permission and range checks come first.
void ignored_signals_are_not_queued(ktest *t)
{
	static const struct {
		int sig;
		void *handler;
		bool block;
		bool pending;
	} cases[] = {
		{SIGCHLD, SIG_DFL, false, false},
		{SIGURG, SIG_DFL, false, false},
		{SIGUSR1, SIG_IGN, false, false},
		{SIGUSR1, SIG_IGN, true, true},
		{SIGWINCH, SIG_DFL, true, true},
	};
	for (const auto &c : cases) {
		signal_fixture fx;
		current->sighand->action[c.sig - 1].handler = c.handler;
		if (!c.block)
			current->blocked &= ~sigmask(c.sig);
		KEXPECT_EQ(t, send_sig(c.sig, current, 1), 0);
		KEXPECT_EQ(t, !!(current->signal->shared_pending & sigmask(c.sig)), c.pending);
	}
	KEXPECT_EQ(t, group_send_sig_info(_NSIG + 1, SEND_SIG_NOINFO, current, PIDTYPE_TGID), -EINVAL);
	KEXPECT_EQ(t, send_sig_info(_NSIG + 1, SEND_SIG_PRIV, current), -EINVAL);
	KEXPECT_EQ(t, group_send_sig_info(0, SEND_SIG_NOINFO, current, PIDTYPE_TGID), 0);
}

int exit_code_fn(void *arg)
{
	do_exit((long)arg);
}

// A child's death reaches a parent that catches SIGCHLD as one record with
// the child's id and the cause and status its exit code gives.
void sigchld_tells_how_the_child_ended(ktest *t)
{
	static const struct {
		long code;
		int si_code;
		int status;
	} cases[] = {
		{4 << 8, CLD_EXITED, 4},
		{SIGTERM, CLD_KILLED, SIGTERM},
		{0x80 | SIGABRT, CLD_DUMPED, SIGABRT},
	};
	for (const auto &c : cases) {
		signal_fixture fx;
		// Any handler address: the signal stays blocked, never delivered.
		current->sighand->action[SIGCHLD - 1].handler = (void *)0x1000;
		pid_t nr = kernel_thread(exit_code_fn, (void *)c.code, "ktest-sigchld", SIGCHLD);
		KASSERT_TRUE(t, nr > 0);
		task_struct *p = get_task_struct(find_task_by_vpid(nr));
		int status = 0;
		KEXPECT_EQ(t, kernel_wait(nr, &status), nr);
		KEXPECT_EQ(t, status, (int)c.code);
		signal_info_record got = {};
		int n = 0;
		{
			unsigned long flags;
			spin_lock_irqsave(&current->sighand->siglock, flags);
			sigqueue *q;
			list_for_each_entry(q, &current->signal->queue, list) {
				if (q->info.si_signo == SIGCHLD && !q->owner) {
					got = q->info;
					n++;
				}
			}
			spin_unlock_irqrestore(&current->sighand->siglock, flags);
		}
		KEXPECT_EQ(t, n, 1);
		KEXPECT_EQ(t, got.si_code, c.si_code);
		KEXPECT_EQ(t, got.chld.status, c.status);
		KEXPECT_EQ(t, got.chld.pid, nr);
		while (READ_ONCE(p->run_state) != TASK_DEAD || READ_ONCE(p->running_now))
			schedule();
		put_task_struct(p);
	}
}

} // namespace

KTEST_SUITE(signal,
	KTEST_CASE(classic_signals_merge_and_real_time_ones_queue),
	KTEST_CASE(the_pending_limit_drops_information_not_signals),
	KTEST_CASE(ignored_signals_are_not_queued),
	KTEST_CASE(sigchld_tells_how_the_child_ended),
);
