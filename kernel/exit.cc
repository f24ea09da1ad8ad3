// Ending tasks: the release of a reaped task.
//
// stand-in(kernel): do_exit, zombies, reparenting and the parent's
// notification come with process exit; what is here unlinks a task that
// can no longer run and drops the references the task list held.
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/sched/signal.h>
#include <omvek/pid.h>
#include <omvek/rculist.h>
#include <omvek/fdtable.h>
#include <omvek/fs_struct.h>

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

// Takes the task out of its process and drops its signal actions; the
// process record goes with the task record.
static void __exit_signal(task_struct *tsk)
{
	group_signal_state *sig = tsk->signal;
	sighand *sigh = tsk->sighand;
	{
		spin_lock_guard g(&sigh->siglock);
		// stand-in(kernel): flushing pending signals and adding the
		// thread's CPU time to the process's.
		sig->nr_threads--;
		__unhash_process(tsk, thread_group_leader(tsk));
		tsk->sighand = nullptr;
	}
	__cleanup_sighand(sigh);
}

void release_task(task_struct *p)
{
	unsigned long flags;
	write_lock_irqsave(&tasklist_lock, flags);
	__exit_signal(p);
	write_unlock_irqrestore(&tasklist_lock, flags);
	put_task_struct_rcu_user(p);
}

void do_exit(long code)
{
	task_struct *tsk = current;

	// stand-in(kernel): the other exit steps: signals and timers, the
	// address space, credentials, telling the parent and waiting as a
	// zombie to be reaped (a parent reaps with release_task).
	tsk->exit_code = (int)code;
	exit_files(tsk);
	exit_fs(tsk);
	exit_thread(tsk);
	exit_task_stack_account(tsk);
	do_task_dead();
}
