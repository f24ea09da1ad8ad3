// eventfd: a 64-bit counter behind a descriptor. Writers add, readers take
// the count (one unit in semaphore mode); both sleep while their step
// cannot be done. Kernel holders signal it, also from interrupts.
#include <asm/ptrace.h>
#include <omvek/anon_inodes.h>
#include <omvek/bug.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/eventfd.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/idr.h>
#include <omvek/percpu.h>
#include <omvek/poll.h>
#include <omvek/sched.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/syscalls.h>
#include <omvek/uaccess.h>
#include <omvek/uio.h>

namespace {

DEFINE_IDA(eventfd_ida);

// Set while this processor is inside an eventfd signal or wake-up: a wake
// callback that signals an eventfd again would recurse without end. The
// wait-queue lock is held with interrupts off, so the task cannot move.
DEFINE_PER_CPU(int, eventfd_wake_count);

void eventfd_enter_wake(void) { eventfd_wake_count[smp_processor_id()]++; }
void eventfd_leave_wake(void) { eventfd_wake_count[smp_processor_id()]--; }

void wake_poll_locked(eventfd_ctx *ctx, unsigned int key)
{
	if (waitqueue_active(&ctx->wqh))
		__wake_up_locked_key(&ctx->wqh, TASK_NORMAL, (void *)(unsigned long)key);
}

void eventfd_free_ctx(eventfd_ctx *ctx)
{
	if (ctx->id >= 0)
		ida_free(&eventfd_ida, (unsigned int)ctx->id);
	kfree(ctx);
}

void eventfd_free(kref *k)
{
	eventfd_free_ctx(container_of(k, eventfd_ctx, kref));
}

int eventfd_release(inode *, file *f)
{
	eventfd_ctx *ctx = (eventfd_ctx *)f->private_data;
	__wake_up(&ctx->wqh, TASK_NORMAL, 0, (void *)(unsigned long)POLLHUP);
	eventfd_ctx_put(ctx);
	return 0;
}

unsigned int eventfd_poll(file *f, poll_wait_table *wait)
{
	eventfd_ctx *ctx = (eventfd_ctx *)f->private_data;
	poll_wait(f, &ctx->wqh, wait);
	// Unlocked: a torn or stale count only costs a spurious or a repeated
	// poll, and the wait entry is already in place for the change.
	u64 count = READ_ONCE(ctx->count);
	unsigned int events = 0;
	if (count > 0)
		events |= POLLIN;
	if (count == EVENTFD_MAX_COUNT)
		events |= POLLERR;
	if (count < EVENTFD_MAX_COUNT - 1)
		events |= POLLOUT;
	return events;
}

// Sleeps until ready(ctx) holds; the check is unlocked, so the caller
// tests again under the lock. 0 or -ERESTARTSYS.
template <typename F> int eventfd_wait(eventfd_ctx *ctx, F ready)
{
	return wait_event_interruptible(ctx->wqh, ready()) ? -ERESTARTSYS : 0;
}

ssize_t eventfd_read(kiocb *iocb, iov_iter *to)
{
	file *f = iocb->req_file;
	eventfd_ctx *ctx = (eventfd_ctx *)f->private_data;
	if (iov_iter_count(to) < sizeof(u64))
		return -EINVAL;
	bool nowait = (f->status_flags & O_NONBLOCK) || (iocb->req_flags & KIO_NOWAIT);
	u64 ucnt = 0;
	spin_lock_irq(&ctx->wqh.lock);
	while (!ctx->count) {
		spin_unlock_irq(&ctx->wqh.lock);
		if (nowait)
			return -EAGAIN;
		if (eventfd_wait(ctx, [ctx] { return READ_ONCE(ctx->count) != 0; }))
			return -ERESTARTSYS;
		spin_lock_irq(&ctx->wqh.lock);
	}
	eventfd_ctx_do_read(ctx, &ucnt);
	eventfd_enter_wake();
	wake_poll_locked(ctx, POLLOUT);
	eventfd_leave_wake();
	spin_unlock_irq(&ctx->wqh.lock);
	if (copy_to_iter(&ucnt, sizeof(ucnt), to) != sizeof(ucnt))
		return -EFAULT;
	return sizeof(ucnt);
}

ssize_t eventfd_write(file *f, const char __user *buf, size_t count, loff_t *)
{
	eventfd_ctx *ctx = (eventfd_ctx *)f->private_data;
	if (count < sizeof(u64))
		return -EINVAL;
	u64 ucnt;
	if (copy_from_user(&ucnt, buf, sizeof(ucnt)))
		return -EFAULT;
	if (ucnt == EVENTFD_MAX_COUNT)
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	while (EVENTFD_MAX_COUNT - ctx->count <= ucnt) {
		spin_unlock_irq(&ctx->wqh.lock);
		if (f->status_flags & O_NONBLOCK)
			return -EAGAIN;
		if (eventfd_wait(ctx, [ctx, ucnt] { return EVENTFD_MAX_COUNT - READ_ONCE(ctx->count) > ucnt; }))
			return -ERESTARTSYS;
		spin_lock_irq(&ctx->wqh.lock);
	}
	ctx->count += ucnt;
	eventfd_enter_wake();
	wake_poll_locked(ctx, POLLIN);
	eventfd_leave_wake();
	spin_unlock_irq(&ctx->wqh.lock);
	return sizeof(ucnt);
}

void eventfd_show_fdinfo(seq_file *m, file *f)
{
	eventfd_ctx *ctx = (eventfd_ctx *)f->private_data;
	spin_lock_irq(&ctx->wqh.lock);
	seq_printf(m, "eventfd-count: %16llx\n", ctx->count);
	spin_unlock_irq(&ctx->wqh.lock);
	seq_printf(m, "eventfd-id: %d\n", ctx->id);
	seq_printf(m, "eventfd-semaphore: %d\n", (ctx->flags & EFD_SEMAPHORE) ? 1 : 0);
}

const file_ops_table eventfd_fops = {
	.llseek = noop_llseek,
	.write = eventfd_write,
	.read_iter = eventfd_read,
	.poll = eventfd_poll,
	.release = eventfd_release,
	.show_fdinfo = eventfd_show_fdinfo,
};

int do_eventfd(unsigned int count, int flags)
{
	if ((unsigned int)flags & ~EFD_FLAGS_SET)
		return -EINVAL;
	eventfd_ctx *ctx = (eventfd_ctx *)kmalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	kref_init(&ctx->kref);
	init_waitqueue_head(&ctx->wqh);
	ctx->count = count;
	ctx->flags = (unsigned int)flags;
	ctx->id = ida_alloc(&eventfd_ida, GFP_KERNEL);

	unsigned int fflags = O_RDWR | ((unsigned int)flags & (EFD_NONBLOCK | EFD_CLOEXEC));
	int fd = get_unused_fd_flags(fflags);
	if (fd < 0) {
		eventfd_free_ctx(ctx);
		return fd;
	}
	file *f = anon_inode_getfile("[eventfd]", &eventfd_fops, ctx, (int)fflags);
	if (IS_ERR(f)) {
		put_unused_fd((unsigned int)fd);
		eventfd_free_ctx(ctx);
		return (int)PTR_ERR(f);
	}
	f->mode_bits |= FILE_MODE_NOWAIT;
	fd_install((unsigned int)fd, f);
	return fd;
}

} // namespace

void eventfd_ctx_put(eventfd_ctx *ctx)
{
	kref_put(&ctx->kref, eventfd_free);
}

u64 eventfd_signal_mask(eventfd_ctx *ctx, u64 n, unsigned int key_bits)
{
	if (WARN_ON_ONCE(this_cpu_read(eventfd_wake_count)))
		return 0;
	unsigned long flags;
	spin_lock_irqsave(&ctx->wqh.lock, flags);
	eventfd_enter_wake();
	if (EVENTFD_MAX_COUNT - ctx->count < n)
		n = EVENTFD_MAX_COUNT - ctx->count;
	ctx->count += n;
	wake_poll_locked(ctx, POLLIN | key_bits);
	eventfd_leave_wake();
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return n;
}

void eventfd_ctx_do_read(eventfd_ctx *ctx, u64 *cnt)
{
	*cnt = ((ctx->flags & EFD_SEMAPHORE) && ctx->count) ? 1 : ctx->count;
	ctx->count -= *cnt;
}

int eventfd_ctx_remove_wait_queue(eventfd_ctx *ctx, wait_entry *wait, u64 *cnt)
{
	unsigned long flags;
	spin_lock_irqsave(&ctx->wqh.lock, flags);
	eventfd_ctx_do_read(ctx, cnt);
	list_del_init(&wait->entry);
	if (*cnt != 0)
		wake_poll_locked(ctx, POLLOUT);
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return *cnt != 0 ? 0 : -EAGAIN;
}

file *eventfd_fget(int fd)
{
	file *f = fget((unsigned int)fd);
	if (!f)
		return (file *)ERR_PTR(-EBADF);
	if (f->ops != &eventfd_fops) {
		fput(f);
		return (file *)ERR_PTR(-EINVAL);
	}
	return f;
}

eventfd_ctx *eventfd_ctx_fileget(file *f)
{
	if (f->ops != &eventfd_fops)
		return (eventfd_ctx *)ERR_PTR(-EINVAL);
	eventfd_ctx *ctx = (eventfd_ctx *)f->private_data;
	kref_get(&ctx->kref);
	return ctx;
}

eventfd_ctx *eventfd_ctx_fdget(int fd)
{
	file *f = fget((unsigned int)fd);
	if (!f)
		return (eventfd_ctx *)ERR_PTR(-EBADF);
	eventfd_ctx *ctx = eventfd_ctx_fileget(f);
	fput(f);
	return ctx;
}

long __ia32_sys_eventfd2(entry_register_frame *regs)
{
	return do_eventfd((unsigned int)regs->bx, (int)regs->cx);
}

long __ia32_sys_eventfd(entry_register_frame *regs)
{
	return do_eventfd((unsigned int)regs->bx, 0);
}
