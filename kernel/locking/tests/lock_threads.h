// Kernel threads for the sleeping-lock cases: start one, wait for a
// condition while letting the others run, and reap it once it has exited.
#pragma once

#include <omvek/ktest.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/pid.h>

namespace lock_test {

// Long enough for any thread of these cases to reach its next step; a
// condition still false after that is a failure, not a hang.
constexpr unsigned int max_yields = 200000;

// Gives the processor to the other tasks until cond holds; false if it
// never did.
template <typename Cond>
bool yield_until(Cond cond)
{
	for (unsigned int i = 0; i < max_yields; i++) {
		if (cond())
			return true;
		schedule();
	}
	return cond();
}

// Started threads end in do_exit; each is reaped after its last switch, so
// a case that fails early still gives every thread back.
struct thread_set {
	static constexpr unsigned int max = 8;
	task_struct *tasks[max] = {};
	unsigned int n = 0;

	bool start(int (*fn)(void *), void *arg, const char *name)
	{
		if (n == max)
			return false;
		pid_t nr = kernel_thread(fn, arg, name, 0);
		if (nr < 0)
			return false;
		// The child cannot run before the parent sleeps or yields.
		task_struct *p = find_task_by_vpid(nr);
		if (!p)
			return false;
		tasks[n++] = get_task_struct(p);
		return true;
	}

	~thread_set()
	{
		for (unsigned int i = 0; i < n; i++) {
			task_struct *p = tasks[i];
			while (READ_ONCE(p->run_state) != TASK_DEAD || READ_ONCE(p->running_now))
				schedule();
			release_task(p);
			put_task_struct(p);
		}
	}
};

// True once p sleeps (it has stored a sleeping state and left the
// processor).
inline bool sleeping(task_struct *p)
{
	return READ_ONCE(p->run_state) != TASK_RUNNING && !READ_ONCE(p->running_now);
}

} // namespace lock_test
