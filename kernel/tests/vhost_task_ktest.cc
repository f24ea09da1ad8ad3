// In-kernel tests of vhost worker tasks: a worker joins the creating
// process as a user worker thread, runs its function when woken, and ends
// in exactly one of two ways - stopped by its owner (no kill handler) or
// killed with its process (the handler runs once; a later stop only waits).
#include <omvek/ktest.h>
#include <omvek/sched/vhost_task.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/sched/signal.h>
#include <omvek/completion.h>
#include <omvek/atomic.h>
#include <omvek/pid.h>
#include <omvek/string.h>

namespace {

template <typename F> bool wait_for(F cond, int limit = 500)
{
	while (!cond() && limit-- > 0)
		schedule_timeout_uninterruptible(1);
	return cond();
}

struct vt_probe {
	atomic_t requests;		// work asked for
	atomic_t done;			// work done
	atomic_t killed;		// kill handler runs
	task_struct *task;		// the worker, as it saw itself
	char comm[16];
};

bool vt_work(void *data)
{
	auto *p = (vt_probe *)data;
	p->task = current;
	strscpy(p->comm, current->comm, sizeof(p->comm));
	if (atomic_read(&p->done) >= atomic_read(&p->requests))
		return false;
	atomic_inc(&p->done);
	return true;
}

void vt_killed(void *data)
{
	atomic_inc(&((vt_probe *)data)->killed);
}

void wait_dead(task_struct *p)
{
	while (READ_ONCE(p->run_state) != TASK_DEAD || READ_ONCE(p->running_now))
		schedule();
}

// Stopped by its owner: a thread of the caller's process flagged as a user
// worker, running its function once per wake-up with work; the stop ends it
// without the kill handler.
void tc_stop_by_owner(ktest *t)
{
	static vt_probe p;
	p = {};
	int threads = current->signal->nr_threads;
	vhost_task *vt = vhost_task_create(vt_work, vt_killed, &p, "kt-vhost");
	KASSERT_TRUE(t, vt != nullptr);
	vhost_task_start(vt);
	KEXPECT_TRUE(t, wait_for([&] { return p.task != nullptr; }));
	task_struct *task = p.task;
	get_task_struct(task);
	KEXPECT_EQ(t, task->tgid, current->tgid);
	KEXPECT_TRUE(t, task->signal == current->signal);
	KEXPECT_TRUE(t, task->mm == current->mm);
	KEXPECT_TRUE(t, task->flags & PF_USER_WORKER);
	KEXPECT_FALSE(t, task->flags & PF_KTHREAD);
	KEXPECT_EQ(t, task->exit_signal, -1);
	KEXPECT_STREQ(t, p.comm, "kt-vhost");
	KEXPECT_EQ(t, current->signal->nr_threads, threads + 1);
	for (int i = 1; i <= 3; i++) {
		atomic_inc(&p.requests);
		vhost_task_wake(vt);
		KEXPECT_TRUE(t, wait_for([&] { return atomic_read(&p.done) == i; }));
	}
	vhost_task_stop(vt);
	wait_dead(task);
	put_task_struct(task);
	KEXPECT_EQ(t, atomic_read(&p.killed), 0);
	KEXPECT_EQ(t, atomic_read(&p.done), 3);
	KEXPECT_EQ(t, current->signal->nr_threads, threads);
}

// A process that owns a vhost worker and waits to be killed.
struct owner_ctx {
	vt_probe probe;
	vhost_task *vt;
	completion ready;
};

int owner_fn(void *arg)
{
	auto *o = (owner_ctx *)arg;
	o->vt = vhost_task_create(vt_work, vt_killed, &o->probe, "kt-vhost-k");
	if (o->vt)
		vhost_task_start(o->vt);
	complete(&o->ready);
	while (!fatal_signal_pending(current))
		schedule_timeout_interruptible(1);
	do_exit(0);
}

// Killed with its process: the worker leaves on its own and runs the kill
// handler once; the owner's later stop only waits and frees.
void tc_killed_with_process(ktest *t)
{
	static owner_ctx o;
	o = {};
	init_completion(&o.ready);
	pid_t nr = user_mode_thread(owner_fn, &o, SIGCHLD);
	KASSERT_TRUE(t, nr > 0);
	wait_for_completion(&o.ready);
	if (!KEXPECT_TRUE(t, o.vt != nullptr)) {
		(void)kill_pid(find_vpid(nr), SIGKILL, 1);
		while (kernel_wait4(nr, nullptr, __WALL, nullptr) == -512)
			schedule();
		return;
	}
	KEXPECT_TRUE(t, wait_for([&] { return o.probe.task != nullptr; }));
	KEXPECT_EQ(t, o.probe.task->tgid, nr);
	atomic_inc(&o.probe.requests);
	vhost_task_wake(o.vt);
	KEXPECT_TRUE(t, wait_for([&] { return atomic_read(&o.probe.done) == 1; }));

	rcu_read_lock();
	KEXPECT_EQ(t, kill_pid(find_vpid(nr), SIGKILL, 1), 0);
	rcu_read_unlock();
	KEXPECT_TRUE(t, wait_for([&] { return atomic_read(&o.probe.killed) == 1; }));
	// The whole thread group, the worker included, is gone once reaped.
	while (kernel_wait4(nr, nullptr, __WALL, nullptr) == -512)
		schedule();
	vhost_task_stop(o.vt);
	KEXPECT_EQ(t, atomic_read(&o.probe.killed), 1);
	KEXPECT_EQ(t, atomic_read(&o.probe.done), 1);
	KEXPECT_TRUE(t, find_vpid(nr) == nullptr);
}

} // namespace

KTEST_SUITE(vhost_task, KTEST_CASE(tc_stop_by_owner), KTEST_CASE(tc_killed_with_process));
