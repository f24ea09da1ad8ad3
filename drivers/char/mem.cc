// Character major 1, "mem": one open routine picks the node's operations by
// minor number from a fixed table.
//
// stand-in(drivers/char): the null, port, zero, full, random and urandom
// rows; only the kernel log's node (minor 11) is built, the others are
// empty rows (opening them gives -ENXIO) until they arrive.
// stand-in(drivers/base): the "mem" device class and its nodes; user
// programs make the nodes with mknod. The terminal core is started by its
// own initialisation call instead of from here.
#include <omvek/cdev.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/syslog.h>

namespace {

constexpr unsigned int mem_major = 1;

// One row: the node's name, its operations, the open-mode bits every file
// of it gets, and the permission mode of its node (0: the default).
struct memdev_entry {
	const char *name;
	const file_ops_table *fops;
	unsigned int fmode;
	umode_t mode;
};

constexpr memdev_entry empty_row = {nullptr, nullptr, 0, 0};
constexpr memdev_entry devlist[12] = {
	empty_row, empty_row, empty_row, empty_row, empty_row, empty_row,
	empty_row, empty_row, empty_row, empty_row, empty_row,
	{"kmsg", &devkmsg_file_ops, 0, 0644},
};

} // namespace

static int memory_open(inode *ino, file *filp)
{
	unsigned int minor = MINOR(ino->rdev);

	if (minor >= ARRAY_SIZE(devlist) || !devlist[minor].fops)
		return -ENXIO;
	const memdev_entry &dev = devlist[minor];
	filp->ops = dev.fops;
	filp->mode_bits |= dev.fmode;
	if (dev.fops->open)
		return dev.fops->open(ino, filp);
	return 0;
}

static const file_ops_table memory_fops = {
	.llseek = noop_llseek,
	.open = memory_open,
};

static int __init chr_dev_init(void)
{
	if (__register_chrdev(mem_major, 0, 256, "mem", &memory_fops))
		printk("unable to get major %d for memory devs\n", mem_major);
	return 0;
}
fs_initcall(chr_dev_init);
