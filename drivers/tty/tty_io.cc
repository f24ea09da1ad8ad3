// The terminal core: the registry of terminal drivers and their device
// numbers, creation and release of terminal records, the file interface of
// every terminal node (/dev/tty, /dev/console and each driver's nodes),
// hangup, SAK and the services drivers and disciplines call.
#include <omvek/tty.h>
#include <omvek/bitops.h>
#include <omvek/bug.h>
#include <omvek/capability.h>
#include <omvek/cdev.h>
#include <omvek/console.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/init.h>
#include <omvek/jiffies.h>
#include <omvek/kdev_t.h>
#include <omvek/kernel.h>
#include <omvek/module.h>
#include <omvek/panic.h>
#include <omvek/poll.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/sysctl.h>
#include <omvek/sprintf.h>
#include <omvek/timekeeping.h>
#include <omvek/delay.h>
#include <omvek/uaccess.h>
#include <omvek/proc_fs.h>

DEFINE_MUTEX(tty_table_mutex);
bool tty_legacy_tiocsti = false;

LIST_HEAD(tty_driver_list);

namespace {

void __do_hangup_work(work_struct *work);
void do_SAK_work(work_struct *work);

// The redirection target of /dev/console writes (TIOCCONS).
DEFINE_SPINLOCK(redirect_lock);
file *console_redirect;

cdev tty_cdev, console_cdev;

ssize_t hung_up_tty_read(file *, char *, size_t, loff_t *)
{
	return 0;
}

ssize_t hung_up_tty_write(file *, const char *, size_t, loff_t *)
{
	return -EIO;
}

unsigned int hung_up_tty_poll(file *, poll_wait_table *)
{
	return TTY_HUNG_UP_POLL_MASK;
}

long hung_up_tty_ioctl(file *, unsigned int cmd, unsigned long)
{
	return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}

int hung_up_tty_fasync(int, file *, int)
{
	return -ENOTTY;
}

ssize_t tty_read(file *, char *, size_t, loff_t *);
ssize_t tty_write(file *, const char *, size_t, loff_t *);
ssize_t redirected_tty_write(file *, const char *, size_t, loff_t *);
unsigned int tty_poll(file *, poll_wait_table *);
long tty_ioctl(file *, unsigned int, unsigned long);
int tty_fasync(int, file *, int);

tty_struct *file_tty(const file *f)
{
	tty_file_link *link = (tty_file_link *)f->private_data;
	return link ? link->tty : nullptr;
}

bool tty_paranoia_check(const tty_struct *tty, const file *f, const char *routine)
{
	if (!tty) {
		const inode *ino = file_inode(f);
		printk(KERN_WARNING "(%d:%d): %s: NULL tty\n", MAJOR(ino->rdev), MINOR(ino->rdev), routine);
		return true;
	}
	return false;
}

void check_tty_count(tty_struct *tty, const char *routine)
{
	int count = 0;
	spin_lock(&tty->open_files_lock);
	list_head *p;
	list_for_each(p, &tty->open_files)
		count++;
	spin_unlock(&tty->open_files_lock);
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE && tty->link &&
	    tty->link->count)
		count++;
	int kopen = test_bit(PORTF_KOPENED, &tty->port->state_flags) ? 1 : 0;
	if (tty->count != count + kopen)
		printk(KERN_WARNING "%s %s: %s: tty->count(%d) != (#fd's(%d) + #kopen's(%d))\n",
		       tty_driver_name(tty), tty_name(tty), routine, tty->count, count, kopen);
}

void tty_update_time(tty_struct *tty, bool mtime)
{
	time64_t sec = ktime_get_real_seconds();
	spin_lock(&tty->open_files_lock);
	list_head *p;
	list_for_each(p, &tty->open_files) {
		tty_file_link *priv = list_entry(p, tty_file_link, list);
		inode *ino = file_inode(priv->filp);
		timespec64 *t = mtime ? &ino->modify_time : &ino->access_time;
		// At most every 8 seconds, so watchers cannot time keystrokes.
		if ((sec ^ t->tv_sec) & ~7) {
			t->tv_sec = sec;
			t->tv_nsec = 0;
		}
	}
	spin_unlock(&tty->open_files_lock);
}

const file_ops_table console_fops = {
	.llseek = noop_llseek,
	.read = tty_read,
	.write = redirected_tty_write,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
};

// ---- Drivers and terminal records ---------------------------------------------

// The driver of a device number with a reference, and the line.
tty_driver *get_tty_driver(u32 device, int *index)
{
	list_head *p;
	list_for_each(p, &tty_driver_list) {
		tty_driver *d = list_entry(p, tty_driver, list);
		u32 base = MKDEV((u32)d->major, (u32)d->first_minor);
		if (device < base || device >= base + d->lines)
			continue;
		*index = (int)(device - base);
		return tty_driver_kref_get(d);
	}
	return nullptr;
}

tty_driver *tty_lookup_driver(u32 device, file *filp, int *index)
{
	if (device == MKDEV(5, 1)) {
		if (!filp)
			return (tty_driver *)ERR_PTR(-ENODEV);
		tty_driver *console_driver = console_device(index);
		if (console_driver) {
			filp->status_flags |= O_NONBLOCK;
			return tty_driver_kref_get(console_driver);
		}
		return (tty_driver *)ERR_PTR(-ENODEV);
	}
	tty_driver *d = get_tty_driver(device, index);
	return d ? d : (tty_driver *)ERR_PTR(-ENODEV);
}

tty_struct *tty_driver_lookup_tty(tty_driver *driver, file *file, int idx)
{
	tty_struct *tty;
	if (driver->ops->lookup) {
		if (!file)
			tty = (tty_struct *)ERR_PTR(-EIO);
		else
			tty = driver->ops->lookup(driver, file, idx);
	} else {
		if ((unsigned int)idx >= driver->lines)
			return (tty_struct *)ERR_PTR(-EINVAL);
		tty = driver->terminals[idx];
	}
	if (!IS_ERR_OR_NULL(tty))
		tty_kref_get(tty);
	return tty;
}

void release_one_tty(work_struct *work)
{
	tty_struct *tty = container_of(work, tty_struct, hangup_job);
	tty_driver *driver = tty->driver;
	module *owner = driver->owner;
	if (tty->ops->cleanup)
		tty->ops->cleanup(tty);
	tty_driver_kref_put(driver);
	module_put(owner);
	spin_lock(&tty->open_files_lock);
	list_del_init(&tty->open_files);
	spin_unlock(&tty->open_files_lock);
	put_pid(tty->process_group);
	put_pid(tty->session);
	tty_ldisc_deinit(tty);
	kvfree(tty->bounce_buf);
	kfree(tty);
}


int tty_driver_install_tty(tty_driver *driver, tty_struct *tty)
{
	return driver->ops->install ? driver->ops->install(driver, tty) : tty_standard_install(driver, tty);
}

void tty_driver_remove_tty(tty_driver *driver, tty_struct *tty)
{
	if (driver->ops->remove)
		driver->ops->remove(driver, tty);
	else
		driver->terminals[tty->index] = nullptr;
}

void release_tty(tty_struct *tty, int idx)
{
	WARN_ON(tty->index != idx);
	if (tty->ops->shutdown)
		tty->ops->shutdown(tty);
	tty_save_termios(tty);
	tty_driver_remove_tty(tty->driver, tty);
	if (tty->port)
		tty->port->back_terminal = nullptr;
	if (tty->link)
		tty->link->port->back_terminal = nullptr;
	tty_buffer_cancel_work(tty->port);
	if (tty->link)
		tty_buffer_cancel_work(tty->link->port);
	tty_kref_put(tty->link);
	tty_kref_put(tty);
}

int tty_reopen(tty_struct *tty)
{
	tty_driver *driver = tty->driver;
	if (driver->type == TTY_DRIVER_TYPE_PTY && driver->subtype == PTY_TYPE_MASTER)
		return -EIO;
	if (!tty->count)
		return -EAGAIN;
	if (test_bit(TTYF_EXCLUSIVE, &tty->flags) && !capable(CAP_SYS_ADMIN))
		return -EBUSY;
	tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		tty_ldisc_deref(ld);
	} else {
		int retval = tty_ldisc_lock(tty, 5 * HZ);
		if (retval)
			return retval;
		if (!tty->discipline)
			retval = tty_ldisc_reinit(tty, tty->termios.c_line);
		tty_ldisc_unlock(tty);
		if (retval)
			return retval;
	}
	tty->count++;
	return 0;
}

// Hangs the terminal up: every open file switches to the hung-up
// operations, the session is signalled, the discipline goes away.
void __tty_hangup(tty_struct *tty, int exit_session)
{
	file *cons_filp = nullptr, *f = nullptr;
	spin_lock(&redirect_lock);
	if (console_redirect && file_tty(console_redirect) == tty) {
		f = console_redirect;
		console_redirect = nullptr;
	}
	spin_unlock(&redirect_lock);
	tty_lock(tty);
	if (test_bit(TTYF_HUNG_UP, &tty->flags)) {
		tty_unlock(tty);
		if (f)
			fput(f);
		return;
	}
	set_bit(TTYF_HANGING_UP, &tty->flags);
	check_tty_count(tty, "tty_hangup");
	int closecount = 0;
	spin_lock(&tty->open_files_lock);
	list_head *p;
	list_for_each(p, &tty->open_files) {
		tty_file_link *priv = list_entry(p, tty_file_link, list);
		file *filp = priv->filp;
		if (filp->ops->write == redirected_tty_write)
			cons_filp = filp;
		if (filp->ops->write != tty_write)
			continue;
		closecount++;
		(void)fasync_helper(-1, filp, 0, &tty->async_list);
		filp->ops = &hung_up_tty_fops;
	}
	spin_unlock(&tty->open_files_lock);
	int refs = tty_signal_session_leader(tty, exit_session);
	while (refs--)
		tty_kref_put(tty);
	tty_ldisc_hangup(tty, cons_filp != nullptr);
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	clear_bit(TTYF_THROTTLED, &tty->flags);
	clear_bit(TTYF_WRITE_WAKEUP, &tty->flags);
	put_pid(tty->session);
	put_pid(tty->process_group);
	tty->session = nullptr;
	tty->process_group = nullptr;
	tty->packet_status = 0;
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	if (cons_filp) {
		if (tty->ops->close)
			for (int n = 0; n < closecount; n++)
				tty->ops->close(tty, cons_filp);
	} else if (tty->ops->hangup) {
		tty->ops->hangup(tty);
	}
	set_bit(TTYF_HUNG_UP, &tty->flags);
	clear_bit(TTYF_HANGING_UP, &tty->flags);
	tty_unlock(tty);
	if (f)
		fput(f);
}

void __do_hangup_work(work_struct *work)
{
	tty_struct *tty = container_of(work, tty_struct, hangup_job);
	__tty_hangup(tty, 0);
}

void __do_SAK(tty_struct *tty)
{
	if (!tty)
		return;
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	pid *session = get_pid(tty->session);
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	tty_ldisc_flush(tty);
	tty_driver_flush_buffer(tty);
	read_lock(&tasklist_lock);
	task_struct *p;
	if (session) {
		for_each_pid_task(session, PIDTYPE_SID, p) {
			printk(KERN_NOTICE "%s %s: SAK: killed process %d (%s): by session\n", tty_driver_name(tty),
			       tty_name(tty), pid_vnr(task_pid(p)), p->comm);
			group_send_sig_info(SIGKILL, SEND_SIG_PRIV, p, PIDTYPE_SID);
		}
	}
	list_for_each_entry(p, &init_task.tasks, tasks) {
		if (p->signal->tty == tty) {
			printk(KERN_NOTICE "%s %s: SAK: killed process %d (%s): by controlling tty\n",
			       tty_driver_name(tty), tty_name(tty), pid_vnr(task_pid(p)), p->comm);
			group_send_sig_info(SIGKILL, SEND_SIG_PRIV, p, PIDTYPE_SID);
		}
	}
	read_unlock(&tasklist_lock);
	put_pid(session);
}

void do_SAK_work(work_struct *work)
{
	__do_SAK(container_of(work, tty_struct, sak_job));
}

// ---- File operations ---------------------------------------------------------

ssize_t tty_read(file *filp, char *ubuf, size_t count, loff_t *)
{
	tty_struct *tty = file_tty(filp);
	if (tty_paranoia_check(tty, filp, "tty_read"))
		return -EIO;
	if (test_bit(TTYF_IO_ERROR, &tty->flags))
		return -EIO;
	tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return 0;
	if (!ld->ops->read) {
		tty_ldisc_deref(ld);
		return -EIO;
	}
	u8 kernel_buf[64];
	void *cookie = nullptr;
	unsigned long offset = 0;
	ssize_t retval = 0;
	size_t done = 0;
	do {
		size_t size = min(count, sizeof(kernel_buf));
		ssize_t n = ld->ops->read(tty, filp, kernel_buf, size, &cookie, offset);
		if (!n)
			break;
		if (n < 0) {
			if (!done || n == -EOVERFLOW)
				retval = n;
			break;
		}
		if (copy_to_user(ubuf + done, kernel_buf, (size_t)n)) {
			retval = -EFAULT;
			count = 0;
			continue;
		}
		done += (size_t)n;
		offset += (size_t)n;
		count -= (size_t)n;
	} while (cookie);
	memset(kernel_buf, 0, sizeof(kernel_buf));
	tty_ldisc_deref(ld);
	if (retval == -EFAULT || retval == -EOVERFLOW)
		return retval;
	if (done) {
		tty_update_time(tty, false);
		return (ssize_t)done;
	}
	return retval;
}

ssize_t iterate_tty_write(tty_ldisc *ld, tty_struct *tty, file *filp, const char *ubuf, size_t count)
{
	int ret = tty_write_lock(tty, filp->status_flags & O_NONBLOCK);
	if (ret < 0)
		return ret;
	size_t chunk = test_bit(TTYF_NO_WRITE_SPLIT, &tty->flags) ? 65536 : 2048;
	chunk = min(chunk, count);
	if ((size_t)tty->bounce_size < chunk) {
		size_t size = max(chunk, (size_t)1024);
		u8 *buf_chunk = (u8 *)kvmalloc(size, GFP_KERNEL | __GFP_RETRY_MAYFAIL);
		if (!buf_chunk) {
			tty_write_unlock(tty);
			return -ENOMEM;
		}
		kvfree(tty->bounce_buf);
		tty->bounce_size = (int)size;
		tty->bounce_buf = buf_chunk;
	}
	ssize_t written = 0;
	ret = 0;
	for (;;) {
		size_t size = min(chunk, count);
		if (copy_from_user(tty->bounce_buf, ubuf, size)) {
			ret = -EFAULT;
			break;
		}
		ssize_t n = ld->ops->write(tty, filp, tty->bounce_buf, size);
		if (n <= 0) {
			ret = (int)n;
			break;
		}
		written += n;
		ubuf += n;
		count -= (size_t)n;
		if ((size_t)n > size)
			break;
		if (!count)
			break;
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		cond_resched();
	}
	if (written) {
		tty_update_time(tty, true);
		ret = (int)written;
	}
	tty_write_unlock(tty);
	return ret ? ret : written;
}

ssize_t file_tty_write(file *filp, const char *ubuf, size_t count)
{
	tty_struct *tty = file_tty(filp);
	if (tty_paranoia_check(tty, filp, "tty_write"))
		return -EIO;
	if (!tty->ops->write || test_bit(TTYF_IO_ERROR, &tty->flags))
		return -EIO;
	if (!tty->ops->write_room)
		printk(KERN_ERR "%s %s: missing write_room method\n", tty_driver_name(tty), tty_name(tty));
	tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	ssize_t ret = ld->ops->write ? iterate_tty_write(ld, tty, filp, ubuf, count) : -EIO;
	tty_ldisc_deref(ld);
	return ret;
}

ssize_t tty_write(file *filp, const char *ubuf, size_t count, loff_t *)
{
	return file_tty_write(filp, ubuf, count);
}

ssize_t redirected_tty_write(file *filp, const char *ubuf, size_t count, loff_t *pos)
{
	spin_lock(&redirect_lock);
	file *p = console_redirect ? get_file(console_redirect) : nullptr;
	spin_unlock(&redirect_lock);
	if (p) {
		ssize_t res = file_tty_write(p, ubuf, count);
		fput(p);
		return res;
	}
	return tty_write(filp, ubuf, count, pos);
}

unsigned int tty_poll(file *filp, poll_wait_table *wait)
{
	tty_struct *tty = file_tty(filp);
	if (tty_paranoia_check(tty, filp, "tty_poll"))
		return 0;
	tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return TTY_HUNG_UP_POLL_MASK;
	unsigned int ret = ld->ops->poll ? ld->ops->poll(tty, filp, wait) : 0;
	tty_ldisc_deref(ld);
	return ret;
}

int tty_fasync(int fd, file *filp, int on)
{
	tty_struct *tty = file_tty(filp);
	if (tty_paranoia_check(tty, filp, "tty_fasync"))
		return 0;
	tty_lock(tty);
	int retval;
	if (tty_hung_up_p(filp)) {
		retval = -ENOTTY;
	} else {
		retval = fasync_helper(fd, filp, on, &tty->async_list);
		if (retval > 0 && on) {
			unsigned long flags;
			spin_lock_irqsave(&tty->ctrl_lock, flags);
			pid *p;
			int type;
			if (tty->process_group) {
				p = tty->process_group;
				type = F_OWNER_PGRP;
			} else {
				p = task_tgid(current);
				type = F_OWNER_PID;
			}
			get_pid(p);
			spin_unlock_irqrestore(&tty->ctrl_lock, flags);
			__f_setown(filp, p, type, false);
			put_pid(p);
			retval = 0;
		}
	}
	tty_unlock(tty);
	return retval;
}

int tiocsti(tty_struct *tty, const char *p)
{
	if (!tty_legacy_tiocsti && !capable(CAP_SYS_ADMIN))
		return -EIO;
	if ((current->signal->tty != tty) && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	u8 ch;
	if (copy_from_user(&ch, p, 1))
		return -EFAULT;
	tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	tty_buffer_lock_exclusive(tty->port);
	u8 mbz = FLAG_NORMAL;
	if (ld->ops->receive_buf)
		ld->ops->receive_buf(tty, &ch, &mbz, 1);
	tty_buffer_unlock_exclusive(tty->port);
	tty_ldisc_deref(ld);
	return 0;
}

int tiocgwinsz(tty_struct *tty, winsize *arg)
{
	mutex_lock(&tty->winsize_mutex);
	winsize w = tty->window_size;
	mutex_unlock(&tty->winsize_mutex);
	return copy_to_user(arg, &w, sizeof(w)) ? -EFAULT : 0;
}

int tiocswinsz(tty_struct *tty, winsize *arg)
{
	winsize w;
	if (copy_from_user(&w, arg, sizeof(w)))
		return -EFAULT;
	if (tty->ops->resize)
		return tty->ops->resize(tty, &w);
	return tty_do_resize(tty, &w);
}

int tioccons(file *filp)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (filp->ops->write == redirected_tty_write) {
		spin_lock(&redirect_lock);
		file *f = console_redirect;
		console_redirect = nullptr;
		spin_unlock(&redirect_lock);
		if (f)
			fput(f);
		return 0;
	}
	if (filp->ops->write != tty_write)
		return -ENOTTY;
	if (!(filp->mode_bits & FILE_MODE_WRITE))
		return -EBADF;
	if (!(filp->mode_bits & FILE_MODE_CAN_WRITE))
		return -EINVAL;
	spin_lock(&redirect_lock);
	if (console_redirect) {
		spin_unlock(&redirect_lock);
		return -EBUSY;
	}
	console_redirect = get_file(filp);
	spin_unlock(&redirect_lock);
	return 0;
}

int send_break(tty_struct *tty, unsigned int duration)
{
	if (!tty->ops->break_ctl)
		return 0;
	if (tty->driver->flags & TTYDRV_HARDWARE_BREAK)
		return tty->ops->break_ctl(tty, (int)duration);
	if (tty_write_lock(tty, false) < 0)
		return -EINTR;
	int retval = tty->ops->break_ctl(tty, -1);
	if (!retval) {
		msleep_interruptible(duration);
		retval = tty->ops->break_ctl(tty, 0);
	}
	if (retval == -EOPNOTSUPP)
		retval = 0;
	tty_write_unlock(tty);
	if (signal_pending(current))
		retval = -EINTR;
	return retval;
}

int put_u32_user(unsigned long arg, u32 v)
{
	return copy_to_user((void *)arg, &v, 4) ? -EFAULT : 0;
}

long tty_ioctl(file *filp, unsigned int cmd, unsigned long arg)
{
	tty_struct *tty = file_tty(filp);
	if (tty_paranoia_check(tty, filp, "tty_ioctl"))
		return -EINVAL;
	tty_struct *real_tty = tty;
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		real_tty = tty->link;
	int retval;
	switch (cmd) {
	case TIOCSETD:
	case TIOCSBRK:
	case TIOCCBRK:
	case TCSBRK:
	case TCSBRKP:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		if (cmd != TIOCCBRK) {
			tty_wait_until_sent(tty, 0);
			if (signal_pending(current))
				return -EINTR;
		}
		break;
	}
	switch (cmd) {
	case TIOCSTI:
		return tiocsti(tty, (const char *)arg);
	case TIOCGWINSZ:
		return tiocgwinsz(real_tty, (winsize *)arg);
	case TIOCSWINSZ:
		return tiocswinsz(real_tty, (winsize *)arg);
	case TIOCCONS:
		return real_tty == tty ? tioccons(filp) : -EINVAL;
	case TIOCEXCL:
		set_bit(TTYF_EXCLUSIVE, &tty->flags);
		return 0;
	case TIOCNXCL:
		clear_bit(TTYF_EXCLUSIVE, &tty->flags);
		return 0;
	case TIOCGEXCL:
		return put_u32_user(arg, test_bit(TTYF_EXCLUSIVE, &tty->flags) ? 1 : 0);
	case TIOCGETD: {
		tty_ldisc *ld = tty_ldisc_ref_wait(tty);
		if (!ld)
			return -EIO;
		int num = ld->ops->num;
		tty_ldisc_deref(ld);
		return put_u32_user(arg, (u32)num);
	}
	case TIOCSETD: {
		u32 d;
		if (copy_from_user(&d, (const void *)arg, 4))
			return -EFAULT;
		return tty_set_ldisc(tty, (int)d);
	}
	case TIOCVHANGUP:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		tty_vhangup(tty);
		return 0;
	case TIOCGDEV: {
		u32 dev = tty_devnum(real_tty);
		u32 major = MAJOR(dev), minor = MINOR(dev);
		return put_u32_user(arg, (minor & 0xff) + (major << 8) + ((minor & ~0xffu) << 12));
	}
	case TIOCSBRK:
		return tty->ops->break_ctl ? tty->ops->break_ctl(tty, -1) : 0;
	case TIOCCBRK:
		return tty->ops->break_ctl ? tty->ops->break_ctl(tty, 0) : 0;
	case TCSBRK:
		return arg ? 0 : send_break(tty, 250);
	case TCSBRKP:
		return send_break(tty, arg ? (unsigned int)arg * 100 : 250);
	case TIOCMGET: {
		if (!tty->ops->tiocmget)
			return -ENOTTY;
		int r = tty->ops->tiocmget(tty);
		return r >= 0 ? put_u32_user(arg, (u32)r) : r;
	}
	case TIOCMSET:
	case TIOCMBIC:
	case TIOCMBIS: {
		if (!tty->ops->tiocmset)
			return -ENOTTY;
		u32 val;
		if (copy_from_user(&val, (const void *)arg, 4))
			return -EFAULT;
		unsigned int set = 0, clear = 0;
		if (cmd == TIOCMBIS)
			set = val;
		else if (cmd == TIOCMBIC)
			clear = val;
		else {
			set = val;
			clear = ~val;
		}
		return tty->ops->tiocmset(tty, set & 0xe006, clear & 0xe006);
	}
	case TIOCGICOUNT: {
		u8 icount[80];
		retval = tty_get_icount(tty, (serial_icounter_struct *)icount);
		if (retval)
			return retval;
		return copy_to_user((void *)arg, icount, sizeof(icount)) ? -EFAULT : 0;
	}
	case TIOCSSERIAL: {
		u32 ss[15];
		static_assert(sizeof(ss) == 60);
		if (copy_from_user(ss, (const void *)arg, sizeof(ss)))
			return -EFAULT;
		if (ss[4] & 0x8708)
			printk(KERN_WARNING "%s: '%s' is using deprecated serial flags (with no effect): %.8x\n",
			       "tty_set_serial", current->comm, ss[4] & 0x8708);
		return tty->ops->set_serial ? tty->ops->set_serial(tty, (serial_struct *)ss) : -ENOTTY;
	}
	case TIOCGSERIAL: {
		u32 ss[15] = {};
		if (!tty->ops->get_serial)
			return -ENOTTY;
		retval = tty->ops->get_serial(tty, (serial_struct *)ss);
		if (retval)
			return retval;
		return copy_to_user((void *)arg, ss, sizeof(ss)) ? -EFAULT : 0;
	}
	case TIOCGPTPEER:
		return ptm_open_peer(filp, tty, (int)arg);
	case TCFLSH:
		if (arg == 0 || arg == 2)
			tty_buffer_flush(tty, nullptr);
		break;
	default:
		retval = (int)tty_jobctrl_ioctl(tty, real_tty, filp, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}
	if (tty->ops->ioctl) {
		retval = tty->ops->ioctl(tty, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}
	tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
	retval = -EINVAL;
	if (ld->ops->ioctl) {
		retval = ld->ops->ioctl(tty, cmd, arg);
		if (retval == -ENOIOCTLCMD)
			retval = -ENOTTY;
	}
	tty_ldisc_deref(ld);
	return retval;
}

// Opens the caller's controlling terminal (/dev/tty).
tty_struct *tty_open_current_tty(u32 device, file *filp)
{
	if (device != MKDEV(5, 0))
		return nullptr;
	tty_struct *tty = get_current_tty();
	if (!tty)
		return (tty_struct *)ERR_PTR(-ENXIO);
	filp->status_flags |= O_NONBLOCK;
	tty_lock(tty);
	tty_kref_put(tty);
	int retval = tty_reopen(tty);
	if (retval < 0) {
		tty_unlock(tty);
		tty = (tty_struct *)ERR_PTR(retval);
	}
	return tty;
}

tty_struct *tty_open_by_driver(u32 device, file *filp)
{
	mutex_lock(&tty_table_mutex);
	int index = -1;
	tty_driver *driver = tty_lookup_driver(device, filp, &index);
	if (IS_ERR(driver)) {
		mutex_unlock(&tty_table_mutex);
		return (tty_struct *)ERR_CAST(driver);
	}
	tty_struct *tty = tty_driver_lookup_tty(driver, filp, index);
	if (IS_ERR(tty)) {
		mutex_unlock(&tty_table_mutex);
		goto out;
	}
	if (tty) {
		if (test_bit(PORTF_KOPENED, &tty->port->state_flags)) {
			tty_kref_put(tty);
			mutex_unlock(&tty_table_mutex);
			tty = (tty_struct *)ERR_PTR(-EBUSY);
			goto out;
		}
		mutex_unlock(&tty_table_mutex);
		int retval = tty_lock_interruptible(tty);
		tty_kref_put(tty);
		if (retval) {
			if (retval == -EINTR)
				retval = -ERESTARTSYS;
			tty = (tty_struct *)ERR_PTR(retval);
			goto out;
		}
		retval = tty_reopen(tty);
		if (retval < 0) {
			tty_unlock(tty);
			tty = (tty_struct *)ERR_PTR(retval);
		}
	} else {
		tty = tty_init_dev(driver, index);
		mutex_unlock(&tty_table_mutex);
	}
out:
	tty_driver_kref_put(driver);
	return tty;
}

} // namespace

const file_ops_table tty_fops = {
	.llseek = noop_llseek,
	.read = tty_read,
	.write = tty_write,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.open = tty_open,
	.release = tty_release,
	.fasync = tty_fasync,
};

const file_ops_table hung_up_tty_fops = {
	.llseek = noop_llseek,
	.read = hung_up_tty_read,
	.write = hung_up_tty_write,
	.poll = hung_up_tty_poll,
	.unlocked_ioctl = hung_up_tty_ioctl,
	.release = tty_release,
	.fasync = hung_up_tty_fasync,
};

void tty_default_fops(file_ops_table *fops)
{
	*fops = tty_fops;
}

bool tty_hung_up_p(const file *filp)
{
	return filp && filp->ops == &hung_up_tty_fops;
}

bool tty_file_is_console(const file *filp)
{
	return filp->ops == &console_fops;
}

int tty_alloc_file(file *file)
{
	tty_file_link *priv = (tty_file_link *)kmalloc(sizeof(*priv), GFP_KERNEL);
	if (!priv)
		return -ENOMEM;
	file->private_data = priv;
	return 0;
}

void tty_add_file(tty_struct *tty, file *file)
{
	tty_file_link *priv = (tty_file_link *)file->private_data;
	priv->tty = tty;
	priv->filp = file;
	spin_lock(&tty->open_files_lock);
	list_add(&priv->list, &tty->open_files);
	spin_unlock(&tty->open_files_lock);
}

void tty_free_file(file *file)
{
	kfree(file->private_data);
	file->private_data = nullptr;
}

static void tty_del_file(file *file)
{
	tty_file_link *priv = (tty_file_link *)file->private_data;
	tty_struct *tty = priv->tty;
	spin_lock(&tty->open_files_lock);
	list_del(&priv->list);
	spin_unlock(&tty->open_files_lock);
	tty_free_file(file);
}

int tty_write_lock(tty_struct *tty, bool ndelay)
{
	if (!mutex_trylock(&tty->atomic_write_lock)) {
		if (ndelay)
			return -EAGAIN;
		if (mutex_lock_interruptible(&tty->atomic_write_lock))
			return -ERESTARTSYS;
	}
	return 0;
}

void tty_write_unlock(tty_struct *tty)
{
	mutex_unlock(&tty->atomic_write_lock);
	tty_wake_poll(&tty->write_wait, POLLOUT);
}

int tty_open(inode *ino, file *filp)
{
	u32 device = ino->rdev;
	unsigned int saved_flags = filp->status_flags;
	nonseekable_open(ino, filp);
retry_open:
	int retval = tty_alloc_file(filp);
	if (retval)
		return -ENOMEM;
	tty_struct *tty = tty_open_current_tty(device, filp);
	if (!tty)
		tty = tty_open_by_driver(device, filp);
	if (IS_ERR(tty)) {
		tty_free_file(filp);
		retval = (int)PTR_ERR(tty);
		if (retval != -EAGAIN || signal_pending(current))
			return retval;
		schedule();
		goto retry_open;
	}
	tty_add_file(tty, filp);
	check_tty_count(tty, "tty_open");
	retval = tty->ops->open ? tty->ops->open(tty, filp) : -ENODEV;
	filp->status_flags = saved_flags;
	if (retval) {
		tty_unlock(tty);
		tty_release(ino, filp);
		if (retval != -ERESTARTSYS)
			return retval;
		if (signal_pending(current))
			return retval;
		schedule();
		if (tty_hung_up_p(filp))
			filp->ops = &tty_fops;
		goto retry_open;
	}
	clear_bit(TTYF_HUNG_UP, &tty->flags);
	bool noctty = (filp->status_flags & O_NOCTTY) || device == MKDEV(4, 0) || device == MKDEV(5, 1) ||
		      (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER);
	if (!noctty)
		tty_open_proc_set_tty(filp, tty);
	tty_unlock(tty);
	return 0;
}

int tty_release(inode *, file *filp)
{
	tty_struct *tty = file_tty(filp);
	if (tty_paranoia_check(tty, filp, "tty_release"))
		return 0;
	tty_lock(tty);
	check_tty_count(tty, "tty_release");
	(void)fasync_helper(-1, filp, 0, &tty->async_list);
	int idx = tty->index;
	tty_struct *o_tty = nullptr;
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		o_tty = tty->link;
	if (idx < 0 || (unsigned int)idx >= tty->driver->lines ||
	    (!(tty->driver->flags & TTYDRV_DEVPTS_BACKED) &&
	     (tty != tty->driver->terminals[idx] ||
	      (tty->driver->other && o_tty && o_tty != tty->driver->other->terminals[idx])))) {
		tty_unlock(tty);
		return 0;
	}
	if (tty->ops->close)
		tty->ops->close(tty, filp);
	tty_lock_slave(o_tty);
	long timeout = 0;
	bool once = true;
	for (;;) {
		bool do_sleep = false;
		if (tty->count <= 1) {
			if (waitqueue_active(&tty->read_wait)) {
				tty_wake_poll(&tty->read_wait, POLLIN);
				do_sleep = true;
			}
			if (waitqueue_active(&tty->write_wait)) {
				tty_wake_poll(&tty->write_wait, POLLOUT);
				do_sleep = true;
			}
		}
		if (o_tty && o_tty->count <= 1) {
			if (waitqueue_active(&o_tty->read_wait)) {
				tty_wake_poll(&o_tty->read_wait, POLLIN);
				do_sleep = true;
			}
			if (waitqueue_active(&o_tty->write_wait)) {
				tty_wake_poll(&o_tty->write_wait, POLLOUT);
				do_sleep = true;
			}
		}
		if (!do_sleep)
			break;
		if (once) {
			once = false;
			printk(KERN_WARNING "%s %s: read/write wait queue active!\n", tty_driver_name(tty),
			       tty_name(tty));
		}
		schedule_timeout_killable(timeout);
		if (timeout < 12000)
			timeout = 2 * timeout + 1;
		else
			timeout = MAX_SCHEDULE_TIMEOUT;
	}
	if (o_tty) {
		if (--o_tty->count < 0) {
			printk(KERN_WARNING "%s %s: bad slave count (%d)\n", tty_driver_name(tty), tty_name(tty),
			       o_tty->count);
			o_tty->count = 0;
		}
	}
	if (--tty->count < 0) {
		printk(KERN_WARNING "%s %s: bad tty->count (%d)\n", tty_driver_name(tty), tty_name(tty),
		       tty->count);
		tty->count = 0;
	}
	tty_del_file(filp);
	if (!tty->count) {
		read_lock(&tasklist_lock);
		session_clear_tty(tty->session);
		if (o_tty)
			session_clear_tty(o_tty->session);
		read_unlock(&tasklist_lock);
	}
	bool final = !tty->count && !(o_tty && o_tty->count);
	tty_unlock_slave(o_tty);
	tty_unlock(tty);
	if (final)
		tty_release_struct(tty, idx);
	return 0;
}

// ---- Records and registry ------------------------------------------------------

// A fresh terminal record of line idx, or null.
tty_struct *alloc_tty_struct(tty_driver *driver, int idx)
{
	tty_struct *tty = (tty_struct *)kzalloc(sizeof(*tty), GFP_KERNEL_ACCOUNT);
	if (!tty)
		return nullptr;
	refcount_set(&tty->refcount, 1);
	init_ldsem(&tty->ldisc_sem);
	if (tty_ldisc_init(tty)) {
		kfree(tty);
		return nullptr;
	}
	mutex_init(&tty->legacy_mutex);
	mutex_init(&tty->throttle_mutex);
	init_rwsem(&tty->termios_rwsem);
	mutex_init(&tty->winsize_mutex);
	init_waitqueue_head(&tty->write_wait);
	init_waitqueue_head(&tty->read_wait);
	INIT_WORK(&tty->hangup_job, __do_hangup_work);
	mutex_init(&tty->atomic_write_lock);
	spin_lock_init(&tty->ctrl_lock);
	spin_lock_init(&tty->flow_lock);
	spin_lock_init(&tty->open_files_lock);
	INIT_LIST_HEAD(&tty->open_files);
	INIT_WORK(&tty->sak_job, do_SAK_work);
	tty->driver = driver;
	tty->ops = driver->ops;
	tty->index = idx;
	if (driver->flags & TTYDRV_UNNUMBERED_NODE)
		strscpy(tty->name, driver->name, sizeof(tty->name));
	else
		snprintf(tty->name, sizeof(tty->name), "%s%d", driver->name, idx + driver->name_offset);
	return tty;
}


tty_driver *__tty_alloc_driver(unsigned int lines, module *owner, u32 flags)
{
	if (!lines || ((flags & TTYDRV_UNNUMBERED_NODE) && lines > 1))
		return (tty_driver *)ERR_PTR(-EINVAL);
	tty_driver *driver = (tty_driver *)kzalloc(sizeof(*driver), GFP_KERNEL);
	if (!driver)
		return (tty_driver *)ERR_PTR(-ENOMEM);
	refcount_set(&driver->refcount, 1);
	driver->lines = lines;
	driver->owner = owner;
	driver->flags = flags;
	if (!(flags & TTYDRV_DEVPTS_BACKED)) {
		driver->terminals = (tty_struct **)kcalloc(lines, sizeof(*driver->terminals), GFP_KERNEL);
		driver->termios = (ktermios **)kcalloc(lines, sizeof(*driver->termios), GFP_KERNEL);
		if (!driver->terminals || !driver->termios)
			goto err;
	}
	if (!(flags & TTYDRV_DYNAMIC_ALLOC)) {
		driver->ports = (tty_port **)kcalloc(lines, sizeof(*driver->ports), GFP_KERNEL);
		if (!driver->ports)
			goto err;
	}
	driver->char_devs = (cdev **)kcalloc(flags & TTYDRV_DYNAMIC_ALLOC ? 1 : lines, sizeof(cdev *), GFP_KERNEL);
	if (!driver->char_devs)
		goto err;
	return driver;
err:
	kfree(driver->char_devs);
	kfree(driver->ports);
	kfree(driver->termios);
	kfree(driver->terminals);
	kfree(driver);
	return (tty_driver *)ERR_PTR(-ENOMEM);
}

void tty_driver_kref_put(tty_driver *driver)
{
	if (!refcount_dec_and_test(&driver->refcount))
		return;
	if ((driver->flags & TTYDRV_INSTALLED) && driver->termios)
		for (unsigned int i = 0; i < driver->lines; i++)
			kfree(driver->termios[i]);
	if (driver->flags & TTYDRV_DYNAMIC_ALLOC)
		cdev_del(driver->char_devs[0]);
	kfree(driver->char_devs);
	kfree(driver->ports);
	kfree(driver->termios);
	kfree(driver->terminals);
	kfree(driver);
}

// Reserves the driver's numbers, adds its character device(s) and links it
// into tty_driver_list.
int tty_register_driver(tty_driver *driver)
{
	u32 dev;
	int error;
	if (!driver->major) {
		error = alloc_chrdev_region(&dev, (unsigned int)driver->first_minor, driver->lines, driver->name);
		if (!error) {
			driver->major = (int)MAJOR(dev);
			driver->first_minor = (int)MINOR(dev);
		}
	} else {
		dev = MKDEV((u32)driver->major, (u32)driver->first_minor);
		error = register_chrdev_region(dev, driver->lines, driver->name);
	}
	if (error < 0)
		return error;
	if (driver->flags & TTYDRV_DYNAMIC_ALLOC) {
		cdev *c = cdev_alloc();
		if (!c) {
			unregister_chrdev_region(dev, driver->lines);
			return -ENOMEM;
		}
		c->driver_ops = &tty_fops;
		c->owner_module = driver->owner;
		error = cdev_add(c, dev, driver->lines);
		if (error) {
			cdev_put(c);
			unregister_chrdev_region(dev, driver->lines);
			return error;
		}
		driver->char_devs[0] = c;
	} else if (!(driver->flags & TTYDRV_DYNAMIC_DEV)) {
		for (unsigned int i = 0; i < driver->lines; i++) {
			cdev *c = cdev_alloc();
			if (!c || cdev_add((c->driver_ops = &tty_fops, c), dev + i, 1)) {
				if (c)
					cdev_put(c);
				while (i--)
					cdev_del(driver->char_devs[i]);
				unregister_chrdev_region(dev, driver->lines);
				return -ENOMEM;
			}
			driver->char_devs[i] = c;
		}
	}
	mutex_lock(&tty_table_mutex);
	list_add(&driver->list, &tty_driver_list);
	mutex_unlock(&tty_table_mutex);
	proc_tty_register_driver(driver);
	driver->flags |= TTYDRV_INSTALLED;
	return 0;
}

// stand-in(drivers/base): the line's device record in the "tty" class and
// its uevent; until the class exists a registered line is its character
// device alone, which is what an open by number needs.
int tty_register_device(tty_driver *driver, unsigned int index, device *parent)
{
	(void)parent;
	if (index >= driver->lines) {
		pr_err("%s: Attempt to register invalid tty line number (%u)\n", driver->name, index);
		return -EINVAL;
	}
	if (driver->flags & TTYDRV_DYNAMIC_ALLOC)
		return 0;
	// A reused minor starts from the driver's initial settings.
	if (driver->termios) {
		kfree(driver->termios[index]);
		driver->termios[index] = nullptr;
	}
	cdev *c = cdev_alloc();
	if (!c)
		return -ENOMEM;
	c->driver_ops = &tty_fops;
	c->owner_module = driver->owner;
	int err = cdev_add(c, MKDEV((u32)driver->major, (u32)driver->first_minor + index), 1);
	if (err) {
		cdev_put(c);
		return err;
	}
	driver->char_devs[index] = c;
	return 0;
}

void tty_unregister_device(tty_driver *driver, unsigned int index)
{
	if (index >= driver->lines || (driver->flags & TTYDRV_DYNAMIC_ALLOC) || !driver->char_devs[index])
		return;
	cdev_del(driver->char_devs[index]);
	driver->char_devs[index] = nullptr;
}

void tty_unregister_driver(tty_driver *driver)
{
	unregister_chrdev_region(MKDEV((u32)driver->major, (u32)driver->first_minor), driver->lines);
	mutex_lock(&tty_table_mutex);
	list_del(&driver->list);
	mutex_unlock(&tty_table_mutex);
	proc_tty_unregister_driver(driver);
}

int tty_dev_name_to_number(const char *name, u32 *number)
{
	const char *str = name;
	while (*str && !(*str >= '0' && *str <= '9'))
		str++;
	if (!*str)
		return -EINVAL;
	int index = 0;
	for (const char *s = str; *s; s++) {
		if (*s < '0' || *s > '9')
			return -EINVAL;
		index = index * 10 + (*s - '0');
	}
	size_t prefix_length = (size_t)(str - name);
	mutex_lock(&tty_table_mutex);
	list_head *p;
	list_for_each(p, &tty_driver_list) {
		tty_driver *d = list_entry(p, tty_driver, list);
		if (strlen(d->name) == prefix_length && !strncmp(name, d->name, prefix_length) &&
		    (unsigned int)index < d->lines) {
			*number = MKDEV((u32)d->major, (u32)(d->first_minor + index));
			mutex_unlock(&tty_table_mutex);
			return 0;
		}
	}
	mutex_unlock(&tty_table_mutex);
	return -ENODEV;
}

void tty_init_termios(tty_struct *tty)
{
	unsigned int idx = (unsigned int)tty->index;
	if (tty->driver->flags & TTYDRV_RESET_TERMIOS) {
		tty->termios = tty->driver->initial_termios;
	} else {
		ktermios *tp = tty->driver->termios[idx];
		if (tp) {
			tty->termios = *tp;
			tty->termios.c_line = tty->driver->initial_termios.c_line;
		} else {
			tty->termios = tty->driver->initial_termios;
		}
	}
	tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
	tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
}

void tty_save_termios(tty_struct *tty)
{
	if (tty->driver->flags & TTYDRV_RESET_TERMIOS)
		return;
	unsigned int idx = (unsigned int)tty->index;
	ktermios *tp = tty->driver->termios[idx];
	if (!tp) {
		tp = (ktermios *)kmalloc(sizeof(*tp), GFP_KERNEL);
		if (!tp)
			return;
		tty->driver->termios[idx] = tp;
	}
	*tp = tty->termios;
}

int tty_standard_install(tty_driver *driver, tty_struct *tty)
{
	tty_init_termios(tty);
	tty_driver_kref_get(driver);
	tty->count++;
	driver->terminals[tty->index] = tty;
	return 0;
}

// Creates the terminal of a line; returned locked. tty_table_mutex held.
tty_struct *tty_init_dev(tty_driver *driver, int idx)
{
	if (!try_module_get(driver->owner))
		return (tty_struct *)ERR_PTR(-ENODEV);
	tty_struct *tty = alloc_tty_struct(driver, idx);
	if (!tty) {
		module_put(driver->owner);
		return (tty_struct *)ERR_PTR(-ENOMEM);
	}
	tty_lock(tty);
	int retval = tty_driver_install_tty(driver, tty);
	if (retval < 0) {
		tty_unlock(tty);
		tty_ldisc_deinit(tty);
		kfree(tty);
		module_put(driver->owner);
		return (tty_struct *)ERR_PTR(retval);
	}
	if (!tty->port)
		tty->port = driver->ports ? driver->ports[idx] : nullptr;
	if (!tty->port) {
		printk(KERN_WARNING "%s: %s driver does not set tty->port. This would crash the kernel. Fix the driver!\n",
		       "tty_init_dev", driver->name);
		retval = -EINVAL;
		goto err_release;
	}
	retval = tty_ldisc_lock(tty, 5 * HZ);
	if (retval)
		goto err_release;
	tty->port->back_terminal = tty;
	retval = tty_ldisc_setup(tty, tty->link);
	if (retval) {
		tty_ldisc_unlock(tty);
		printk(KERN_INFO "%s %s: ldisc open failed (%d), clearing slot %d\n", tty_driver_name(tty),
		       tty_name(tty), retval, idx);
		goto err_release;
	}
	tty_ldisc_unlock(tty);
	return tty;
err_release:
	tty_unlock(tty);
	release_tty(tty, idx);
	return (tty_struct *)ERR_PTR(retval);
}

tty_struct *tty_kopen_exclusive(u32 device)
{
	mutex_lock(&tty_table_mutex);
	int index = -1;
	tty_driver *driver = tty_lookup_driver(device, nullptr, &index);
	if (IS_ERR(driver)) {
		mutex_unlock(&tty_table_mutex);
		return (tty_struct *)ERR_CAST(driver);
	}
	tty_struct *tty = tty_driver_lookup_tty(driver, nullptr, index);
	if (IS_ERR(tty) || tty) {
		if (!IS_ERR(tty)) {
			tty_kref_put(tty);
			tty = (tty_struct *)ERR_PTR(-EBUSY);
		}
	} else {
		tty = tty_init_dev(driver, index);
		if (!IS_ERR(tty)) {
			set_bit(PORTF_KOPENED, &tty->port->state_flags);
			tty_unlock(tty);
		}
	}
	mutex_unlock(&tty_table_mutex);
	tty_driver_kref_put(driver);
	return tty;
}

tty_struct *tty_kopen_shared(u32 device)
{
	mutex_lock(&tty_table_mutex);
	int index = -1;
	tty_driver *driver = tty_lookup_driver(device, nullptr, &index);
	if (IS_ERR(driver)) {
		mutex_unlock(&tty_table_mutex);
		return (tty_struct *)ERR_CAST(driver);
	}
	tty_struct *tty = tty_driver_lookup_tty(driver, nullptr, index);
	mutex_unlock(&tty_table_mutex);
	tty_driver_kref_put(driver);
	return tty;
}

void tty_kclose(tty_struct *tty)
{
	tty_ldisc_release(tty);
	flush_work(&tty->hangup_job);
	flush_work(&tty->sak_job);
	if (tty->link) {
		flush_work(&tty->link->hangup_job);
		flush_work(&tty->link->sak_job);
	}
	mutex_lock(&tty_table_mutex);
	clear_bit(PORTF_KOPENED, &tty->port->state_flags);
	release_tty(tty, tty->index);
	mutex_unlock(&tty_table_mutex);
}

void tty_release_struct(tty_struct *tty, int idx)
{
	tty_ldisc_release(tty);
	flush_work(&tty->hangup_job);
	flush_work(&tty->sak_job);
	if (tty->link) {
		flush_work(&tty->link->hangup_job);
		flush_work(&tty->link->sak_job);
	}
	mutex_lock(&tty_table_mutex);
	release_tty(tty, idx);
	mutex_unlock(&tty_table_mutex);
}

// The last reference frees the record from the workqueue, so the free
// always runs in process context.
void tty_kref_put(tty_struct *tty)
{
	if (tty && refcount_dec_and_test(&tty->refcount)) {
		INIT_WORK(&tty->hangup_job, release_one_tty);
		queue_work(system_percpu_wq, &tty->hangup_job);
	}
}

void tty_lock(tty_struct *tty)
{
	tty_kref_get(tty);
	mutex_lock(&tty->legacy_mutex);
}

int tty_lock_interruptible(tty_struct *tty)
{
	tty_kref_get(tty);
	int ret = mutex_lock_interruptible(&tty->legacy_mutex);
	if (ret)
		tty_kref_put(tty);
	return ret;
}

void tty_unlock(tty_struct *tty)
{
	mutex_unlock(&tty->legacy_mutex);
	tty_kref_put(tty);
}

void tty_lock_slave(tty_struct *tty)
{
	if (tty && tty != tty->link)
		tty_lock(tty);
}

void tty_unlock_slave(tty_struct *tty)
{
	if (tty && tty != tty->link)
		tty_unlock(tty);
}

const char *tty_name(const tty_struct *tty)
{
	return tty ? tty->name : "NULL tty";
}

const char *tty_driver_name(const tty_struct *tty)
{
	return tty && tty->driver && tty->driver->name ? tty->driver->name : "";
}

u32 tty_devnum(const tty_struct *tty)
{
	return MKDEV((u32)tty->driver->major, (u32)(tty->driver->first_minor + tty->index));
}

// ---- Services ------------------------------------------------------------------

void tty_wakeup(tty_struct *tty)
{
	if (test_bit(TTYF_WRITE_WAKEUP, &tty->flags)) {
		tty_ldisc *ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->write_wakeup)
				ld->ops->write_wakeup(tty);
			tty_ldisc_deref(ld);
		}
	}
	tty_wake_poll(&tty->write_wait, POLLOUT);
}

void __stop_tty(tty_struct *tty)
{
	if (tty->stopped)
		return;
	tty->stopped = true;
	if (tty->ops->stop)
		tty->ops->stop(tty);
}

void stop_tty(tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->flow_lock, flags);
	__stop_tty(tty);
	spin_unlock_irqrestore(&tty->flow_lock, flags);
}

void __start_tty(tty_struct *tty)
{
	if (!tty->stopped || tty->stopped_by_request)
		return;
	tty->stopped = false;
	if (tty->ops->start)
		tty->ops->start(tty);
}

void start_tty(tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->flow_lock, flags);
	bool was = tty->stopped && !tty->stopped_by_request;
	__start_tty(tty);
	spin_unlock_irqrestore(&tty->flow_lock, flags);
	if (was)
		tty_wakeup(tty);
}

void tty_hangup(tty_struct *tty)
{
	queue_work(system_percpu_wq, &tty->hangup_job);
}

void tty_vhangup(tty_struct *tty)
{
	__tty_hangup(tty, 0);
}

void tty_vhangup_self(void)
{
	tty_struct *tty = get_current_tty();
	if (tty) {
		tty_vhangup(tty);
		tty_kref_put(tty);
	}
}

void tty_vhangup_session(tty_struct *tty)
{
	__tty_hangup(tty, 1);
}

void do_SAK(tty_struct *tty)
{
	if (tty)
		queue_work(system_percpu_wq, &tty->sak_job);
}

int tty_put_char(tty_struct *tty, u8 ch)
{
	if (tty->ops->put_char)
		return tty->ops->put_char(tty, ch);
	return (int)tty->ops->write(tty, &ch, 1);
}

// Fills the 80-byte interrupt-counter record through the driver; -ENOTTY
// without a get_icount slot.
int tty_get_icount(tty_struct *tty, serial_icounter_struct *icount)
{
	memset(icount, 0, 80);
	return tty->ops->get_icount ? tty->ops->get_icount(tty, icount) : -ENOTTY;
}

int tty_do_resize(tty_struct *tty, winsize *ws)
{
	mutex_lock(&tty->winsize_mutex);
	if (memcmp(ws, &tty->window_size, sizeof(*ws))) {
		pid *pgrp = tty_get_pgrp(tty);
		if (pgrp)
			kill_pgrp(pgrp, SIGWINCH, 1);
		put_pid(pgrp);
		tty->window_size = *ws;
	}
	mutex_unlock(&tty->winsize_mutex);
	return 0;
}

int tty_send_xchar(tty_struct *tty, u8 ch)
{
	if (tty->ops->send_xchar) {
		down_read(&tty->termios_rwsem);
		tty->ops->send_xchar(tty, ch);
		up_read(&tty->termios_rwsem);
		return 0;
	}
	bool was_stopped = tty->stopped;
	if (tty_write_lock(tty, false) < 0)
		return -ERESTARTSYS;
	down_read(&tty->termios_rwsem);
	if (was_stopped)
		start_tty(tty);
	tty->ops->write(tty, &ch, 1);
	if (was_stopped)
		stop_tty(tty);
	up_read(&tty->termios_rwsem);
	tty_write_unlock(tty);
	return 0;
}

void tty_write_message(tty_struct *tty, const char *msg)
{
	if (!tty)
		return;
	mutex_lock(&tty->atomic_write_lock);
	tty_lock(tty);
	if (tty->ops->write && tty->count > 0)
		tty->ops->write(tty, (const u8 *)msg, strlen(msg));
	tty_unlock(tty);
	tty_write_unlock(tty);
}

// stand-in(drivers/tty): the "tty" class with its console device and "active"
// attribute, whose pollers this would wake; nobody can watch it yet.
void console_sysfs_notify(void)
{
}

namespace {

// "dev/tty": whether TIOCSTI works without CAP_SYS_ADMIN, and whether
// TIOCSETD may load a discipline module for anybody (0 or 1 only).
constinit const sysctl_entry tty_table[] = {
	{"legacy_tiocsti", &tty_legacy_tiocsti, sizeof(bool), 0644, 0, proc_dobool, nullptr, nullptr, nullptr},
	{"ldisc_autoload", &tty_ldisc_autoload, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 SYSCTL_ONE},
};

void tty_sysctl_init(void)
{
	register_sysctl_init("dev/tty", tty_table);
}

int __init tty_init(void)
{
	tty_sysctl_init();
	tty_ldisc_begin();
	n_tty_init();
	cdev_init(&tty_cdev, &tty_fops);
	if (cdev_add(&tty_cdev, MKDEV(5, 0), 1) || register_chrdev_region(MKDEV(5, 0), 1, "/dev/tty") < 0)
		panic("Couldn't register /dev/tty driver\n");
	cdev_init(&console_cdev, &console_fops);
	if (cdev_add(&console_cdev, MKDEV(5, 1), 1) || register_chrdev_region(MKDEV(5, 1), 1, "/dev/console") < 0)
		panic("Couldn't register /dev/console driver\n");
	return 0;
}
fs_initcall(tty_init);

} // namespace
