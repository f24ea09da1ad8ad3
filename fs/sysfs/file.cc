// sysfs attribute files: the kernfs operation tables that turn a kobject
// kind's show and store into file contents, binary attributes, creation
// and removal of attribute files, and the show-buffer formatters.
#include "sysfs.h"

#include <omvek/bug.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/kallsyms.h>
#include <omvek/kobject.h>
#include <omvek/printk.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/kernel.h>
#include <asm/page_32.h>

namespace {

// The kobject of an attribute file is its directory's priv.
kobject *sysfs_file_kobj(kernfs_node *kn) { return (kobject *)kn->parent->priv; }

const sysfs_ops *sysfs_file_ops(kernfs_node *kn)
{
	kobject *kobj = sysfs_file_kobj(kn);
	return kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
}

int sysfs_kf_seq_show(seq_file *sf, void *)
{
	kernfs_open_file *of = (kernfs_open_file *)sf->private_data;
	kobject *kobj = sysfs_file_kobj(of->kn);
	const sysfs_ops *ops = sysfs_file_ops(of->kn);
	char *buf;
	size_t size = seq_get_buf(sf, &buf);
	// The show call needs a whole page: let the sequence file grow.
	if (size < PAGE_SIZE) {
		seq_commit(sf, -1);
		return 0;
	}
	memset(buf, 0, PAGE_SIZE);
	ssize_t count = ops->show(kobj, (attribute *)of->kn->priv, buf);
	if (count < 0)
		return (int)count;
	if (count >= (ssize_t)PAGE_SIZE) {
		printk(KERN_WARNING "fill_read_buffer: %pS returned bad count\n", ops->show);
		count = PAGE_SIZE - 1;
	}
	seq_commit(sf, (int)count);
	return 0;
}

ssize_t sysfs_kf_read(kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	const sysfs_ops *ops = sysfs_file_ops(of->kn);
	kobject *kobj = sysfs_file_kobj(of->kn);
	if (WARN_ON_ONCE(buf != of->prealloc_buf))
		return 0;
	ssize_t len = ops->show(kobj, (attribute *)of->kn->priv, buf);
	if (len < 0)
		return len;
	if (len >= (ssize_t)PAGE_SIZE) {
		printk(KERN_WARNING "fill_read_buffer: %pS returned bad count\n", ops->show);
		len = PAGE_SIZE - 1;
	}
	if (pos) {
		if (len <= pos)
			return 0;
		len -= pos;
		memmove(buf, buf + pos, len);
	}
	return min_t(ssize_t, count, len);
}

ssize_t sysfs_kf_write(kernfs_open_file *of, char *buf, size_t count, loff_t)
{
	if (!count)
		return 0;
	const sysfs_ops *ops = sysfs_file_ops(of->kn);
	return ops->store(sysfs_file_kobj(of->kn), (attribute *)of->kn->priv, buf, count);
}

ssize_t sysfs_kf_bin_read(kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	bin_attribute *battr = (bin_attribute *)of->kn->priv;
	kobject *kobj = sysfs_file_kobj(of->kn);
	loff_t size = file_inode(of->file)->size;
	if (!count)
		return 0;
	if (size) {
		if (pos >= size)
			return 0;
		if (pos + (loff_t)count > size)
			count = (size_t)(size - pos);
	}
	if (!battr->read)
		return -EIO;
	return battr->read(of->file, kobj, battr, buf, pos, count);
}

ssize_t sysfs_kf_bin_write(kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	bin_attribute *battr = (bin_attribute *)of->kn->priv;
	kobject *kobj = sysfs_file_kobj(of->kn);
	loff_t size = file_inode(of->file)->size;
	if (size) {
		if (size <= pos)
			return -EFBIG;
		count = (size_t)min_t(loff_t, (loff_t)count, size - pos);
	}
	if (!count)
		return 0;
	if (!battr->write)
		return -EIO;
	return battr->write(of->file, kobj, battr, buf, pos, count);
}

int sysfs_kf_bin_mmap(kernfs_open_file *of, vm_area_struct *vma)
{
	bin_attribute *battr = (bin_attribute *)of->kn->priv;
	return battr->mmap(of->file, sysfs_file_kobj(of->kn), battr, vma);
}

int sysfs_kf_bin_open(kernfs_open_file *of)
{
	bin_attribute *battr = (bin_attribute *)of->kn->priv;
	if (battr->f_mapping)
		of->file->mapping = battr->f_mapping();
	return 0;
}

const kernfs_ops_table sysfs_file_kfops_empty = {};
const kernfs_ops_table sysfs_file_kfops_ro = {.seq_show = sysfs_kf_seq_show};
const kernfs_ops_table sysfs_file_kfops_wo = {.write = sysfs_kf_write};
const kernfs_ops_table sysfs_file_kfops_rw = {.seq_show = sysfs_kf_seq_show, .write = sysfs_kf_write};
const kernfs_ops_table sysfs_prealloc_kfops_ro = {.read = sysfs_kf_read, .prealloc = true};
const kernfs_ops_table sysfs_prealloc_kfops_wo = {.prealloc = true, .write = sysfs_kf_write};
const kernfs_ops_table sysfs_prealloc_kfops_rw = {.read = sysfs_kf_read, .prealloc = true, .write = sysfs_kf_write};
const kernfs_ops_table sysfs_bin_kfops_ro = {.read = sysfs_kf_bin_read};
const kernfs_ops_table sysfs_bin_kfops_wo = {.write = sysfs_kf_bin_write};
const kernfs_ops_table sysfs_bin_kfops_rw = {.read = sysfs_kf_bin_read, .write = sysfs_kf_bin_write};
const kernfs_ops_table sysfs_bin_kfops_mmap = {
	.open = sysfs_kf_bin_open,
	.read = sysfs_kf_bin_read,
	.write = sysfs_kf_bin_write,
	.mmap = sysfs_kf_bin_mmap,
};

// The directory of group (or the kobject's own), with a reference.
kernfs_node *sysfs_group_dir(kobject *kobj, const char *group)
{
	if (group)
		return kernfs_find_and_get(kobj->sd, group);
	kernfs_get(kobj->sd);
	return kobj->sd;
}

} // namespace

int sysfs_add_file_mode_ns(kernfs_node *parent, const attribute *attr, umode_t mode, u32 uid, u32 gid,
			   const void *ns)
{
	kobject *kobj = (kobject *)parent->priv;
	const sysfs_ops *ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
	if (WARN(!ops, KERN_ERR "missing sysfs attribute operations for kobject: %s\n", kobject_name(kobj)))
		return -EINVAL;
	const kernfs_ops_table *kfops;
	if (mode & SYSFS_PREALLOC) {
		if (ops->show && ops->store)
			kfops = &sysfs_prealloc_kfops_rw;
		else if (ops->show)
			kfops = &sysfs_prealloc_kfops_ro;
		else if (ops->store)
			kfops = &sysfs_prealloc_kfops_wo;
		else
			kfops = &sysfs_file_kfops_empty;
	} else {
		if (ops->show && ops->store)
			kfops = &sysfs_file_kfops_rw;
		else if (ops->show)
			kfops = &sysfs_file_kfops_ro;
		else if (ops->store)
			kfops = &sysfs_file_kfops_wo;
		else
			kfops = &sysfs_file_kfops_empty;
	}
	kernfs_node *kn = __kernfs_create_file(parent, attr->name, mode & 0777, uid, gid, PAGE_SIZE, kfops,
					       (void *)attr, ns, nullptr);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, attr->name);
		return (int)PTR_ERR(kn);
	}
	return 0;
}

int sysfs_add_bin_file_mode_ns(kernfs_node *parent, const bin_attribute *battr, umode_t mode, u32 uid,
			       u32 gid, const void *ns)
{
	const kernfs_ops_table *kfops;
	if (battr->mmap)
		kfops = &sysfs_bin_kfops_mmap;
	else if (battr->read && battr->write)
		kfops = &sysfs_bin_kfops_rw;
	else if (battr->read)
		kfops = &sysfs_bin_kfops_ro;
	else if (battr->write)
		kfops = &sysfs_bin_kfops_wo;
	else
		kfops = &sysfs_file_kfops_empty;
	kernfs_node *kn = __kernfs_create_file(parent, battr->attr.name, mode & 0777, uid, gid, (loff_t)battr->size,
					       kfops, (void *)battr, ns, nullptr);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, battr->attr.name);
		return (int)PTR_ERR(kn);
	}
	return 0;
}

int sysfs_create_file_ns(kobject *kobj, const attribute *attr, const void *ns)
{
	if (WARN_ON(!kobj || !kobj->sd || !attr))
		return -EINVAL;
	u32 uid, gid;
	kobject_get_ownership(kobj, &uid, &gid);
	return sysfs_add_file_mode_ns(kobj->sd, attr, attr->mode, uid, gid, ns);
}

int sysfs_create_files(kobject *kobj, const attribute *const *ptr)
{
	int err = 0;
	int i;
	for (i = 0; ptr[i] && !err; i++)
		err = sysfs_create_file(kobj, ptr[i]);
	if (err)
		while (--i >= 0)
			sysfs_remove_file(kobj, ptr[i]);
	return err;
}

int sysfs_add_file_to_group(kobject *kobj, const attribute *attr, const char *group)
{
	kernfs_node *parent = sysfs_group_dir(kobj, group);
	if (!parent)
		return -ENOENT;
	u32 uid, gid;
	kobject_get_ownership(kobj, &uid, &gid);
	int error = sysfs_add_file_mode_ns(parent, attr, attr->mode, uid, gid, nullptr);
	kernfs_put(parent);
	return error;
}

void sysfs_remove_file_from_group(kobject *kobj, const attribute *attr, const char *group)
{
	kernfs_node *parent = sysfs_group_dir(kobj, group);
	if (parent) {
		(void)kernfs_remove_by_name(parent, attr->name);
		kernfs_put(parent);
	}
}

int sysfs_chmod_file(kobject *kobj, const attribute *attr, umode_t mode)
{
	kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
	if (!kn)
		return -ENOENT;
	iattr change = {};
	change.change_mask = CHANGE_MODE;
	change.new_mode = (umode_t)((mode & 0xfff) | (kn->mode & ~0xfff));
	int rc = kernfs_setattr(kn, &change);
	kernfs_put(kn);
	return rc;
}

kernfs_node *sysfs_break_active_protection(kobject *kobj, const attribute *attr)
{
	kobject_get(kobj);
	kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
	if (kn)
		kernfs_break_active_protection(kn);
	else
		kobject_put(kobj);
	return kn;
}

void sysfs_unbreak_active_protection(kernfs_node *kn)
{
	kobject *kobj = (kobject *)kn->parent->priv;
	kernfs_unbreak_active_protection(kn);
	kernfs_put(kn);
	kobject_put(kobj);
}

void sysfs_remove_file_ns(kobject *kobj, const attribute *attr, const void *ns)
{
	(void)kernfs_remove_by_name_ns(kobj->sd, attr->name, ns);
}

bool sysfs_remove_file_self(kobject *kobj, const attribute *attr)
{
	kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
	if (WARN_ON_ONCE(!kn))
		return false;
	bool ret = kernfs_remove_self(kn);
	kernfs_put(kn);
	return ret;
}

void sysfs_remove_files(kobject *kobj, const attribute *const *ptr)
{
	for (int i = 0; ptr[i]; i++)
		sysfs_remove_file(kobj, ptr[i]);
}

int sysfs_create_bin_file(kobject *kobj, const bin_attribute *attr)
{
	if (WARN_ON(!kobj || !kobj->sd || !attr))
		return -EINVAL;
	u32 uid, gid;
	kobject_get_ownership(kobj, &uid, &gid);
	return sysfs_add_bin_file_mode_ns(kobj->sd, attr, attr->attr.mode, uid, gid, nullptr);
}

void sysfs_remove_bin_file(kobject *kobj, const bin_attribute *attr)
{
	(void)kernfs_remove_by_name(kobj->sd, attr->attr.name);
}

void sysfs_notify(kobject *kobj, const char *dir, const char *attr)
{
	kernfs_node *kn = kobj->sd;
	kernfs_get(kn);
	if (kn && dir) {
		kernfs_node *sub = kernfs_find_and_get(kn, dir);
		kernfs_put(kn);
		kn = sub;
	}
	if (kn && attr) {
		kernfs_node *file = kernfs_find_and_get(kn, attr);
		kernfs_put(kn);
		kn = file;
	}
	if (kn) {
		kernfs_notify(kn);
		kernfs_put(kn);
	}
}

int sysfs_emit(char *buf, const char *fmt, ...)
{
	if (WARN(!buf || ((unsigned long)buf & (PAGE_SIZE - 1)), "invalid sysfs_emit: buf:%p\n", buf))
		return 0;
	va_list args;
	va_start(args, fmt);
	int len = vscnprintf(buf, PAGE_SIZE, fmt, args);
	va_end(args);
	return len;
}

int sysfs_emit_at(char *buf, int at, const char *fmt, ...)
{
	if (WARN(!buf || ((unsigned long)buf & (PAGE_SIZE - 1)) || at < 0 || at >= (int)PAGE_SIZE,
		 "invalid sysfs_emit_at: buf:%p at:%d\n", buf, at))
		return 0;
	va_list args;
	va_start(args, fmt);
	int len = vscnprintf(buf + at, PAGE_SIZE - at, fmt, args);
	va_end(args);
	return len;
}
