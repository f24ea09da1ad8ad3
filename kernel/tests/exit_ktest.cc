// In-kernel tests of process exit and wait: the status a child leaves is
// collected exactly once, WNOHANG and bad arguments, children of an
// exiting process going to the reaper, and children that are reaped
// without a wait.
#include <omvek/ktest.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/sched/signal.h>
#include <omvek/completion.h>
#include <omvek/pid.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>

namespace {

// The code a child ends with, through do_exit or the exit call.
struct exit_plan {
	long code;
	bool syscall;
};

int exit_with(void *arg)
{
	exit_plan *plan = (exit_plan *)arg;
	if (plan->syscall)
		__ia32_sys_exit((int)plan->code);
	do_exit(plan->code);
}

// Waits in the caller's process for child nr until it has switched away
// for the last time, so no case leaves a task behind on the processor.
void wait_switched_out(task_struct *p)
{
	while (READ_ONCE(p->run_state) != TASK_DEAD || READ_ONCE(p->running_now))
		schedule();
}

pid_t start(int (*fn)(void *), void *arg, unsigned long flags, task_struct **task)
{
	pid_t nr = kernel_thread(fn, arg, "ktest-exit", flags);
	if (nr > 0)
		*task = get_task_struct(find_task_by_vpid(nr));
	return nr;
}

// A child that ends with code is reported with this status word and
// waitid cause, then is gone: a second wait finds no child.
void status_is_collected_once(ktest *t)
{
	static const struct {
		exit_plan plan;
		int status;
		int cause;
		int info_status;
	} cases[] = {
		{{0, false}, 0, CLD_EXITED, 0},
		{{3 << 8, false}, 0x300, CLD_EXITED, 3},
		{{300, true}, 0x2c00, CLD_EXITED, 44},
		{{SIGKILL, false}, 9, CLD_KILLED, 9},
		{{0x80 | SIGSEGV, false}, 0x8b, CLD_DUMPED, SIGSEGV},
	};
	for (const auto &c : cases) {
		exit_plan plan = c.plan;
		task_struct *p;
		pid_t nr = start(exit_with, &plan, SIGCHLD, &p);
		KASSERT_TRUE(t, nr > 0);
		// WNOWAIT reports and leaves the child waitable.
		waitid_info info = {};
		KEXPECT_EQ(t, kernel_waitid(P_PID, nr, &info, WEXITED | WNOWAIT, nullptr), (long)nr);
		KEXPECT_EQ(t, info.cause, c.cause);
		KEXPECT_EQ(t, info.status, c.info_status);
		KEXPECT_EQ(t, info.pid, nr);
		int status = -1;
		KEXPECT_EQ(t, kernel_wait(nr, &status), nr);
		KEXPECT_EQ(t, status, c.status);
		KEXPECT_EQ(t, kernel_wait(nr, &status), -ECHILD);
		KEXPECT_TRUE(t, find_vpid(nr) == nullptr);
		wait_switched_out(p);
		put_task_struct(p);
	}
}

struct gate {
	completion go;
};

int wait_at_gate(void *arg)
{
	wait_for_completion(&((gate *)arg)->go);
	do_exit(0);
}

// A live child is not ready (0 with WNOHANG), a child with another exit
// signal than SIGCHLD answers only to __WCLONE or __WALL, and bad requests
// get their errors.
void wait_requests_are_answered(ktest *t)
{
	gate g;
	init_completion(&g.go);
	task_struct *p;
	pid_t nr = start(wait_at_gate, &g, SIGCHLD, &p);
	KASSERT_TRUE(t, nr > 0);
	task_struct *q;
	exit_plan plan = {0, false};
	pid_t clone_nr = start(exit_with, &plan, 0, &q);
	if (clone_nr <= 0) {
		complete(&g.go);
		KASSERT_TRUE(t, clone_nr > 0);
	}
	static const struct {
		int target;	// 0: the live child, 1: the exit-signal-0 child, 2: pid 1
		int options;
		long result;	// -1: the child's id
	} cases[] = {
		{0, WNOHANG, 0},
		{0, WNOHANG | __WCLONE, -ECHILD},
		{1, WNOHANG, -ECHILD},
		{2, WNOHANG, -ECHILD},
		{0, WNOWAIT, -EINVAL},
		{0, 0x100, -EINVAL},
	};
	waitid_info info = {};
	for (const auto &c : cases) {
		pid_t who = c.target == 0 ? nr : c.target == 1 ? clone_nr : 1;
		KEXPECT_EQ(t, kernel_wait4(who, nullptr, c.options, nullptr), c.result);
	}
	KEXPECT_EQ(t, kernel_wait4(INT_MIN, nullptr, 0, nullptr), -ESRCH);
	KEXPECT_EQ(t, kernel_waitid(P_PID, nr, &info, WEXITED | WNOHANG, nullptr), 0);
	KEXPECT_EQ(t, kernel_waitid(P_PID, nr, &info, WNOHANG, nullptr), -EINVAL);
	KEXPECT_EQ(t, kernel_waitid(P_PID, 0, &info, WEXITED, nullptr), -EINVAL);
	KEXPECT_EQ(t, kernel_waitid(7, nr, &info, WEXITED, nullptr), -EINVAL);
	// The exit-signal-0 child is collected with __WALL.
	KEXPECT_EQ(t, kernel_wait4(clone_nr, nullptr, __WALL, nullptr), (long)clone_nr);
	complete(&g.go);
	KEXPECT_EQ(t, kernel_wait4(nr, nullptr, 0, nullptr), (long)nr);
	wait_switched_out(p);
	wait_switched_out(q);
	put_task_struct(p);
	put_task_struct(q);
}

// A middle process that starts a grandchild and exits, leaving it to the
// reaper; first tells the grandchild to exit before its parent does.
struct family {
	bool child_exits_first;
	completion started;	// the grandchild exists
	completion release;	// the grandchild may exit
	pid_t grandchild;
	task_struct *grandchild_task;
	task_struct *old_parent;
};

int grandchild_fn(void *arg)
{
	family *f = (family *)arg;
	wait_for_completion(&f->release);
	do_exit(5 << 8);
}

int middle_fn(void *arg)
{
	family *f = (family *)arg;
	pid_t nr = kernel_thread(grandchild_fn, f, "ktest-grandchild", SIGCHLD);
	if (nr > 0) {
		f->grandchild_task = get_task_struct(find_task_by_vpid(nr));
		f->old_parent = f->grandchild_task->real_parent;
	}
	f->grandchild = nr;
	if (nr > 0 && f->child_exits_first) {
		complete(&f->release);
		while (READ_ONCE(f->grandchild_task->exit_state) != EXIT_ZOMBIE)
			schedule();
	}
	complete(&f->started);
	do_exit(0);
}

// Orphans go to the reaper, live or already a zombie; the reaper then
// collects them with their status.
void orphans_go_to_the_reaper(ktest *t)
{
	static const bool orders[] = {false, true};
	for (bool first : orders) {
		family f = {};
		f.child_exits_first = first;
		init_completion(&f.started);
		init_completion(&f.release);
		task_struct *mid;
		pid_t nr = start(middle_fn, &f, SIGCHLD, &mid);
		KASSERT_TRUE(t, nr > 0);
		wait_for_completion(&f.started);
		KEXPECT_EQ(t, kernel_wait(nr, nullptr), nr);
		KASSERT_TRUE(t, f.grandchild > 0);
		KEXPECT_TRUE(t, f.old_parent == mid);
		KEXPECT_TRUE(t, f.grandchild_task->real_parent == init_pid_ns.child_reaper);
		KEXPECT_TRUE(t, f.grandchild_task->parent == init_pid_ns.child_reaper);
		if (!first)
			complete(&f.release);
		int status = 0;
		KEXPECT_EQ(t, kernel_wait(f.grandchild, &status), f.grandchild);
		KEXPECT_EQ(t, status, 5 << 8);
		wait_switched_out(f.grandchild_task);
		wait_switched_out(mid);
		put_task_struct(f.grandchild_task);
		put_task_struct(mid);
	}
}

// The caller's SIGCHLD action and blocked set, put back on every exit with
// nothing left pending.
struct sigchld_action {
	k_sigaction saved = current->sighand->action[SIGCHLD - 1];
	u64 blocked = current->blocked;
	~sigchld_action()
	{
		current->sighand->action[SIGCHLD - 1] = saved;
		current->blocked = blocked;
		flush_signals(current);
	}
};

// A parent that ignores SIGCHLD, or asks for no zombies, has its children
// reaped as they die: nothing is left to wait for.
void children_of_uninterested_parents_are_autoreaped(ktest *t)
{
	static const struct {
		void *handler;
		unsigned long flags;
		int exit_signal;
		bool autoreap;
	} cases[] = {
		{SIG_IGN, 0, SIGCHLD, true},
		{SIG_DFL, SA_NOCLDWAIT, SIGCHLD, true},
		{SIG_DFL, 0, SIGCHLD, false},
		{SIG_IGN, 0, 0, false},
	};
	for (const auto &c : cases) {
		sigchld_action fx;
		current->blocked |= sigmask(SIGCHLD);
		current->sighand->action[SIGCHLD - 1].handler = c.handler;
		current->sighand->action[SIGCHLD - 1].flags = c.flags;
		exit_plan plan = {7 << 8, false};
		task_struct *p;
		pid_t nr = start(exit_with, &plan, (unsigned long)c.exit_signal, &p);
		KASSERT_TRUE(t, nr > 0);
		wait_switched_out(p);
		KEXPECT_EQ(t, p->exit_state == EXIT_DEAD, c.autoreap);
		KEXPECT_EQ(t, find_vpid(nr) == nullptr, c.autoreap);
		long r = kernel_wait4(nr, nullptr, __WALL | WNOHANG, nullptr);
		KEXPECT_EQ(t, r, c.autoreap ? -ECHILD : (long)nr);
		put_task_struct(p);
	}
}

} // namespace

KTEST_SUITE(exit,
	KTEST_CASE(status_is_collected_once),
	KTEST_CASE(wait_requests_are_answered),
	KTEST_CASE(orphans_go_to_the_reaper),
	KTEST_CASE(children_of_uninterested_parents_are_autoreaped),
);
