// Worker tasks of a user process. The exit mutex decides whether the owner's
// stop or the process's death came first, so that exactly one of the two
// endings applies: a stopped task never runs the kill handler, a killed one
// runs it once and a later stop only waits for it.
#include <omvek/sched/vhost_task.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/sched/signal.h>
#include <omvek/completion.h>
#include <omvek/mutex.h>
#include <omvek/slab.h>
#include <omvek/bitops.h>
#include <omvek/err.h>

namespace {
constexpr int VHOST_TASK_FLAGS_STOP = 0;
constexpr int VHOST_TASK_FLAGS_KILLED = 1;
} // namespace

struct vhost_task {
	bool (*fn)(void *data);
	void (*handle_sigkill)(void *data);
	void *data;
	completion exited;
	unsigned long flags;
	task_struct *task;
	struct mutex exit_mutex;	// orders stop against kill
};

static int vhost_task_fn(void *data)
{
	auto *vtsk = (vhost_task *)data;
	for (;;) {
		if (signal_pending(current)) {
			// Only SIGKILL and SIGSTOP reach a user worker; the fatal one
			// comes back here instead of ending the task at once.
			delivery_record rec;
			if (get_signal(&rec))
				break;
		}
		set_current_state(TASK_INTERRUPTIBLE);
		if (test_bit(VHOST_TASK_FLAGS_STOP, &vtsk->flags)) {
			__set_current_state(TASK_RUNNING);
			break;
		}
		if (vtsk->fn(vtsk->data))
			__set_current_state(TASK_RUNNING);
		else
			schedule();
	}
	mutex_lock(&vtsk->exit_mutex);
	if (!test_bit(VHOST_TASK_FLAGS_STOP, &vtsk->flags)) {
		set_bit(VHOST_TASK_FLAGS_KILLED, &vtsk->flags);
		vtsk->handle_sigkill(vtsk->data);
	}
	mutex_unlock(&vtsk->exit_mutex);
	complete(&vtsk->exited);
	do_exit(0);
}

vhost_task *vhost_task_create(bool (*fn)(void *data), void (*handle_sigkill)(void *data), void *arg,
			      const char *name)
{
	constexpr unsigned long clone_flags = CLONE_FS | CLONE_UNTRACED | CLONE_VM | CLONE_THREAD | CLONE_SIGHAND;
	static_assert(clone_flags == 0x810b00);
	auto *vtsk = (vhost_task *)kzalloc(sizeof(vhost_task), GFP_KERNEL);
	if (!vtsk)
		return nullptr;
	init_completion(&vtsk->exited);
	mutex_init(&vtsk->exit_mutex);
	vtsk->data = arg;
	vtsk->fn = fn;
	vtsk->handle_sigkill = handle_sigkill;

	clone_request args = {};
	args.flags = clone_flags;
	args.exit_signal = 0;
	args.fn = vhost_task_fn;
	args.fn_arg = vtsk;
	args.name = name;
	args.user_worker = 1;
	args.no_files = 1;
	task_struct *tsk = copy_process(nullptr, 0, NUMA_NO_NODE, &args);
	if (IS_ERR(tsk)) {
		kfree(vtsk);
		return nullptr;
	}
	get_task_struct(tsk);
	vtsk->task = tsk;
	return vtsk;
}

void vhost_task_start(vhost_task *vtsk)
{
	wake_up_new_task(vtsk->task);
}

void vhost_task_wake(vhost_task *vtsk)
{
	wake_up_process(vtsk->task);
}

void vhost_task_stop(vhost_task *vtsk)
{
	mutex_lock(&vtsk->exit_mutex);
	if (!test_bit(VHOST_TASK_FLAGS_KILLED, &vtsk->flags)) {
		set_bit(VHOST_TASK_FLAGS_STOP, &vtsk->flags);
		vhost_task_wake(vtsk);
	}
	mutex_unlock(&vtsk->exit_mutex);
	// The task completes before it leaves; with it gone the record has no
	// other user.
	wait_for_completion(&vtsk->exited);
	put_task_struct(vtsk->task);
	kfree(vtsk);
}
