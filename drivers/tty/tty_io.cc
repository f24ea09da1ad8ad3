// /dev/console, the character device (5, 1) that process 1 opens as its
// standard input, output and error.
//
// stand-in(drivers/tty): the terminal layer (terminals, line disciplines,
// the serial core and the console's terminal redirection); until it exists
// /dev/console writes straight to the kernel consoles and reads the first
// serial port by polling, without echo or line editing.
#include <omvek/cdev.h>
#include <omvek/console.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/file.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/panic.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/uaccess.h>
#include <asm/io.h>

namespace {

constexpr unsigned int serial_base = 0x3f8;	// the first serial port
constexpr unsigned int serial_lsr = serial_base + 5;
constexpr u8 lsr_data_ready = 0x01;

cdev console_cdev;

// Shows text on every enabled console, after what the log has pending.
void console_show(const char *text, unsigned int len)
{
	console_lock();
	int cookie = console_srcu_read_lock();
	console *con;
	for_each_console(con) {
		if ((con->flags & CONSOLE_ON) && con->write)
			con->write(con, text, len);
	}
	console_srcu_read_unlock(cookie);
	console_unlock();
}

ssize_t console_write(file *, const char *ubuf, size_t count, loff_t *)
{
	char buf[256];
	size_t done = 0;
	// Records logged before the write come out before it.
	console_lock();
	console_unlock();
	while (done < count) {
		size_t n = min(count - done, sizeof(buf));
		size_t left = copy_from_user(buf, ubuf + done, n);
		if (n > left)
			console_show(buf, (unsigned int)(n - left));
		done += n - left;
		// A short write reports what went out; nothing at all is a fault.
		if (left)
			return done ? (ssize_t)done : -EFAULT;
	}
	return (ssize_t)done;
}

// Waits for the first byte, then takes what else has arrived.
ssize_t console_read(file *f, char *ubuf, size_t count, loff_t *)
{
	size_t done = 0;
	if (!count)
		return 0;
	while (!(inb(serial_lsr) & lsr_data_ready)) {
		if (f->status_flags & O_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(current))
			return -ERESTARTSYS;
		schedule_timeout_interruptible(1);
	}
	while (done < count && (inb(serial_lsr) & lsr_data_ready)) {
		char c = (char)inb(serial_base);
		if (c == '\r')
			c = '\n';
		if (copy_to_user(ubuf + done, &c, 1))
			return done ? (ssize_t)done : -EFAULT;
		done++;
	}
	return (ssize_t)done;
}

const file_ops_table console_fops = {
	.llseek = noop_llseek,
	.read = console_read,
	.write = console_write,
};

int __init tty_init(void)
{
	cdev_init(&console_cdev, &console_fops);
	if (cdev_add(&console_cdev, MKDEV(5, 1), 1) || register_chrdev_region(MKDEV(5, 1), 1, "/dev/console") < 0)
		panic("Couldn't register /dev/console driver\n");
	return 0;
}
fs_initcall(tty_init);

} // namespace
