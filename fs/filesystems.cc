// The registry of file-system types: a singly linked list in registration
// order, searched by name when a mount names a type.
#include <omvek/capability.h>
#include <omvek/init.h>
#include <omvek/seq_file.h>
#include <omvek/proc_fs.h>
#include <omvek/fs.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/module.h>
#include <omvek/printk.h>
#include <omvek/rcupdate.h>
#include <omvek/spinlock.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>

namespace {

fs_type *file_systems;
DEFINE_RWLOCK(file_systems_lock);

// The link that points at the type named by the first len bytes of name,
// or the list's final null link.
fs_type **find_filesystem(const char *name, size_t len)
{
	fs_type **p;
	for (p = &file_systems; *p; p = &(*p)->next_type)
		if (strncmp((*p)->type_name, name, len) == 0 && !(*p)->type_name[len])
			break;
	return p;
}

fs_type *__get_fs_type(const char *name, size_t len)
{
	read_lock(&file_systems_lock);
	fs_type *fs = *find_filesystem(name, len);
	if (fs && !try_module_get(fs->owner_module))
		fs = nullptr;
	read_unlock(&file_systems_lock);
	return fs;
}

} // namespace

fs_type *get_filesystem(fs_type *fs)
{
	__module_get(fs->owner_module);
	return fs;
}

void put_filesystem(fs_type *fs)
{
	module_put(fs->owner_module);
}

int register_filesystem(fs_type *fs)
{
	BUG_ON(strchr(fs->type_name, '.'));
	if (fs->next_type)
		return -EBUSY;
	write_lock(&file_systems_lock);
	fs_type **p = find_filesystem(fs->type_name, strlen(fs->type_name));
	int res = 0;
	if (*p)
		res = -EBUSY;
	else
		*p = fs;
	write_unlock(&file_systems_lock);
	return res;
}

int unregister_filesystem(fs_type *fs)
{
	write_lock(&file_systems_lock);
	for (fs_type **p = &file_systems; *p; p = &(*p)->next_type) {
		if (*p == fs) {
			*p = fs->next_type;
			fs->next_type = nullptr;
			write_unlock(&file_systems_lock);
			// Readers that found the type under RCU are done with the
			// link before the caller may free it.
			synchronize_rcu();
			return 0;
		}
	}
	write_unlock(&file_systems_lock);
	return -EINVAL;
}

fs_type *get_fs_type(const char *name)
{
	const char *dot = strchr(name, '.');
	size_t len = dot ? (size_t)(dot - name) : strlen(name);
	fs_type *fs = __get_fs_type(name, len);
	// The name is the caller's choice: only an administrator of the whole
	// system may have it turned into a module load, not one who merely
	// owns a user namespace.
	if (!fs && capable(CAP_SYS_ADMIN) && __request_module(true, "fs-%.*s", (int)len, name) == 0) {
		fs = __get_fs_type(name, len);
		if (!fs)
			pr_warn_once("request_module fs-%.*s succeeded, but still no fs?\n", (int)len, name);
	}
	if (fs && dot && !(fs->type_flags & FS_HAS_SUBTYPE)) {
		put_filesystem(fs);
		fs = nullptr;
	}
	return fs;
}

// The text of /proc/filesystems.
size_t filesystems_proc_text(char *buf, size_t size)
{
	size_t len = 0;
	if (size)
		buf[0] = 0;
	read_lock(&file_systems_lock);
	for (fs_type *p = file_systems; p; p = p->next_type) {
		int n = snprintf(buf + len, size > len ? size - len : 0, "%s\t%s\n",
				 (p->type_flags & FS_REQUIRES_DEV) ? "" : "nodev", p->type_name);
		len += n;
	}
	read_unlock(&file_systems_lock);
	return len;
}

int list_bdev_fs_names(char *buf, size_t size)
{
	int count = 0;
	read_lock(&file_systems_lock);
	for (fs_type *p = file_systems; p; p = p->next_type) {
		if (!(p->type_flags & FS_REQUIRES_DEV))
			continue;
		size_t len = strlen(p->type_name) + 1;
		if (len > size) {
			pr_warn("%s: truncating file system list\n", __func__);
			break;
		}
		memcpy(buf, p->type_name, len);
		buf += len;
		size -= len;
		count++;
	}
	read_unlock(&file_systems_lock);
	return count;
}

static int filesystems_proc_show(seq_file *m, void *)
{
	read_lock(&file_systems_lock);
	for (fs_type *p = file_systems; p; p = p->next_type)
		seq_printf(m, "%s\t%s\n", (p->type_flags & FS_REQUIRES_DEV) ? "" : "nodev",
			   p->type_name);
	read_unlock(&file_systems_lock);
	return 0;
}

static int __init proc_filesystems_init(void)
{
	proc_create_single("filesystems", 0, nullptr, filesystems_proc_show);
	return 0;
}
fs_initcall(proc_filesystems_init);
