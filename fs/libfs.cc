// Helpers file systems and attribute files share.
#include <omvek/fsnotify.h>
#include <omvek/cred.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/string.h>
#include <omvek/libfs.h>
#include <omvek/err.h>
#include <omvek/spinlock.h>
#include <omvek/exportfs.h>
#include <omvek/fs_struct.h>
#include <omvek/pagemap.h>
#include <omvek/timekeeping.h>
#include <omvek/mount.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include <omvek/fs_context.h>
#include <omvek/stat.h>
#include <omvek/statfs.h>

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

// ---- Name operations of in-memory directories ---------------------------------

static timespec64 libfs_now(void)
{
	timespec64 now;
	// stand-in(fs): the super block's time granularity and range
	// (current_time) come with inode timestamps; nanoseconds are kept.
	ktime_get_real_ts64(&now);
	return now;
}

int simple_link(dentry *old_dentry, inode *dir, dentry *d)
{
	inode *ino = d_inode(old_dentry);
	timespec64 now = libfs_now();
	ino->change_time = now;
	dir->change_time = now;
	dir->modify_time = now;
	inc_nlink(ino);
	ihold(ino);
	dget(d);
	d_instantiate(d, ino);
	return 0;
}

int simple_unlink(inode *dir, dentry *d)
{
	inode *ino = d_inode(d);
	timespec64 now = libfs_now();
	ino->change_time = now;
	dir->change_time = now;
	dir->modify_time = now;
	drop_nlink(ino);
	// The reference that pinned the entry since it was created.
	dput(d);
	return 0;
}

int simple_rmdir(inode *dir, dentry *d)
{
	if (!simple_empty(d))
		return -ENOTEMPTY;
	drop_nlink(d_inode(d));
	simple_unlink(dir, d);
	drop_nlink(dir);
	return 0;
}

static void simple_rename_timestamp(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry)
{
	timespec64 now = libfs_now();
	old_dir->change_time = old_dir->modify_time = now;
	if (new_dir != old_dir)
		new_dir->change_time = new_dir->modify_time = now;
	d_inode(old_dentry)->change_time = now;
	if (d_inode(new_dentry))
		d_inode(new_dentry)->change_time = now;
}

int simple_rename_exchange(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry)
{
	bool old_is_dir = S_ISDIR(d_inode(old_dentry)->i_mode);
	bool new_is_dir = S_ISDIR(d_inode(new_dentry)->i_mode);

	if (old_dir != new_dir && old_is_dir != new_is_dir) {
		if (old_is_dir) {
			drop_nlink(old_dir);
			inc_nlink(new_dir);
		} else {
			drop_nlink(new_dir);
			inc_nlink(old_dir);
		}
	}
	simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
	return 0;
}

int simple_rename(mnt_idmap *, inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry,
		  unsigned int flags)
{
	constexpr unsigned int RENAME_NOREPLACE = 0x1, RENAME_EXCHANGE = 0x2;
	bool they_are_dirs = S_ISDIR(d_inode(old_dentry)->i_mode);

	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE))
		return -EINVAL;
	if (flags & RENAME_EXCHANGE)
		return simple_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;
	if (d_really_is_positive(new_dentry)) {
		simple_unlink(new_dir, new_dentry);
		if (they_are_dirs) {
			drop_nlink(d_inode(new_dentry));
			drop_nlink(old_dir);
		}
	} else if (they_are_dirs) {
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
	return 0;
}

int simple_open(inode *ino, file *f)
{
	if (ino->i_private)
		f->private_data = ino->i_private;
	return 0;
}

int simple_setattr(mnt_idmap *idmap, dentry *d, iattr *change)
{
	inode *ino = d->inode;
	int err = setattr_prepare(idmap, d, change);
	if (err)
		return err;
	if (change->change_mask & CHANGE_SIZE)
		truncate_setsize(ino, change->new_size);
	setattr_copy(idmap, ino, change);
	// stand-in(fs): the inode is marked dirty (all three bits) once inode
	// writeback exists; nothing here writes back anyway.
	return 0;
}

// The blocks such a file uses are its cached pages.
int simple_getattr(mnt_idmap *, const path *p, kstat *stat, u32 request_mask, unsigned int)
{
	inode *ino = p->dentry->inode;
	generic_fillattr(nullptr, request_mask, ino, stat);
	stat->blocks = (u64)READ_ONCE(ino->mapping->page_count) << (PAGE_SHIFT - 9);
	return 0;
}

int noop_fsync(file *, loff_t, loff_t, int) { return 0; }
ssize_t noop_direct_IO(kiocb *, iov_iter *) { return -EINVAL; }
ssize_t generic_read_dir(file *, char *, size_t, loff_t *) { return -EISDIR; }

int generic_check_addressable(unsigned int blocksize_bits, u64 num_blocks)
{
	if (!num_blocks)
		return 0;
	if (blocksize_bits < 9 || blocksize_bits > PAGE_SHIFT)
		return -EINVAL;
	u64 last_fs_block = num_blocks - 1;
	u64 last_fs_page = last_fs_block >> (PAGE_SHIFT - blocksize_bits);
	if (last_fs_block > (~0ull >> (blocksize_bits - 9)) || last_fs_page > 0xffffffffull)
		return -EFBIG;
	return 0;
}

// ---- Page-cache-only files ------------------------------------------------------

int simple_read_folio(file *, folio *f)
{
	for (long i = 0; i < folio_nr_pages(f); i++)
		clear_highpage(folio_page(f, (unsigned long)i));
	folio_mark_uptodate(f);
	folio_unlock(f);
	return 0;
}

int simple_write_begin(file *, address_space *mapping, loff_t pos, unsigned int len, page **pagep, void **)
{
	folio *f = __filemap_get_folio(mapping, (unsigned long)(pos >> PAGE_SHIFT), GETF_WRITE_BEGIN,
				       mapping_gfp_mask(mapping));
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	*pagep = folio_page(f, (unsigned long)(pos >> PAGE_SHIFT) - f->index);
	if (!folio_test_uptodate(f) && len != folio_size(f)) {
		size_t from = (size_t)(pos - folio_pos(f));
		char *addr = (char *)kmap_local_page(f);
		memset(addr, 0, from);
		memset(addr + from + len, 0, folio_size(f) - from - len);
		kunmap_local(addr);
	}
	return 0;
}

int simple_write_end(file *, address_space *mapping, loff_t pos, unsigned int len, unsigned int copied,
		     page *pg, void *)
{
	folio *f = page_folio(pg);
	inode *ino = mapping->owner_inode;
	loff_t last_pos = pos + copied;

	// A short copy into a folio that held nothing valid leaves a hole of
	// stale bytes: zero it, the rest was zeroed by write_begin.
	if (!folio_test_uptodate(f)) {
		if (copied < len) {
			size_t from = (size_t)(pos - folio_pos(f)) + copied;
			char *addr = (char *)kmap_local_page(f);
			memset(addr + from, 0, len - copied);
			kunmap_local(addr);
		}
		folio_mark_uptodate(f);
	}
	if (last_pos > ino->size)
		i_size_write(ino, last_pos);
	folio_mark_dirty(f);
	folio_unlock(f);
	folio_put(f);
	return (int)copied;
}

const address_space_ops_table ram_aops = {
	.read_folio = simple_read_folio,
	.dirty_folio = noop_dirty_folio,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

const address_space_ops_table anon_inode_aops = {.dirty_folio = noop_dirty_folio};

// ---- File handles of simple file systems --------------------------------------------

dentry *generic_fh_to_dentry(superblock *sb, fid *handle, int fh_len, int fh_type,
			     inode *(*get_inode)(superblock *sb, u64 ino, u32 gen))
{
	inode *ino = nullptr;
	if (fh_len < 2)
		return nullptr;
	if (fh_type == FILEID_INO32_GEN || fh_type == FILEID_INO32_GEN_PARENT)
		ino = get_inode(sb, handle->raw[0], handle->raw[1]);
	return d_obtain_alias(ino);
}

dentry *generic_fh_to_parent(superblock *sb, fid *handle, int fh_len, int fh_type,
			     inode *(*get_inode)(superblock *sb, u64 ino, u32 gen))
{
	inode *ino = nullptr;
	if (fh_len < 3)
		return nullptr;
	if (fh_type == FILEID_INO32_GEN_PARENT)
		ino = get_inode(sb, handle->raw[2], fh_len > 3 ? handle->raw[3] : 0);
	return d_obtain_alias(ino);
}

// ---- Cursor directories ----------------------------------------------------------

static bool simple_positive(const dentry *d) { return d->inode && !d_unhashed(d); }

static bool dir_emit_dots(file *f, dir_reader *r)
{
	dentry *d = f->path.dentry;
	if (r->pos == 0) {
		if (!dir_emit(r, ".", 1, d->inode->ino, S_IFDIR >> 12))
			return false;
		r->pos = 1;
	}
	if (r->pos == 1) {
		unsigned long parent_ino;
		spin_lock(&d->entry_lock);
		parent_ino = d->parent->inode->ino;
		spin_unlock(&d->entry_lock);
		if (!dir_emit(r, "..", 2, parent_ino, S_IFDIR >> 12))
			return false;
		r->pos = 2;
	}
	return true;
}

// The count-th positive child after p in the cursor's directory, with a
// reference; last is released.
static dentry *scan_positives(dentry *cursor, list_head *p, loff_t count, dentry *last)
{
	dentry *dir = cursor->parent, *found = nullptr;

	spin_lock(&dir->entry_lock);
	while ((p = p->next) != &dir->children) {
		dentry *d = list_entry(p, dentry, sibling_link);
		// Skipping other cursors keeps two readers from chasing each other.
		if (d->entry_flags & DENTRY_CURSOR)
			continue;
		if (simple_positive(d) && !--count) {
			spin_lock(&d->entry_lock);
			if (simple_positive(d)) {
				d->ref_count++;
				found = d;
			}
			spin_unlock(&d->entry_lock);
			if (likely(found))
				break;
			count = 1;
		}
		if (need_resched()) {
			list_move(&cursor->sibling_link, p);
			p = &cursor->sibling_link;
			spin_unlock(&dir->entry_lock);
			cond_resched();
			spin_lock(&dir->entry_lock);
		}
	}
	spin_unlock(&dir->entry_lock);
	dput(last);
	return found;
}

int dcache_dir_open(inode *, file *f)
{
	f->private_data = d_alloc_cursor(f->path.dentry);
	return f->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(inode *, file *f)
{
	dput(static_cast<dentry *>(f->private_data));
	return 0;
}

loff_t dcache_dir_lseek(file *f, loff_t offset, int whence)
{
	dentry *d = f->path.dentry;
	switch (whence) {
	case 1:
		offset += f->position;
		[[fallthrough]];
	case 0:
		if (offset >= 0)
			break;
		[[fallthrough]];
	default:
		return -EINVAL;
	}
	if (offset != f->position) {
		dentry *cursor = static_cast<dentry *>(f->private_data);
		down_read(&d->inode->i_rwsem);
		f->position = offset;
		if (offset > 2) {
			dentry *to = scan_positives(cursor, &d->children, offset - 2, nullptr);
			spin_lock(&d->entry_lock);
			if (to)
				list_move(&cursor->sibling_link, &to->sibling_link);
			else
				list_del_init(&cursor->sibling_link);
			spin_unlock(&d->entry_lock);
			dput(to);
		} else {
			spin_lock(&d->entry_lock);
			list_del_init(&cursor->sibling_link);
			spin_unlock(&d->entry_lock);
		}
		up_read(&d->inode->i_rwsem);
	}
	return offset;
}

int dcache_readdir(file *f, dir_reader *r)
{
	dentry *dir = f->path.dentry;
	dentry *cursor = static_cast<dentry *>(f->private_data);
	list_head *anchor = &dir->children;
	dentry *next = nullptr;
	list_head *p;

	if (!dir_emit_dots(f, r))
		return 0;
	if (r->pos == 2)
		p = anchor;
	else if (!list_empty(&cursor->sibling_link))
		p = &cursor->sibling_link;
	else
		return 0;

	while ((next = scan_positives(cursor, p, 1, next)) != nullptr) {
		if (!dir_emit(r, (const char *)next->name.name, (int)next->name.len, next->inode->ino,
			      fs_umode_to_dtype(next->inode->i_mode)))
			break;
		r->pos++;
		p = &next->sibling_link;
	}
	// Park the cursor before the first entry not emitted, or take it out
	// at the end.
	spin_lock(&dir->entry_lock);
	if (next)
		list_move_tail(&cursor->sibling_link, &next->sibling_link);
	else
		list_del_init(&cursor->sibling_link);
	spin_unlock(&dir->entry_lock);
	dput(next);
	return 0;
}

const file_ops_table simple_dir_operations = {
	.llseek = dcache_dir_lseek,
	.read = generic_read_dir,
	.iterate_shared = dcache_readdir,
	.open = dcache_dir_open,
	.release = dcache_dir_close,
	.fsync = noop_fsync,
};

// ---- Falling back from direct to buffered writes -----------------------------------

ssize_t direct_write_fallback(kiocb *iocb, iov_iter *iter, ssize_t direct_written, ssize_t buffered_written)
{
	address_space *mapping = iocb->req_file->mapping;
	loff_t pos = iocb->req_pos - buffered_written;
	loff_t end = iocb->req_pos - 1;

	if (buffered_written < 0)
		return direct_written ? direct_written : buffered_written;
	// Write the buffered part out and drop it from the cache, so that the
	// data reaches the disk as a direct write would have.
	int err = filemap_write_and_wait_range(mapping, pos, end);
	if (err < 0) {
		iocb->req_pos -= buffered_written;
		return direct_written ? direct_written : err;
	}
	(void)invalidate_mapping_pages(mapping, (unsigned long)(pos >> PAGE_SHIFT), (unsigned long)(end >> PAGE_SHIFT));
	return direct_written + buffered_written;
}

// ---- Control file systems from a table of files --------------------------------------

int simple_fill_super(superblock *s, unsigned long magic, const file_descr *files)
{
	s->s_block_size = PAGE_SIZE;
	s->s_block_bits = PAGE_SHIFT;
	s->s_fs_magic = magic;
	s->s_ops = &simple_sb_ops;
	s->s_time_granularity = 1;

	inode *ino = new_inode(s);
	if (!ino)
		return -ENOMEM;
	// The root is inode 1; the files take the numbers of their rows.
	ino->ino = 1;
	ino->i_mode = S_IFDIR | 0755;
	ino->access_time = ino->modify_time = ino->change_time = libfs_now();
	ino->ops = &simple_dir_inode_operations;
	ino->file_ops = &simple_dir_operations;
	set_nlink(ino, 2);
	dentry *root = d_make_root(ino);
	if (!root)
		return -ENOMEM;
	for (int i = 0; !files->entry_name || files->entry_name[0]; i++, files++) {
		if (!files->entry_name)
			continue;
		// Index 1 would collide with the root's number.
		if (unlikely(i == 1))
			pr_warn("%s: %s passed in a files arraywith an index of 1!\n", __func__,
				s->s_fs_type ? s->s_fs_type->type_name : "(unknown)");
		dentry *d = d_alloc_name(root, files->entry_name);
		if (!d)
			goto out;
		inode *fi = new_inode(s);
		if (!fi) {
			dput(d);
			goto out;
		}
		fi->i_mode = (umode_t)(S_IFREG | files->entry_mode);
		fi->access_time = fi->modify_time = fi->change_time = libfs_now();
		fi->file_ops = files->entry_fops;
		fi->ino = (unsigned long)i;
		d_add(d, fi);
	}
	s->s_root_dentry = root;
	return 0;
out:
	d_genocide(root);
	shrink_dcache_parent(root);
	dput(root);
	return -ENOMEM;
}

const super_ops_table simple_sb_ops = {.statfs = simple_statfs};

// Internal-only inodes and super blocks that cannot be mounted from user
// space.
constexpr unsigned int ATTR_PRIVATE = 0x200;
constexpr unsigned int SB_NOUSER_FLAG = 0x80000000u;

// ---- Pseudo file systems ---------------------------------------------------------------

static int pseudo_fs_fill_super(superblock *s, fs_context *fc)
{
	auto *ctx = static_cast<pseudo_fs_params *>(fc->type_private);
	s->s_maxbytes = (1ll << 44) - PAGE_SIZE;
	s->s_block_size = PAGE_SIZE;
	s->s_block_bits = PAGE_SHIFT;
	s->s_fs_magic = ctx->fs_magic;
	s->s_ops = ctx->sb_ops ?: &simple_sb_ops;
	s->s_xattr_handlers = ctx->xattr_handlers;
	s->s_time_granularity = 1;
	inode *root = new_inode(s);
	if (!root)
		return -ENOMEM;
	// The root of a pseudo file system can never be reached by a path: a
	// plain number and mode do.
	root->ino = 1;
	root->i_mode = S_IFDIR | 0600;
	root->access_time = root->modify_time = root->change_time = libfs_now();
	s->s_root_dentry = d_make_root(root);
	if (!s->s_root_dentry)
		return -ENOMEM;
	s->s_dentry_ops = ctx->default_dentry_ops;
	return 0;
}

static int pseudo_fs_get_tree(fs_context *fc) { return get_tree_nodev(fc, pseudo_fs_fill_super); }

static void pseudo_fs_free(fs_context *fc) { kfree(fc->type_private); }

static const fs_context_ops_table pseudo_fs_context_table = {
	.free = pseudo_fs_free,
	.get_tree = pseudo_fs_get_tree,
};

pseudo_fs_params *init_pseudo(fs_context *fc, unsigned long magic)
{
	auto *ctx = static_cast<pseudo_fs_params *>(kzalloc(sizeof(pseudo_fs_params), GFP_KERNEL));
	if (likely(ctx)) {
		ctx->fs_magic = magic;
		fc->type_private = ctx;
		fc->ctx_ops = &pseudo_fs_context_table;
		fc->super_flags |= SB_NOUSER_FLAG;
		fc->global_ns = true;
	}
	return ctx;
}

inode *alloc_anon_inode(superblock *s)
{
	inode *ino = new_inode_pseudo(s);
	if (!ino)
		return (inode *)ERR_PTR(-ENOMEM);
	ino->ino = get_next_ino();
	ino->mapping->ops = &anon_inode_aops;
	// Born dirty, so that marking it dirty never queues it for writeback.
	ino->state = I_DIRTY;
	ino->i_mode = 0600;
	ino->owner_uid = current_fsuid();
	ino->owner_gid = current_fsgid();
	ino->attr_flags |= ATTR_PRIVATE;
	simple_inode_init_ts(ino);
	return ino;
}

// ---- Pinned internal mounts --------------------------------------------------------------

static DEFINE_SPINLOCK(pin_fs_lock);

int simple_pin_fs(fs_type *type, mount_handle **mount, int *count)
{
	mount_handle *mnt = nullptr;
	spin_lock(&pin_fs_lock);
	if (unlikely(!*mount)) {
		spin_unlock(&pin_fs_lock);
		mnt = vfs_kern_mount(type, (int)SB_KERNMOUNT, type->type_name, nullptr);
		if (IS_ERR(mnt))
			return (int)PTR_ERR(mnt);
		spin_lock(&pin_fs_lock);
		if (!*mount)
			*mount = mnt;
	}
	mntget(*mount);
	++*count;
	spin_unlock(&pin_fs_lock);
	// The reference vfs_kern_mount gave: the installed mount keeps the one
	// taken above, and a mount that lost the race to another task's goes.
	mntput(mnt);
	return 0;
}

void simple_release_fs(mount_handle **mount, int *count)
{
	spin_lock(&pin_fs_lock);
	mount_handle *mnt = *mount;
	if (!--*count)
		*mount = nullptr;
	spin_unlock(&pin_fs_lock);
	mntput(mnt);
}

// ---- Removing a subtree ------------------------------------------------------------------

// The next positive child of parent after prev (or the first), referenced.
static dentry *find_next_child(dentry *parent, dentry *prev)
{
	dentry *child = nullptr;
	spin_lock(&parent->entry_lock);
	list_head *p = prev ? &prev->sibling_link : &parent->children;
	while ((p = p->next) != &parent->children) {
		dentry *d = list_entry(p, dentry, sibling_link);
		if (d->entry_flags & DENTRY_CURSOR)
			continue;
		if (simple_positive(d)) {
			spin_lock(&d->entry_lock);
			if (simple_positive(d)) {
				d->ref_count++;
				child = d;
			}
			spin_unlock(&d->entry_lock);
			if (child)
				break;
		}
	}
	spin_unlock(&parent->entry_lock);
	dput(prev);
	return child;
}

void simple_recursive_removal(dentry *d, void (*callback)(dentry *))
{
	// The walk holds one reference on the entry it stands on: the first
	// from here, the others from find_next_child, each dropped by the
	// next search among its siblings.
	dentry *this_d = dget(d);
	for (;;) {
		dentry *victim = nullptr, *next;
		inode *ino = this_d->inode;
		inode_lock(ino);
		if (S_ISDIR(ino->i_mode))
			ino->attr_flags |= S_DEAD;
		while ((next = find_next_child(this_d, victim)) == nullptr) {
			// Nothing left below: remove this one and go up.
			ino->change_time = libfs_now();
			clear_nlink(ino);
			inode_unlock(ino);
			victim = this_d;
			this_d = this_d->parent;
			ino = this_d->inode;
			inode_lock(ino);
			if (simple_positive(victim)) {
				d_invalidate(victim);
				fsnotify_entry_removed(ino, victim->inode, victim);
				if (callback)
					callback(victim);
				// The reference that pinned the entry.
				dput(victim);
			}
			if (victim == d) {
				timespec64 now = libfs_now();
				ino->change_time = ino->modify_time = now;
				if (S_ISDIR(d->inode->i_mode))
					drop_nlink(ino);
				inode_unlock(ino);
				dput(d);
				return;
			}
		}
		inode_unlock(ino);
		this_d = next;
	}
}

// ---- The always-empty directory ------------------------------------------------------------

static dentry *empty_dir_lookup(inode *, dentry *, unsigned int) { return (dentry *)ERR_PTR(-ENOENT); }
static int empty_dir_setattr(mnt_idmap *, dentry *, iattr *) { return -EPERM; }
static ssize_t empty_dir_listxattr(dentry *, char *, size_t) { return -EOPNOTSUPP; }

static const inode_ops_table empty_dir_inode_ops = {
	.lookup = empty_dir_lookup,
	// stand-in(fs): generic_permission and the status fill of
	// empty_dir_getattr come with the permission and status code.
	.setattr = empty_dir_setattr,
	.listxattr = empty_dir_listxattr,
};

// The generic seek limited to 2, the end being 2 as well.
static loff_t empty_dir_llseek(file *f, loff_t offset, int whence)
{
	switch (whence) {
	case 0:
		break;
	case 1:
		offset += f->position;
		break;
	case 2:
		offset += 2;
		break;
	default:
		return -EINVAL;
	}
	if (offset < 0 || offset > 2)
		return -EINVAL;
	f->position = offset;
	return offset;
}

static int empty_dir_readdir(file *f, dir_reader *r)
{
	dir_emit_dots(f, r);
	return 0;
}

static const file_ops_table empty_dir_file_ops = {
	.llseek = empty_dir_llseek,
	.read = generic_read_dir,
	.iterate_shared = empty_dir_readdir,
	.fsync = noop_fsync,
};

void make_empty_dir_inode(inode *ino)
{
	set_nlink(ino, 2);
	ino->i_mode = S_IFDIR | 0555;
	ino->owner_uid = 0;
	ino->owner_gid = 0;
	ino->rdev = 0;
	ino->size = 0;
	ino->block_bits = PAGE_SHIFT;
	ino->blocks = 0;
	ino->ops = &empty_dir_inode_ops;
	ino->op_flags &= (u16)~IOP_XATTR;
	ino->file_ops = &empty_dir_file_ops;
}

bool is_empty_dir_inode(inode *ino)
{
	return ino->file_ops == &empty_dir_file_ops && ino->ops == &empty_dir_inode_ops;
}
