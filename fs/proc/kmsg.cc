// /proc/kmsg: the kernel log's destructive reader as a file, for the one
// log daemon that drains it; the reading itself is the log's.
#include "internal.h"

#include <omvek/init.h>
#include <omvek/syslog.h>

namespace {

int kmsg_open(inode *ino, file *f) { return kmsg_proc_ops.open(ino, f); }
int kmsg_release(inode *ino, file *f) { return kmsg_proc_ops.release(ino, f); }
ssize_t kmsg_read(file *f, char __user *buf, size_t count, loff_t *ppos)
{
	return kmsg_proc_ops.read(f, buf, count, ppos);
}
unsigned int kmsg_poll(file *f, poll_wait_table *wait) { return kmsg_proc_ops.poll(f, wait); }

const proc_ops_table kmsg_ops = {
	.flags = PROC_ENTRY_PERMANENT,
	.open = kmsg_open,
	.read = kmsg_read,
	.lseek = generic_file_llseek,
	.release = kmsg_release,
	.poll = kmsg_poll,
};

int __init proc_kmsg_init(void)
{
	proc_create("kmsg", 0400, nullptr, &kmsg_ops);
	return 0;
}
fs_initcall(proc_kmsg_init);

} // namespace
