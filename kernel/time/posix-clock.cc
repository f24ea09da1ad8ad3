// Descriptor clocks: the character-device side (open, read, poll, ioctl,
// release) and the clock-table slots that resolve a descriptor clock id.
#include <omvek/errno.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/posix-clock.h>
#include <omvek/posix-timers.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include <omvek/timex.h>
#include "posix-timers.h"

// The poll answer of an unregistered clock: an error event.
static constexpr unsigned int POLL_ERROR_EVENT = 0x008;

static posix_clock *get_posix_clock(file *fp)
{
	posix_clock_context *pccontext = (posix_clock_context *)fp->private_data;
	posix_clock *clk = pccontext->clk;
	down_read(&clk->rwsem);
	if (!clk->zombie)
		return clk;
	up_read(&clk->rwsem);
	return nullptr;
}

static void put_posix_clock(posix_clock *clk) { up_read(&clk->rwsem); }

static ssize_t posix_clock_read(file *fp, char *buf, size_t count, loff_t *)
{
	posix_clock_context *pccontext = (posix_clock_context *)fp->private_data;
	posix_clock *clk = get_posix_clock(fp);
	if (!clk)
		return -ENODEV;
	ssize_t err = -EINVAL;
	if (clk->ops.read)
		err = clk->ops.read(pccontext, fp->status_flags, buf, count);
	put_posix_clock(clk);
	return err;
}

static unsigned int posix_clock_poll(file *fp, poll_wait_table *wait)
{
	posix_clock_context *pccontext = (posix_clock_context *)fp->private_data;
	posix_clock *clk = get_posix_clock(fp);
	if (!clk)
		return POLL_ERROR_EVENT;
	unsigned int result = 0;
	if (clk->ops.poll)
		result = clk->ops.poll(pccontext, fp, wait);
	put_posix_clock(clk);
	return result;
}

static long posix_clock_ioctl(file *fp, unsigned int cmd, unsigned long arg)
{
	posix_clock_context *pccontext = (posix_clock_context *)fp->private_data;
	posix_clock *clk = get_posix_clock(fp);
	if (!clk)
		return -ENODEV;
	long err = -ENOTTY;
	if (clk->ops.ioctl)
		err = clk->ops.ioctl(pccontext, cmd, arg);
	put_posix_clock(clk);
	return err;
}

static int posix_clock_open(inode *ino, file *fp)
{
	posix_clock *clk = container_of((cdev *)ino->special, posix_clock, chardev);
	down_read(&clk->rwsem);
	int err;
	if (clk->zombie) {
		err = -ENODEV;
	} else {
		posix_clock_context *pccontext = (posix_clock_context *)kzalloc(sizeof(*pccontext), GFP_KERNEL);
		if (!pccontext) {
			err = -ENOMEM;
		} else {
			pccontext->clk = clk;
			pccontext->fp = fp;
			err = clk->ops.open ? clk->ops.open(pccontext, fp->mode_bits) : 0;
			if (err) {
				kfree(pccontext);
			} else {
				fp->private_data = pccontext;
				// stand-in(fs): the clock is registered without a device until
				// character devices can be added with one (cdev_device_add),
				// so there is no device reference to take.
			}
		}
	}
	up_read(&clk->rwsem);
	return err;
}

static int posix_clock_release(inode *, file *fp)
{
	posix_clock_context *pccontext = (posix_clock_context *)fp->private_data;
	posix_clock *clk = pccontext->clk;
	int err = 0;
	if (clk->ops.release)
		err = clk->ops.release(pccontext);
	kfree(pccontext);
	fp->private_data = nullptr;
	return err;
}

static const file_ops_table posix_clock_file_operations = {
	.read = posix_clock_read,
	.poll = posix_clock_poll,
	.unlocked_ioctl = posix_clock_ioctl,
	.open = posix_clock_open,
	.release = posix_clock_release,
};

int posix_clock_register(posix_clock *clk, u32 devid)
{
	init_rwsem(&clk->rwsem);
	clk->zombie = false;
	cdev_init(&clk->chardev, &posix_clock_file_operations);
	clk->chardev.owner_module = clk->ops.owner;
	int err = cdev_add(&clk->chardev, devid, 1);
	if (err)
		pr_err("%s unable to add device %d:%d\n", "posix-clock", devid >> 20, devid & 0xfffff);
	return err;
}

void posix_clock_unregister(posix_clock *clk)
{
	cdev_del(&clk->chardev);
	down_write(&clk->rwsem);
	clk->zombie = true;
	up_write(&clk->rwsem);
}

// --- Clock-table slots ------------------------------------------------------------

// A descriptor clock id resolved: the file held and the clock's semaphore
// read-held, or an error.
struct posix_clock_desc {
	file *fp;
	posix_clock *clk;
};

static int get_clock_desc(clockid_t id, posix_clock_desc *cd)
{
	file *fp = fget((unsigned int)clockid_to_fd(id));
	if (!fp)
		return -EINVAL;
	if (fp->ops != &posix_clock_file_operations || !fp->private_data) {
		fput(fp);
		return -EINVAL;
	}
	cd->fp = fp;
	cd->clk = get_posix_clock(fp);
	if (!cd->clk) {
		fput(fp);
		return -ENODEV;
	}
	return 0;
}

static void put_clock_desc(posix_clock_desc *cd)
{
	put_posix_clock(cd->clk);
	fput(cd->fp);
}

static int pc_clock_adjtime(clockid_t id, timex_record *tx)
{
	posix_clock_desc cd;
	int err = get_clock_desc(id, &cd);
	if (err)
		return err;
	if (!(cd.fp->mode_bits & FILE_MODE_WRITE))
		err = -EACCES;
	else if (cd.clk->ops.clock_adjtime)
		err = cd.clk->ops.clock_adjtime(cd.clk, tx);
	else
		err = -EOPNOTSUPP;
	put_clock_desc(&cd);
	return err;
}

static int pc_clock_gettime(clockid_t id, timespec64 *ts)
{
	posix_clock_desc cd;
	int err = get_clock_desc(id, &cd);
	if (err)
		return err;
	err = cd.clk->ops.clock_gettime ? cd.clk->ops.clock_gettime(cd.clk, ts) : -EOPNOTSUPP;
	put_clock_desc(&cd);
	return err;
}

static int pc_clock_getres(clockid_t id, timespec64 *ts)
{
	posix_clock_desc cd;
	int err = get_clock_desc(id, &cd);
	if (err)
		return err;
	err = cd.clk->ops.clock_getres ? cd.clk->ops.clock_getres(cd.clk, ts) : -EOPNOTSUPP;
	put_clock_desc(&cd);
	return err;
}

static int pc_clock_settime(clockid_t id, const timespec64 *ts)
{
	if (!timespec64_valid_strict(ts))
		return -EINVAL;
	posix_clock_desc cd;
	int err = get_clock_desc(id, &cd);
	if (err)
		return err;
	if (!(cd.fp->mode_bits & FILE_MODE_WRITE))
		err = -EACCES;
	else if (cd.clk->ops.clock_settime)
		err = cd.clk->ops.clock_settime(cd.clk, ts);
	else
		err = -EOPNOTSUPP;
	put_clock_desc(&cd);
	return err;
}

constexpr posix_clock_ops_table clock_posix_dynamic = {
	.get_resolution = pc_clock_getres,
	.set_time = pc_clock_settime,
	.get_timespec = pc_clock_gettime,
	.adjust_clock = pc_clock_adjtime,
};
