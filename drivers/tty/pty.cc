// Pseudo terminals: pairs of terminals joined back to back, opened through
// /dev/ptmx, with the slave shown as a numbered devpts node. What one side
// writes is pushed into the other side's input buffers.
#include <omvek/tty.h>
#include <omvek/bitops.h>
#include <omvek/bug.h>
#include <omvek/cdev.h>
#include <omvek/devpts_fs.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/init.h>
#include <omvek/kdev_t.h>
#include <omvek/module.h>
#include <omvek/mount.h>
#include <omvek/string.h>
#include <omvek/panic.h>
#include <omvek/poll.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/uaccess.h>

namespace {

tty_driver *ptm_driver;
tty_driver *pts_driver;
DEFINE_MUTEX(devpts_index_mutex);
cdev ptmx_cdev;
file_ops_table ptmx_fops;

bool is_master(const tty_struct *tty)
{
	return tty->driver->subtype == PTY_TYPE_MASTER;
}

void pty_close(tty_struct *tty, file *)
{
	if (is_master(tty))
		WARN_ON(tty->count > 1);
	else {
		if (test_bit(TTYF_IO_ERROR, &tty->flags))
			return;
		if (tty->count > 2)
			return;
	}
	set_bit(TTYF_IO_ERROR, &tty->flags);
	wake_up_interruptible(&tty->read_wait);
	wake_up_interruptible(&tty->write_wait);
	spin_lock_irq(&tty->ctrl_lock);
	tty->packet_mode = false;
	spin_unlock_irq(&tty->ctrl_lock);
	if (!tty->link)
		return;
	set_bit(TTYF_OTHER_CLOSED, &tty->link->flags);
	wake_up_interruptible(&tty->link->read_wait);
	wake_up_interruptible(&tty->link->write_wait);
	if (is_master(tty)) {
		set_bit(TTYF_OTHER_CLOSED, &tty->flags);
		mutex_lock(&devpts_index_mutex);
		if (tty->link->driver_private_data) {
			devpts_pty_kill((dentry *)tty->link->driver_private_data);
			tty->link->driver_private_data = nullptr;
		}
		mutex_unlock(&devpts_index_mutex);
		tty_vhangup(tty->link);
	}
}

void pty_unthrottle(tty_struct *tty)
{
	tty_wakeup(tty->link);
	set_bit(TTYF_THROTTLED, &tty->flags);
}

ssize_t pty_write(tty_struct *tty, const u8 *buf, size_t c)
{
	if (tty->stopped || !c)
		return 0;
	return (ssize_t)tty_insert_flip_string_and_push_buffer(tty->link->port, buf, c);
}

unsigned int pty_write_room(tty_struct *tty)
{
	if (tty->stopped)
		return 0;
	return tty_buffer_space_avail(tty->link->port);
}

void pty_flush_buffer(tty_struct *tty)
{
	tty_struct *to = tty->link;
	if (!to)
		return;
	tty_buffer_flush(to, nullptr);
	if (to->packet_mode) {
		unsigned long flags;
		spin_lock_irqsave(&tty->ctrl_lock, flags);
		tty->packet_status |= PKT_FLUSH_OUT;
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		wake_up_interruptible(&to->read_wait);
	}
}

int pty_open(tty_struct *tty, file *)
{
	if (!tty || !tty->link)
		return -ENODEV;
	if (test_bit(TTYF_OTHER_CLOSED, &tty->flags) || test_bit(TTYF_PTY_LOCKED, &tty->link->flags) ||
	    (!is_master(tty) && tty->link->count != 1)) {
		set_bit(TTYF_IO_ERROR, &tty->flags);
		return -EIO;
	}
	clear_bit(TTYF_IO_ERROR, &tty->flags);
	clear_bit(TTYF_OTHER_CLOSED, &tty->link->flags);
	set_bit(TTYF_THROTTLED, &tty->flags);
	return 0;
}

void pty_set_termios(tty_struct *tty, const ktermios *old)
{
	if (tty->link->packet_mode) {
		bool extproc = (old->c_lflag & EXTPROCESS) || L_FLAG(tty, EXTPROCESS);
		bool old_flow = (old->c_iflag & IXON) && old->c_cc[VSTOP] == 0x13 && old->c_cc[VSTART] == 0x11;
		bool new_flow = I_FLAG(tty, IXON) && TTY_CC(tty, VSTOP) == 0x13 && TTY_CC(tty, VSTART) == 0x11;
		if (old_flow != new_flow || extproc) {
			spin_lock_irq(&tty->ctrl_lock);
			if (old_flow != new_flow) {
				tty->packet_status &= ~(PKT_NO_XON | PKT_XON);
				tty->packet_status |= new_flow ? PKT_XON : PKT_NO_XON;
			}
			if (extproc)
				tty->packet_status |= PKT_TERMIOS;
			spin_unlock_irq(&tty->ctrl_lock);
			wake_up_interruptible(&tty->link->read_wait);
		}
	}
	tty->termios.c_cflag &= ~(CSIZE | PARENB);
	tty->termios.c_cflag |= CS8 | CREAD;
}

void pty_stop_start(tty_struct *tty, u8 bit)
{
	if (!tty->link || !tty->link->packet_mode)
		return;
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	tty->packet_status &= ~(PKT_STOPPED | PKT_STARTED);
	tty->packet_status |= bit;
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	tty_wake_poll(&tty->link->read_wait, POLLIN);
}

void pty_stop(tty_struct *tty)
{
	pty_stop_start(tty, PKT_STOPPED);
}

void pty_start(tty_struct *tty)
{
	pty_stop_start(tty, PKT_STARTED);
}

void pty_cleanup(tty_struct *tty)
{
	tty_port_put(tty->port);
}

// Builds the pair for the master being created; only the master driver
// installs.
int pty_unix98_install(tty_driver *driver, tty_struct *tty)
{
	if (driver != ptm_driver)
		return -EIO;
	int idx = tty->index;
	tty_port *ports[2];
	ports[0] = (tty_port *)kmalloc(sizeof(tty_port), GFP_KERNEL);
	ports[1] = (tty_port *)kmalloc(sizeof(tty_port), GFP_KERNEL);
	if (!ports[0] || !ports[1])
		goto err;
	if (!try_module_get(pts_driver->owner))
		goto err;
	{
		tty_struct *o_tty = alloc_tty_struct(pts_driver, idx);
		if (!o_tty) {
			module_put(pts_driver->owner);
			goto err;
		}
		memset(&tty->locked_termios, 0, sizeof(ktermios));
		memset(&o_tty->locked_termios, 0, sizeof(ktermios));
		tty->termios = driver->initial_termios;
		o_tty->termios = pts_driver->initial_termios;
		tty_driver_kref_get(pts_driver);
		o_tty->link = tty;
		tty->link = o_tty;
		tty_port_init(ports[0]);
		tty_port_init(ports[1]);
		(void)tty_buffer_set_limit(ports[0], 8192);
		(void)tty_buffer_set_limit(ports[1], 8192);
		o_tty->port = ports[0];
		tty->port = ports[1];
		o_tty->port->back_terminal = o_tty;
		tty_driver_kref_get(driver);
		tty->count++;
		o_tty->count++;
		return 0;
	}
err:
	kfree(ports[0]);
	kfree(ports[1]);
	return -ENOMEM;
}

void pty_unix98_remove(tty_driver *, tty_struct *tty)
{
	superblock *sb = (superblock *)(is_master(tty) ? tty->driver_private_data
						       : tty->link->driver_private_data);
	if (!sb)
		return;
	devpts_kill_index(sb, tty->index);
	devpts_release(sb);
}

tty_struct *ptm_unix98_lookup(tty_driver *, file *, int)
{
	return (tty_struct *)ERR_PTR(-EIO);
}

tty_struct *pts_unix98_lookup(tty_driver *, file *file, int)
{
	mutex_lock(&devpts_index_mutex);
	tty_struct *tty = (tty_struct *)devpts_get_priv(file->path.dentry);
	mutex_unlock(&devpts_index_mutex);
	return tty ? tty : (tty_struct *)ERR_PTR(-EIO);
}

int pty_unix98_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	u32 v;
	switch (cmd) {
	case TIOCSPTLCK:
		if (copy_from_user(&v, (const void *)arg, 4))
			return -EFAULT;
		if (v)
			set_bit(TTYF_PTY_LOCKED, &tty->flags);
		else
			clear_bit(TTYF_PTY_LOCKED, &tty->flags);
		return 0;
	case TIOCGPTLCK:
		v = test_bit(TTYF_PTY_LOCKED, &tty->flags) ? 1 : 0;
		return copy_to_user((void *)arg, &v, 4) ? -EFAULT : 0;
	case TIOCPKT: {
		if (copy_from_user(&v, (const void *)arg, 4))
			return -EFAULT;
		spin_lock_irq(&tty->ctrl_lock);
		if (v) {
			if (!tty->packet_mode) {
				tty->link->packet_status = 0;
				smp_mb();
				tty->packet_mode = true;
			}
		} else {
			tty->packet_mode = false;
		}
		spin_unlock_irq(&tty->ctrl_lock);
		return 0;
	}
	case TIOCGPKT:
		v = tty->packet_mode ? 1 : 0;
		return copy_to_user((void *)arg, &v, 4) ? -EFAULT : 0;
	case TIOCGPTN:
		v = (u32)tty->index;
		return copy_to_user((void *)arg, &v, 4) ? -EFAULT : 0;
	case TIOCSIG: {
		int sig = (int)arg;
		if (sig != SIGINT && sig != SIGQUIT && sig != SIGTSTP)
			return -EINVAL;
		pid *pgrp = tty_get_pgrp(tty->link);
		if (pgrp)
			kill_pgrp(pgrp, sig, 1);
		put_pid(pgrp);
		return 0;
	}
	}
	return -ENOIOCTLCMD;
}

void pty_show_fdinfo(tty_struct *tty, seq_file *m)
{
	seq_printf(m, "tty-index:\t%d\n", tty->index);
}

const tty_driver_ops ptm_unix98_ops = {
	.lookup = ptm_unix98_lookup,
	.install = pty_unix98_install,
	.remove = pty_unix98_remove,
	.open = pty_open,
	.close = pty_close,
	.cleanup = pty_cleanup,
	.write = pty_write,
	.write_room = pty_write_room,
	.ioctl = pty_unix98_ioctl,
	.unthrottle = pty_unthrottle,
	.flush_buffer = pty_flush_buffer,
	.show_fdinfo = pty_show_fdinfo,
};

const tty_driver_ops pty_unix98_ops = {
	.lookup = pts_unix98_lookup,
	.install = pty_unix98_install,
	.remove = pty_unix98_remove,
	.open = pty_open,
	.close = pty_close,
	.cleanup = pty_cleanup,
	.write = pty_write,
	.write_room = pty_write_room,
	.set_termios = pty_set_termios,
	.unthrottle = pty_unthrottle,
	.stop = pty_stop,
	.start = pty_start,
	.flush_buffer = pty_flush_buffer,
};

int ptmx_open(inode *ino, file *filp)
{
	nonseekable_open(ino, filp);
	filp->mode_bits |= FILE_MODE_NO_NOTIFY;
	int retval = tty_alloc_file(filp);
	if (retval)
		return retval;
	superblock *fsi = devpts_acquire(filp);
	if (IS_ERR(fsi)) {
		tty_free_file(filp);
		return (int)PTR_ERR(fsi);
	}
	mutex_lock(&devpts_index_mutex);
	int index = devpts_new_index(fsi);
	mutex_unlock(&devpts_index_mutex);
	if (index < 0) {
		devpts_release(fsi);
		tty_free_file(filp);
		return index;
	}
	mutex_lock(&tty_table_mutex);
	tty_struct *tty = tty_init_dev(ptm_driver, index);
	mutex_unlock(&tty_table_mutex);
	if (IS_ERR(tty)) {
		devpts_kill_index(fsi, index);
		devpts_release(fsi);
		tty_free_file(filp);
		return (int)PTR_ERR(tty);
	}
	set_bit(TTYF_PTY_LOCKED, &tty->flags);
	tty->driver_private_data = fsi;
	tty_add_file(tty, filp);
	dentry *d = devpts_pty_new(fsi, index, tty->link);
	if (IS_ERR(d)) {
		retval = (int)PTR_ERR(d);
		goto err_release;
	}
	tty->link->driver_private_data = d;
	retval = ptm_driver->ops->open(tty, filp);
	if (retval)
		goto err_release;
	tty_unlock(tty);
	return 0;
err_release:
	tty_unlock(tty);
	tty_release(ino, filp);
	return retval;
}

int __init pty_init(void)
{
	ptm_driver = __tty_alloc_driver(0x100000, nullptr,
					TTYDRV_RESET_TERMIOS | TTYDRV_REAL_RAW | TTYDRV_DYNAMIC_DEV |
						TTYDRV_DEVPTS_BACKED | TTYDRV_DYNAMIC_ALLOC);
	if (IS_ERR(ptm_driver))
		panic("Couldn't allocate Unix98 ptm driver");
	pts_driver = __tty_alloc_driver(0x100000, nullptr,
					TTYDRV_RESET_TERMIOS | TTYDRV_REAL_RAW | TTYDRV_DYNAMIC_DEV |
						TTYDRV_DEVPTS_BACKED | TTYDRV_DYNAMIC_ALLOC);
	if (IS_ERR(pts_driver))
		panic("Couldn't allocate Unix98 pts driver");
	ptm_driver->driver_label = "pty_master";
	ptm_driver->name = "ptm";
	ptm_driver->major = 128;
	ptm_driver->first_minor = 0;
	ptm_driver->type = TTY_DRIVER_TYPE_PTY;
	ptm_driver->subtype = PTY_TYPE_MASTER;
	ptm_driver->initial_termios = tty_std_termios;
	ptm_driver->initial_termios.c_iflag = 0;
	ptm_driver->initial_termios.c_oflag = 0;
	ptm_driver->initial_termios.c_cflag = B38400 | CS8 | CREAD;
	ptm_driver->initial_termios.c_lflag = 0;
	ptm_driver->initial_termios.c_ispeed = ptm_driver->initial_termios.c_ospeed = 38400;
	ptm_driver->other = pts_driver;
	tty_set_operations(ptm_driver, &ptm_unix98_ops);

	pts_driver->driver_label = "pty_slave";
	pts_driver->name = "pts";
	pts_driver->major = 136;
	pts_driver->first_minor = 0;
	pts_driver->type = TTY_DRIVER_TYPE_PTY;
	pts_driver->subtype = PTY_TYPE_SLAVE;
	pts_driver->initial_termios = tty_std_termios;
	pts_driver->initial_termios.c_cflag = B38400 | CS8 | CREAD;
	pts_driver->initial_termios.c_ispeed = pts_driver->initial_termios.c_ospeed = 38400;
	pts_driver->other = ptm_driver;
	tty_set_operations(pts_driver, &pty_unix98_ops);

	if (tty_register_driver(ptm_driver))
		panic("Couldn't register Unix98 ptm driver");
	if (tty_register_driver(pts_driver))
		panic("Couldn't register Unix98 pts driver");
	tty_default_fops(&ptmx_fops);
	ptmx_fops.open = ptmx_open;
	cdev_init(&ptmx_cdev, &ptmx_fops);
	if (cdev_add(&ptmx_cdev, MKDEV(5, 2), 1) || register_chrdev_region(MKDEV(5, 2), 1, "/dev/ptmx") < 0)
		panic("Couldn't register /dev/ptmx driver");
	return 0;
}
device_initcall(pty_init);

} // namespace

// Opens the slave of the master's pair as a new descriptor (TIOCGPTPEER).
int ptm_open_peer(file *master, tty_struct *tty, int flags)
{
	if (tty->driver != ptm_driver)
		return -EIO;
	int fd = get_unused_fd_flags((unsigned int)flags);
	if (fd < 0)
		return fd;
	mount_handle *mnt = devpts_mntget(master, (superblock *)tty->driver_private_data);
	if (IS_ERR(mnt)) {
		put_unused_fd(fd);
		return (int)PTR_ERR(mnt);
	}
	path p = {mnt, (dentry *)tty->link->driver_private_data};
	if (!p.dentry) {
		mntput(mnt);
		put_unused_fd(fd);
		return -EIO;
	}
	file *filp = dentry_open(&p, flags, master->opener_cred);
	mntput(mnt);
	if (IS_ERR(filp)) {
		put_unused_fd(fd);
		return (int)PTR_ERR(filp);
	}
	fd_install((unsigned int)fd, filp);
	return fd;
}
