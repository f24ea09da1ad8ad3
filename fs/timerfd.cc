// timerfd: a high-resolution or alarm timer whose expirations are counted
// and read from a descriptor. A periodic timer is re-armed by its reader,
// not by the expiry, so a tiny period cannot flood the machine.
#include <asm/vdso/processor.h>
#include <asm/ptrace.h>
#include <omvek/alarmtimer.h>
#include <omvek/anon_inodes.h>
#include <omvek/capability.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/hrtimer.h>
#include <omvek/init.h>
#include <omvek/poll.h>
#include <omvek/rculist.h>
#include <omvek/rcupdate.h>
#include <omvek/sched.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/syscalls.h>
#include <omvek/time.h>
#include <omvek/timekeeping.h>
#include <omvek/timerfd.h>
#include <omvek/uaccess.h>
#include <omvek/workqueue.h>

namespace {

constexpr ktime_t KTIME_MAX_OFFSET = 0x7fffffffffffffffLL;

struct timerfd_state {
	union {
		hrtimer tmr;
		alarm alarm_tmr;
	} t;
	ktime_t tintv;		// period; 0 for one-shot
	ktime_t moffs;		// monotonic-to-real offset; KTIME_MAX_OFFSET: the clock was set
	waitqueue_head wqh;	// its lock guards ticks, expired and moffs
	u64 ticks;
	int clockid;
	u16 expired;
	u16 settime_flags;
	rcu_head rcu;
	list_head clist;	// on cancel_list while might_cancel
	spinlock_t cancel_lock;	// guards might_cancel and clist
	bool might_cancel;
};

list_head cancel_list = LIST_HEAD_INIT(cancel_list);
DEFINE_SPINLOCK(cancel_lock);

bool isalarm(const timerfd_state *ctx)
{
	return ctx->clockid == CLOCK_REALTIME_ALARM || ctx->clockid == CLOCK_BOOTTIME_ALARM;
}

ktime_t mono_to_real_offset(void)
{
	return ktime_mono_to_any(0, TK_OFFS_REAL);
}

// Expiry: count it and wake readers; the reader re-arms periodic timers.
void timerfd_triggered(timerfd_state *ctx)
{
	unsigned long flags;
	spin_lock_irqsave(&ctx->wqh.lock, flags);
	ctx->expired = 1;
	ctx->ticks++;
	__wake_up_locked_key(&ctx->wqh, TASK_NORMAL, (void *)(unsigned long)POLLIN);
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
}

hrtimer_restart timerfd_tmrproc(hrtimer *h)
{
	timerfd_triggered(container_of(h, timerfd_state, t.tmr));
	return HRTIMER_NORESTART;
}

alarmtimer_restart timerfd_alarmproc(alarm *a, ktime_t)
{
	timerfd_triggered(container_of(a, timerfd_state, t.alarm_tmr));
	return ALARMTIMER_NORESTART;
}

// Called with the wait-queue lock held: true once after the real-time
// clock was set under a cancel-on-set timer.
bool timerfd_canceled(timerfd_state *ctx)
{
	if (!ctx->might_cancel || ctx->moffs != KTIME_MAX_OFFSET)
		return false;
	ctx->moffs = mono_to_real_offset();
	return true;
}

void timerfd_remove_cancel(timerfd_state *ctx)
{
	spin_lock(&ctx->cancel_lock);
	if (ctx->might_cancel) {
		ctx->might_cancel = false;
		spin_lock(&cancel_lock);
		list_del_rcu(&ctx->clist);
		spin_unlock(&cancel_lock);
	}
	spin_unlock(&ctx->cancel_lock);
}

void timerfd_setup_cancel(timerfd_state *ctx, unsigned int flags)
{
	spin_lock(&ctx->cancel_lock);
	if ((ctx->clockid == CLOCK_REALTIME || ctx->clockid == CLOCK_REALTIME_ALARM) &&
	    (flags & TIMERFD_ABSOLUTE) && (flags & TIMERFD_CANCEL_ON_CLOCK_SET)) {
		if (!ctx->might_cancel) {
			ctx->might_cancel = true;
			spin_lock(&cancel_lock);
			list_add_rcu(&ctx->clist, &cancel_list);
			spin_unlock(&cancel_lock);
		}
	} else if (ctx->might_cancel) {
		ctx->might_cancel = false;
		spin_lock(&cancel_lock);
		list_del_rcu(&ctx->clist);
		spin_unlock(&cancel_lock);
	}
	spin_unlock(&ctx->cancel_lock);
}

ktime_t timerfd_get_remaining(timerfd_state *ctx)
{
	ktime_t remaining;
	if (isalarm(ctx))
		remaining = alarm_expires_remaining(&ctx->t.alarm_tmr);
	else
		remaining = hrtimer_get_expires(&ctx->t.tmr) - hrtimer_cb_get_time(&ctx->t.tmr);
	return remaining < 0 ? 0 : remaining;
}

// Forwards an expired periodic timer past now and starts it again; the
// number of periods skipped.
u64 timerfd_rearm(timerfd_state *ctx)
{
	u64 orun;
	if (isalarm(ctx)) {
		orun = alarm_forward_now(&ctx->t.alarm_tmr, ctx->tintv);
		alarm_restart(&ctx->t.alarm_tmr);
	} else {
		orun = hrtimer_forward_now(&ctx->t.tmr, ctx->tintv);
		hrtimer_start(&ctx->t.tmr, hrtimer_get_expires(&ctx->t.tmr), HRTIMER_MODE_ABS);
	}
	return orun;
}

int timerfd_setup(timerfd_state *ctx, unsigned int flags, const itimerspec64 *ktmr)
{
	ktime_t texp = timespec64_to_ktime(ktmr->it_value);
	ctx->expired = 0;
	ctx->ticks = 0;
	ctx->tintv = timespec64_to_ktime(ktmr->it_interval);
	hrtimer_mode htmode = (flags & TIMERFD_ABSOLUTE) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	if (isalarm(ctx)) {
		alarm_init(&ctx->t.alarm_tmr,
			   ctx->clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME,
			   timerfd_alarmproc);
	} else {
		hrtimer_init(&ctx->t.tmr, ctx->clockid, htmode);
		hrtimer_set_expires(&ctx->t.tmr, texp);
		ctx->t.tmr.function = timerfd_tmrproc;
	}
	if (texp != 0) {
		if (isalarm(ctx)) {
			if (flags & TIMERFD_ABSOLUTE)
				alarm_start(&ctx->t.alarm_tmr, texp);
			else
				alarm_start_relative(&ctx->t.alarm_tmr, texp);
		} else {
			hrtimer_start(&ctx->t.tmr, texp, htmode);
		}
		// The clock may have been set between the caller's check and the
		// start: the timer stays started, and the reader is told.
		if (timerfd_canceled(ctx))
			return -ECANCELED;
	}
	ctx->settime_flags = (u16)(flags & TFD_SETTIME_FLAGS);
	return 0;
}

int timerfd_release(inode *, file *f)
{
	timerfd_state *ctx = (timerfd_state *)f->private_data;
	timerfd_remove_cancel(ctx);
	if (isalarm(ctx))
		alarm_cancel(&ctx->t.alarm_tmr);
	else
		hrtimer_cancel(&ctx->t.tmr);
	kfree_rcu(ctx, rcu);
	return 0;
}

unsigned int timerfd_poll(file *f, poll_wait_table *wait)
{
	timerfd_state *ctx = (timerfd_state *)f->private_data;
	poll_wait(f, &ctx->wqh, wait);
	unsigned long flags;
	spin_lock_irqsave(&ctx->wqh.lock, flags);
	unsigned int events = ctx->ticks ? POLLIN : 0;
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return events;
}

ssize_t timerfd_read(file *f, char __user *buf, size_t count, loff_t *)
{
	timerfd_state *ctx = (timerfd_state *)f->private_data;
	if (count < sizeof(u64))
		return -EINVAL;
	ssize_t res = 0;
	u64 ticks = 0;
	spin_lock_irq(&ctx->wqh.lock);
	if (f->status_flags & O_NONBLOCK)
		res = -EAGAIN;
	else {
		while (!ctx->ticks) {
			spin_unlock_irq(&ctx->wqh.lock);
			if (wait_event_interruptible(ctx->wqh, READ_ONCE(ctx->ticks) != 0))
				return -ERESTARTSYS;
			spin_lock_irq(&ctx->wqh.lock);
		}
	}
	if (timerfd_canceled(ctx)) {
		ctx->ticks = 0;
		ctx->expired = 0;
		res = -ECANCELED;
	}
	if (ctx->ticks) {
		ticks = ctx->ticks;
		if (ctx->expired && ctx->tintv) {
			// Periods that passed unread count too.
			ticks += timerfd_rearm(ctx) - 1;
		}
		ctx->expired = 0;
		ctx->ticks = 0;
	}
	spin_unlock_irq(&ctx->wqh.lock);
	if (ticks)
		return copy_to_user(buf, &ticks, sizeof(ticks)) ? -EFAULT : (ssize_t)sizeof(ticks);
	return res;
}

void timerfd_show(seq_file *m, file *f)
{
	timerfd_state *ctx = (timerfd_state *)f->private_data;
	spin_lock_irq(&ctx->wqh.lock);
	timespec64 value = ktime_to_timespec64(timerfd_get_remaining(ctx));
	timespec64 interval = ktime_to_timespec64(ctx->tintv);
	u64 ticks = ctx->ticks;
	unsigned int sflags = ctx->settime_flags;
	spin_unlock_irq(&ctx->wqh.lock);
	seq_printf(m,
		   "clockid: %d\nticks: %llu\nsettime flags: 0%o\nit_value: (%llu, %llu)\n"
		   "it_interval: (%llu, %llu)\n",
		   ctx->clockid, ticks, sflags, (unsigned long long)value.tv_sec,
		   (unsigned long long)value.tv_nsec, (unsigned long long)interval.tv_sec,
		   (unsigned long long)interval.tv_nsec);
}

const file_ops_table timerfd_fops = {
	.llseek = noop_llseek,
	.read = timerfd_read,
	.poll = timerfd_poll,
	.release = timerfd_release,
	.show_fdinfo = timerfd_show,
};

// A counted reference on fd's file when it is a timerfd.
file *timerfd_fget(int fd, int *error)
{
	file *f = fget((unsigned int)fd);
	if (!f) {
		*error = -EBADF;
		return nullptr;
	}
	if (f->ops != &timerfd_fops) {
		fput(f);
		*error = -EINVAL;
		return nullptr;
	}
	return f;
}

bool clock_accepted(int clockid)
{
	return clockid == CLOCK_MONOTONIC || clockid == CLOCK_REALTIME || clockid == CLOCK_BOOTTIME ||
	       clockid == CLOCK_REALTIME_ALARM || clockid == CLOCK_BOOTTIME_ALARM;
}

int do_timerfd_create(int clockid, int flags)
{
	if (((unsigned int)flags & ~(TFD_CLOEXEC | TFD_NONBLOCK)) || !clock_accepted(clockid))
		return -EINVAL;
	if ((clockid == CLOCK_REALTIME_ALARM || clockid == CLOCK_BOOTTIME_ALARM) && !capable(CAP_WAKE_ALARM))
		return -EPERM;
	timerfd_state *ctx = (timerfd_state *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	init_waitqueue_head(&ctx->wqh);
	spin_lock_init(&ctx->cancel_lock);
	INIT_LIST_HEAD(&ctx->clist);
	ctx->clockid = clockid;
	if (isalarm(ctx))
		alarm_init(&ctx->t.alarm_tmr,
			   clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME,
			   timerfd_alarmproc);
	else
		hrtimer_init(&ctx->t.tmr, clockid, HRTIMER_MODE_ABS);
	ctx->moffs = mono_to_real_offset();
	int fd = anon_inode_getfd("[timerfd]", &timerfd_fops, ctx,
				  (int)(O_RDWR | ((unsigned int)flags & (TFD_CLOEXEC | TFD_NONBLOCK))));
	if (fd < 0)
		kfree(ctx);
	return fd;
}

bool itimerspec64_valid(const itimerspec64 *t)
{
	return timespec64_valid(&t->it_value) && timespec64_valid(&t->it_interval);
}

int do_timerfd_settime(int ufd, int flags, const itimerspec64 *newv, itimerspec64 *old)
{
	if (((unsigned int)flags & ~TFD_SETTIME_FLAGS) || !itimerspec64_valid(newv))
		return -EINVAL;
	int error;
	file *f = timerfd_fget(ufd, &error);
	if (!f)
		return error;
	timerfd_state *ctx = (timerfd_state *)f->private_data;
	if (isalarm(ctx) && !capable(CAP_WAKE_ALARM)) {
		fput(f);
		return -EPERM;
	}
	timerfd_setup_cancel(ctx, (unsigned int)flags);

	// A running callback takes our lock: let it finish before changing
	// the timer under it.
	for (;;) {
		spin_lock_irq(&ctx->wqh.lock);
		if (isalarm(ctx)) {
			if (alarm_try_to_cancel(&ctx->t.alarm_tmr) >= 0)
				break;
		} else if (hrtimer_try_to_cancel(&ctx->t.tmr) >= 0) {
			break;
		}
		spin_unlock_irq(&ctx->wqh.lock);
		cpu_relax();
	}
	if (ctx->expired && ctx->tintv) {
		if (isalarm(ctx))
			(void)alarm_forward_now(&ctx->t.alarm_tmr, ctx->tintv);
		else
			(void)hrtimer_forward_now(&ctx->t.tmr, ctx->tintv);
	}
	old->it_value = ktime_to_timespec64(timerfd_get_remaining(ctx));
	old->it_interval = ktime_to_timespec64(ctx->tintv);
	int ret = timerfd_setup(ctx, (unsigned int)flags, newv);
	spin_unlock_irq(&ctx->wqh.lock);
	fput(f);
	return ret;
}

int do_timerfd_gettime(int ufd, itimerspec64 *t)
{
	int error;
	file *f = timerfd_fget(ufd, &error);
	if (!f)
		return error;
	timerfd_state *ctx = (timerfd_state *)f->private_data;
	spin_lock_irq(&ctx->wqh.lock);
	if (ctx->expired && ctx->tintv) {
		ctx->expired = 0;
		ctx->ticks += timerfd_rearm(ctx) - 1;
	}
	t->it_value = ktime_to_timespec64(timerfd_get_remaining(ctx));
	t->it_interval = ktime_to_timespec64(ctx->tintv);
	spin_unlock_irq(&ctx->wqh.lock);
	fput(f);
	return 0;
}

void timerfd_resume_work(work_struct *)
{
	timerfd_clock_was_set();
}

work_struct timerfd_work;

int __init timerfd_init(void)
{
	INIT_WORK(&timerfd_work, timerfd_resume_work);
	return 0;
}

} // namespace

fs_initcall(timerfd_init);

void timerfd_clock_was_set(void)
{
	ktime_t moffs = mono_to_real_offset();
	rcu_read_lock();
	timerfd_state *ctx;
	list_for_each_entry_rcu(ctx, &cancel_list, clist) {
		if (!ctx->might_cancel)
			continue;
		unsigned long flags;
		spin_lock_irqsave(&ctx->wqh.lock, flags);
		if (ctx->moffs != moffs) {
			ctx->moffs = KTIME_MAX_OFFSET;
			ctx->ticks++;
			__wake_up_locked_key(&ctx->wqh, TASK_NORMAL, (void *)(unsigned long)POLLIN);
		}
		spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	}
	rcu_read_unlock();
}

void timerfd_resume(void)
{
	schedule_work(&timerfd_work);
}

long __ia32_sys_timerfd_create(entry_register_frame *regs)
{
	return do_timerfd_create((int)regs->bx, (int)regs->cx);
}

long __ia32_sys_timerfd_settime(entry_register_frame *regs)
{
	itimerspec64 newv, oldv;
	if (get_itimerspec64(&newv, (const __kernel_itimerspec __user *)regs->dx))
		return -EFAULT;
	int ret = do_timerfd_settime((int)regs->bx, (int)regs->cx, &newv, &oldv);
	if (ret)
		return ret;
	if (regs->si && put_itimerspec64(&oldv, (__kernel_itimerspec __user *)regs->si))
		return -EFAULT;
	return 0;
}

long __ia32_sys_timerfd_gettime(entry_register_frame *regs)
{
	itimerspec64 kotmr;
	int ret = do_timerfd_gettime((int)regs->bx, &kotmr);
	if (ret)
		return ret;
	return put_itimerspec64(&kotmr, (__kernel_itimerspec __user *)regs->cx) ? -EFAULT : 0;
}

long __ia32_sys_timerfd_settime32(entry_register_frame *regs)
{
	itimerspec64 newv, oldv;
	if (get_old_itimerspec32(&newv, (const old_itimerspec32 __user *)regs->dx))
		return -EFAULT;
	int ret = do_timerfd_settime((int)regs->bx, (int)regs->cx, &newv, &oldv);
	if (ret)
		return ret;
	if (regs->si && put_old_itimerspec32(&oldv, (old_itimerspec32 __user *)regs->si))
		return -EFAULT;
	return 0;
}

long __ia32_sys_timerfd_gettime32(entry_register_frame *regs)
{
	itimerspec64 kotmr;
	int ret = do_timerfd_gettime((int)regs->bx, &kotmr);
	if (ret)
		return ret;
	return put_old_itimerspec32(&kotmr, (old_itimerspec32 __user *)regs->cx) ? -EFAULT : 0;
}
