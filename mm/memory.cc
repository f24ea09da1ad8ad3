// Reaching the memory of a task's address space from the kernel.
#include <omvek/mm.h>
#include <omvek/sched.h>
#include <omvek/uaccess.h>

// stand-in(mm): address spaces of other tasks; only the current task's user
// memory is reached, through the user-copy routines.
int access_process_vm(task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags)
{
	if (tsk != current || len <= 0)
		return 0;
	unsigned long left = gup_flags & FOLL_WRITE ? copy_to_user((void __user *)addr, buf, len)
						     : copy_from_user(buf, (const void __user *)addr, len);
	return len - (int)left;
}
