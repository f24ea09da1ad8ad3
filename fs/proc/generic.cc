// The /proc entry registry: one tree of registered files, directories and
// links under the static root, each with an inode number, found by lookups
// and listings of the file system and removed safely under open files.
#include "internal.h"

#include <omvek/bug.h>
#include <omvek/completion.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/idr.h>
#include <omvek/libfs.h>
#include <omvek/namei.h>
#include <omvek/printk.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/stat.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>

DEFINE_RWLOCK(proc_tree_lock);

static kmem_cache *proc_dir_entry_cache;
static DEFINE_IDA(proc_inode_numbers);

constexpr unsigned int PROC_DYNAMIC_FIRST = 0xF0000000u;

static const inode_ops_table proc_dir_inode_operations = {
	.lookup = proc_lookup,
	.setattr = proc_notify_change,
	.getattr = proc_getattr,
};

static const file_ops_table proc_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_readdir,
};

static const inode_ops_table proc_file_inode_operations = {
	.setattr = proc_notify_change,
};

static const inode_ops_table proc_link_inode_operations = {
	.get_link = proc_get_link,
};

// ---- Helpers ---------------------------------------------------------------------

bool pde_is_permanent(const proc_dir_entry *de) { return de->flags & PROC_ENTRY_FLAG_PERMANENT; }

void pde_get(proc_dir_entry *de) { refcount_inc(&de->ref_count); }

static void pde_free(proc_dir_entry *de)
{
	if (S_ISLNK(de->mode))
		kfree(de->data);
	if (de->name != de->name_buffer)
		kfree(de->name);
	kmem_cache_free(proc_dir_entry_cache, de);
}

void pde_put(proc_dir_entry *de)
{
	if (refcount_dec_and_test(&de->ref_count)) {
		proc_free_inum(de->inode_number);
		pde_free(de);
	}
}

// Shorter names first, then bytes: listings show one-letter names before
// two-letter ones.
static int proc_match(const char *name, const proc_dir_entry *de, unsigned int len)
{
	if (len < de->name_length)
		return -1;
	if (len > de->name_length)
		return 1;
	return memcmp(name, de->name, len);
}

static proc_dir_entry *pde_subdir_first(proc_dir_entry *dir)
{
	rbtree_node *n = rb_first(&dir->children);
	return n ? container_of(n, proc_dir_entry, sibling_node) : nullptr;
}

static proc_dir_entry *pde_subdir_next(proc_dir_entry *dir)
{
	rbtree_node *n = rb_next(&dir->sibling_node);
	return n ? container_of(n, proc_dir_entry, sibling_node) : nullptr;
}

static proc_dir_entry *pde_subdir_find(proc_dir_entry *dir, const char *name, unsigned int len)
{
	rbtree_node *node = dir->children.rb_node;
	while (node) {
		proc_dir_entry *de = container_of(node, proc_dir_entry, sibling_node);
		int result = proc_match(name, de, len);
		if (result < 0)
			node = node->rb_left;
		else if (result > 0)
			node = node->rb_right;
		else
			return de;
	}
	return nullptr;
}

static bool pde_subdir_insert(proc_dir_entry *dir, proc_dir_entry *de)
{
	rbtree_root *root = &dir->children;
	rbtree_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		proc_dir_entry *cur = container_of(*link, proc_dir_entry, sibling_node);
		int result = proc_match(de->name, cur, de->name_length);
		parent = *link;
		if (result < 0)
			link = &(*link)->rb_left;
		else if (result > 0)
			link = &(*link)->rb_right;
		else
			return false;
	}
	rb_link_node(&de->sibling_node, parent, link);
	rb_insert_color(&de->sibling_node, root);
	return true;
}

static void pde_unlink(proc_dir_entry *parent, proc_dir_entry *de)
{
	rb_erase(&de->sibling_node, &parent->children);
	RB_CLEAR_NODE(&de->sibling_node);
	if (S_ISDIR(de->mode))
		parent->link_count--;
}

unsigned int name_to_int(const char *name, unsigned int len)
{
	unsigned int n = 0;
	if (len > 1 && *name == '0')
		return ~0u;
	while (len-- > 0) {
		unsigned int c = (unsigned char)*name++ - '0';
		if (c > 9)
			return ~0u;
		if (n >= (~0u - 9) / 10)
			return ~0u;
		n = n * 10 + c;
	}
	return n;
}

// The directory that holds the last component of name, walked from *ret
// (the root when null). Called with the tree lock held.
static int __xlate_proc_name(const char *name, proc_dir_entry **ret, const char **residual)
{
	const char *cp = name;
	proc_dir_entry *de = *ret ? *ret : &proc_root;
	for (;;) {
		const char *next = strchr(cp, '/');
		if (!next)
			break;
		unsigned int len = (unsigned int)(next - cp);
		de = pde_subdir_find(de, cp, len);
		if (!de) {
			WARN(1, "name '%s'\n", name);
			return -ENOENT;
		}
		cp = next + 1;
	}
	*residual = cp;
	*ret = de;
	return 0;
}

static int xlate_proc_name(const char *name, proc_dir_entry **ret, const char **residual)
{
	read_lock(&proc_tree_lock);
	int rv = __xlate_proc_name(name, ret, residual);
	read_unlock(&proc_tree_lock);
	return rv;
}

// ---- Inode numbers ---------------------------------------------------------------

int proc_alloc_inum(unsigned int *inum)
{
	int i = ida_alloc_max(&proc_inode_numbers, 0x0FFFFFFF, GFP_KERNEL);
	if (i < 0)
		return i;
	*inum = PROC_DYNAMIC_FIRST + (unsigned int)i;
	return 0;
}

void proc_free_inum(unsigned int inum)
{
	if (inum >= PROC_DYNAMIC_FIRST)
		ida_free(&proc_inode_numbers, inum - PROC_DYNAMIC_FIRST);
}

// ---- Dentry operations --------------------------------------------------------------

static int proc_misc_d_revalidate(struct dentry *d, unsigned int flags)
{
	if (flags & WALK_LOCKLESS)
		return -ECHILD;
	if (d->inode && atomic_read(&PDE(d->inode)->use_count) < 0)
		return 0;
	return 1;
}

static int proc_misc_d_delete(const struct dentry *d)
{
	return d->inode && atomic_read(&PDE(d->inode)->use_count) < 0;
}

static int proc_net_d_revalidate(struct dentry *, unsigned int) { return 0; }

const dentry_ops_table proc_misc_dentry_ops = {
	.revalidate = proc_misc_d_revalidate,
	.delete_entry = proc_misc_d_delete,
};

const dentry_ops_table proc_net_dentry_ops = {
	.revalidate = proc_net_d_revalidate,
	.delete_entry = always_delete_dentry,
};

// ---- Lookup, listing, attributes ------------------------------------------------------

struct dentry *proc_lookup_de(inode *dir, struct dentry *d, proc_dir_entry *de)
{
	read_lock(&proc_tree_lock);
	de = pde_subdir_find(de, (const char *)d->name.name, d->name.len);
	if (!de) {
		read_unlock(&proc_tree_lock);
		return (struct dentry *)ERR_PTR(-ENOENT);
	}
	pde_get(de);
	read_unlock(&proc_tree_lock);
	inode *ino = proc_get_inode(dir->sb, de);
	if (!ino)
		return (struct dentry *)ERR_PTR(-ENOMEM);
	d_set_d_op(d, de->dentry_ops);
	return d_splice_alias(ino, d);
}

struct dentry *proc_lookup(inode *dir, struct dentry *d, unsigned int)
{
	if (proc_pids_only(dir->sb))
		return (struct dentry *)ERR_PTR(-ENOENT);
	return proc_lookup_de(dir, d, PDE(dir));
}

int proc_readdir_de(file *f, dir_reader *ctx, proc_dir_entry *de)
{
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, f->inode->ino, S_IFDIR >> 12))
			return 0;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		inode *parent = f->path.dentry->parent->inode;
		if (!dir_emit(ctx, "..", 2, parent->ino, S_IFDIR >> 12))
			return 0;
		ctx->pos = 2;
	}
	loff_t i = ctx->pos - 2;
	read_lock(&proc_tree_lock);
	de = pde_subdir_first(de);
	for (;;) {
		if (!de) {
			read_unlock(&proc_tree_lock);
			return 1;
		}
		if (!i)
			break;
		de = pde_subdir_next(de);
		i--;
	}
	do {
		pde_get(de);
		read_unlock(&proc_tree_lock);
		if (!dir_emit(ctx, de->name, de->name_length, de->inode_number, de->mode >> 12)) {
			pde_put(de);
			return 0;
		}
		ctx->pos++;
		read_lock(&proc_tree_lock);
		proc_dir_entry *next = pde_subdir_next(de);
		pde_put(de);
		de = next;
	} while (de);
	read_unlock(&proc_tree_lock);
	return 1;
}

int proc_readdir(file *f, dir_reader *ctx)
{
	inode *ino = f->inode;
	if (proc_pids_only(ino->sb))
		return 1;
	return proc_readdir_de(f, ctx, PDE(ino));
}

int proc_getattr(mnt_idmap *idmap, const path *p, kstat *stat, u32 request_mask, unsigned int)
{
	inode *ino = p->dentry->inode;
	proc_dir_entry *de = PDE(ino);
	if (de) {
		unsigned int nlink = READ_ONCE(de->link_count);
		if (nlink > 0)
			set_nlink(ino, nlink);
	}
	generic_fillattr(idmap, request_mask, ino, stat);
	return 0;
}

int proc_notify_change(mnt_idmap *idmap, struct dentry *d, iattr *attr)
{
	inode *ino = d->inode;
	proc_dir_entry *de = PDE(ino);
	int error = setattr_prepare(idmap, d, attr);
	if (error)
		return error;
	setattr_copy(idmap, ino, attr);
	proc_set_user(de, ino->owner_uid, ino->owner_gid);
	de->mode = ino->i_mode;
	return 0;
}

// ---- Creation -------------------------------------------------------------------------

static proc_dir_entry *proc_register(proc_dir_entry *dir, proc_dir_entry *dp)
{
	if (proc_alloc_inum(&dp->inode_number)) {
		pde_free(dp);
		return nullptr;
	}
	if (!S_ISDIR(dp->mode) && dp->ops) {
		if (dp->ops->flags & PROC_ENTRY_PERMANENT)
			dp->flags |= PROC_ENTRY_FLAG_PERMANENT;
		if (dp->ops->read_iter)
			dp->flags |= PROC_ENTRY_FLAG_READ_ITER;
		if (dp->ops->lseek)
			dp->flags |= PROC_ENTRY_FLAG_LSEEK;
	}
	write_lock(&proc_tree_lock);
	dp->parent = dir;
	if (!pde_subdir_insert(dir, dp)) {
		WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, dp->name);
		write_unlock(&proc_tree_lock);
		proc_free_inum(dp->inode_number);
		pde_free(dp);
		return nullptr;
	}
	if (S_ISDIR(dp->mode))
		dir->link_count++;
	write_unlock(&proc_tree_lock);
	return dp;
}

static proc_dir_entry *__proc_create(proc_dir_entry **parent, const char *name, umode_t mode,
				     unsigned int nlink)
{
	const char *fn;
	if (xlate_proc_name(name, parent, &fn) != 0)
		return nullptr;
	size_t qlen = strlen(fn);
	if (qlen > 255 || qlen == 0) {
		WARN(1, "name len %u\n", (unsigned int)qlen);
		return nullptr;
	}
	if (qlen == 1 && fn[0] == '.') {
		WARN(1, "name '.'\n");
		return nullptr;
	}
	if (qlen == 2 && fn[0] == '.' && fn[1] == '.') {
		WARN(1, "name '..'\n");
		return nullptr;
	}
	if (*parent == &proc_root && name_to_int(fn, (unsigned int)qlen) != ~0u) {
		WARN(1, "create '/proc/%s' by hand\n", fn);
		return nullptr;
	}
	if (S_ISDIR((*parent)->mode) && !(*parent)->inode_ops) {
		WARN(1, "attempt to add to permanently empty directory");
		return nullptr;
	}
	auto *ent = static_cast<proc_dir_entry *>(kmem_cache_zalloc(proc_dir_entry_cache, GFP_KERNEL));
	if (!ent)
		return nullptr;
	if (qlen < PROC_NAME_INLINE) {
		ent->name = ent->name_buffer;
	} else {
		ent->name = static_cast<char *>(kmalloc(qlen + 1, GFP_KERNEL));
		if (!ent->name) {
			kmem_cache_free(proc_dir_entry_cache, ent);
			return nullptr;
		}
	}
	memcpy(ent->name, fn, qlen + 1);
	ent->name_length = (u8)qlen;
	ent->mode = mode;
	ent->link_count = nlink;
	ent->children = RB_ROOT;
	RB_CLEAR_NODE(&ent->sibling_node);
	spin_lock_init(&ent->openers_lock);
	INIT_LIST_HEAD(&ent->openers);
	refcount_set(&ent->ref_count, 1);
	proc_set_user(ent, (*parent)->uid, (*parent)->gid);
	ent->dentry_ops = (*parent)->dentry_ops == &proc_net_dentry_ops ? &proc_net_dentry_ops
									  : &proc_misc_dentry_ops;
	return ent;
}

proc_dir_entry *proc_symlink(const char *name, proc_dir_entry *parent, const char *target)
{
	proc_dir_entry *ent = __proc_create(&parent, name, S_IFLNK | 0777, 1);
	if (!ent)
		return nullptr;
	ent->data = kstrdup(target, GFP_KERNEL);
	if (!ent->data) {
		pde_free(ent);
		return nullptr;
	}
	ent->size = (loff_t)strlen(target);
	ent->inode_ops = &proc_link_inode_operations;
	return proc_register(parent, ent);
}

proc_dir_entry *_proc_mkdir(const char *name, umode_t mode, proc_dir_entry *parent, void *data,
			    bool force_lookup)
{
	if (mode == 0)
		mode = 0555;
	proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | mode, 2);
	if (!ent)
		return nullptr;
	ent->data = data;
	ent->dir_ops = &proc_dir_operations;
	ent->inode_ops = &proc_dir_inode_operations;
	if (force_lookup)
		ent->dentry_ops = &proc_net_dentry_ops;
	return proc_register(parent, ent);
}

proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, proc_dir_entry *parent, void *data)
{
	return _proc_mkdir(name, mode, parent, data, false);
}

proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, proc_dir_entry *parent)
{
	return proc_mkdir_data(name, mode, parent, nullptr);
}

proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent)
{
	return proc_mkdir_data(name, 0, parent, nullptr);
}

proc_dir_entry *proc_create_mount_point(const char *name)
{
	proc_dir_entry *parent = nullptr;
	proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | 0555, 2);
	if (!ent)
		return nullptr;
	// No inode operations: the directory stays empty for good.
	ent->dir_ops = nullptr;
	ent->inode_ops = nullptr;
	return proc_register(parent, ent);
}

static proc_dir_entry *proc_create_reg(const char *name, umode_t mode, proc_dir_entry **parent,
				       void *data)
{
	if ((mode & S_IFMT) == 0)
		mode |= S_IFREG;
	if ((mode & 07777) == 0)
		mode |= 0444;
	if (WARN_ON_ONCE(!S_ISREG(mode)))
		return nullptr;
	proc_dir_entry *p = __proc_create(parent, name, mode, 1);
	if (p) {
		p->inode_ops = &proc_file_inode_operations;
		p->data = data;
	}
	return p;
}

proc_dir_entry *proc_create_data(const char *name, umode_t mode, proc_dir_entry *parent,
				 const proc_ops_table *ops, void *data)
{
	proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
	if (!p)
		return nullptr;
	p->ops = ops;
	return proc_register(parent, p);
}

proc_dir_entry *proc_create(const char *name, umode_t mode, proc_dir_entry *parent,
			    const proc_ops_table *ops)
{
	return proc_create_data(name, mode, parent, ops, nullptr);
}

int proc_seq_open(inode *ino, file *f)
{
	proc_dir_entry *de = PDE(ino);
	if (de->private_size)
		return seq_open_private(f, de->iterator_ops, (int)de->private_size);
	return seq_open(f, de->iterator_ops);
}

int proc_seq_release(inode *ino, file *f)
{
	proc_dir_entry *de = PDE(ino);
	if (de->private_size)
		return seq_release_private(ino, f);
	return seq_release(ino, f);
}

static const proc_ops_table proc_seq_ops = {
	.open = proc_seq_open,
	.read_iter = seq_read_iter,
	.lseek = seq_lseek,
	.release = proc_seq_release,
};

proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode, proc_dir_entry *parent,
					const seq_ops_table *ops, unsigned int state_size,
					void *data)
{
	proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
	if (!p)
		return nullptr;
	p->ops = &proc_seq_ops;
	p->iterator_ops = ops;
	p->private_size = state_size;
	return proc_register(parent, p);
}

int proc_single_open(inode *ino, file *f)
{
	proc_dir_entry *de = PDE(ino);
	return single_open(f, de->show, pde_data(ino));
}

static const proc_ops_table proc_single_ops = {
	.open = proc_single_open,
	.read_iter = seq_read_iter,
	.lseek = seq_lseek,
	.release = single_release,
};

proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, proc_dir_entry *parent,
					proc_show_t show, void *data)
{
	proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
	if (!p)
		return nullptr;
	p->ops = &proc_single_ops;
	p->show = show;
	return proc_register(parent, p);
}

void proc_set_size(proc_dir_entry *de, loff_t size) { de->size = size; }

void proc_set_user(proc_dir_entry *de, u32 uid, u32 gid)
{
	de->uid = uid;
	de->gid = gid;
}

void *proc_get_parent_data(const inode *ino)
{
	proc_dir_entry *de = PDE(ino);
	return de->parent->data;
}

ssize_t proc_simple_write(file *f, const char __user *ubuf, size_t count, loff_t *)
{
	proc_dir_entry *de = PDE(f->inode);
	if (!de->write)
		return -EACCES;
	if (count == 0 || count > PAGE_SIZE - 1)
		return -EINVAL;
	char *buf = static_cast<char *>(kmalloc(count + 1, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	if (copy_from_user(buf, ubuf, count)) {
		kfree(buf);
		return -EFAULT;
	}
	buf[count] = 0;
	int ret = de->write(f, buf, count);
	kfree(buf);
	return ret == 0 ? (ssize_t)count : ret;
}

// ---- Removal --------------------------------------------------------------------------

void proc_entry_rundown(proc_dir_entry *de)
{
	completion c;
	init_completion(&c);
	de->rundown_done = &c;
	// The last caller to leave sees exactly the bias and signals us.
	if (atomic_fetch_add(PDE_RUNDOWN_BIAS, &de->use_count) != 0)
		wait_for_completion(&c);

	spin_lock(&de->openers_lock);
	while (!list_empty(&de->openers)) {
		pde_opener *pdeo = list_first_entry(&de->openers, pde_opener, link);
		close_pdeo(de, pdeo); // drops openers_lock
		spin_lock(&de->openers_lock);
	}
	spin_unlock(&de->openers_lock);
}

void remove_proc_entry(const char *name, proc_dir_entry *parent)
{
	proc_dir_entry *de = nullptr;
	const char *fn = name;
	write_lock(&proc_tree_lock);
	if (__xlate_proc_name(name, &parent, &fn) != 0) {
		write_unlock(&proc_tree_lock);
		return;
	}
	unsigned int len = (unsigned int)strlen(fn);
	de = pde_subdir_find(parent, fn, len);
	if (de) {
		if (WARN(pde_is_permanent(de), "removing permanent /proc entry '%s'", de->name))
			de = nullptr;
		else
			pde_unlink(parent, de);
	}
	write_unlock(&proc_tree_lock);
	if (!de) {
		WARN(1, "name '%s'\n", name);
		return;
	}
	proc_entry_rundown(de);
	WARN(pde_subdir_first(de), "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n",
	     "remove_proc_entry", de->parent->name, de->name, pde_subdir_first(de)->name);
	pde_put(de);
}

int remove_proc_subtree(const char *name, proc_dir_entry *parent)
{
	const char *fn = name;
	write_lock(&proc_tree_lock);
	if (__xlate_proc_name(name, &parent, &fn) != 0) {
		write_unlock(&proc_tree_lock);
		return -ENOENT;
	}
	proc_dir_entry *root = pde_subdir_find(parent, fn, (unsigned int)strlen(fn));
	if (!root) {
		write_unlock(&proc_tree_lock);
		return -ENOENT;
	}
	if (pde_is_permanent(root)) {
		write_unlock(&proc_tree_lock);
		WARN(1, "removing permanent /proc entry '%s/%s'", root->parent->name, root->name);
		return -EINVAL;
	}
	pde_unlink(parent, root);
	proc_dir_entry *de = root;
	for (;;) {
		proc_dir_entry *next = pde_subdir_first(de);
		if (next) {
			if (pde_is_permanent(next)) {
				write_unlock(&proc_tree_lock);
				WARN(1, "removing permanent /proc entry '%s/%s'", next->parent->name,
				     next->name);
				return -EINVAL;
			}
			pde_unlink(de, next);
			de = next;
			continue;
		}
		next = de->parent;
		write_unlock(&proc_tree_lock);
		proc_entry_rundown(de);
		if (de == root)
			break;
		pde_put(de);
		write_lock(&proc_tree_lock);
		de = next;
	}
	pde_put(root);
	return 0;
}

void proc_remove(proc_dir_entry *de)
{
	if (de)
		(void)remove_proc_subtree(de->name, de->parent);
}

void proc_registry_init(void)
{
	// Listings copy inline names straight from the record.
	proc_dir_entry_cache = kmem_cache_create_usercopy(
		"proc_dir_entry", sizeof(proc_dir_entry), 0, SLAB_PANIC,
		offsetof(proc_dir_entry, name_buffer), PROC_NAME_INLINE, nullptr);
}
