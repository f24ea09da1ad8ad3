// The ext4 message paths: plain messages, warnings about a volume and
// warnings about one inode.
#include "ext4.h"

#include <omvek/dcache.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/fs_context.h>
#include <omvek/init.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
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

namespace {

const fs_context_ops_table ext4_context_ops = {
	.free = ext4_fc_free,
	.parse_param = ext4_parse_param,
	.get_tree = ext4_get_tree,
	.reconfigure = ext4_reconfigure,
};

} // namespace

int ext4_init_fs_context(fs_context *fc)
{
	auto *ctx = static_cast<ext4_option_ctx *>(kzalloc(sizeof(ext4_option_ctx), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	fc->fs_info = ctx;
	fc->super_flags |= SB_I_VERSION;
	fc->ctx_ops = &ext4_context_ops;
	return 0;
}

// stand-in(fs/ext4): the mount sequence (opening the named block device and
// ext4_fill_super); until it exists no ext4 volume can be mounted.
int ext4_get_tree(fs_context *fc)
{
	return -ENODEV;
}

// stand-in(fs/ext4): the remount transitions (read-only and back, journal
// and error state); only the options are checked and applied.
int ext4_reconfigure(fs_context *fc)
{
	superblock *sb = fc->root_dentry->super;
	int err = ext4_check_opt_consistency(fc, sb);
	if (err)
		return err;
	ext4_apply_options(fc, EXT4_SB(sb), sb);
	return 0;
}

// stand-in(fs/ext4): releasing the journal device and the volume's block
// device at unmount.
void ext4_kill_sb(superblock *sb)
{
	kill_anon_super(sb);
}

fs_type ext4_fs_type = {
	.type_name = "ext4",
	.type_flags = FS_REQUIRES_DEV,
	.init_context = ext4_init_fs_context,
	.param_table = ext4_param_specs,
	.kill_instance = ext4_kill_sb,
};

fs_type ext3_fs_type = {
	.type_name = "ext3",
	.type_flags = FS_REQUIRES_DEV,
	.init_context = ext4_init_fs_context,
	.param_table = ext4_param_specs,
	.kill_instance = ext4_kill_sb,
};

fs_type ext2_fs_type = {
	.type_name = "ext2",
	.type_flags = FS_REQUIRES_DEV,
	.init_context = ext4_init_fs_context,
	.param_table = ext4_param_specs,
	.kill_instance = ext4_kill_sb,
};

// Creates the record caches, then registers the three names; failing to take over "ext3" or "ext2" only
// warns, failing "ext4" undoes them and fails the start-up.
static int __init ext4_init_fs(void)
{
	int err = ext4_init_es();
	if (err)
		return err;
	err = ext4_init_pending();
	if (err) {
		ext4_exit_es();
		return err;
	}
	err = register_filesystem(&ext3_fs_type);
	if (err)
		printk(KERN_WARNING "EXT4-fs: Unable to register as ext3 (%d)\n", err);
	int err2 = register_filesystem(&ext2_fs_type);
	if (err2)
		printk(KERN_WARNING "EXT4-fs: Unable to register as ext2 (%d)\n", err2);
	int err4 = register_filesystem(&ext4_fs_type);
	if (err4) {
		if (!err)
			(void)unregister_filesystem(&ext3_fs_type);
		if (!err2)
			(void)unregister_filesystem(&ext2_fs_type);
		ext4_exit_pending();
		ext4_exit_es();
		return err4;
	}
	return 0;
}
fs_initcall(ext4_init_fs);
