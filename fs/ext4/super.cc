// The ext4 message paths: plain messages, warnings about a volume and
// warnings about one inode.
#include "ext4.h"

#include <omvek/fs.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/sprintf.h>

#include <stdarg.h>

// stand-in(fs/ext4): the three rate limiters and the warning and message
// counters of the volume; every message is printed.
void __ext4_msg(const superblock *sb, const char *prefix, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	va_format_record vaf = {fmt, &args};
	if (sb)
		printk("%sEXT4-fs (%s): %pV\n", prefix, sb->s_ident, &vaf);
	else
		printk("%sEXT4-fs: %pV\n", prefix, &vaf);
	va_end(args);
}

void __ext4_warning(const superblock *sb, const char *function, unsigned int line, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	va_format_record vaf = {fmt, &args};
	printk(KERN_WARNING "EXT4-fs warning (device %s): %s:%d: %pV\n", sb ? sb->s_ident : "?", function,
	       line, &vaf);
	va_end(args);
}

void __ext4_warning_inode(const inode *inode, const char *function, unsigned int line, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	va_format_record vaf = {fmt, &args};
	printk(KERN_WARNING "EXT4-fs warning (device %s): %s:%d: inode #%lu: comm %s: %pV\n",
	       inode && inode->sb ? inode->sb->s_ident : "?", function, line, inode ? inode->ino : 0UL,
	       current->comm, &vaf);
	va_end(args);
}
