// Helpers file systems and attribute files share.
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/string.h>
#include <omvek/libfs.h>
#include <omvek/err.h>
#include <omvek/spinlock.h>

ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
				size_t available)
{
	loff_t pos = *ppos;

	if (pos < 0)
		return -EINVAL;
	if ((u64)pos >= available || !count)
		return 0;
	if (count > available - (size_t)pos)
		count = available - (size_t)pos;
	memcpy(to, (const char *)from + pos, count);
	*ppos = pos + count;
	return count;
}

constexpr unsigned int SIMPLE_NAME_MAX = 255;

int always_delete_dentry(const dentry *) { return 1; }

const dentry_ops_table simple_dentry_operations = {.delete_entry = always_delete_dentry};

dentry *simple_lookup(inode *, dentry *d, unsigned int)
{
	if (d->name.len > SIMPLE_NAME_MAX)
		return (dentry *)ERR_PTR(-ENAMETOOLONG);
	if (!d->super->s_dentry_ops)
		d_set_d_op(d, &simple_dentry_operations);
	d_add(d, nullptr);
	return nullptr;
}

const char *simple_get_link(dentry *, inode *ino, delayed_call *) { return (const char *)ino->special; }

const inode_ops_table simple_dir_inode_operations = {.lookup = simple_lookup};
const inode_ops_table simple_symlink_inode_operations = {.get_link = simple_get_link};

bool simple_empty(dentry *d)
{
	spin_lock_guard g(&d->entry_lock);
	dentry *child;
	list_for_each_entry(child, &d->children, sibling_link) {
		spin_lock(&child->entry_lock);
		bool positive = child->inode && !d_unhashed(child);
		spin_unlock(&child->entry_lock);
		if (positive)
			return false;
	}
	return true;
}
