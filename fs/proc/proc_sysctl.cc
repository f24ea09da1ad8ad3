// /proc/sys: the registry of sysctl tables (a tree of directories whose
// entries come from every registered table), the files and directories that
// show it, and the "sysctl." settings of the kernel command line.
#include "internal.h"

#include <omvek/bug.h>
#include <omvek/completion.h>
#include <omvek/cred.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/init.h>
#include <omvek/libfs.h>
#include <omvek/moduleparam.h>
#include <omvek/mount.h>
#include <omvek/namei.h>
#include <omvek/panic.h>
#include <omvek/poll.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/splice.h>
#include <omvek/sprintf.h>
#include <omvek/stat.h>
#include <omvek/string.h>
#include <omvek/sysctl.h>
#include <omvek/uaccess.h>
#include <omvek/uio.h>

static DEFINE_SPINLOCK(sysctl_lock);

// The marker an unregistering header carries when nobody had to be waited for.
static completion unregister_marker_storage;
static completion *const UNREGISTER_MARKER = &unregister_marker_storage;

static const sysctl_entry root_table[1] = {
	{.name = "", .mode = S_IFDIR | 0555},
};

// Ready before any registration: tables register from early start-up on,
// before /proc/sys itself is made.
sysctl_root sysctl_table_root = {
	.default_set = {
		.is_seen = nullptr,
		.dir = {
			.header = {
				.table = root_table,
				.table_size = 1,
				.used = 0,
				.count = 1,
				.nreg = 1,
				.unregistering = nullptr,
				.table_arg = root_table,
				.root = &sysctl_table_root,
				.set = &sysctl_table_root.default_set,
				.parent = nullptr,
				.nodes = nullptr,
				.inodes = {nullptr},
				.rcu = {},
			},
			.children = RB_ROOT,
		},
	},
	.lookup = nullptr,
	.set_ownership = nullptr,
	.permissions = nullptr,
};

static const sysctl_entry sysctl_mount_point[] = {
	{.entry_type = SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY},
};


static bool is_empty_table(const sysctl_entry *t) { return t->entry_type == SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY; }

static const sysctl_entry *node_entry(const sysctl_node *n)
{
	return &n->header->table[n - n->header->nodes];
}

// The entries of a header: up to table_size, ending early at a nameless one.
#define list_for_each_table_entry(entry, head) \
	for (unsigned int __i = 0; __i < (head)->table_size && ((entry) = &(head)->table[__i])->name; __i++)

static int namecmp(const char *name1, size_t len1, const char *name2, size_t len2)
{
	int cmp = memcmp(name1, name2, len1 < len2 ? len1 : len2);
	if (cmp == 0)
		cmp = len1 < len2 ? -1 : len1 > len2 ? 1 : 0;
	return cmp;
}

// Called under sysctl_lock.
static const sysctl_entry *find_entry(sysctl_header **phead, sysctl_dir *dir, const char *name,
				      size_t namelen)
{
	rbtree_node *node = dir->children.rb_node;
	while (node) {
		sysctl_node *n = container_of(node, sysctl_node, node);
		const sysctl_entry *entry = node_entry(n);
		int cmp = namecmp(name, namelen, entry->name, strlen(entry->name));
		if (cmp < 0)
			node = node->rb_left;
		else if (cmp > 0)
			node = node->rb_right;
		else {
			*phead = n->header;
			return entry;
		}
	}
	return nullptr;
}

static int insert_entry(sysctl_header *head, const sysctl_entry *entry)
{
	rbtree_node *node = &head->nodes[entry - head->table].node;
	rbtree_node **p = &head->parent->children.rb_node, *parent = nullptr;
	const char *name = entry->name;
	size_t namelen = strlen(name);
	while (*p) {
		parent = *p;
		sysctl_node *parent_node = container_of(parent, sysctl_node, node);
		const sysctl_entry *parent_entry = node_entry(parent_node);
		int cmp = namecmp(name, namelen, parent_entry->name, strlen(parent_entry->name));
		if (cmp < 0)
			p = &(*p)->rb_left;
		else if (cmp > 0)
			p = &(*p)->rb_right;
		else {
			pr_err("sysctl duplicate entry: ");
			for (sysctl_dir *d = head->parent; d && d->header.parent; d = d->header.parent)
				pr_cont("%s/", d->header.table[0].name);
			pr_cont("%s\n", entry->name);
			return -EEXIST;
		}
	}
	rb_link_node(node, parent, p);
	rb_insert_color(node, &head->parent->children);
	return 0;
}

static void erase_entry(sysctl_header *head, const sysctl_entry *entry)
{
	rbtree_node *node = &head->nodes[entry - head->table].node;
	rb_erase(node, &head->parent->children);
}

static void init_header(sysctl_header *head, sysctl_root *root, sysctl_set *set,
			sysctl_node *node, const sysctl_entry *table, size_t table_size)
{
	head->table = table;
	head->table_size = (unsigned int)table_size;
	head->table_arg = table;
	head->used = 0;
	head->count = 1;
	head->nreg = 1;
	head->unregistering = nullptr;
	head->root = root;
	head->set = set;
	head->parent = nullptr;
	head->nodes = node;
	INIT_HLIST_HEAD(&head->inodes);
	if (node) {
		const sysctl_entry *entry;
		list_for_each_table_entry(entry, head) {
			node->header = head;
			node++;
		}
	}
}

static void erase_header(sysctl_header *head)
{
	const sysctl_entry *entry;
	list_for_each_table_entry(entry, head)
		erase_entry(head, entry);
}

// A directory holding the mount-point table stays empty. Directory tables
// other than the root's are allocated with the directory, so the mark can
// live in the directory's own entry.
static bool is_empty_dir(const sysctl_dir *dir) { return is_empty_table(&dir->header.table[0]); }

static void set_empty_dir(sysctl_dir *dir, bool empty)
{
	const_cast<sysctl_entry *>(&dir->header.table[0])->entry_type =
		empty ? SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY : SYSCTL_TABLE_TYPE_DEFAULT;
}

static int insert_header(sysctl_dir *dir, sysctl_header *header)
{
	if (is_empty_dir(dir))
		return -EROFS;
	bool mount_point = header->table_size && is_empty_table(header->table);
	if (mount_point) {
		if (!RB_EMPTY_ROOT(&dir->children))
			return -EINVAL;
		set_empty_dir(dir, true);
	}
	dir->header.nreg++;
	header->parent = dir;
	const sysctl_entry *entry;
	list_for_each_table_entry(entry, header) {
		int err = insert_entry(header, entry);
		if (err) {
			const sysctl_entry *undo;
			list_for_each_table_entry(undo, header) {
				if (undo == entry)
					break;
				erase_entry(header, undo);
			}
			if (mount_point)
				set_empty_dir(dir, false);
			header->parent = nullptr;
			dir->header.nreg--;
			return err;
		}
	}
	return 0;
}

// ---- Header use ---------------------------------------------------------------------------

static int use_table(sysctl_header *p)
{
	if (p->unregistering)
		return 0;
	p->used++;
	return 1;
}

static void unuse_table(sysctl_header *p)
{
	if (!--p->used && p->unregistering && p->unregistering != UNREGISTER_MARKER)
		complete(p->unregistering);
}

static sysctl_header *sysctl_head_grab(sysctl_header *head)
{
	spin_lock(&sysctl_lock);
	if (!use_table(head))
		head = (sysctl_header *)ERR_PTR(-ENOENT);
	spin_unlock(&sysctl_lock);
	return head;
}

static void sysctl_head_finish(sysctl_header *head)
{
	if (!head)
		return;
	spin_lock(&sysctl_lock);
	unuse_table(head);
	spin_unlock(&sysctl_lock);
}

static sysctl_header *grab_header(inode *ino)
{
	sysctl_header *head = PROC_I(ino)->sysctl_head;
	if (!head)
		head = &sysctl_table_root.default_set.dir.header;
	return sysctl_head_grab(head);
}

static void free_head(rcu_head *rcu) { kfree(container_of(rcu, sysctl_header, rcu)); }

static void put_header_locked(sysctl_header *head)
{
	if (!--head->count)
		call_rcu(&head->rcu, free_head);
}

// Called with sysctl_lock held; may drop it to wait for users.
static void drop_sysctl_table(sysctl_header *header)
{
	sysctl_dir *parent = header->parent;
	if (--header->nreg)
		return;
	if (parent) {
		if (header->used) {
			completion wait;
			init_completion(&wait);
			header->unregistering = &wait;
			spin_unlock(&sysctl_lock);
			wait_for_completion(&wait);
		} else {
			header->unregistering = UNREGISTER_MARKER;
			spin_unlock(&sysctl_lock);
		}
		proc_invalidate_siblings_dcache(&header->inodes, &sysctl_lock);
		spin_lock(&sysctl_lock);
		erase_header(header);
	}
	put_header_locked(header);
	if (parent)
		drop_sysctl_table(&parent->header);
}

// ---- Registration --------------------------------------------------------------------------

static sysctl_dir *new_dir(sysctl_set *set, const char *name, size_t namelen)
{
	size_t size = sizeof(sysctl_dir) + sizeof(sysctl_node) + sizeof(sysctl_entry) * 2 + namelen + 1;
	auto *new_d = static_cast<sysctl_dir *>(kzalloc(size, GFP_KERNEL));
	if (!new_d)
		return nullptr;
	auto *node = reinterpret_cast<sysctl_node *>(new_d + 1);
	auto *table = reinterpret_cast<sysctl_entry *>(node + 1);
	char *new_name = reinterpret_cast<char *>(table + 2);
	memcpy(new_name, name, namelen);
	table[0].name = new_name;
	table[0].mode = S_IFDIR | 0555;
	init_header(&new_d->header, set->dir.header.root, set, node, table, 1);
	return new_d;
}

// The child directory name of dir, made when missing; returned with a
// registration taken and dir's dropped. Called with sysctl_lock held.
static sysctl_dir *get_subdir(sysctl_dir *dir, const char *name, size_t namelen)
{
	sysctl_set *set = dir->header.set;
	sysctl_header *head;
	int err = -ENOENT;
	sysctl_dir *subdir = nullptr, *new_d = nullptr;
	const sysctl_entry *entry = find_entry(&head, dir, name, namelen);
	if (entry) {
		if (!S_ISDIR(entry->mode)) {
			err = -ENOTDIR;
			goto failed;
		}
		subdir = container_of(head, sysctl_dir, header);
		goto found;
	}
	spin_unlock(&sysctl_lock);
	new_d = new_dir(set, name, namelen);
	spin_lock(&sysctl_lock);
	err = -ENOMEM;
	if (!new_d)
		goto failed;
	// Another registrar may have made it meanwhile.
	entry = find_entry(&head, dir, name, namelen);
	if (entry) {
		kfree(new_d);
		if (!S_ISDIR(entry->mode)) {
			err = -ENOTDIR;
			goto failed;
		}
		subdir = container_of(head, sysctl_dir, header);
		goto found;
	}
	err = insert_header(dir, &new_d->header);
	if (err) {
		kfree(new_d);
		goto failed;
	}
	subdir = new_d;
found:
	subdir->header.nreg++;
	drop_sysctl_table(&dir->header);
	// A new directory lives by the registrations of what it holds, not by
	// the one it was made with.
	if (subdir == new_d)
		drop_sysctl_table(&new_d->header);
	return subdir;
failed:
	pr_err("sysctl could not get directory: ");
	for (sysctl_dir *d = dir; d && d->header.parent; d = d->header.parent)
		pr_cont("%s/", d->header.table[0].name);
	pr_cont("%*.*s %d\n", (int)namelen, (int)namelen, name, err);
	drop_sysctl_table(&dir->header);
	return (sysctl_dir *)ERR_PTR(err);
}

static bool is_checked_handler(proc_handler *h)
{
	return h == proc_dostring || h == proc_dobool || h == proc_dointvec || h == proc_douintvec ||
	       h == proc_douintvec_minmax || h == proc_dointvec_minmax || h == proc_dou8vec_minmax ||
	       h == proc_dointvec_jiffies || h == proc_dointvec_userhz_jiffies ||
	       h == proc_dointvec_ms_jiffies || h == proc_doulongvec_minmax ||
	       h == proc_doulongvec_ms_jiffies_minmax;
}

static int sysctl_check_table(const char *path, sysctl_header *header)
{
	int err = 0;
	auto problem = [&](const sysctl_entry *entry, const char *text) {
		pr_err("sysctl table check failed: %s/%s %s\n", path, entry->name, text);
		err = -EINVAL;
	};
	const sysctl_entry *entry;
	list_for_each_table_entry(entry, header) {
		if (entry->handler && is_checked_handler(entry->handler)) {
			if (!entry->data)
				problem(entry, "No data");
			else if (!entry->max_length)
				problem(entry, "No maxlen");
			else if ((entry->handler == proc_douintvec ||
				  entry->handler == proc_douintvec_minmax) &&
				 entry->max_length != sizeof(unsigned int))
				problem(entry, "array not allowed");
			else if ((entry->handler == proc_dou8vec_minmax ||
				  entry->handler == proc_dobool) &&
				 entry->max_length != 1)
				problem(entry, "array not allowed");
		}
		if (!entry->handler)
			problem(entry, "No proc_handler");
		if ((entry->mode & 0666) != entry->mode) {
			char text[24];
			snprintf(text, sizeof(text), "bogus .mode 0%o", entry->mode);
			problem(entry, text);
		}
	}
	return err;
}

sysctl_header *__register_sysctl_table(sysctl_set *set, const char *path,
				       const sysctl_entry *table, size_t table_size)
{
	sysctl_root *root = set->dir.header.root;
	size_t nodes = 0;
	for (size_t i = 0; i < table_size && table[i].name; i++)
		nodes++;
	auto *header = static_cast<sysctl_header *>(
		kzalloc(sizeof(sysctl_header) + sizeof(sysctl_node) * (nodes ? nodes : 1), GFP_KERNEL));
	if (!header)
		return nullptr;
	auto *node = reinterpret_cast<sysctl_node *>(header + 1);
	init_header(header, root, set, node, table, table_size);
	if (sysctl_check_table(path, header)) {
		kfree(header);
		return nullptr;
	}

	spin_lock(&sysctl_lock);
	sysctl_dir *dir = &set->dir;
	dir->header.nreg++;
	const char *name = path;
	for (;;) {
		while (*name == '/')
			name++;
		if (!*name)
			break;
		const char *next = strchr(name, '/');
		size_t namelen = next ? (size_t)(next - name) : strlen(name);
		dir = get_subdir(dir, name, namelen);
		if (IS_ERR(dir)) {
			spin_unlock(&sysctl_lock);
			kfree(header);
			return nullptr;
		}
		name += namelen;
	}
	if (insert_header(dir, header)) {
		drop_sysctl_table(&dir->header);
		spin_unlock(&sysctl_lock);
		kfree(header);
		return nullptr;
	}
	drop_sysctl_table(&dir->header);
	spin_unlock(&sysctl_lock);
	return header;
}

sysctl_header *register_sysctl_sz(const char *path, const sysctl_entry *table, size_t table_size)
{
	return __register_sysctl_table(&sysctl_table_root.default_set, path, table, table_size);
}

void __register_sysctl_init(const char *path, const sysctl_entry *table, const char *table_name,
			    size_t table_size)
{
	if (!register_sysctl_sz(path, table, table_size))
		pr_err("failed when register_sysctl_sz %s to %s\n", table_name, path);
}

sysctl_header *register_sysctl_mount_point(const char *path)
{
	return register_sysctl_sz(path, sysctl_mount_point, 1);
}

void unregister_sysctl_table(sysctl_header *header)
{
	if (!header)
		return;
	spin_lock(&sysctl_lock);
	drop_sysctl_table(header);
	spin_unlock(&sysctl_lock);
}

void setup_sysctl_set(sysctl_set *set, sysctl_root *root, int (*is_seen)(sysctl_set *))
{
	memset(set, 0, sizeof(*set));
	set->is_seen = is_seen;
	init_header(&set->dir.header, root, set, nullptr, root_table, 1);
}

void retire_sysctl_set(sysctl_set *set)
{
	WARN_ON(!RB_EMPTY_ROOT(&set->dir.children));
}

// ---- Inodes ---------------------------------------------------------------------------------

static inode *proc_sys_make_inode(superblock *sb, sysctl_header *head, const sysctl_entry *table)
{
	inode *ino = new_inode(sb);
	if (!ino)
		return (inode *)ERR_PTR(-ENOMEM);
	ino->ino = get_next_ino();
	proc_inode *ei = PROC_I(ino);
	spin_lock(&sysctl_lock);
	if (head->unregistering) {
		spin_unlock(&sysctl_lock);
		iput(ino);
		return (inode *)ERR_PTR(-ENOENT);
	}
	ei->sysctl_head = head;
	ei->sysctl_ent = table;
	hlist_add_head(&ei->sibling_link, &head->inodes);
	head->count++;
	spin_unlock(&sysctl_lock);

	simple_inode_init_ts(ino);
	ino->i_mode = table->mode;
	if (!S_ISDIR(table->mode)) {
		ino->i_mode |= S_IFREG;
		ino->ops = &proc_sys_inode_operations;
		ino->file_ops = &proc_sys_file_operations;
	} else {
		ino->ops = &proc_sys_dir_operations;
		ino->file_ops = &proc_sys_dir_file_operations;
		if (head != &sysctl_table_root.default_set.dir.header &&
		    is_empty_dir(container_of(head, sysctl_dir, header)))
			make_empty_dir_inode(ino);
	}
	ino->owner_uid = 0;
	ino->owner_gid = 0;
	if (sysctl_root *root = head->root; root && root->set_ownership)
		root->set_ownership(head, &ino->owner_uid, &ino->owner_gid);
	return ino;
}

void proc_sys_evict_inode(inode *ino, sysctl_header *head)
{
	spin_lock(&sysctl_lock);
	hlist_del_init(&PROC_I(ino)->sibling_link);
	put_header_locked(head);
	spin_unlock(&sysctl_lock);
}

// ---- Lookup and listing ------------------------------------------------------------------------

static struct dentry *proc_sys_lookup(inode *dir, struct dentry *d, unsigned int)
{
	sysctl_header *head = grab_header(dir);
	if (IS_ERR(head))
		return (struct dentry *)head;
	const sysctl_entry *table = PROC_I(dir)->sysctl_ent;
	sysctl_dir *ctl_dir = table ? container_of(head, sysctl_dir, header)
				    : &sysctl_table_root.default_set.dir;
	struct dentry *err = (struct dentry *)ERR_PTR(-ENOENT);
	sysctl_header *h = nullptr;
	spin_lock(&sysctl_lock);
	const sysctl_entry *p = find_entry(&h, ctl_dir, (const char *)d->name.name, d->name.len);
	if (p && !use_table(h))
		p = nullptr;
	spin_unlock(&sysctl_lock);
	if (p) {
		inode *ino = proc_sys_make_inode(dir->sb, h, p);
		if (IS_ERR(ino)) {
			err = (struct dentry *)ino;
		} else {
			d_set_d_op(d, &proc_sys_dentry_operations);
			err = d_splice_alias(ino, d);
		}
		sysctl_head_finish(h);
	}
	sysctl_head_finish(head);
	return err;
}

static bool proc_sys_fill_cache(file *f, dir_reader *ctx, sysctl_header *head,
				const sysctl_entry *table)
{
	struct dentry *dir = f->path.dentry;
	hashed_name qname = {0, (u32)strlen(table->name), (const unsigned char *)table->name};
	u64 ino = 1;
	unsigned int type = 0;
	struct dentry *child = d_hash_and_lookup(dir, &qname);
	if (IS_ERR(child))
		return false;
	if (!child) {
		waitqueue_head wq;
		init_waitqueue_head(&wq);
		child = d_alloc_parallel(dir, &qname, &wq);
		if (IS_ERR(child))
			return false;
		if (d_in_lookup(child)) {
			inode *inode = proc_sys_make_inode(dir->super, head, table);
			struct dentry *res;
			if (IS_ERR(inode)) {
				res = (struct dentry *)inode;
			} else {
				d_set_d_op(child, &proc_sys_dentry_operations);
				res = d_splice_alias(inode, child);
			}
			// Adding the inode may have ended the lookup already; ending
			// it twice would unlink the entry from a chain it left.
			if (d_in_lookup(child))
				__d_lookup_unhash_wake(child);
			if (IS_ERR(res)) {
				dput(child);
				return false;
			}
			if (res) {
				dput(child);
				child = res;
			}
		}
	}
	if (child->inode) {
		ino = child->inode->ino;
		type = child->inode->i_mode >> 12;
	}
	dput(child);
	return dir_emit(ctx, table->name, (int)qname.len, ino, type);
}

static int proc_sys_readdir(file *f, dir_reader *ctx)
{
	sysctl_header *head = grab_header(f->inode);
	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	const sysctl_entry *table = PROC_I(f->inode)->sysctl_ent;
	sysctl_dir *ctl_dir = table ? container_of(head, sysctl_dir, header)
				    : &sysctl_table_root.default_set.dir;
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, f->inode->ino, S_IFDIR >> 12))
			goto out;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (!dir_emit(ctx, "..", 2, f->path.dentry->parent->inode->ino, S_IFDIR >> 12))
			goto out;
		ctx->pos = 2;
	}
	{
		loff_t pos = 2;
		spin_lock(&sysctl_lock);
		for (rbtree_node *n = rb_first(&ctl_dir->children); n; n = rb_next(n)) {
			sysctl_node *node = container_of(n, sysctl_node, node);
			sysctl_header *h = node->header;
			if (!use_table(h))
				continue;
			const sysctl_entry *entry = node_entry(node);
			loff_t this_pos = pos++;
			if (this_pos < ctx->pos) {
				unuse_table(h);
				continue;
			}
			spin_unlock(&sysctl_lock);
			bool more = proc_sys_fill_cache(f, ctx, h, entry);
			spin_lock(&sysctl_lock);
			unuse_table(h);
			if (!more)
				break;
			ctx->pos = this_pos + 1;
			// The tree may have changed while unlocked: find our place again.
			n = &node->node;
			if (h->unregistering)
				break;
		}
		spin_unlock(&sysctl_lock);
	}
out:
	sysctl_head_finish(head);
	return 0;
}

// ---- Permissions and attributes ---------------------------------------------------------------

static int test_perm(int mode, int op)
{
	if (current_euid() == GLOBAL_ROOT_UID)
		mode >>= 6;
	else if (in_group_p(GLOBAL_ROOT_GID))
		mode >>= 3;
	if ((op & ~mode & (PERM_READ | PERM_WRITE | PERM_EXEC)) == 0)
		return 0;
	return -EACCES;
}

static int sysctl_perm(sysctl_header *head, const sysctl_entry *table, int op)
{
	sysctl_root *root = head->root;
	int mode = (root && root->permissions) ? root->permissions(head, table) : table->mode;
	return test_perm(mode, op);
}

static int proc_sys_permission(mnt_idmap *, inode *ino, int mask)
{
	if ((mask & PERM_EXEC) && S_ISREG(ino->i_mode))
		return -EACCES;
	sysctl_header *head = grab_header(ino);
	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	const sysctl_entry *table = PROC_I(ino)->sysctl_ent;
	int error = !table ? ((mask & PERM_WRITE) ? -EACCES : 0)
			   : sysctl_perm(head, table, mask & ~PERM_NOT_BLOCK);
	sysctl_head_finish(head);
	return error;
}

static int proc_sys_setattr(mnt_idmap *idmap, struct dentry *d, iattr *attr)
{
	if (attr->change_mask & (CHANGE_MODE | CHANGE_UID | CHANGE_GID))
		return -EPERM;
	int error = setattr_prepare(idmap, d, attr);
	if (error)
		return error;
	setattr_copy(idmap, d->inode, attr);
	return 0;
}

static int proc_sys_getattr(mnt_idmap *idmap, const path *p, kstat *stat, u32 request_mask,
			    unsigned int)
{
	inode *ino = p->dentry->inode;
	sysctl_header *head = grab_header(ino);
	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	generic_fillattr(idmap, request_mask, ino, stat);
	if (const sysctl_entry *table = PROC_I(ino)->sysctl_ent)
		stat->mode = (stat->mode & S_IFMT) | table->mode;
	sysctl_head_finish(head);
	return 0;
}

// ---- Reading and writing --------------------------------------------------------------------------

constexpr size_t SYSCTL_MAX_TRANSFER = 0x400000;

static ssize_t proc_sys_call_handler(kiocb *iocb, iov_iter *iter, int write)
{
	inode *ino = iocb->req_file->inode;
	sysctl_header *head = grab_header(ino);
	if (IS_ERR(head))
		return PTR_ERR(head);
	const sysctl_entry *table = PROC_I(ino)->sysctl_ent;
	size_t count = iov_iter_count(iter);
	ssize_t error;
	char *kbuf = nullptr;
	// The file may have been opened by someone else: check again, and
	// report a refusal as not permitted.
	error = -EPERM;
	if (sysctl_perm(head, table, write ? PERM_WRITE : PERM_READ))
		goto out;
	error = -EINVAL;
	if (!table->handler)
		goto out;
	error = -ENOMEM;
	if (count >= SYSCTL_MAX_TRANSFER)
		goto out;
	kbuf = static_cast<char *>(kvzalloc(count + 1, GFP_KERNEL));
	if (!kbuf)
		goto out;
	if (write) {
		error = -EFAULT;
		if (copy_from_iter(kbuf, count, iter) != count)
			goto out_free;
		kbuf[count] = 0;
	}
	// stand-in(kernel/bpf): control-group sysctl programs; none can be
	// attached yet, so the text goes to the handler unchanged.
	error = table->handler(table, write, kbuf, &count, &iocb->req_pos);
	if (error)
		goto out_free;
	error = -EFAULT;
	if (!write && count && copy_to_iter(kbuf, count, iter) != count)
		goto out_free;
	error = (ssize_t)count;
out_free:
	kvfree(kbuf);
out:
	sysctl_head_finish(head);
	return error;
}

static ssize_t proc_sys_read(kiocb *iocb, iov_iter *iter) { return proc_sys_call_handler(iocb, iter, 0); }

static ssize_t proc_sys_write(kiocb *iocb, iov_iter *iter) { return proc_sys_call_handler(iocb, iter, 1); }

static int proc_sys_open(inode *ino, file *f)
{
	sysctl_header *head = grab_header(ino);
	if (IS_ERR(head))
		return (int)PTR_ERR(head);
	const sysctl_entry *table = PROC_I(ino)->sysctl_ent;
	if (table->poll_record)
		f->private_data = (void *)(uintptr_t)atomic_read(
			&static_cast<sysctl_poll_record *>(table->poll_record)->event);
	sysctl_head_finish(head);
	return 0;
}

static unsigned int proc_sys_poll(file *f, poll_wait_table *wait)
{
	inode *ino = f->inode;
	sysctl_header *head = grab_header(ino);
	if (IS_ERR(head))
		return POLLERR | POLLHUP;
	const sysctl_entry *table = PROC_I(ino)->sysctl_ent;
	unsigned int ret = DEFAULT_POLLMASK;
	if (table->handler && table->poll_record) {
		auto *rec = static_cast<sysctl_poll_record *>(table->poll_record);
		unsigned long event = (unsigned long)f->private_data;
		poll_wait(f, &rec->wait, wait);
		unsigned long now = (unsigned long)atomic_read(&rec->event);
		if (event != now) {
			f->private_data = (void *)now;
			ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
		}
	}
	sysctl_head_finish(head);
	return ret;
}

void proc_sys_poll_notify(sysctl_poll_record *poll)
{
	if (!poll)
		return;
	atomic_inc(&poll->event);
	wake_up_interruptible(&poll->wait);
}

const file_ops_table proc_sys_file_operations = {
	.llseek = default_llseek,
	.read_iter = proc_sys_read,
	.write_iter = proc_sys_write,
	.poll = proc_sys_poll,
	.open = proc_sys_open,
	.splice_write = iter_file_splice_write,
	.splice_read = copy_splice_read,
};

const file_ops_table proc_sys_dir_file_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_sys_readdir,
};

const inode_ops_table proc_sys_inode_operations = {
	.permission = proc_sys_permission,
	.setattr = proc_sys_setattr,
	.getattr = proc_sys_getattr,
};

const inode_ops_table proc_sys_dir_operations = {
	.lookup = proc_sys_lookup,
	.permission = proc_sys_permission,
	.setattr = proc_sys_setattr,
	.getattr = proc_sys_getattr,
};

// ---- Dentries ---------------------------------------------------------------------------------------

static int proc_sys_revalidate(struct dentry *d, unsigned int flags)
{
	if (flags & WALK_LOCKLESS)
		return -ECHILD;
	inode *ino = d->inode;
	return ino && !PROC_I(ino)->sysctl_head ? 1
	       : ino ? !READ_ONCE(PROC_I(ino)->sysctl_head->unregistering)
		     : 0;
}

static int proc_sys_delete(const struct dentry *d)
{
	inode *ino = d->inode;
	return ino && PROC_I(ino)->sysctl_head &&
	       READ_ONCE(PROC_I(ino)->sysctl_head->unregistering) != nullptr;
}

static int sysctl_is_seen(sysctl_header *p)
{
	sysctl_set *set = p->set;
	spin_lock(&sysctl_lock);
	int res = p->unregistering ? 0 : (!set->is_seen ? 1 : set->is_seen(set));
	spin_unlock(&sysctl_lock);
	return res;
}

static int proc_sys_compare(const struct dentry *d, unsigned int len, const char *str,
			    const hashed_name *name)
{
	if (name->len != len)
		return 1;
	if (memcmp(name->name, str, len))
		return 1;
	if (d_in_lookup(d))
		return 0;
	inode *ino = READ_ONCE(d->inode);
	if (!ino)
		return 1;
	sysctl_header *head = READ_ONCE(PROC_I(ino)->sysctl_head);
	return !head || !sysctl_is_seen(head);
}

const dentry_ops_table proc_sys_dentry_operations = {
	.revalidate = proc_sys_revalidate,
	.compare = proc_sys_compare,
	.delete_entry = proc_sys_delete,
};

int __init proc_sys_init(void)
{
	proc_dir_entry *proc_sys_root = proc_mkdir("sys", nullptr);
	if (!proc_sys_root)
		return -ENOMEM;
	proc_sys_root->inode_ops = &proc_sys_dir_operations;
	proc_sys_root->dir_ops = &proc_sys_dir_file_operations;
	proc_sys_root->link_count = 0;
	return 0;
}

// ---- Command-line settings -------------------------------------------------------------------------

struct sysctl_alias {
	const char *kernel_param;
	const char *sysctl_param;
};

static const sysctl_alias sysctl_aliases[] = {
	{"hardlockup_all_cpu_backtrace", "kernel.hardlockup_all_cpu_backtrace"},
	{"hung_task_panic", "kernel.hung_task_panic"},
	{"numa_zonelist_order", "vm.numa_zonelist_order"},
	{"softlockup_all_cpu_backtrace", "kernel.softlockup_all_cpu_backtrace"},
};

static const char *sysctl_find_alias(const char *param)
{
	for (const sysctl_alias &alias : sysctl_aliases)
		if (!strcmp(alias.kernel_param, param))
			return alias.sysctl_param;
	return nullptr;
}

bool sysctl_is_alias(const char *param) { return sysctl_find_alias(param) != nullptr; }

static int process_sysctl_arg(char *param, char *val, const char *, void *arg)
{
	auto **proc_mnt = static_cast<mount_handle **>(arg);
	if (!strncmp(param, "sysctl", 6)) {
		param += 6;
		if (*param != '.' && *param != '/')
			return 0;
		param++;
	} else {
		param = const_cast<char *>(sysctl_find_alias(param));
		if (!param)
			return 0;
	}
	if (!val)
		return -EINVAL;
	size_t len = strlen(val);
	if (len == 0)
		return -EINVAL;

	if (!*proc_mnt) {
		mount_handle *mnt = kern_mount(&proc_fs_type);
		if (IS_ERR(mnt)) {
			pr_err("Failed to mount procfs to set sysctl from command line\n");
			return 0;
		}
		*proc_mnt = mnt;
	}
	mount_handle *mnt = *proc_mnt;

	size_t plen = strlen(param);
	char *path = static_cast<char *>(kmalloc(plen + 5, GFP_KERNEL));
	if (!path)
		panic("%s: Failed to allocate path for %s\n", __func__, param);
	memcpy(path, "sys/", 4);
	memcpy(path + 4, param, plen + 1);
	for (char *c = path + 4; *c; c++)
		if (*c == '.')
			*c = '/';

	struct path root = {mnt, mnt->root};
	file *f = file_open_root(&root, path, O_WRONLY, 0);
	if (IS_ERR(f)) {
		long err = PTR_ERR(f);
		if (err == -ENOENT)
			pr_err("Failed to set sysctl parameter '%s=%s': parameter not found\n", param,
			       val);
		else if (err == -EACCES)
			pr_err("Failed to set sysctl parameter '%s=%s': permission denied (read-only?)\n",
			       param, val);
		else
			pr_err("Error %ld opening proc file to set sysctl parameter '%s=%s'\n", err,
			       param, val);
		kfree(path);
		return 0;
	}
	loff_t pos = 0;
	ssize_t wret = kernel_write(f, val, len, &pos);
	if (wret < 0) {
		if (wret == -EINVAL)
			pr_err("Failed to set sysctl parameter '%s=%s': invalid value\n", param, val);
		else
			pr_err("Error %ld writing to proc file to set sysctl parameter '%s=%s'\n",
			       (long)wret, param, val);
	} else if ((size_t)wret != len) {
		pr_err("Wrote only %ld bytes of %d writing to proc file %s to set sysctl parameter '%s=%s\n",
		       (long)wret, (int)len, path, param, val);
	}
	int err = filp_close(f, nullptr);
	if (err)
		pr_err("Error %d closing proc file to set sysctl parameter '%s=%s\n", err, param,
		       val);
	kfree(path);
	return 0;
}

void do_sysctl_args(void)
{
	mount_handle *proc_mnt = nullptr;
	char *command_line = kstrdup(saved_command_line, GFP_KERNEL);
	if (!command_line)
		panic("%s: Failed to allocate copy of command line\n", __func__);
	(void)parse_args("Setting sysctl args", command_line, nullptr, 0, -1, -1, &proc_mnt,
			 process_sysctl_arg);
	if (proc_mnt)
		kern_unmount(proc_mnt);
	kfree(command_line);
}
