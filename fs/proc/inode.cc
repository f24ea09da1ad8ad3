// /proc inodes and the guard around every operation of a registered file:
// a caller inside an entry's operation keeps its code and data alive, and
// removal waits for such callers and releases every file still open.
#include "internal.h"

#include <omvek/completion.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/libfs.h>
#include <omvek/mm.h>
#include <omvek/namei.h>
#include <omvek/pagemap.h>
#include <omvek/pid.h>
#include <omvek/poll.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/splice.h>
#include <omvek/statfs.h>
#include <omvek/string.h>

static kmem_cache *proc_inode_cachep;
static kmem_cache *pde_opener_cache;

static inode *proc_alloc_inode(superblock *)
{
	auto *ei = static_cast<proc_inode *>(kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL));
	if (!ei)
		return nullptr;
	ei->pid = nullptr;
	ei->fd = 0;
	ei->op = nullptr;
	ei->entry = nullptr;
	ei->sysctl_head = nullptr;
	ei->sysctl_ent = nullptr;
	INIT_HLIST_NODE(&ei->sibling_link);
	ei->ns_ops = nullptr;
	return &ei->vfs_inode;
}

static void proc_free_inode(inode *ino) { kmem_cache_free(proc_inode_cachep, PROC_I(ino)); }

static void proc_evict_inode(inode *ino)
{
	truncate_inode_pages_final(&ino->data);
	clear_inode(ino);
	proc_inode *ei = PROC_I(ino);
	if (ei->pid) {
		proc_pid_evict_inode(ei);
		ei->pid = nullptr;
	}
	if (ei->entry) {
		pde_put(ei->entry);
		ei->entry = nullptr;
	}
	if (sysctl_header *head = ei->sysctl_head) {
		ei->sysctl_head = nullptr;
		proc_sys_evict_inode(ino, head);
	}
}

static int proc_show_options(seq_file *m, struct dentry *root);

const super_ops_table proc_sops = {
	.alloc_inode = proc_alloc_inode,
	.free_inode = proc_free_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = proc_evict_inode,
	.statfs = simple_statfs,
	.show_options = proc_show_options,
};

static const char *const hidepid_words[] = {"off", "noaccess", "invisible", nullptr, "ptraceable"};

static int proc_show_options(seq_file *m, struct dentry *root)
{
	proc_mount_info *fs_info = proc_sb_info(root->super);
	if (fs_info->exempt_gid != 0)
		seq_printf(m, ",gid=%u", fs_info->exempt_gid);
	int hide = fs_info->hide_pid;
	if (hide != HIDEPID_OFF) {
		const char *word = (hide >= 0 && hide <= 4) ? hidepid_words[hide] : nullptr;
		if (!word) {
			WARN_ONCE(1, "bad hide_pid value: %d\n", hide);
			word = "unknown";
		}
		seq_printf(m, ",hidepid=%s", word);
	}
	if (fs_info->pids_only)
		seq_puts(m, ",subset=pid");
	return 0;
}

static void init_once(void *obj)
{
	inode_init_once(&static_cast<proc_inode *>(obj)->vfs_inode);
}

void proc_init_kmemcache(void)
{
	proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(proc_inode), 0,
					      SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT | SLAB_PANIC, init_once);
	pde_opener_cache = kmem_cache_create("pde_opener", sizeof(pde_opener), 0,
					     SLAB_ACCOUNT | SLAB_PANIC, nullptr);
	proc_registry_init();
}

// ---- Entering and leaving an entry ---------------------------------------------------

bool use_pde(proc_dir_entry *de)
{
	int v = atomic_read(&de->use_count);
	while (v >= 0) {
		if (atomic_try_cmpxchg(&de->use_count, &v, v + 1))
			return true;
	}
	return false;
}

void unuse_pde(proc_dir_entry *de)
{
	if (atomic_dec_return(&de->use_count) == PDE_RUNDOWN_BIAS)
		complete(de->rundown_done);
}

void close_pdeo(proc_dir_entry *de, pde_opener *pdeo)
{
	if (pdeo->closing) {
		// Another task is releasing this file; it frees the opener.
		completion c;
		init_completion(&c);
		pdeo->closing_done = &c;
		spin_unlock(&de->openers_lock);
		wait_for_completion(&c);
		return;
	}
	pdeo->closing = true;
	spin_unlock(&de->openers_lock);
	file *f = pdeo->opened;
	de->ops->release(f->inode, f);
	spin_lock(&de->openers_lock);
	list_del(&pdeo->link);
	completion *c = pdeo->closing_done;
	spin_unlock(&de->openers_lock);
	if (c)
		complete(c);
	kmem_cache_free(pde_opener_cache, pdeo);
}

// ---- The wrappers --------------------------------------------------------------------

static loff_t proc_reg_llseek(file *f, loff_t offset, int whence)
{
	proc_dir_entry *de = PDE(f->inode);
	if (pde_is_permanent(de))
		return de->ops->lseek(f, offset, whence);
	if (!use_pde(de))
		return -EINVAL;
	loff_t rv = de->ops->lseek(f, offset, whence);
	unuse_pde(de);
	return rv;
}

static ssize_t proc_reg_read_iter(kiocb *iocb, iov_iter *iter)
{
	proc_dir_entry *de = PDE(iocb->req_file->inode);
	if (pde_is_permanent(de))
		return de->ops->read_iter(iocb, iter);
	if (!use_pde(de))
		return -EIO;
	ssize_t rv = de->ops->read_iter(iocb, iter);
	unuse_pde(de);
	return rv;
}

static ssize_t proc_reg_read(file *f, char __user *buf, size_t count, loff_t *ppos)
{
	proc_dir_entry *de = PDE(f->inode);
	auto read = de->ops->read;
	if (pde_is_permanent(de))
		return read ? read(f, buf, count, ppos) : -EIO;
	if (!use_pde(de))
		return -EIO;
	ssize_t rv = read ? read(f, buf, count, ppos) : -EIO;
	unuse_pde(de);
	return rv;
}

static ssize_t proc_reg_write(file *f, const char __user *buf, size_t count, loff_t *ppos)
{
	proc_dir_entry *de = PDE(f->inode);
	auto write = de->ops->write;
	if (pde_is_permanent(de))
		return write ? write(f, buf, count, ppos) : -EIO;
	if (!use_pde(de))
		return -EIO;
	ssize_t rv = write ? write(f, buf, count, ppos) : -EIO;
	unuse_pde(de);
	return rv;
}

static unsigned int proc_reg_poll(file *f, poll_wait_table *pts)
{
	proc_dir_entry *de = PDE(f->inode);
	auto poll = de->ops->poll;
	if (pde_is_permanent(de))
		return poll ? poll(f, pts) : DEFAULT_POLLMASK;
	if (!use_pde(de))
		return DEFAULT_POLLMASK;
	unsigned int rv = poll ? poll(f, pts) : DEFAULT_POLLMASK;
	unuse_pde(de);
	return rv;
}

static long proc_reg_unlocked_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
	proc_dir_entry *de = PDE(f->inode);
	auto ioctl = de->ops->ioctl;
	if (pde_is_permanent(de))
		return ioctl ? ioctl(f, cmd, arg) : -ENOTTY;
	if (!use_pde(de))
		return -ENOTTY;
	long rv = ioctl ? ioctl(f, cmd, arg) : -ENOTTY;
	unuse_pde(de);
	return rv;
}

static int proc_reg_mmap(file *f, vm_area_struct *vma)
{
	proc_dir_entry *de = PDE(f->inode);
	auto mmap = de->ops->mmap;
	if (pde_is_permanent(de))
		return mmap ? mmap(f, vma) : -EIO;
	if (!use_pde(de))
		return -EIO;
	int rv = mmap ? mmap(f, vma) : -EIO;
	unuse_pde(de);
	return rv;
}

static unsigned long pde_get_unmapped_area(proc_dir_entry *de, file *f, unsigned long orig_addr,
					   unsigned long len, unsigned long pgoff,
					   unsigned long flags)
{
	if (de->ops->get_unmapped_area)
		return de->ops->get_unmapped_area(f, orig_addr, len, pgoff, flags);
	// No placement of its own: the address asked for.
	return orig_addr;
}

static unsigned long proc_reg_get_unmapped_area(file *f, unsigned long orig_addr,
						unsigned long len, unsigned long pgoff,
						unsigned long flags)
{
	proc_dir_entry *de = PDE(f->inode);
	if (pde_is_permanent(de))
		return pde_get_unmapped_area(de, f, orig_addr, len, pgoff, flags);
	if (!use_pde(de))
		return (unsigned long)-EIO;
	unsigned long rv = pde_get_unmapped_area(de, f, orig_addr, len, pgoff, flags);
	unuse_pde(de);
	return rv;
}

static int proc_reg_open(inode *ino, file *f)
{
	proc_dir_entry *de = PDE(ino);
	if (!(de->flags & PROC_ENTRY_FLAG_LSEEK))
		f->mode_bits &= ~FILE_MODE_SEEK;
	if (pde_is_permanent(de))
		return de->ops->open ? de->ops->open(ino, f) : 0;
	if (!use_pde(de))
		return -ENOENT;
	auto release = de->ops->release;
	pde_opener *pdeo = nullptr;
	if (release) {
		pdeo = static_cast<pde_opener *>(kmem_cache_alloc(pde_opener_cache, GFP_KERNEL));
		if (!pdeo) {
			unuse_pde(de);
			return -ENOMEM;
		}
	}
	int rv = de->ops->open ? de->ops->open(ino, f) : 0;
	if (release) {
		if (rv == 0) {
			pdeo->opened = f;
			pdeo->closing = false;
			pdeo->closing_done = nullptr;
			spin_lock(&de->openers_lock);
			list_add(&pdeo->link, &de->openers);
			spin_unlock(&de->openers_lock);
		} else {
			kmem_cache_free(pde_opener_cache, pdeo);
		}
	}
	unuse_pde(de);
	return rv;
}

static int proc_reg_release(inode *ino, file *f)
{
	proc_dir_entry *de = PDE(ino);
	if (pde_is_permanent(de))
		return de->ops->release ? de->ops->release(ino, f) : 0;
	spin_lock(&de->openers_lock);
	pde_opener *pdeo;
	list_for_each_entry(pdeo, &de->openers, link) {
		if (pdeo->opened == f) {
			close_pdeo(de, pdeo); // drops openers_lock
			return 0;
		}
	}
	spin_unlock(&de->openers_lock);
	return 0;
}

static const file_ops_table proc_iter_file_ops = {
	.llseek = proc_reg_llseek,
	.write = proc_reg_write,
	.read_iter = proc_reg_read_iter,
	.poll = proc_reg_poll,
	.unlocked_ioctl = proc_reg_unlocked_ioctl,
	.mmap = proc_reg_mmap,
	.open = proc_reg_open,
	.release = proc_reg_release,
	.get_unmapped_area = proc_reg_get_unmapped_area,
	.splice_read = copy_splice_read,
};

static const file_ops_table proc_reg_file_ops = {
	.llseek = proc_reg_llseek,
	.read = proc_reg_read,
	.write = proc_reg_write,
	.poll = proc_reg_poll,
	.unlocked_ioctl = proc_reg_unlocked_ioctl,
	.mmap = proc_reg_mmap,
	.open = proc_reg_open,
	.release = proc_reg_release,
	.get_unmapped_area = proc_reg_get_unmapped_area,
};

// ---- Links and inodes -------------------------------------------------------------------

static void proc_put_link(void *p) { unuse_pde(static_cast<proc_dir_entry *>(p)); }

const char *proc_get_link(struct dentry *, inode *ino, delayed_call *done)
{
	proc_dir_entry *de = PDE(ino);
	if (!use_pde(de))
		return (const char *)ERR_PTR(-EINVAL);
	done->fn = proc_put_link;
	done->arg = de;
	return static_cast<const char *>(de->data);
}

inode *proc_get_inode(superblock *sb, proc_dir_entry *de)
{
	inode *ino = new_inode(sb);
	if (!ino) {
		pde_put(de);
		return nullptr;
	}
	ino->i_private = de->data;
	ino->ino = de->inode_number;
	simple_inode_init_ts(ino);
	PROC_I(ino)->entry = de;
	if (S_ISDIR(de->mode) && !de->inode_ops) {
		ino->i_mode = de->mode;
		make_empty_dir_inode(ino);
		return ino;
	}
	if (de->mode) {
		ino->i_mode = de->mode;
		ino->owner_uid = de->uid;
		ino->owner_gid = de->gid;
	}
	if (de->size)
		ino->size = de->size;
	if (de->link_count)
		set_nlink(ino, de->link_count);
	if (S_ISREG(ino->i_mode)) {
		ino->ops = de->inode_ops;
		ino->file_ops = (de->flags & PROC_ENTRY_FLAG_READ_ITER) ? &proc_iter_file_ops
									: &proc_reg_file_ops;
	} else if (S_ISDIR(ino->i_mode)) {
		ino->ops = de->inode_ops;
		ino->file_ops = de->dir_ops;
	} else if (S_ISLNK(ino->i_mode)) {
		ino->ops = de->inode_ops;
		ino->file_ops = nullptr;
	} else {
		BUG();
	}
	return ino;
}

void proc_invalidate_siblings_dcache(hlist_head *inodes, spinlock_t *lock)
{
	superblock *old_sb = nullptr;
	for (;;) {
		spin_lock(lock);
		hlist_node *node = inodes->first;
		if (!node) {
			spin_unlock(lock);
			break;
		}
		proc_inode *ei = hlist_entry(node, proc_inode, sibling_link);
		hlist_del_init(&ei->sibling_link);
		spin_unlock(lock);

		inode *ino = &ei->vfs_inode;
		superblock *sb = ino->sb;
		if (sb != old_sb) {
			if (old_sb)
				deactivate_super(old_sb);
			old_sb = sb;
			if (!atomic_inc_not_zero(&sb->s_active_refs)) {
				old_sb = nullptr;
				continue;
			}
		}
		ino = igrab(ino);
		if (!ino)
			continue;
		// A /proc inode has one alias: every lookup makes a fresh inode.
		if (struct dentry *d = d_find_alias(ino)) {
			d_invalidate(d);
			dput(d);
		}
		iput(ino);
	}
	if (old_sb)
		deactivate_super(old_sb);
}
