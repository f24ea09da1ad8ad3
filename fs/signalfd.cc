// signalfd: a thread takes its pending signals by reading a descriptor.
// The file holds only the accepted set; reads and polls look at the task
// that reads or polls, not at the one that created the file.
#include <asm/ptrace.h>
#include <omvek/anon_inodes.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/poll.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/seq_file.h>
#include <omvek/signalfd.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/syscalls.h>
#include <omvek/uaccess.h>

namespace {

// Bit n-1 stands for signal n; stored complemented, the form dequeue takes
// as its blocked set.
struct signalfd_ctx {
	u64 sigmask;
};

constexpr u64 sig_bit(int sig) { return 1ull << (sig - 1); }

int signalfd_release(inode *, file *f)
{
	kfree(f->private_data);
	return 0;
}

unsigned int signalfd_poll(file *f, poll_wait_table *wait)
{
	signalfd_ctx *ctx = (signalfd_ctx *)f->private_data;
	task_struct *t = current;
	poll_wait(f, &t->sighand->signalfd_wqh, wait);
	spin_lock_irq(&t->sighand->siglock);
	u64 pending = t->pending | t->signal->shared_pending;
	unsigned int events = (pending & ~ctx->sigmask) ? POLLIN : 0;
	spin_unlock_irq(&t->sighand->siglock);
	return events;
}

u64 sign_extend(s32 v) { return (u64)(s64)v; }
u64 sign_extend_ptr(u32 v) { return (u64)(s64)(s32)v; }

void signalfd_fill(signalfd_siginfo *new_info, const signal_info_record *kinfo)
{
	memset(new_info, 0, sizeof(*new_info));
	new_info->ssi_signo = (u32)kinfo->si_signo;
	new_info->ssi_errno = kinfo->si_errno;
	new_info->ssi_code = kinfo->si_code;
	switch (siginfo_layout(kinfo->si_signo, kinfo->si_code)) {
	case SIL_KILL:
		new_info->ssi_pid = (u32)kinfo->kill.pid;
		new_info->ssi_uid = kinfo->kill.uid;
		break;
	case SIL_TIMER:
		new_info->ssi_tid = (u32)kinfo->timer.tid;
		new_info->ssi_overrun = (u32)kinfo->timer.overrun;
		new_info->ssi_ptr = sign_extend(kinfo->timer.value);
		new_info->ssi_int = kinfo->timer.value;
		break;
	case SIL_POLL:
		new_info->ssi_band = kinfo->raw[0];
		new_info->ssi_fd = (s32)kinfo->raw[1];
		break;
	case SIL_FAULT_TRAPNO:
		new_info->ssi_addr = sign_extend_ptr(kinfo->fault.addr);
		new_info->ssi_trapno = (u32)kinfo->fault.trapno;
		break;
	case SIL_FAULT_MCEERR:
		new_info->ssi_addr = sign_extend_ptr(kinfo->fault.addr);
		new_info->ssi_addr_lsb = (u16)kinfo->raw[1];
		break;
	case SIL_FAULT:
	case SIL_FAULT_BNDERR:
	case SIL_FAULT_PKUERR:
	case SIL_FAULT_PERF_EVENT:
		new_info->ssi_addr = sign_extend_ptr(kinfo->fault.addr);
		break;
	case SIL_CHLD:
		new_info->ssi_pid = (u32)kinfo->chld.pid;
		new_info->ssi_uid = kinfo->chld.uid;
		new_info->ssi_status = kinfo->chld.status;
		new_info->ssi_utime = sign_extend(kinfo->chld.utime);
		new_info->ssi_stime = sign_extend(kinfo->chld.stime);
		break;
	case SIL_RT:
		new_info->ssi_pid = (u32)kinfo->rt.pid;
		new_info->ssi_uid = kinfo->rt.uid;
		new_info->ssi_ptr = sign_extend(kinfo->rt.value);
		new_info->ssi_int = kinfo->rt.value;
		break;
	case SIL_SYS:
		new_info->ssi_call_addr = sign_extend_ptr(kinfo->raw[0]);
		new_info->ssi_syscall = (s32)kinfo->raw[1];
		new_info->ssi_arch = kinfo->raw[2];
		break;
	}
}

// One signal into info: its number, -EAGAIN, or -ERESTARTSYS.
int signalfd_dequeue(signalfd_ctx *ctx, signal_info_record *info, bool nonblock)
{
	task_struct *t = current;
	enum pid_type type;
	spin_lock_irq(&t->sighand->siglock);
	int ret = dequeue_signal(t, ctx->sigmask, info, &type);
	if (ret != 0 || nonblock) {
		spin_unlock_irq(&t->sighand->siglock);
		return ret ? ret : -EAGAIN;
	}
	wait_entry wait;
	init_waitqueue_entry(&wait, t);
	add_wait_queue(&t->sighand->signalfd_wqh, &wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		ret = dequeue_signal(t, ctx->sigmask, info, &type);
		if (ret != 0)
			break;
		if (signal_pending(t)) {
			ret = -ERESTARTSYS;
			break;
		}
		spin_unlock_irq(&t->sighand->siglock);
		schedule();
		spin_lock_irq(&t->sighand->siglock);
	}
	spin_unlock_irq(&t->sighand->siglock);
	remove_wait_queue(&t->sighand->signalfd_wqh, &wait);
	__set_current_state(TASK_RUNNING);
	return ret;
}

ssize_t signalfd_read(file *f, char __user *buf, size_t count, loff_t *)
{
	signalfd_ctx *ctx = (signalfd_ctx *)f->private_data;
	size_t n = count / sizeof(signalfd_siginfo);
	if (!n)
		return -EINVAL;
	bool nonblock = f->status_flags & O_NONBLOCK;
	ssize_t total = 0;
	int ret = 0;
	do {
		signal_info_record info;
		ret = signalfd_dequeue(ctx, &info, nonblock);
		if (ret <= 0)
			break;
		signalfd_siginfo rec;
		signalfd_fill(&rec, &info);
		if (copy_to_user(buf + total, &rec, sizeof(rec))) {
			ret = -EFAULT;
			break;
		}
		total += sizeof(rec);
		// Only the first record may wait.
		nonblock = true;
	} while (--n);
	return total ? total : ret;
}

void signalfd_show_fdinfo(seq_file *m, file *f)
{
	signalfd_ctx *ctx = (signalfd_ctx *)f->private_data;
	seq_printf(m, "sigmask:\t%016llx\n", (unsigned long long)~ctx->sigmask);
}

const file_ops_table signalfd_fops = {
	.llseek = noop_llseek,
	.read = signalfd_read,
	.poll = signalfd_poll,
	.release = signalfd_release,
	.show_fdinfo = signalfd_show_fdinfo,
};

int do_signalfd4(int ufd, u64 mask, int flags)
{
	if ((unsigned int)flags & ~(SFD_CLOEXEC | SFD_NONBLOCK))
		return -EINVAL;
	mask &= ~(sig_bit(SIGKILL) | sig_bit(SIGSTOP));
	mask = ~mask;
	if (ufd == -1) {
		signalfd_ctx *ctx = (signalfd_ctx *)kmalloc(sizeof(*ctx), GFP_KERNEL);
		if (!ctx)
			return -ENOMEM;
		ctx->sigmask = mask;
		int fd = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx,
					  (int)(O_RDWR | ((unsigned int)flags & (SFD_CLOEXEC | SFD_NONBLOCK))));
		if (fd < 0)
			kfree(ctx);
		return fd;
	}
	fd_ref f = fdget((unsigned int)ufd);
	if (fd_empty(f))
		return -EBADF;
	if (fd_file(f)->ops != &signalfd_fops) {
		fdput(f);
		return -EINVAL;
	}
	signalfd_ctx *ctx = (signalfd_ctx *)fd_file(f)->private_data;
	spin_lock_irq(&current->sighand->siglock);
	ctx->sigmask = mask;
	spin_unlock_irq(&current->sighand->siglock);
	wake_up(&current->sighand->signalfd_wqh);
	fdput(f);
	return ufd;
}

long do_signalfd_call(int ufd, const void __user *user_mask, size_t sizemask, int flags)
{
	if (sizemask != sizeof(u64))
		return -EINVAL;
	u64 mask;
	if (copy_from_user(&mask, user_mask, sizeof(mask)))
		return -EFAULT;
	return do_signalfd4(ufd, mask, flags);
}

} // namespace

void signalfd_cleanup(sighand *sighand)
{
	if (waitqueue_active(&sighand->signalfd_wqh))
		__wake_up_pollfree(&sighand->signalfd_wqh);
}

long __ia32_sys_signalfd4(entry_register_frame *regs)
{
	return do_signalfd_call((int)regs->bx, (const void __user *)regs->cx, regs->dx, (int)regs->si);
}

long __ia32_sys_signalfd(entry_register_frame *regs)
{
	return do_signalfd_call((int)regs->bx, (const void __user *)regs->cx, regs->dx, 0);
}
