// Kernel-thread records.
//
// stand-in(kernel): kthreadd, kthread_create and stop/park/bind come with
// the kernel-thread code.
#include <omvek/kthread.h>
#include <omvek/slab.h>
#include <omvek/test_hooks.h>
#include <omvek/sched/task.h>

kthread *to_kthread(task_struct *k)
{
	return (k->flags & PF_KTHREAD) ? (kthread *)k->worker_private : nullptr;
}

bool set_kthread_struct(task_struct *p)
{
	if (p->worker_private)
		return true;
	if constexpr (test_hooks)
		if (fork_alloc_fault())
			return false;
	kthread *kt = (kthread *)kzalloc(sizeof(*kt), GFP_KERNEL);
	if (!kt)
		return false;
	p->worker_private = kt;
	return true;
}

void free_kthread_struct(task_struct *k)
{
	kthread *kt = (kthread *)k->worker_private;
	k->worker_private = nullptr;
	kfree(kt);
}
