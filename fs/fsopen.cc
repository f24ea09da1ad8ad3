// The file-system context calls: fsopen makes a context for a new mount,
// fspick one for reconfiguring a mounted file system, and fsconfig feeds
// either parameters and commands. Reading the descriptor returns the
// context's messages.
#include <omvek/anon_inodes.h>
#include <omvek/capability.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/fs_context.h>
#include <omvek/fs_struct.h>
#include <omvek/mount.h>
#include <omvek/namei.h>
#include <omvek/rwsem.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/syscalls.h>
#include <omvek/uaccess.h>
#include <omvek/user_namespace.h>
#include <asm/ptrace.h>

namespace {

constexpr unsigned int FSOPEN_CLOEXEC = 0x1;
constexpr unsigned int FSPICK_CLOEXEC = 0x1, FSPICK_SYMLINK_NOFOLLOW = 0x2,
		       FSPICK_NO_AUTOMOUNT = 0x4, FSPICK_EMPTY_PATH = 0x8;

enum fsconfig_command : unsigned int {
	FSCONFIG_SET_FLAG = 0,
	FSCONFIG_SET_STRING = 1,
	FSCONFIG_SET_BINARY = 2,
	FSCONFIG_SET_PATH = 3,
	FSCONFIG_SET_PATH_EMPTY = 4,
	FSCONFIG_SET_FD = 5,
	FSCONFIG_CMD_CREATE = 6,
	FSCONFIG_CMD_RECONFIGURE = 7,
	FSCONFIG_CMD_CREATE_EXCL = 8,
};

// Longest key and string value fsconfig copies.
constexpr long fsconfig_max_text = 256;

ssize_t fscontext_read(file *f, char __user *buf, size_t len, loff_t *)
{
	fs_context *fc = (fs_context *)f->private_data;
	context_log *ring = fc->log_ring;
	int ret = mutex_lock_interruptible(&fc->uapi_mutex);
	if (ret < 0)
		return ret;
	if (ring->put_index == ring->take_index) {
		mutex_unlock(&fc->uapi_mutex);
		return -ENODATA;
	}
	// The oldest message stays when it does not fit.
	const char *oldest = ring->messages[ring->take_index & 7];
	size_t n = strlen(oldest);
	if (n > len) {
		mutex_unlock(&fc->uapi_mutex);
		return -EMSGSIZE;
	}
	bool owned;
	char *p = context_log_take(ring, &owned);
	mutex_unlock(&fc->uapi_mutex);
	ret = copy_to_user(buf, p, n) ? -EFAULT : (int)n;
	if (owned)
		kfree(p);
	return ret;
}

int fscontext_release(inode *, file *f)
{
	fs_context *fc = (fs_context *)f->private_data;
	if (fc) {
		f->private_data = nullptr;
		put_fs_context(fc);
	}
	return 0;
}

const file_ops_table fscontext_fops = {
	.read = fscontext_read,
	.release = fscontext_release,
};

int fscontext_alloc_log(fs_context *fc)
{
	context_log *ring = (context_log *)kzalloc(sizeof(*ring), GFP_KERNEL);
	if (!ring)
		return -ENOMEM;
	ring->refs = 1;
	ring->owner_module = fc->fs_type_ref->owner_module;
	fc->log_ring = ring;
	return 0;
}

// A descriptor for fc; the context is put on failure.
int fscontext_create_fd(fs_context *fc, unsigned int o_flags)
{
	int fd = get_unused_fd_flags(o_flags);
	if (fd < 0) {
		put_fs_context(fc);
		return fd;
	}
	file *f = anon_inode_getfile("[fscontext]", &fscontext_fops, fc, (int)(O_RDWR | o_flags));
	if (IS_ERR(f)) {
		put_unused_fd((unsigned int)fd);
		put_fs_context(fc);
		return (int)PTR_ERR(f);
	}
	fd_install((unsigned int)fd, f);
	return fd;
}

int vfs_cmd_create(fs_context *fc, bool exclusive)
{
	if (fc->stage != FS_CONTEXT_CREATE_PARAMS)
		return -EBUSY;
	if (!mount_capable(fc))
		return -EPERM;
	if (exclusive && fs_context_is_legacy(fc))
		return -EOPNOTSUPP;
	fc->stage = FS_CONTEXT_CREATING;
	fc->exclusive_sb = exclusive;
	int ret = vfs_get_tree(fc);
	if (ret) {
		fc->stage = FS_CONTEXT_FAILED;
		return ret;
	}
	up_write(&fc->root_dentry->super->s_umount);
	fc->stage = FS_CONTEXT_AWAITING_MOUNT;
	return 0;
}

int vfs_cmd_reconfigure(fs_context *fc)
{
	if (fc->stage != FS_CONTEXT_RECONF_PARAMS)
		return -EBUSY;
	fc->stage = FS_CONTEXT_RECONFIGURING;
	superblock *sb = fc->root_dentry->super;
	if (!ns_capable(sb->s_owner_ns ?: &init_user_ns, CAP_SYS_ADMIN)) {
		fc->stage = FS_CONTEXT_FAILED;
		return -EPERM;
	}
	down_write(&sb->s_umount);
	int ret = reconfigure_super(fc);
	up_write(&sb->s_umount);
	if (ret) {
		fc->stage = FS_CONTEXT_FAILED;
		return ret;
	}
	fc->stage = FS_CONTEXT_RECONF_PARAMS;
	return 0;
}

int vfs_fsconfig_locked(fs_context *fc, unsigned int cmd, mount_param *param)
{
	int ret = finish_clean_context(fc);
	if (ret)
		return ret;
	switch (cmd) {
	case FSCONFIG_CMD_CREATE:
		return vfs_cmd_create(fc, false);
	case FSCONFIG_CMD_CREATE_EXCL:
		return vfs_cmd_create(fc, true);
	case FSCONFIG_CMD_RECONFIGURE:
		ret = vfs_cmd_reconfigure(fc);
		if (!ret)
			vfs_clean_context(fc);
		return ret;
	default:
		if (fc->stage != FS_CONTEXT_CREATE_PARAMS && fc->stage != FS_CONTEXT_RECONF_PARAMS)
			return -EBUSY;
		return vfs_parse_fs_param(fc, param);
	}
}

// A user string of at most fsconfig_max_text bytes, or an error pointer.
char *fsconfig_copy_string(const char __user *s)
{
	char *buf = (char *)kmalloc(fsconfig_max_text, GFP_KERNEL);
	if (!buf)
		return (char *)ERR_PTR(-ENOMEM);
	long n = strncpy_from_user(buf, s, fsconfig_max_text);
	if (n < 0) {
		kfree(buf);
		return (char *)ERR_PTR(n);
	}
	if (n == fsconfig_max_text) {
		kfree(buf);
		return (char *)ERR_PTR(-EINVAL);
	}
	return buf;
}

} // namespace

fs_context *fscontext_of(file *f)
{
	return f->ops == &fscontext_fops ? (fs_context *)f->private_data : nullptr;
}

long __ia32_sys_fsopen(entry_register_frame *regs)
{
	const char __user *_fs_name = (const char __user *)regs->bx;
	unsigned int flags = (unsigned int)regs->cx;
	if (!may_mount())
		return -EPERM;
	if (flags & ~FSOPEN_CLOEXEC)
		return -EINVAL;
	char *fs_name = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (!fs_name)
		return -ENOMEM;
	long n = strncpy_from_user(fs_name, _fs_name, PATH_MAX);
	if (n < 0 || n == PATH_MAX) {
		kfree(fs_name);
		return n < 0 ? n : -ENAMETOOLONG;
	}
	fs_type *type = get_fs_type(fs_name);
	kfree(fs_name);
	if (!type)
		return -ENODEV;
	fs_context *fc = fs_context_for_mount(type, 0);
	put_filesystem(type);
	if (IS_ERR(fc))
		return PTR_ERR(fc);
	fc->stage = FS_CONTEXT_CREATE_PARAMS;
	int ret = fscontext_alloc_log(fc);
	if (ret) {
		put_fs_context(fc);
		return ret;
	}
	return fscontext_create_fd(fc, (flags & FSOPEN_CLOEXEC) ? O_CLOEXEC : 0);
}

long __ia32_sys_fspick(entry_register_frame *regs)
{
	int dfd = (int)regs->bx;
	const char __user *name = (const char __user *)regs->cx;
	unsigned int flags = (unsigned int)regs->dx;
	if (!may_mount())
		return -EPERM;
	if (flags & ~(FSPICK_CLOEXEC | FSPICK_SYMLINK_NOFOLLOW | FSPICK_NO_AUTOMOUNT | FSPICK_EMPTY_PATH))
		return -EINVAL;
	unsigned int lookup_flags = WALK_FOLLOW_LAST | WALK_FORCE_AUTOMOUNT;
	if (flags & FSPICK_SYMLINK_NOFOLLOW)
		lookup_flags &= ~WALK_FOLLOW_LAST;
	if (flags & FSPICK_NO_AUTOMOUNT)
		lookup_flags &= ~WALK_FORCE_AUTOMOUNT;
	if (flags & FSPICK_EMPTY_PATH)
		lookup_flags |= WALK_ALLOW_EMPTY;
	path target;
	int ret = user_path_at(dfd, name, lookup_flags, &target);
	if (ret < 0)
		return ret;
	if (target.mnt->root != target.dentry) {
		path_put(&target);
		return -EINVAL;
	}
	fs_context *fc = fs_context_for_reconfigure(target.dentry, 0, 0);
	path_put(&target);
	if (IS_ERR(fc))
		return PTR_ERR(fc);
	fc->stage = FS_CONTEXT_RECONF_PARAMS;
	ret = fscontext_alloc_log(fc);
	if (ret) {
		put_fs_context(fc);
		return ret;
	}
	return fscontext_create_fd(fc, (flags & FSPICK_CLOEXEC) ? O_CLOEXEC : 0);
}

long __ia32_sys_fsconfig(entry_register_frame *regs)
{
	int fd = (int)regs->bx;
	unsigned int cmd = (unsigned int)regs->cx;
	const char __user *_key = (const char __user *)regs->dx;
	const void __user *_value = (const void __user *)regs->si;
	int aux = (int)regs->di;

	if (fd < 0)
		return -EINVAL;
	switch (cmd) {
	case FSCONFIG_SET_FLAG:
		if (!_key || _value || aux)
			return -EINVAL;
		break;
	case FSCONFIG_SET_STRING:
		if (!_key || !_value || aux)
			return -EINVAL;
		break;
	case FSCONFIG_SET_BINARY:
		if (!_key || !_value || aux <= 0 || aux > 1024 * 1024)
			return -EINVAL;
		break;
	case FSCONFIG_SET_PATH:
	case FSCONFIG_SET_PATH_EMPTY:
		if (!_key || !_value || (aux != AT_FDCWD && aux < 0))
			return -EINVAL;
		break;
	case FSCONFIG_SET_FD:
		if (!_key || _value || aux < 0)
			return -EINVAL;
		break;
	case FSCONFIG_CMD_CREATE:
	case FSCONFIG_CMD_CREATE_EXCL:
	case FSCONFIG_CMD_RECONFIGURE:
		if (_key || _value || aux)
			return -EINVAL;
		break;
	default:
		return -EOPNOTSUPP;
	}

	fd_ref f = fdget((unsigned int)fd);
	if (fd_empty(f))
		return -EBADF;
	long ret = -EINVAL;
	fs_context *fc;
	mount_param param = {};
	param.dir_fd = -1;
	if (fd_file(f)->ops != &fscontext_fops)
		goto out_f;
	fc = (fs_context *)fd_file(f)->private_data;
	if (fs_context_is_legacy(fc)) {
		switch (cmd) {
		case FSCONFIG_SET_BINARY:
		case FSCONFIG_SET_PATH:
		case FSCONFIG_SET_PATH_EMPTY:
		case FSCONFIG_SET_FD:
			ret = -EOPNOTSUPP;
			goto out_f;
		}
	}
	if (_key) {
		char *key = fsconfig_copy_string(_key);
		if (IS_ERR(key)) {
			ret = PTR_ERR(key);
			goto out_f;
		}
		param.param_key = key;
	}
	switch (cmd) {
	case FSCONFIG_SET_FLAG:
		param.value_type = fs_value_is_flag;
		break;
	case FSCONFIG_SET_STRING:
		param.value_type = fs_value_is_string;
		param.string = fsconfig_copy_string((const char __user *)_value);
		if (IS_ERR(param.string)) {
			ret = PTR_ERR(param.string);
			param.string = nullptr;
			goto out_key;
		}
		param.value_len = strlen(param.string);
		break;
	case FSCONFIG_SET_BINARY:
		param.value_type = fs_value_is_blob;
		param.value_len = (size_t)aux;
		param.blob = memdup_user_nul(_value, (size_t)aux);
		if (IS_ERR(param.blob)) {
			ret = PTR_ERR(param.blob);
			param.blob = nullptr;
			goto out_key;
		}
		break;
	case FSCONFIG_SET_PATH_EMPTY:
	case FSCONFIG_SET_PATH:
		param.value_type = fs_value_is_filename;
		param.name = getname_flags((const char __user *)_value,
					   cmd == FSCONFIG_SET_PATH_EMPTY ? WALK_ALLOW_EMPTY : 0, nullptr);
		if (IS_ERR(param.name)) {
			ret = PTR_ERR(param.name);
			param.name = nullptr;
			goto out_key;
		}
		param.dir_fd = aux;
		break;
	case FSCONFIG_SET_FD:
		param.value_type = fs_value_is_file;
		param.value_file = fget((unsigned int)aux);
		if (!param.value_file) {
			ret = -EBADF;
			goto out_key;
		}
		param.dir_fd = aux;
		break;
	default:
		break;
	}

	ret = mutex_lock_interruptible(&fc->uapi_mutex);
	if (ret == 0) {
		ret = vfs_fsconfig_locked(fc, cmd, &param);
		mutex_unlock(&fc->uapi_mutex);
	}

	// Whatever a parser did not take is released here.
	switch (cmd) {
	case FSCONFIG_SET_STRING:
		kfree(param.string);
		break;
	case FSCONFIG_SET_BINARY:
		kfree(param.blob);
		break;
	case FSCONFIG_SET_PATH:
	case FSCONFIG_SET_PATH_EMPTY:
		if (param.name)
			putname(param.name);
		break;
	case FSCONFIG_SET_FD:
		if (param.value_file)
			fput(param.value_file);
		break;
	default:
		break;
	}
out_key:
	kfree(param.param_key);
out_f:
	fdput(f);
	return ret;
}
