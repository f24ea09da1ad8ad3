// The write system call.
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/syscalls.h>
#include <omvek/uaccess.h>
#include <omvek/usercopy.h>
#include <asm/ptrace.h>

// stand-in(fs): file writes through the descriptor table; descriptors 1
// and 2 go to the kernel console, any other gives -EBADF.
long __ia32_sys_write(entry_register_frame *regs)
{
	int fd = (int)regs->bx;
	const char __user *buf = (const char __user *)regs->cx;
	size_t count = regs->dx;

	if (fd != 1 && fd != 2)
		return -EBADF;
	if ((long)count < 0)
		return -EINVAL;
	if (!access_ok(buf, count))
		return -EFAULT;
	size_t done = 0;
	while (done < count) {
		char chunk[128];
		size_t n = min(count - done, sizeof(chunk));
		size_t left = copy_from_user(chunk, buf + done, n);
		printk(KERN_CONT "%.*s", (int)(n - left), chunk);
		done += n - left;
		// A short write reports what went out; nothing at all is a fault.
		if (left)
			return done ? (long)done : -EFAULT;
	}
	return (long)done;
}
