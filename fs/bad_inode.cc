// Bad inodes: an inode whose reading or checking failed stays in memory for
// the references others already hold, but every operation on it fails with
// EIO, and it is unhashed so that the next lookup reads it afresh.
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>

namespace {

dentry *bad_lookup(inode *, dentry *, unsigned int) { return (dentry *)ERR_PTR(-EIO); }
const char *bad_get_link(dentry *, inode *, delayed_call *) { return (const char *)ERR_PTR(-EIO); }
int bad_permission(mnt_idmap *, inode *, int) { return -EIO; }
posix_acl *bad_get_inode_acl(inode *, int, bool) { return (posix_acl *)ERR_PTR(-EIO); }
int bad_readlink(dentry *, char *, int) { return -EIO; }
int bad_create(mnt_idmap *, inode *, dentry *, umode_t, bool) { return -EIO; }
int bad_link(dentry *, inode *, dentry *) { return -EIO; }
int bad_unlink(inode *, dentry *) { return -EIO; }
int bad_symlink(mnt_idmap *, inode *, dentry *, const char *) { return -EIO; }
int bad_mkdir(mnt_idmap *, inode *, dentry *, umode_t) { return -EIO; }
int bad_rmdir(inode *, dentry *) { return -EIO; }
int bad_mknod(mnt_idmap *, inode *, dentry *, umode_t, u32) { return -EIO; }
int bad_rename(mnt_idmap *, inode *, dentry *, inode *, dentry *, unsigned int) { return -EIO; }
int bad_setattr(mnt_idmap *, dentry *, iattr *) { return -EIO; }
int bad_getattr(mnt_idmap *, const path *, kstat *, u32, unsigned int) { return -EIO; }
ssize_t bad_listxattr(dentry *, char *, size_t) { return -EIO; }
int bad_fiemap(inode *, fiemap_extent_info *, u64, u64) { return -EIO; }
int bad_update_time(inode *, int) { return -EIO; }
int bad_atomic_open(inode *, dentry *, file *, unsigned int, umode_t) { return -EIO; }
int bad_tmpfile(mnt_idmap *, inode *, file *, umode_t) { return -EIO; }
int bad_set_acl(mnt_idmap *, dentry *, posix_acl *, int) { return -EIO; }

int bad_file_open(inode *, file *) { return -EIO; }

const inode_ops_table eio_inode_ops = {
	.lookup = bad_lookup,
	.get_link = bad_get_link,
	.permission = bad_permission,
	.get_inode_acl = bad_get_inode_acl,
	.readlink = bad_readlink,
	.create = bad_create,
	.link = bad_link,
	.unlink = bad_unlink,
	.symlink = bad_symlink,
	.mkdir = bad_mkdir,
	.rmdir = bad_rmdir,
	.mknod = bad_mknod,
	.rename = bad_rename,
	.setattr = bad_setattr,
	.getattr = bad_getattr,
	.listxattr = bad_listxattr,
	.fiemap = bad_fiemap,
	.update_time = bad_update_time,
	.atomic_open = bad_atomic_open,
	.tmpfile = bad_tmpfile,
	.set_acl = bad_set_acl,
};

const file_ops_table eio_file_ops = {
	.open = bad_file_open,
};

} // namespace

void make_bad_inode(inode *ino)
{
	remove_inode_hash(ino);
	ino->i_mode = S_IFREG;
	timespec64 now = current_time(ino);
	ino->access_time = ino->modify_time = ino->change_time = now;
	ino->ops = &eio_inode_ops;
	ino->op_flags &= ~IOP_XATTR;
	ino->file_ops = &eio_file_ops;
}

bool is_bad_inode(const inode *ino)
{
	return ino->ops == &eio_inode_ops;
}

void iget_failed(inode *ino)
{
	make_bad_inode(ino);
	unlock_new_inode(ino);
	iput(ino);
}
