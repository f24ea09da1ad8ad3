// ramfs: every file, directory and link lives only in the page cache and
// the dentry cache. The generic library does the work; ramfs wires it up,
// creates inodes and parses its one option.
#include <omvek/ramfs.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs_context.h>
#include <omvek/init.h>
#include <omvek/kstrtox.h>
#include <omvek/libfs.h>
#include <omvek/namei.h>
#include <omvek/statfs.h>
#include <omvek/pagemap.h>
#include <omvek/printk.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/splice.h>
#include <omvek/timekeeping.h>

// stand-in(fs): the file-size limit with SIGXFSZ comes with resource limits.
const file_ops_table ramfs_file_operations = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = generic_file_mmap,
	.fsync = noop_fsync,
	.splice_write = iter_file_splice_write,
	.splice_read = copy_splice_read,
};

const inode_ops_table ramfs_file_inode_operations = {
	.setattr = simple_setattr,
	.getattr = simple_getattr,
};

static int ramfs_mknod(mnt_idmap *, inode *dir, dentry *d, umode_t mode, u32 dev)
{
	inode *ino = ramfs_get_inode(dir->sb, dir, mode, dev);
	if (!ino)
		return -ENOSPC;
	d_instantiate(d, ino);
	// Pinned until unlinked: the dentry cache is the directory.
	dget(d);
	dir->modify_time = inode_set_ctime_current(dir);
	return 0;
}

static int ramfs_mkdir(mnt_idmap *idmap, inode *dir, dentry *d, umode_t mode)
{
	int err = ramfs_mknod(idmap, dir, d, mode | S_IFDIR, 0);
	if (!err)
		inc_nlink(dir);
	return err;
}

static int ramfs_create(mnt_idmap *idmap, inode *dir, dentry *d, umode_t mode, bool)
{
	return ramfs_mknod(idmap, dir, d, mode | S_IFREG, 0);
}

// stand-in(fs): page_symlink and page_get_link come with the path walk's
// symlink helpers; the target is written through the same page-cache
// operations here and read back from the first page.
static int ramfs_page_symlink(inode *ino, const char *symname, unsigned int len)
{
	address_space *mapping = ino->mapping;
	page *pg;
	void *fsdata = nullptr;
	if (len > PAGE_SIZE)
		return -ENAMETOOLONG;
	int err = mapping->ops->write_begin(nullptr, mapping, 0, len, &pg, &fsdata);
	if (err)
		return err;
	char *kaddr = (char *)kmap_local_page(pg);
	memcpy(kaddr, symname, len);
	kunmap_local(kaddr);
	err = mapping->ops->write_end(nullptr, mapping, 0, len, len, pg, fsdata);
	if (err < 0)
		return err;
	// The size is the target's length without its terminating zero.
	i_size_write(ino, len - 1);
	return 0;
}

static void ramfs_put_link(void *arg) { folio_put(static_cast<folio *>(arg)); }

static const char *ramfs_get_link(dentry *, inode *ino, delayed_call *done)
{
	folio *f = read_cache_folio(ino->mapping, 0, nullptr, nullptr);
	if (IS_ERR(f))
		return (const char *)f;
	done->fn = ramfs_put_link;
	done->arg = f;
	char *kaddr = (char *)folio_address(f);
	kaddr[min_t(loff_t, i_size_read(ino), (loff_t)PAGE_SIZE - 1)] = 0;
	return kaddr;
}

static int ramfs_symlink(mnt_idmap *, inode *dir, dentry *d, const char *symname)
{
	inode *ino = ramfs_get_inode(dir->sb, dir, S_IFLNK | 0777, 0);
	if (!ino)
		return -ENOSPC;
	int err = ramfs_page_symlink(ino, symname, (unsigned int)strlen(symname) + 1);
	if (err) {
		iput(ino);
		return err;
	}
	d_instantiate(d, ino);
	dget(d);
	dir->modify_time = inode_set_ctime_current(dir);
	return 0;
}

static const inode_ops_table ramfs_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = ramfs_create,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = ramfs_symlink,
	.mkdir = ramfs_mkdir,
	.rmdir = simple_rmdir,
	.mknod = ramfs_mknod,
	.rename = simple_rename,
	// stand-in(fs): ramfs_tmpfile needs finish_open from the open paths.
};

static const inode_ops_table ramfs_symlink_inode_operations = {.get_link = ramfs_get_link};

static int ramfs_show_options(seq_file *m, dentry *root)
{
	auto *fsi = static_cast<ramfs_fs_info *>(root->super->s_fs_private);
	if (fsi->mount_opts.mode != RAMFS_DEFAULT_MODE)
		seq_printf(m, ",mode=%o", fsi->mount_opts.mode);
	return 0;
}

static const super_ops_table ramfs_ops = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
	.show_options = ramfs_show_options,
};

inode *ramfs_get_inode(superblock *sb, const inode *dir, umode_t mode, u32 dev)
{
	inode *ino = new_inode(sb);
	if (!ino)
		return nullptr;
	ino->ino = get_next_ino();
	inode_init_owner(nullptr, ino, dir, mode);
	ino->mapping->ops = &ram_aops;
	mapping_set_gfp_mask(ino->mapping, GFP_HIGHUSER);
	mapping_set_unevictable(ino->mapping);
	simple_inode_init_ts(ino);

	switch (mode & S_IFMT) {
	case S_IFREG:
		ino->ops = &ramfs_file_inode_operations;
		ino->file_ops = &ramfs_file_operations;
		break;
	case S_IFDIR:
		ino->ops = &ramfs_dir_inode_operations;
		ino->file_ops = &simple_dir_operations;
		// "." counts as a link of its own.
		inc_nlink(ino);
		break;
	case S_IFLNK:
		ino->ops = &ramfs_symlink_inode_operations;
		inode_nohighmem(ino);
		break;
	default:
		init_special_inode(ino, mode, dev);
		break;
	}
	return ino;
}

int ramfs_fill_super(superblock *sb, fs_context *)
{
	auto *fsi = static_cast<ramfs_fs_info *>(sb->s_fs_private);
	sb->s_maxbytes = (1ll << 44) - PAGE_SIZE;
	sb->s_block_size = PAGE_SIZE;
	sb->s_block_bits = PAGE_SHIFT;
	sb->s_fs_magic = RAMFS_MAGIC;
	sb->s_ops = &ramfs_ops;
	sb->s_time_granularity = 1;

	inode *ino = ramfs_get_inode(sb, nullptr, S_IFDIR | fsi->mount_opts.mode, 0);
	sb->s_root_dentry = d_make_root(ino);
	return sb->s_root_dentry ? 0 : -ENOMEM;
}

static int ramfs_get_tree(fs_context *fc) { return get_tree_nodev(fc, ramfs_fill_super); }

static void ramfs_free_fc(fs_context *fc) { kfree(fc->fs_info); }

enum { Opt_mode };

static constexpr fs_param_spec ramfs_fs_parameters[] = {
	fsparam_u32oct("mode", Opt_mode),
	fsparam_end(),
};

// "mode" is octal; "source" is the generic handler's; anything else is
// accepted and ignored.
static int ramfs_parse_param(fs_context *fc, mount_param *param)
{
	auto *fsi = static_cast<ramfs_fs_info *>(fc->fs_info);
	param_result result;
	int opt = fs_parse(fc, ramfs_fs_parameters, param, &result);
	if (opt == -ENOPARAM) {
		opt = vfs_parse_fs_param_source(fc, param);
		if (opt != -ENOPARAM)
			return opt;
		return 0;
	}
	if (opt < 0)
		return opt;
	if (opt == Opt_mode)
		fsi->mount_opts.mode = (umode_t)(result.uint_32 & 07777);
	return 0;
}

static const fs_context_ops_table ramfs_context_ops = {
	.free = ramfs_free_fc,
	.parse_param = ramfs_parse_param,
	.get_tree = ramfs_get_tree,
};

int ramfs_init_fs_context(fs_context *fc)
{
	auto *fsi = static_cast<ramfs_fs_info *>(kzalloc(sizeof(ramfs_fs_info), GFP_KERNEL));
	if (!fsi)
		return -ENOMEM;
	fsi->mount_opts.mode = RAMFS_DEFAULT_MODE;
	fc->fs_info = fsi;
	fc->ctx_ops = &ramfs_context_ops;
	return 0;
}

void ramfs_kill_sb(superblock *sb)
{
	kfree(sb->s_fs_private);
	kill_litter_super(sb);
}

fs_type ramfs_fs_type = {
	.type_name = "ramfs",
	.type_flags = FS_USERNS_MOUNT,
	.init_context = ramfs_init_fs_context,
	.param_table = ramfs_fs_parameters,
	.kill_instance = ramfs_kill_sb,
};

static int __init init_ramfs_fs(void)
{
	return register_filesystem(&ramfs_fs_type);
}
fs_initcall(init_ramfs_fs);
