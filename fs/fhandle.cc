// File handles from user space: name_to_handle_at turns a path into the
// file system's persistent name of the file, open_by_handle_at opens a
// file from such a name relative to a mount.
#include <omvek/capability.h>
#include <omvek/dcache.h>
#include <omvek/errno.h>
#include <omvek/err.h>
#include <omvek/exportfs.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/fs_struct.h>
#include <omvek/mount.h>
#include <omvek/namei.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/syscalls.h>
#include <omvek/uaccess.h>
#include <omvek/user_namespace.h>
#include <asm/ptrace.h>

#include "mount.h"

namespace {

// The record user space passes: a size, the file system's handle type and
// size bytes of opaque handle data.
struct user_file_handle {
	u32 handle_bytes;
	s32 handle_type;
};
static_assert(sizeof(user_file_handle) == 8);

constexpr u32 MAX_HANDLE_SZ = 128;
static_assert(MAX_HANDLE_SZ == MAX_HANDLE_WORDS * 4);

// The identifier-only request shares its bit with AT_REMOVEDIR.
constexpr int AT_HANDLE_FID = AT_REMOVEDIR;

struct kernel_file_handle {
	user_file_handle hdr;
	fid body;
};

int do_sys_name_to_handle(const path *p, user_file_handle __user *ufh, int __user *mnt_id, int fh_flags)
{
	const export_ops_table *ops = p->dentry->super->s_export_ops;
	if (!ops || (!(fh_flags & EXPORT_FH_FID) && !ops->fh_to_dentry))
		return -EOPNOTSUPP;

	user_file_handle hdr;
	if (copy_from_user(&hdr, ufh, sizeof(hdr)))
		return -EFAULT;
	if (hdr.handle_bytes > MAX_HANDLE_SZ)
		return -EINVAL;

	auto *h = (kernel_file_handle *)kzalloc(sizeof(kernel_file_handle), GFP_KERNEL);
	if (!h)
		return -ENOMEM;
	int words = (int)(hdr.handle_bytes >> 2);
	int type = exportfs_encode_fh(p->dentry, &h->body, &words, fh_flags);
	h->hdr.handle_type = type;
	h->hdr.handle_bytes = (u32)words * 4;

	long ret = 0;
	size_t out = sizeof(user_file_handle) + h->hdr.handle_bytes;
	if (h->hdr.handle_bytes > hdr.handle_bytes || type == FILEID_INVALID || type < 0) {
		// The caller learns the size needed from the header alone.
		if (type == FILEID_INVALID || type == -ENOSPC || type >= 0)
			ret = -EOVERFLOW;
		else
			ret = type;
		out = sizeof(user_file_handle);
	}
	if (put_user(real_mount(p->mnt)->mount_id, mnt_id) || copy_to_user(ufh, h, out))
		ret = -EFAULT;
	kfree(h);
	return (int)ret;
}

// The mount a handle is opened through: the caller's working directory's
// for AT_FDCWD, else the open descriptor's. A counted reference.
int handle_mount(int mountdirfd, path *root)
{
	if (mountdirfd == AT_FDCWD) {
		get_fs_pwd(current->fs, root);
		dput(root->dentry);
		root->dentry = nullptr;
		return 0;
	}
	fd_ref f = fdget((unsigned int)mountdirfd);
	if (!fd_file(f))
		return -EBADF;
	root->mnt = mntget(fd_file(f)->path.mnt);
	root->dentry = nullptr;
	fdput(f);
	return 0;
}

// Handles bypass directory search permissions, so a decoded dentry is only
// usable when it lies below the root of the mount it is opened through:
// otherwise a handle would reach out of a bind mount or a chroot.
int handle_to_path(int mountdirfd, user_file_handle __user *ufh, path *out)
{
	if (!ns_capable(&init_user_ns, CAP_DAC_READ_SEARCH))
		return -EPERM;
	user_file_handle hdr;
	if (copy_from_user(&hdr, ufh, sizeof(hdr)))
		return -EFAULT;
	if (!hdr.handle_bytes || hdr.handle_bytes > MAX_HANDLE_SZ)
		return -EINVAL;
	auto *h = (kernel_file_handle *)kzalloc(sizeof(kernel_file_handle), GFP_KERNEL);
	if (!h)
		return -ENOMEM;
	int err = -EFAULT;
	if (!copy_from_user(h->body.raw, ufh + 1, hdr.handle_bytes)) {
		path root;
		err = handle_mount(mountdirfd, &root);
		if (!err) {
			dentry *d = exportfs_decode_fh(root.mnt, &h->body, (int)(hdr.handle_bytes >> 2),
						       hdr.handle_type, exportfs_dentry_under_mount, root.mnt);
			if (IS_ERR(d)) {
				err = (int)PTR_ERR(d);
				mntput(root.mnt);
			} else {
				out->mnt = root.mnt;
				out->dentry = d;
			}
		}
	}
	kfree(h);
	return err;
}

} // namespace

long __ia32_sys_name_to_handle_at(entry_register_frame *regs)
{
	int dfd = (int)regs->bx;
	const char __user *name = (const char __user *)regs->cx;
	auto *ufh = (user_file_handle __user *)regs->dx;
	int __user *mnt_id = (int __user *)regs->si;
	int flag = (int)regs->di;
	if (flag & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_OK | AT_HANDLE_FID))
		return -EINVAL;
	unsigned int lookup = 0;
	if (flag & AT_SYMLINK_FOLLOW)
		lookup |= WALK_FOLLOW_LAST;
	if (flag & AT_EMPTY_OK)
		lookup |= WALK_ALLOW_EMPTY;
	path p;
	int err = user_path_at(dfd, name, lookup, &p);
	if (err)
		return err;
	err = do_sys_name_to_handle(&p, ufh, mnt_id, (flag & AT_HANDLE_FID) ? EXPORT_FH_FID : 0);
	path_put(&p);
	return err;
}

long __ia32_sys_open_by_handle_at(entry_register_frame *regs)
{
	int mountdirfd = (int)regs->bx;
	auto *ufh = (user_file_handle __user *)regs->cx;
	int flags = (int)regs->dx;
	path p;
	int err = handle_to_path(mountdirfd, ufh, &p);
	if (err)
		return err;
	int fd = get_unused_fd_flags((unsigned int)flags);
	if (fd >= 0) {
		file *f = file_open_root(&p, "", flags, 0);
		if (IS_ERR(f)) {
			put_unused_fd((unsigned int)fd);
			fd = (int)PTR_ERR(f);
		} else {
			fd_install((unsigned int)fd, f);
		}
	}
	path_put(&p);
	return fd;
}
