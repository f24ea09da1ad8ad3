// kernfs open files: an owner's operation table turned into file
// operations. Every call into the owner holds an active reference on the
// node only for its duration, so removing the node waits for calls in
// flight and later calls answer -ENODEV; mappings and pending release
// calls are dealt with when the node is drained.
#include "kernfs-internal.h"

#include <omvek/bug.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/fsnotify.h>
#include <omvek/libfs.h>
#include <omvek/mm_types.h>
#include <omvek/poll.h>
#include <omvek/rmap.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/splice.h>
#include <omvek/string.h>
#include <omvek/uio.h>
#include <omvek/workqueue.h>

struct kernfs_open_node {
	rcu_head rcu;
	atomic_t event;
	waitqueue_head poll;
	list_head files;	// kernfs_open_file.list
	unsigned int nr_mmapped;
	unsigned int nr_to_release;
};

namespace {

constexpr unsigned int NR_KERNFS_LOCKS = 16;

struct kernfs_global_locks {
	mutex open_file_mutex[NR_KERNFS_LOCKS];
};

kernfs_global_locks *kernfs_locks;

mutex *kernfs_open_file_mutex_ptr(kernfs_node *kn)
{
	u32 idx = ((u32)(unsigned long)kn * 0x61C88647u) >> 28;
	return &kernfs_locks->open_file_mutex[idx];
}

// Nodes waiting for their file-system notification; the end marker is the
// list head's own address so that a null notify_next means "not queued".
DEFINE_SPINLOCK(kernfs_notify_lock);
kernfs_node *kernfs_notify_list = (kernfs_node *)&kernfs_notify_list;
void kernfs_notify_workfn(work_struct *work);
work_struct kernfs_notify_work;

kernfs_open_file *kernfs_of(file *f) { return (kernfs_open_file *)((seq_file *)f->private_data)->private_data; }

const kernfs_ops_table *kernfs_ops(kernfs_node *kn) { return kn->attr.ops; }

// ---- Sequence operations ----------------------------------------------------

void *kernfs_seq_start(seq_file *sf, loff_t *ppos)
{
	kernfs_open_file *of = (kernfs_open_file *)sf->private_data;
	mutex_lock(&of->mutex);
	if (of->released || !kernfs_get_active(of->kn))
		return ERR_PTR(-ENODEV);
	const kernfs_ops_table *ops = kernfs_ops(of->kn);
	if (ops->seq_start) {
		void *next = ops->seq_start(sf, ppos);
		if (next == ERR_PTR(-ENODEV))
			kernfs_put_active(of->kn);
		return next;
	}
	return *ppos ? nullptr : (void *)1;
}

void *kernfs_seq_next(seq_file *sf, void *v, loff_t *ppos)
{
	kernfs_open_file *of = (kernfs_open_file *)sf->private_data;
	const kernfs_ops_table *ops = kernfs_ops(of->kn);
	if (ops->seq_next) {
		void *next = ops->seq_next(sf, v, ppos);
		if (next == ERR_PTR(-ENODEV)) {
			if (ops->seq_stop)
				ops->seq_stop(sf, v);
			kernfs_put_active(of->kn);
		}
		return next;
	}
	++*ppos;
	return nullptr;
}

void kernfs_seq_stop(seq_file *sf, void *v)
{
	kernfs_open_file *of = (kernfs_open_file *)sf->private_data;
	if (v != ERR_PTR(-ENODEV)) {
		const kernfs_ops_table *ops = kernfs_ops(of->kn);
		if (ops->seq_stop)
			ops->seq_stop(sf, v);
		kernfs_put_active(of->kn);
	}
	mutex_unlock(&of->mutex);
}

int kernfs_seq_show(seq_file *sf, void *v)
{
	kernfs_open_file *of = (kernfs_open_file *)sf->private_data;
	of->event = atomic_read(&of->kn->attr.open->event);
	return of->kn->attr.ops->seq_show(sf, v);
}

const seq_ops_table kernfs_seq_ops = {
	.start = kernfs_seq_start,
	.stop = kernfs_seq_stop,
	.next = kernfs_seq_next,
	.show = kernfs_seq_show,
};

// ---- Read and write ---------------------------------------------------------

ssize_t kernfs_file_read_iter(kiocb *iocb, iov_iter *iter)
{
	kernfs_open_file *of = kernfs_of(iocb->req_file);
	ssize_t len = (ssize_t)min_t(size_t, iov_iter_count(iter), PAGE_SIZE);
	char *buf;
	if (of->prealloc_buf) {
		mutex_lock(&of->prealloc_mutex);
		buf = of->prealloc_buf;
	} else {
		buf = (char *)kmalloc(len ? len : 1, GFP_KERNEL);
		if (!buf)
			return -ENOMEM;
	}
	mutex_lock(&of->mutex);
	if (of->released || !kernfs_get_active(of->kn)) {
		len = -ENODEV;
		mutex_unlock(&of->mutex);
		goto out_free;
	}
	of->event = atomic_read(&of->kn->attr.open->event);
	{
		const kernfs_ops_table *ops = kernfs_ops(of->kn);
		if (ops->read)
			len = ops->read(of, buf, len, iocb->req_pos);
		else
			len = -EINVAL;
	}
	kernfs_put_active(of->kn);
	mutex_unlock(&of->mutex);
	if (len < 0)
		goto out_free;
	if (copy_to_iter(buf, len, iter) != (size_t)len) {
		len = -EFAULT;
		goto out_free;
	}
	iocb->req_pos += len;
out_free:
	if (buf == of->prealloc_buf)
		mutex_unlock(&of->prealloc_mutex);
	else
		kfree(buf);
	return len;
}

ssize_t kernfs_fop_read_iter(kiocb *iocb, iov_iter *iter)
{
	if (kernfs_of(iocb->req_file)->kn->flags & KERNFS_HAS_SEQ_SHOW)
		return seq_read_iter(iocb, iter);
	return kernfs_file_read_iter(iocb, iter);
}

ssize_t kernfs_fop_write_iter(kiocb *iocb, iov_iter *iter)
{
	kernfs_open_file *of = kernfs_of(iocb->req_file);
	ssize_t len = (ssize_t)iov_iter_count(iter);
	if (of->atomic_write_len) {
		if ((size_t)len > of->atomic_write_len)
			return -E2BIG;
	} else {
		len = (ssize_t)min_t(size_t, len, PAGE_SIZE);
	}
	char *buf;
	if (of->prealloc_buf) {
		mutex_lock(&of->prealloc_mutex);
		buf = of->prealloc_buf;
	} else {
		buf = (char *)kmalloc(len + 1, GFP_KERNEL);
		if (!buf)
			return -ENOMEM;
	}
	if (copy_from_iter(buf, len, iter) != (size_t)len) {
		len = -EFAULT;
		goto out_free;
	}
	buf[len] = 0;
	mutex_lock(&of->mutex);
	if (of->released || !kernfs_get_active(of->kn)) {
		mutex_unlock(&of->mutex);
		len = -ENODEV;
		goto out_free;
	}
	{
		const kernfs_ops_table *ops = kernfs_ops(of->kn);
		if (ops->write)
			len = ops->write(of, buf, len, iocb->req_pos);
		else
			len = -EINVAL;
	}
	kernfs_put_active(of->kn);
	mutex_unlock(&of->mutex);
	if (len > 0)
		iocb->req_pos += len;
out_free:
	if (buf == of->prealloc_buf)
		mutex_unlock(&of->prealloc_mutex);
	else
		kfree(buf);
	return len;
}

// ---- Mappings -------------------------------------------------------------------

kernfs_open_file *kernfs_vma_of(vm_area_struct *vma) { return kernfs_of(vma->file); }

void kernfs_vma_open(vm_area_struct *vma)
{
	kernfs_open_file *of = kernfs_vma_of(vma);
	if (!of->vm_ops || of->released || !kernfs_get_active(of->kn))
		return;
	if (of->vm_ops->open)
		of->vm_ops->open(vma);
	kernfs_put_active(of->kn);
}

vm_fault_t kernfs_vma_fault(fault_context *ctx)
{
	kernfs_open_file *of = kernfs_vma_of(ctx->area);
	if (!of->vm_ops || of->released || !kernfs_get_active(of->kn))
		return VM_FAULT_BUS;
	vm_fault_t ret = of->vm_ops->fault ? of->vm_ops->fault(ctx) : VM_FAULT_BUS;
	kernfs_put_active(of->kn);
	return ret;
}

vm_fault_t kernfs_vma_page_mkwrite(fault_context *ctx)
{
	kernfs_open_file *of = kernfs_vma_of(ctx->area);
	if (!of->vm_ops || of->released || !kernfs_get_active(of->kn))
		return VM_FAULT_BUS;
	vm_fault_t ret = 0;
	if (of->vm_ops->page_mkwrite)
		ret = of->vm_ops->page_mkwrite(ctx);
	else
		(void)file_update_time(ctx->area->file);
	kernfs_put_active(of->kn);
	return ret;
}

int kernfs_vma_access(vm_area_struct *vma, unsigned long addr, void *buf, int len, int write)
{
	kernfs_open_file *of = kernfs_vma_of(vma);
	if (!of->vm_ops || of->released || !kernfs_get_active(of->kn))
		return -EINVAL;
	int ret = of->vm_ops->access ? of->vm_ops->access(vma, addr, buf, len, write) : -EINVAL;
	kernfs_put_active(of->kn);
	return ret;
}

const vm_ops_table kernfs_vm_ops = {
	.open = kernfs_vma_open,
	.fault = kernfs_vma_fault,
	.page_mkwrite = kernfs_vma_page_mkwrite,
	.access = kernfs_vma_access,
};

int kernfs_fop_mmap(file *f, vm_area_struct *vma)
{
	kernfs_open_file *of = kernfs_of(f);
	if (!(of->kn->flags & KERNFS_HAS_MMAP))
		return -ENODEV;
	mutex_guard g(&of->mutex);
	if (of->released || !kernfs_get_active(of->kn))
		return -ENODEV;
	int rc = kernfs_ops(of->kn)->mmap(of, vma);
	if (rc)
		goto out_put;
	// The operation may have put another file behind the area.
	if (vma->file != f)
		goto out_put;
	rc = -EINVAL;
	if (of->mmapped && of->vm_ops != vma->ops)
		goto out_put;
	if (vma->ops && vma->ops->close)
		goto out_put;
	rc = 0;
	if (!of->mmapped) {
		of->mmapped = true;
		mutex_guard m(kernfs_open_file_mutex_ptr(of->kn));
		of->kn->attr.open->nr_mmapped++;
		of->vm_ops = vma->ops;
	}
	vma->ops = &kernfs_vm_ops;
out_put:
	kernfs_put_active(of->kn);
	return rc;
}

// ---- Open and release -------------------------------------------------------------

[[nodiscard]] int kernfs_get_open_node(kernfs_node *kn, kernfs_open_file *of)
{
	mutex_guard g(kernfs_open_file_mutex_ptr(kn));
	kernfs_open_node *on = kn->attr.open;
	if (!on) {
		on = (kernfs_open_node *)kzalloc(sizeof(*on), GFP_KERNEL);
		if (!on)
			return -ENOMEM;
		atomic_set(&on->event, 1);
		init_waitqueue_head(&on->poll);
		INIT_LIST_HEAD(&on->files);
		kn->attr.open = on;
	}
	list_add_tail(&of->list, &on->files);
	if (kn->flags & KERNFS_HAS_RELEASE)
		on->nr_to_release++;
	return 0;
}

void kernfs_free_open_node(rcu_head *head) { kfree(container_of(head, kernfs_open_node, rcu)); }

void kernfs_unlink_open_file(kernfs_node *kn, kernfs_open_file *of, bool open_failed)
{
	mutex_guard g(kernfs_open_file_mutex_ptr(kn));
	kernfs_open_node *on = kn->attr.open;
	if (!on)
		return;
	if (kn->flags & KERNFS_HAS_RELEASE) {
		WARN_ON_ONCE(of->released == open_failed);
		if (open_failed)
			on->nr_to_release--;
	}
	if (of->mmapped)
		on->nr_mmapped--;
	list_del(&of->list);
	if (list_empty(&on->files)) {
		kn->attr.open = nullptr;
		call_rcu(&on->rcu, kernfs_free_open_node);
	}
}

int kernfs_fop_open(inode *ino, file *f)
{
	kernfs_node *kn = (kernfs_node *)ino->i_private;
	kernfs_root *root = kernfs_root_of(kn);
	if (!kernfs_get_active(kn))
		return -ENODEV;
	const kernfs_ops_table *ops = kernfs_ops(kn);
	bool has_read = ops->seq_show || ops->read || ops->mmap;
	bool has_write = ops->write || ops->mmap;
	bool has_mmap = ops->mmap;
	int error = -EACCES;
	kernfs_open_file *of = nullptr;
	if (root->flags & KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK) {
		if ((f->mode_bits & FILE_MODE_WRITE) && (!(ino->i_mode & 0222) || !has_write))
			goto err_out;
		if ((f->mode_bits & FILE_MODE_READ) && (!(ino->i_mode & 0444) || !has_read))
			goto err_out;
	}
	(void)has_mmap;
	error = -ENOMEM;
	of = (kernfs_open_file *)kzalloc(sizeof(*of), GFP_KERNEL);
	if (!of)
		goto err_out;
	mutex_init(&of->mutex);
	mutex_init(&of->prealloc_mutex);
	INIT_LIST_HEAD(&of->list);
	of->kn = kn;
	of->file = f;
	of->atomic_write_len = ops->atomic_write_len;
	error = -EINVAL;
	if (ops->prealloc && ops->seq_show)
		goto err_free;
	if (ops->prealloc) {
		size_t len = of->atomic_write_len ? of->atomic_write_len : PAGE_SIZE;
		error = -ENOMEM;
		of->prealloc_buf = (char *)kmalloc(len + 1, GFP_KERNEL);
		if (!of->prealloc_buf)
			goto err_free;
	}
	error = seq_open(f, ops->seq_show ? &kernfs_seq_ops : nullptr);
	if (error)
		goto err_free;
	of->seq_file = (seq_file *)f->private_data;
	of->seq_file->private_data = of;
	if (f->mode_bits & FILE_MODE_WRITE)
		f->mode_bits |= FILE_MODE_PWRITE;
	error = kernfs_get_open_node(kn, of);
	if (error)
		goto err_seq_release;
	if (ops->open) {
		error = ops->open(of);
		if (error) {
			kernfs_unlink_open_file(kn, of, true);
			goto err_seq_release;
		}
	}
	kernfs_put_active(kn);
	return 0;

err_seq_release:
	seq_release(ino, f);
err_free:
	kfree(of->prealloc_buf);
	kfree(of);
err_out:
	kernfs_put_active(kn);
	return error;
}

void kernfs_release_file(kernfs_node *kn, kernfs_open_file *of)
{
	// Runs under the open-file mutex: from close or from draining, once.
	if (!of->released) {
		kn->attr.ops->release(of);
		of->released = true;
		kn->attr.open->nr_to_release--;
	}
}

int kernfs_fop_release(inode *ino, file *f)
{
	kernfs_node *kn = (kernfs_node *)ino->i_private;
	kernfs_open_file *of = kernfs_of(f);
	if (kn->flags & KERNFS_HAS_RELEASE) {
		mutex_guard g(kernfs_open_file_mutex_ptr(kn));
		kernfs_release_file(kn, of);
	}
	kernfs_unlink_open_file(kn, of, false);
	seq_release(ino, f);
	kfree(of->prealloc_buf);
	kfree(of);
	return 0;
}

unsigned int kernfs_fop_poll(file *f, poll_wait_table *pt)
{
	kernfs_open_file *of = kernfs_of(f);
	kernfs_node *kn = of->kn;
	if (of->released || !kernfs_get_active(kn))
		return DEFAULT_POLLMASK | POLLERR | POLLPRI;
	unsigned int ret;
	if (kn->attr.ops->poll)
		ret = kn->attr.ops->poll(of, pt);
	else
		ret = kernfs_generic_poll(of, pt);
	kernfs_put_active(kn);
	return ret;
}

int kernfs_fop_fsync(file *, loff_t, loff_t, int) { return 0; }

void kernfs_notify_workfn(work_struct *)
{
	for (;;) {
		kernfs_node *kn;
		{
			unsigned long flags;
			spin_lock_irqsave(&kernfs_notify_lock, flags);
			kn = kernfs_notify_list;
			if (kn == (kernfs_node *)&kernfs_notify_list) {
				spin_unlock_irqrestore(&kernfs_notify_lock, flags);
				return;
			}
			kernfs_notify_list = kn->attr.notify_next;
			kn->attr.notify_next = nullptr;
			spin_unlock_irqrestore(&kernfs_notify_lock, flags);
		}
		kernfs_root *root = kernfs_root_of(kn);
		down_read(&root->kernfs_supers_rwsem);
		list_head *pos;
		list_for_each(pos, &root->supers) {
			kernfs_super_info *info = container_of(pos, kernfs_super_info, node);
			inode *ino = ilookup(info->sb, kernfs_ino(kn));
			if (!ino)
				continue;
			kernfs_node *parent = kernfs_get_parent(kn);
			inode *p_inode = parent ? ilookup(info->sb, kernfs_ino(parent)) : nullptr;
			if (p_inode) {
				hashed_name name = {};
				name.name = (const unsigned char *)kn->name;
				name.len = (u32)strlen(kn->name);
				(void)fsnotify(FSN_MODIFY | FSN_EVENT_ON_CHILD, ino, FSNOTIFY_EVENT_INODE, p_inode,
					       &name, ino, 0);
				iput(p_inode);
			} else {
				(void)fsnotify_inode_event(ino, FSN_MODIFY);
			}
			kernfs_put(parent);
			iput(ino);
		}
		up_read(&root->kernfs_supers_rwsem);
		kernfs_put(kn);
	}
}

} // namespace

const file_ops_table kernfs_file_fops = {
	.llseek = generic_file_llseek,
	.read_iter = kernfs_fop_read_iter,
	.write_iter = kernfs_fop_write_iter,
	.poll = kernfs_fop_poll,
	.mmap = kernfs_fop_mmap,
	.open = kernfs_fop_open,
	.release = kernfs_fop_release,
	.fsync = kernfs_fop_fsync,
	.splice_write = iter_file_splice_write,
	.splice_read = copy_splice_read,
};

unsigned int kernfs_generic_poll(kernfs_open_file *of, poll_wait_table *pt)
{
	kernfs_open_node *on = of->kn->attr.open;
	poll_wait(of->file, &on->poll, pt);
	if (of->event != atomic_read(&on->event))
		return DEFAULT_POLLMASK | POLLERR | POLLPRI;
	return DEFAULT_POLLMASK;
}

void kernfs_notify(kernfs_node *kn)
{
	if (WARN_ON(kernfs_type(kn) != KERNFS_FILE))
		return;
	// The open node goes after a grace period, so an RCU read of it is safe.
	rcu_read_lock();
	kernfs_open_node *on = READ_ONCE(kn->attr.open);
	if (on) {
		atomic_inc(&on->event);
		wake_up_interruptible(&on->poll);
	}
	rcu_read_unlock();
	unsigned long flags;
	spin_lock_irqsave(&kernfs_notify_lock, flags);
	if (!kn->attr.notify_next) {
		kernfs_get(kn);
		kn->attr.notify_next = kernfs_notify_list;
		kernfs_notify_list = kn;
		schedule_work(&kernfs_notify_work);
	}
	spin_unlock_irqrestore(&kernfs_notify_lock, flags);
}

bool kernfs_should_drain_open_files(kernfs_node *kn)
{
	if (kernfs_type(kn) != KERNFS_FILE)
		return false;
	rcu_read_lock();
	kernfs_open_node *on = READ_ONCE(kn->attr.open);
	bool ret = on && (on->nr_mmapped || on->nr_to_release);
	rcu_read_unlock();
	return ret;
}

void kernfs_drain_open_files(kernfs_node *kn)
{
	mutex_guard g(kernfs_open_file_mutex_ptr(kn));
	kernfs_open_node *on = kn->attr.open;
	if (!on)
		return;
	list_head *pos;
	list_for_each(pos, &on->files) {
		kernfs_open_file *of = container_of(pos, kernfs_open_file, list);
		if (of->mmapped) {
			unmap_mapping_range(of->file->mapping, 0, 0, 1);
			of->mmapped = false;
			on->nr_mmapped--;
		}
		if (kn->flags & KERNFS_HAS_RELEASE)
			kernfs_release_file(kn, of);
	}
	WARN_ON_ONCE(on->nr_mmapped || on->nr_to_release);
}

void kernfs_file_init(void)
{
	kernfs_locks = (kernfs_global_locks *)kmalloc(sizeof(*kernfs_locks), GFP_KERNEL);
	BUG_ON(!kernfs_locks);
	for (mutex &m : kernfs_locks->open_file_mutex)
		mutex_init(&m);
	INIT_WORK(&kernfs_notify_work, kernfs_notify_workfn);
}
