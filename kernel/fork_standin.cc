// stand-in(kernel): process creation; kernel_thread makes a bare task record
// and stack, with no pid, credentials, files or address space, and a dead
// thread's memory is not given back.
#include <omvek/sched/task.h>
#include <omvek/slab.h>
#include <omvek/gfp.h>
#include <omvek/string.h>
#include <asm/switch_to.h>
#include <asm/page_32.h>

int kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags)
{
	task_struct *p = (task_struct *)kmalloc(sizeof(*p), GFP_KERNEL);
	if (!p)
		return -12;
	unsigned long stack = __get_free_pages(GFP_KERNEL, 2);
	if (!stack) {
		kfree(p);
		return -12;
	}
	static_assert(THREAD_SIZE == 4 * 4096);
	*p = *current;
	p->thread_info.flags = 0;
	p->stack = (void *)stack;
	*(u32 *)p->stack = STACK_END_MAGIC;
	p->flags = (current->flags & ~PF_IDLE) | PF_KTHREAD;
	p->policy = SCHED_NORMAL;
	p->nice_prio = p->base_prio = p->eff_prio = DEFAULT_PRIO;
	p->allowed_cpus = cpu_possible_bits;
	p->effective_cpus = &p->allowed_cpus;
	p->allowed_count = (int)num_possible_cpus();
	strscpy(p->comm, name, sizeof(p->comm));
	copy_thread_kernel(p, fn, arg);
	if (sched_fork(flags, p)) {
		free_pages(stack, 2);
		kfree(p);
		return -11;
	}
	sched_cgroup_fork(p, nullptr);
	wake_up_new_task(p);
	return 0;
}
