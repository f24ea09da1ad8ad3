// /proc/devices: the registered character majors, then the block majors.
// Positions below 512 are character majors, the rest block majors - 512.
#include "internal.h"

#include <omvek/blkdev.h>
#include <omvek/cdev.h>
#include <omvek/init.h>
#include <omvek/seq_file.h>

namespace {

constexpr loff_t DEVINFO_BLOCK_BASE = CHRDEV_MAJOR_MAX;
constexpr loff_t DEVINFO_END = 2 * CHRDEV_MAJOR_MAX;

int devinfo_show(seq_file *f, void *v)
{
	loff_t i = *(loff_t *)v;
	if (i < DEVINFO_BLOCK_BASE) {
		if (i == 0)
			seq_puts(f, "Character devices:\n");
		chrdev_show(f, (unsigned int)i);
	} else {
		i -= DEVINFO_BLOCK_BASE;
		if (i == 0)
			seq_puts(f, "\nBlock devices:\n");
		blkdev_show(f, (long)i);
	}
	return 0;
}

void *devinfo_start(seq_file *, loff_t *pos)
{
	return *pos < DEVINFO_END ? pos : nullptr;
}

void *devinfo_next(seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	return *pos < DEVINFO_END ? pos : nullptr;
}

void devinfo_stop(seq_file *, void *) {}

const seq_ops_table devinfo_ops = {
	.start = devinfo_start,
	.stop = devinfo_stop,
	.next = devinfo_next,
	.show = devinfo_show,
};

int __init proc_devices_init(void)
{
	proc_dir_entry *pde = proc_create_seq("devices", 0, nullptr, &devinfo_ops);
	if (pde)
		pde->flags |= PROC_ENTRY_FLAG_PERMANENT;
	return 0;
}
fs_initcall(proc_devices_init);

} // namespace
