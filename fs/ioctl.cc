// The ioctl system call: device and file-system commands on an open file.
#include <omvek/errno.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/syscalls.h>
#include <asm/ptrace.h>

// stand-in(fs): the generic commands the VFS answers itself (FIOCLEX,
// FIONCLEX, FIONBIO, FIOASYNC, FIOQSIZE, the freeze, block-size, clone
// and range commands); until they exist every command goes to the file's
// ioctl slot.
long __ia32_sys_ioctl(entry_register_frame *regs)
{
	fd_ref f = fdget((unsigned int)regs->bx);
	if (fd_empty(f))
		return -EBADF;
	file *filp = fd_file(f);
	long err = -ENOTTY;
	if (filp->mode_bits & FILE_MODE_PATH)
		err = -EBADF;
	else if (filp->ops && filp->ops->unlocked_ioctl)
		err = filp->ops->unlocked_ioctl(filp, (unsigned int)regs->cx, (unsigned long)regs->dx);
	if (err == -ENOIOCTLCMD)
		err = -ENOTTY;
	fdput(f);
	return err;
}
