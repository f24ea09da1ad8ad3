// The ipc() multiplexer: one call number for every System V IPC operation,
// with the old 16-bit records for the control commands unless IPC_64 is
// given.
#include <omvek/ipc.h>
#include <omvek/errno.h>
#include <omvek/mm.h>
#include <omvek/uaccess.h>
#include <asm/ptrace.h>

enum {
	IPCOP_SEMOP = 1,
	IPCOP_SEMGET = 2,
	IPCOP_SEMCTL = 3,
	IPCOP_SEMTIMEDOP = 4,
	IPCOP_MSGSND = 11,
	IPCOP_MSGRCV = 12,
	IPCOP_MSGGET = 13,
	IPCOP_MSGCTL = 14,
	IPCOP_SHMAT = 21,
	IPCOP_SHMDT = 22,
	IPCOP_SHMGET = 23,
	IPCOP_SHMCTL = 24,
};

// The old msgrcv argument block: the buffer and the wanted type.
struct ipc_kludge_rec {
	u32 msgp;
	int msgtyp;
};
static_assert(sizeof(ipc_kludge_rec) == 8);

long ksys_ipc(unsigned int call, int first, unsigned long second, unsigned long third, void __user *ptr,
	      long fifth)
{
	int version = (int)(call >> 16);
	call &= 0xffff;
	switch (call) {
	case IPCOP_SEMOP:
		return ksys_semtimedop(first, ptr, (unsigned int)second, nullptr);
	case IPCOP_SEMTIMEDOP:
		return compat_ksys_semtimedop(first, ptr, (unsigned int)second, (const void __user *)fifth);
	case IPCOP_SEMGET:
		return ksys_semget(first, (int)second, (int)third);
	case IPCOP_SEMCTL: {
		if (!ptr)
			return -EINVAL;
		u32 arg;
		if (get_user(arg, (u32 __user *)ptr))
			return -EFAULT;
		return ksys_old_semctl(first, (int)second, (int)third, arg);
	}
	case IPCOP_MSGSND:
		return ksys_msgsnd(first, ptr, second, (int)third);
	case IPCOP_MSGRCV:
		if (version == 0) {
			if (!ptr)
				return -EINVAL;
			ipc_kludge_rec tmp;
			if (copy_from_user(&tmp, ptr, sizeof(tmp)))
				return -EFAULT;
			return ksys_msgrcv(first, (void __user *)(unsigned long)tmp.msgp, second, tmp.msgtyp,
					   (int)third);
		}
		return ksys_msgrcv(first, ptr, second, fifth, (int)third);
	case IPCOP_MSGGET:
		return ksys_msgget(first, (int)second);
	case IPCOP_MSGCTL:
		return ksys_old_msgctl(first, (int)second, ptr);
	case IPCOP_SHMAT: {
		if (version == 1)
			return -EINVAL;
		unsigned long raddr;
		long err = do_shmat(first, (char __user *)ptr, (int)second, &raddr, PAGE_SIZE);
		if (err)
			return err;
		u32 out = (u32)raddr;
		return put_user(out, (u32 __user *)third) ? -EFAULT : 0;
	}
	case IPCOP_SHMDT:
		return ksys_shmdt((char __user *)ptr);
	case IPCOP_SHMGET:
		return ksys_shmget(first, second, (int)third);
	case IPCOP_SHMCTL:
		return ksys_old_shmctl(first, (int)second, ptr);
	default:
		return -ENOSYS;
	}
}

long __ia32_sys_ipc(entry_register_frame *regs)
{
	return ksys_ipc((unsigned int)regs->bx, (int)regs->cx, (unsigned long)regs->dx, (unsigned long)regs->si,
			(void __user *)regs->di, (long)regs->bp);
}
