// tmpfs and the shmem page cache: a file system whose files live only in
// memory, with size and inode limits, sparse files (holes read as zeros and
// cost nothing), preallocation and hole punching, and the kernel's internal
// instance behind memfd files and shared anonymous mappings.
//
// stand-in(mm): swap-out and swap-in of shmem pages; no swap area exists, so
// writepage keeps every page and no index ever holds a swap entry.
#include <omvek/shmem_fs.h>
#include <omvek/kernel.h>
#include <omvek/capability.h>
#include <omvek/cmdline.h>
#include <omvek/cred.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs_context.h>
#include <omvek/fs_parser.h>
#include <omvek/fs_struct.h>
#include <omvek/init.h>
#include <omvek/kstrtox.h>
#include <omvek/libfs.h>
#include <omvek/mm.h>
#include <omvek/mman.h>
#include <omvek/mount.h>
#include <omvek/namei.h>
#include <omvek/pagemap.h>
#include <omvek/printk.h>
#include <omvek/random.h>
#include <omvek/rmap.h>
#include <omvek/sched.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/stat.h>
#include <omvek/statfs.h>
#include <omvek/string.h>
#include <omvek/splice.h>
#include <omvek/timekeeping.h>
#include <omvek/uio.h>
#include <asm/ptrace.h>

static constexpr unsigned long inode_cost = 1024;
static constexpr unsigned long max_inode_limit = 4194303;
static constexpr loff_t shmem_max_bytes = (1ll << 44) - PAGE_SIZE;
static constexpr umode_t default_root_mode = S_IFDIR | 01777;
static constexpr unsigned int dirent_size = 20;

static kmem_cache *shmem_inode_cachep;
static mount_handle *shm_mnt;

static tmpfs_sb *SHMEM_SB(superblock *sb) { return static_cast<tmpfs_sb *>(sb->s_fs_private); }

// The operation tables, defined with the functions they hold.
namespace {
extern const address_space_ops_table shmem_aops;
extern const file_ops_table shmem_file_operations;
extern const inode_ops_table shmem_inode_operations;
extern const inode_ops_table shmem_dir_inode_operations;
extern const inode_ops_table shmem_special_inode_operations;
extern const inode_ops_table shmem_short_symlink_operations;
extern const inode_ops_table shmem_symlink_inode_operations;
extern const vm_ops_table shmem_vm_ops;
extern const vm_ops_table shmem_anon_vm_ops;
} // namespace

bool shmem_mapping(const address_space *mapping) { return mapping && mapping->ops == &shmem_aops; }
bool vma_is_shmem(const vm_area_struct *vma) { return vma->ops == &shmem_vm_ops || vma->ops == &shmem_anon_vm_ops; }
bool vma_is_anon_shmem(const vm_area_struct *vma) { return vma->ops == &shmem_anon_vm_ops; }

// ---------------------------------------------------------------------------
// Limits.

static unsigned long default_max_blocks(void) { return totalram_pages() / 2; }
static unsigned long default_max_inodes(void)
{
	unsigned long nr = totalram_pages();
	return min(min(nr - totalhigh_pages(), nr / 2), max_inode_limit);
}

// Charges one inode to the instance: -ENOSPC when its inode space is used up.
static int shmem_reserve_inode(superblock *sb, unsigned long *ino_out)
{
	tmpfs_sb *sbinfo = SHMEM_SB(sb);
	spin_lock_guard g(&sbinfo->limits_lock);
	if (!sbinfo->kernel_internal && sbinfo->inode_limit) {
		if (sbinfo->inode_space_left < inode_cost)
			return -ENOSPC;
		sbinfo->inode_space_left -= inode_cost;
	}
	if (ino_out) {
		if (!++sbinfo->next_inode_number)
			++sbinfo->next_inode_number;
		*ino_out = sbinfo->next_inode_number;
	}
	return 0;
}

static void shmem_free_inode(superblock *sb, unsigned long freed)
{
	tmpfs_sb *sbinfo = SHMEM_SB(sb);
	if (sbinfo->inode_limit) {
		spin_lock_guard g(&sbinfo->limits_lock);
		sbinfo->inode_space_left += inode_cost + freed;
	}
}

// One data page for ino: the instance limit and, for a no-reserve inode,
// committed memory.
static int shmem_inode_acct_block(inode *ino, long pages)
{
	shmem_inode *info = SHMEM_I(ino);
	tmpfs_sb *sbinfo = SHMEM_SB(ino->sb);
	if ((info->acct_flags & SHMEM_ACCT_NO_RESERVE) && __vm_enough_memory(nullptr, pages, true))
		return -ENOSPC;
	if (sbinfo->block_limit) {
		if (percpu_counter_compare(&sbinfo->blocks_used, (s64)sbinfo->block_limit - pages) > 0) {
			if (info->acct_flags & SHMEM_ACCT_NO_RESERVE)
				vm_unacct_memory(pages);
			return -ENOSPC;
		}
		percpu_counter_add(&sbinfo->blocks_used, pages);
	}
	return 0;
}

static void shmem_inode_unacct_blocks(inode *ino, long pages)
{
	shmem_inode *info = SHMEM_I(ino);
	tmpfs_sb *sbinfo = SHMEM_SB(ino->sb);
	if (info->acct_flags & SHMEM_ACCT_NO_RESERVE)
		vm_unacct_memory(pages);
	if (sbinfo->block_limit)
		percpu_counter_sub(&sbinfo->blocks_used, pages);
}

// Brings pages_allocated back in line with the pages in the cache (plus
// those on swap) and gives back the blocks of pages that left.
static void shmem_recalc_inode(inode *ino, long alloced, long swapped)
{
	shmem_inode *info = SHMEM_I(ino);
	long freed;
	{
		spin_lock_guard g(&info->lock);
		info->pages_allocated += alloced;
		info->pages_swapped += swapped;
		freed = (long)(info->pages_allocated - info->pages_swapped - READ_ONCE(ino->mapping->page_count));
		if (swapped > 0)
			freed += swapped;
		if (freed > 0)
			info->pages_allocated -= freed;
		ino->blocks = (u64)info->pages_allocated << (PAGE_SHIFT - 9);
	}
	if (freed > 0)
		shmem_inode_unacct_blocks(ino, freed);
}

// Size changes of a file that is not no-reserve move its commit charge.
static int shmem_acct_size(unsigned long flags, loff_t size)
{
	if (flags & SHMEM_ACCT_NO_RESERVE)
		return 0;
	return __vm_enough_memory(nullptr, (long)(PAGE_ALIGN(size) >> PAGE_SHIFT), true);
}

static void shmem_unacct_size(unsigned long flags, loff_t size)
{
	if (!(flags & SHMEM_ACCT_NO_RESERVE))
		vm_unacct_memory((long)(PAGE_ALIGN(size) >> PAGE_SHIFT));
}

// ---------------------------------------------------------------------------
// Pages.

int shmem_get_folio(inode *ino, unsigned long index, folio **foliop, shmem_get_mode mode)
{
	address_space *mapping = ino->mapping;
	*foliop = nullptr;
	bool retried = false;
repeat:
	if (mode <= SHMEM_GET_CACHE && ((loff_t)index << PAGE_SHIFT) >= i_size_read(ino))
		return -EINVAL;
	folio *f = filemap_lock_folio(mapping, index);
	if (!IS_ERR(f)) {
		if (f->mapping != mapping) {
			folio_unlock(f);
			folio_put(f);
			goto repeat;
		}
		if (mode == SHMEM_GET_WRITE)
			folio_mark_accessed(f);
		if (folio_test_uptodate(f) || mode == SHMEM_GET_WRITE || mode == SHMEM_GET_FALLOC) {
			*foliop = f;
			return 0;
		}
		if (mode == SHMEM_GET_READ) {
			folio_unlock(f);
			folio_put(f);
			return 0;
		}
		// A preallocated page becomes a real zero page.
		clear_highpage(f);
		folio_mark_uptodate(f);
		*foliop = f;
		return 0;
	}
	if (mode == SHMEM_GET_READ)
		return 0;
	if (mode == SHMEM_GET_NOALLOC)
		return -ENOENT;

	int err = shmem_inode_acct_block(ino, 1);
	if (err) {
		if (err == -ENOSPC && !retried) {
			// Pages that left without the counters knowing.
			retried = true;
			shmem_recalc_inode(ino, 0, 0);
			goto repeat;
		}
		return err;
	}
	page *pg = alloc_page(mapping_gfp_mask(mapping));
	if (!pg) {
		shmem_inode_unacct_blocks(ino, 1);
		return -ENOMEM;
	}
	f = page_folio(pg);
	__folio_set_locked(f);
	__folio_set_swapbacked(f);
	if (mode == SHMEM_GET_WRITE)
		__folio_set_referenced(f);
	if (mode == SHMEM_GET_CACHE) {
		clear_highpage(pg);
		__folio_mark_uptodate(f);
	}
	err = filemap_add_folio(mapping, f, index, mapping_gfp_mask(mapping));
	if (err) {
		shmem_inode_unacct_blocks(ino, 1);
		folio_unlock(f);
		folio_put(f);
		if (err == -EEXIST)
			goto repeat;
		return err;
	}
	shmem_recalc_inode(ino, 1, 0);
	if (mode <= SHMEM_GET_CACHE && ((loff_t)index << PAGE_SHIFT) >= i_size_read(ino)) {
		// Truncated meanwhile.
		folio_clear_dirty(f);
		filemap_remove_folio(f);
		folio_unlock(f);
		folio_put(f);
		shmem_recalc_inode(ino, 0, 0);
		return -EINVAL;
	}
	*foliop = f;
	return 0;
}

void shmem_truncate_range(inode *ino, loff_t lstart, loff_t lend)
{
	shmem_inode *info = SHMEM_I(ino);
	unsigned long start = (unsigned long)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
	if (info->falloc_end > start)
		info->falloc_end = start;
	truncate_inode_pages_range(ino->mapping, lstart, lend);
	shmem_recalc_inode(ino, 0, 0);
	ino->modify_time = inode_set_ctime_current(ino);
	(void)inode_maybe_inc_iversion(ino, false);
}

// ---------------------------------------------------------------------------
// Inodes.

static inode *shmem_alloc_inode(superblock *sb)
{
	(void)sb;
	shmem_inode *info = (shmem_inode *)kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL);
	return info ? &info->vfs_inode : nullptr;
}

static void shmem_free_in_core_inode(inode *ino)
{
	if (S_ISLNK(ino->i_mode) && ino->link_text)
		kfree(ino->link_text);
	kmem_cache_free(shmem_inode_cachep, SHMEM_I(ino));
}

static void shmem_init_inode(void *obj)
{
	shmem_inode *info = (shmem_inode *)obj;
	inode_init_once(&info->vfs_inode);
}

static void shmem_evict_inode(inode *ino)
{
	shmem_inode *info = SHMEM_I(ino);
	if (ino->mapping->ops == &shmem_aops) {
		shmem_unacct_size(info->acct_flags, ino->size);
		ino->size = 0;
		shmem_truncate_range(ino, 0, (loff_t)-1);
	}
	truncate_inode_pages_final(ino->mapping);
	WARN_ON(ino->blocks);
	shmem_free_inode(ino->sb, 0);
	clear_inode(ino);
}

static inode *__shmem_get_inode(mnt_idmap *idmap, superblock *sb, inode *dir, umode_t mode, u32 dev,
				unsigned long flags)
{
	unsigned long ino_nr;
	int err = shmem_reserve_inode(sb, &ino_nr);
	if (err)
		return (inode *)ERR_PTR(err);
	inode *ino = new_inode(sb);
	if (!ino) {
		shmem_free_inode(sb, 0);
		return (inode *)ERR_PTR(-ENOSPC);
	}
	ino->ino = ino_nr;
	inode_init_owner(idmap, ino, dir, mode);
	ino->blocks = 0;
	simple_inode_init_ts(ino);
	ino->generation = get_random_u32();
	shmem_inode *info = SHMEM_I(ino);
	spin_lock_init(&info->lock);
	info->seal_bits = SEAL_NO_MORE_SEALS;
	info->acct_flags = flags & SHMEM_ACCT_NO_RESERVE;
	info->pages_allocated = info->pages_swapped = 0;
	info->falloc_end = 0;
	info->birth_sec = ino->modify_time.tv_sec;
	info->birth_nsec = (u32)ino->modify_time.tv_nsec;
	info->attr_flags = 0;
	atomic_set(&info->eviction_holds, 0);
	INIT_LIST_HEAD(&info->swap_list_link);
	if (SHMEM_SB(sb)->noswap)
		mapping_set_unevictable(ino->mapping);
	switch (mode & S_IFMT) {
	case S_IFREG:
		ino->mapping->ops = &shmem_aops;
		ino->ops = &shmem_inode_operations;
		ino->file_ops = &shmem_file_operations;
		break;
	case S_IFDIR:
		inc_nlink(ino);
		ino->size = 2 * dirent_size;
		ino->ops = &shmem_dir_inode_operations;
		ino->file_ops = &simple_dir_operations;
		break;
	case S_IFLNK:
		break;
	default:
		ino->ops = &shmem_special_inode_operations;
		init_special_inode(ino, mode, dev);
		break;
	}
	return ino;
}

// ---------------------------------------------------------------------------
// Directory operations.

static void dir_changed(inode *dir, long size_delta)
{
	dir->size += size_delta;
	dir->modify_time = inode_set_ctime_current(dir);
	(void)inode_maybe_inc_iversion(dir, false);
}

static int shmem_mknod(mnt_idmap *idmap, inode *dir, dentry *d, umode_t mode, u32 dev)
{
	inode *ino = __shmem_get_inode(idmap, dir->sb, dir, mode, dev, SHMEM_ACCT_NO_RESERVE);
	if (IS_ERR(ino))
		return (int)PTR_ERR(ino);
	dir_changed(dir, dirent_size);
	d_instantiate(d, ino);
	// Pinned until unlinked: the dentry cache is the directory.
	dget(d);
	return 0;
}

static int shmem_create(mnt_idmap *idmap, inode *dir, dentry *d, umode_t mode, bool)
{
	return shmem_mknod(idmap, dir, d, mode | S_IFREG, 0);
}

static int shmem_mkdir(mnt_idmap *idmap, inode *dir, dentry *d, umode_t mode)
{
	int err = shmem_mknod(idmap, dir, d, mode | S_IFDIR, 0);
	if (!err)
		inc_nlink(dir);
	return err;
}

static int shmem_link(dentry *old_dentry, inode *dir, dentry *d)
{
	inode *ino = old_dentry->inode;
	// Another name for a file costs inode space too, except the first
	// link of an anonymous temporary file, whose creation paid.
	if (ino->nlink) {
		int err = shmem_reserve_inode(ino->sb, nullptr);
		if (err)
			return err;
	}
	dir_changed(dir, dirent_size);
	inode_set_ctime_current(ino);
	inc_nlink(ino);
	ihold(ino);
	dget(d);
	d_instantiate(d, ino);
	return 0;
}

static int shmem_unlink(inode *dir, dentry *d)
{
	inode *ino = d->inode;
	if (ino->nlink > 1 && !S_ISDIR(ino->i_mode))
		shmem_free_inode(ino->sb, 0);
	dir->size -= dirent_size;
	dir->modify_time = inode_set_ctime_current(ino);
	dir->change_time = dir->modify_time;
	(void)inode_maybe_inc_iversion(dir, false);
	drop_nlink(ino);
	dput(d);
	return 0;
}

static int shmem_rmdir(inode *dir, dentry *d)
{
	if (!simple_empty(d))
		return -ENOTEMPTY;
	drop_nlink(d->inode);
	drop_nlink(dir);
	return shmem_unlink(dir, d);
}

static int shmem_rename2(mnt_idmap *idmap, inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry,
			 unsigned int flags)
{
	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
		return -EINVAL;
	if (flags & RENAME_WHITEOUT)
		return -EINVAL;	// whiteouts need an overlay to mean anything
	bool had_target = new_dentry->inode;
	int err = simple_rename(idmap, old_dir, old_dentry, new_dir, new_dentry, flags);
	if (err)
		return err;
	if (!(flags & RENAME_EXCHANGE)) {
		old_dir->size -= dirent_size;
		if (!had_target)
			new_dir->size += dirent_size;
	}
	(void)inode_maybe_inc_iversion(old_dir, false);
	(void)inode_maybe_inc_iversion(new_dir, false);
	return 0;
}

static int shmem_symlink(mnt_idmap *idmap, inode *dir, dentry *d, const char *symname)
{
	size_t len = strlen(symname) + 1;
	if (len > PAGE_SIZE)
		return -ENAMETOOLONG;
	inode *ino = __shmem_get_inode(idmap, dir->sb, dir, S_IFLNK | 0777, 0, SHMEM_ACCT_NO_RESERVE);
	if (IS_ERR(ino))
		return (int)PTR_ERR(ino);
	ino->size = (loff_t)len - 1;
	if (len <= 128) {
		char *text = (char *)kmemdup(symname, len, GFP_KERNEL);
		if (!text) {
			iput(ino);
			return -ENOMEM;
		}
		ino->link_text = text;
		ino->ops = &shmem_short_symlink_operations;
	} else {
		inode_nohighmem(ino);
		ino->mapping->ops = &shmem_aops;
		ino->ops = &shmem_symlink_inode_operations;
		folio *f;
		int err = shmem_get_folio(ino, 0, &f, SHMEM_GET_WRITE);
		if (err) {
			iput(ino);
			return err;
		}
		memcpy(folio_address(f), symname, len);
		folio_mark_uptodate(f);
		folio_mark_dirty(f);
		folio_unlock(f);
		folio_put(f);
	}
	dir_changed(dir, dirent_size);
	d_instantiate(d, ino);
	dget(d);
	return 0;
}

static void shmem_put_link(void *arg) { folio_put(static_cast<folio *>(arg)); }

static const char *shmem_get_link(dentry *d, inode *ino, delayed_call *done)
{
	folio *f = nullptr;
	if (!d) {
		f = filemap_get_folio(ino->mapping, 0);
		if (IS_ERR(f))
			return (const char *)ERR_PTR(-ECHILD);
		if (!folio_test_uptodate(f)) {
			folio_put(f);
			return (const char *)ERR_PTR(-ECHILD);
		}
	} else {
		int err = shmem_get_folio(ino, 0, &f, SHMEM_GET_READ);
		if (err)
			return (const char *)ERR_PTR(err);
		if (!f)
			return (const char *)ERR_PTR(-ECHILD);
		folio_unlock(f);
	}
	done->fn = shmem_put_link;
	done->arg = f;
	return (const char *)folio_address(f);
}

static int shmem_tmpfile(mnt_idmap *idmap, inode *dir, file *f, umode_t mode)
{
	inode *ino = __shmem_get_inode(idmap, dir->sb, dir, mode, 0, SHMEM_ACCT_NO_RESERVE);
	if (IS_ERR(ino))
		return (int)PTR_ERR(ino);
	d_tmpfile(f, ino);
	return finish_open(f, f->path.dentry, generic_file_open);
}

// ---------------------------------------------------------------------------
// Attributes.

static int shmem_setattr(mnt_idmap *idmap, dentry *d, iattr *attr)
{
	inode *ino = d->inode;
	shmem_inode *info = SHMEM_I(ino);
	int err = setattr_prepare(idmap, d, attr);
	if (err)
		return err;
	if ((attr->change_mask & CHANGE_MODE) && (info->seal_bits & SEAL_NO_EXEC_CHANGE) &&
	    ((ino->i_mode ^ attr->new_mode) & 0111))
		return -EPERM;
	bool update_mtime = false, update_ctime = true;
	if (S_ISREG(ino->i_mode) && (attr->change_mask & CHANGE_SIZE)) {
		loff_t oldsize = ino->size, newsize = attr->new_size;
		if (oldsize != newsize) {
			if ((newsize < oldsize && (info->seal_bits & SEAL_NO_SHRINK)) ||
			    (newsize > oldsize && (info->seal_bits & SEAL_NO_GROW)))
				return -EPERM;
			if (!(info->acct_flags & SHMEM_ACCT_NO_RESERVE)) {
				long delta = (long)(PAGE_ALIGN(newsize) >> PAGE_SHIFT) -
					     (long)(PAGE_ALIGN(oldsize) >> PAGE_SHIFT);
				if (delta > 0 && __vm_enough_memory(nullptr, delta, true))
					return -ENOMEM;
				if (delta < 0)
					vm_unacct_memory(-delta);
			}
			i_size_write(ino, newsize);
			update_mtime = true;
			if (newsize < oldsize) {
				loff_t holebegin = PAGE_ALIGN(newsize);
				unmap_mapping_range(ino->mapping, holebegin, 0, 1);
				shmem_truncate_range(ino, newsize, (loff_t)-1);
				// Private copies made meanwhile go too.
				unmap_mapping_range(ino->mapping, holebegin, 0, 1);
			}
		} else {
			update_ctime = false;
		}
	}
	setattr_copy(idmap, ino, attr);
	if (update_ctime) {
		timespec64 now = inode_set_ctime_current(ino);
		if (update_mtime)
			ino->modify_time = now;
		(void)inode_maybe_inc_iversion(ino, false);
	}
	return 0;
}

static int shmem_getattr(mnt_idmap *idmap, const path *p, kstat *stat, u32 request_mask, unsigned int)
{
	inode *ino = p->dentry->inode;
	shmem_inode *info = SHMEM_I(ino);
	if (info->pages_allocated - info->pages_swapped != READ_ONCE(ino->mapping->page_count))
		shmem_recalc_inode(ino, 0, 0);
	generic_fillattr(idmap, request_mask, ino, stat);
	stat->blocks = ino->blocks;
	return 0;
}

// ---------------------------------------------------------------------------
// File operations.

static loff_t shmem_file_llseek(file *f, loff_t offset, int whence)
{
	inode *ino = f->inode;
	return generic_file_llseek_size(f, offset, whence, shmem_max_bytes, i_size_read(ino));
}

static ssize_t shmem_file_read_iter(kiocb *iocb, iov_iter *to)
{
	file *filp = iocb->req_file;
	inode *ino = filp->inode;
	loff_t pos = iocb->req_pos;
	ssize_t retval = 0;
	while (iov_iter_count(to)) {
		loff_t size = i_size_read(ino);
		if (pos >= size)
			break;
		unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
		size_t offset = (size_t)(pos & (PAGE_SIZE - 1));
		folio *f = nullptr;
		int err = shmem_get_folio(ino, index, &f, SHMEM_GET_READ);
		if (err) {
			if (err != -EINVAL && !retval)
				retval = err;
			break;
		}
		if (f)
			folio_unlock(f);
		// Reads do not hold the inode lock: the size again.
		size = i_size_read(ino);
		if (pos >= size) {
			if (f)
				folio_put(f);
			break;
		}
		size_t nr = min_t(loff_t, PAGE_SIZE - offset, size - pos);
		size_t done;
		if (f) {
			if (!offset)
				folio_mark_accessed(f);
			done = copy_page_to_iter(folio_page(f, 0), offset, nr, to);
			folio_put(f);
		} else {
			// A hole: zeros, without a page.
			done = iov_iter_zero(nr, to);
		}
		retval += (ssize_t)done;
		pos += (loff_t)done;
		if (done < nr) {
			if (!retval)
				retval = -EFAULT;
			break;
		}
		cond_resched();
	}
	iocb->req_pos = pos;
	touch_atime(&filp->path);
	return retval;
}

static ssize_t shmem_file_write_iter(kiocb *iocb, iov_iter *from)
{
	file *f = iocb->req_file;
	inode *ino = f->inode;
	inode_lock(ino);
	ssize_t ret = generic_write_checks(iocb, from);
	if (ret > 0) {
		ret = file_remove_privs(f);
		if (!ret)
			ret = file_update_time(f);
		if (!ret)
			ret = generic_perform_write(iocb, from);
	}
	inode_unlock(ino);
	return ret;
}

static int shmem_write_begin(file *, address_space *mapping, loff_t pos, unsigned int len, page **pagep,
			     void **)
{
	inode *ino = mapping->owner_inode;
	shmem_inode *info = SHMEM_I(ino);
	if (info->seal_bits & (SEAL_NO_WRITE | SEAL_NO_FUTURE_WRITE))
		return -EPERM;
	if ((info->seal_bits & SEAL_NO_GROW) && pos + len > ino->size)
		return -EPERM;
	folio *f;
	int err = shmem_get_folio(ino, (unsigned long)(pos >> PAGE_SHIFT), &f, SHMEM_GET_WRITE);
	if (err)
		return err;
	*pagep = folio_page(f, 0);
	return 0;
}

static int shmem_write_end(file *, address_space *mapping, loff_t pos, unsigned int len, unsigned int copied,
			   page *pg, void *)
{
	inode *ino = mapping->owner_inode;
	folio *f = page_folio(pg);
	if (pos + copied > ino->size)
		i_size_write(ino, pos + copied);
	if (!folio_test_uptodate(f)) {
		// A new page: what the write did not cover is zero.
		unsigned int from = (unsigned int)(pos & (PAGE_SIZE - 1));
		char *kaddr = (char *)kmap_local_page(pg);
		if (from)
			memset(kaddr, 0, from);
		if (from + copied < PAGE_SIZE)
			memset(kaddr + from + copied, 0, PAGE_SIZE - from - copied);
		kunmap_local(kaddr);
		folio_mark_uptodate(f);
	}
	(void)len;
	folio_mark_dirty(f);
	folio_unlock(f);
	folio_put(f);
	return (int)copied;
}

static int shmem_writepage(page *pg, writeback_params *)
{
	// Nowhere to write to: the page stays, dirty.
	folio *f = page_folio(pg);
	folio_mark_dirty(f);
	folio_unlock(f);
	return 0;
}

static int shmem_error_remove_page(address_space *, page *) { return 0; }

// Shared writable mappings are counted so that the write seal can wait for
// none to exist and then keep new ones out.
static bool region_counts_as_writable(const vm_area_struct *vma)
{
	return (vma->region_flags & (REGION_SHARED | REGION_MAY_WRITE)) == (REGION_SHARED | REGION_MAY_WRITE);
}

static void shmem_vm_open(vm_area_struct *vma)
{
	if (region_counts_as_writable(vma))
		atomic_inc(&vma->file->inode->mapping->mmap_writable);
}

static void shmem_vm_close(vm_area_struct *vma)
{
	if (region_counts_as_writable(vma))
		atomic_dec(&vma->file->inode->mapping->mmap_writable);
}

static int shmem_mmap(file *f, vm_area_struct *vma)
{
	inode *ino = f->inode;
	shmem_inode *info = SHMEM_I(ino);
	if (info->seal_bits & (SEAL_NO_WRITE | SEAL_NO_FUTURE_WRITE)) {
		if ((vma->region_flags & (REGION_SHARED | REGION_WRITE)) == (REGION_SHARED | REGION_WRITE))
			return -EPERM;
		// A read-only mapping of a sealed file may never become writable.
		if (vma->region_flags & REGION_SHARED)
			vma->region_flags &= ~REGION_MAY_WRITE;
	}
	if (region_counts_as_writable(vma)) {
		// Only while the count is not held negative by the write seal.
		int v = atomic_read(&ino->mapping->mmap_writable);
		do {
			if (v < 0)
				return -EPERM;
		} while (!atomic_try_cmpxchg(&ino->mapping->mmap_writable, &v, v + 1));
	}
	touch_atime(&f->path);
	vma->ops = ino->nlink ? &shmem_vm_ops : &shmem_anon_vm_ops;
	return 0;
}

vm_fault_t shmem_fault(fault_context *ctx)
{
	vm_area_struct *vma = ctx->area;
	inode *ino = vma->file->inode;
	folio *f;
	int err = shmem_get_folio(ino, ctx->index, &f, SHMEM_GET_CACHE);
	if (err)
		return err == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_BUS;
	ctx->page = folio_page(f, 0);
	return VM_FAULT_PAGE_LOCKED;
}

static long shmem_fallocate(file *f, int mode, loff_t offset, loff_t len)
{
	inode *ino = f->inode;
	shmem_inode *info = SHMEM_I(ino);
	tmpfs_sb *sbinfo = SHMEM_SB(ino->sb);
	if (mode & ~(FALLOC_KEEP_SIZE | FALLOC_PUNCH_HOLE))
		return -EOPNOTSUPP;
	inode_lock(ino);
	long error = 0;
	if (mode & FALLOC_PUNCH_HOLE) {
		if (info->seal_bits & (SEAL_NO_WRITE | SEAL_NO_FUTURE_WRITE)) {
			error = -EPERM;
			goto out;
		}
		loff_t unmap_start = PAGE_ALIGN(offset);
		loff_t unmap_end = (offset + len) & ~(loff_t)(PAGE_SIZE - 1);
		if (unmap_end > unmap_start)
			unmap_mapping_range(ino->mapping, unmap_start, unmap_end - unmap_start, 0);
		shmem_truncate_range(ino, offset, offset + len - 1);
		goto out;
	}
	{
		error = inode_newsize_ok(ino, offset + len);
		if (error)
			goto out;
		if ((info->seal_bits & SEAL_NO_GROW) && offset + len > ino->size) {
			error = -EPERM;
			goto out;
		}
		unsigned long start = (unsigned long)(offset >> PAGE_SHIFT);
		unsigned long end = (unsigned long)((offset + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
		if (sbinfo->block_limit && sbinfo->block_limit < end - start) {
			error = -ENOSPC;
			goto out;
		}
		unsigned long undo_fallocend = info->falloc_end;
		if (info->falloc_end < end)
			info->falloc_end = end;
		for (unsigned long index = start; index < end; index++) {
			if (signal_pending(current)) {
				error = -EINTR;
			} else {
				folio *fo;
				error = shmem_get_folio(ino, index, &fo, SHMEM_GET_FALLOC);
				if (!error) {
					folio_mark_dirty(fo);
					folio_unlock(fo);
					folio_put(fo);
				}
			}
			if (error) {
				info->falloc_end = undo_fallocend;
				// Only what this call added and nobody wrote goes.
				for (unsigned long i = start; i < index; i++) {
					folio *fo = filemap_lock_folio(ino->mapping, i);
					if (IS_ERR(fo))
						continue;
					if (!folio_test_uptodate(fo) && fo->mapping == ino->mapping) {
						folio_clear_dirty(fo);
						filemap_remove_folio(fo);
					}
					folio_unlock(fo);
					folio_put(fo);
				}
				shmem_recalc_inode(ino, 0, 0);
				goto out;
			}
			cond_resched();
		}
		if (!(mode & FALLOC_KEEP_SIZE) && offset + len > ino->size)
			i_size_write(ino, offset + len);
	}
out:
	if (!error)
		error = file_modified(f);
	inode_unlock(ino);
	return error;
}

static int shmem_file_open(inode *ino, file *f)
{
	f->mode_bits |= FILE_MODE_CAN_ODIRECT;
	return generic_file_open(ino, f);
}

static unsigned long shmem_get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
					     unsigned long flags)
{
	if (len > 0xc0000000ul)
		return -ENOMEM;
	return current->mm->get_area_fn(f, addr, len, pgoff, flags);
}

// ---------------------------------------------------------------------------
// Tables.

namespace {
const address_space_ops_table shmem_aops = {
	.writepage = shmem_writepage,
	.dirty_folio = noop_dirty_folio,
	.write_begin = shmem_write_begin,
	.write_end = shmem_write_end,
	.error_remove_page = shmem_error_remove_page,
};
} // namespace

namespace {
const file_ops_table shmem_file_operations = {
	.llseek = shmem_file_llseek,
	.read_iter = shmem_file_read_iter,
	.write_iter = shmem_file_write_iter,
	.mmap = shmem_mmap,
	.open = shmem_file_open,
	.fsync = noop_fsync,
	.get_unmapped_area = shmem_get_unmapped_area,
	.splice_write = iter_file_splice_write,
	.splice_read = copy_splice_read,
	.fallocate = shmem_fallocate,
};
} // namespace

namespace {
const inode_ops_table shmem_inode_operations = {
	.setattr = shmem_setattr,
	.getattr = shmem_getattr,
};
} // namespace

namespace {
const inode_ops_table shmem_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = shmem_create,
	.link = shmem_link,
	.unlink = shmem_unlink,
	.symlink = shmem_symlink,
	.mkdir = shmem_mkdir,
	.rmdir = shmem_rmdir,
	.mknod = shmem_mknod,
	.rename = shmem_rename2,
	.setattr = shmem_setattr,
	.getattr = shmem_getattr,
	.tmpfile = shmem_tmpfile,
};
} // namespace

namespace {
const inode_ops_table shmem_special_inode_operations = {
	.setattr = shmem_setattr,
	.getattr = shmem_getattr,
};
} // namespace

namespace {
const inode_ops_table shmem_short_symlink_operations = {
	.get_link = simple_get_link,
	.setattr = shmem_setattr,
	.getattr = shmem_getattr,
};
} // namespace

namespace {
const inode_ops_table shmem_symlink_inode_operations = {
	.get_link = shmem_get_link,
	.setattr = shmem_setattr,
	.getattr = shmem_getattr,
};
} // namespace

namespace {
const vm_ops_table shmem_vm_ops = {
	.open = shmem_vm_open,
	.close = shmem_vm_close,
	.fault = shmem_fault,
	.map_pages = filemap_map_pages,
};
} // namespace

namespace {
const vm_ops_table shmem_anon_vm_ops = {
	.open = shmem_vm_open,
	.close = shmem_vm_close,
	.fault = shmem_fault,
	.map_pages = filemap_map_pages,
};
} // namespace

// ---------------------------------------------------------------------------
// Super blocks.

static int shmem_statfs(dentry *d, kstatfs *buf)
{
	tmpfs_sb *sbinfo = SHMEM_SB(d->super);
	buf->f_type = (s32)TMPFS_MAGIC;
	buf->f_bsize = PAGE_SIZE;
	buf->f_namelen = 255;
	if (sbinfo->block_limit) {
		buf->f_blocks = sbinfo->block_limit;
		s64 used = percpu_counter_sum(&sbinfo->blocks_used);
		buf->f_bavail = buf->f_bfree = sbinfo->block_limit - (used > 0 ? (u64)used : 0);
	}
	if (sbinfo->inode_limit) {
		buf->f_files = sbinfo->inode_limit;
		buf->f_ffree = sbinfo->inode_space_left / inode_cost;
	}
	return 0;
}

static int shmem_show_options(seq_file *m, dentry *root)
{
	tmpfs_sb *sbinfo = SHMEM_SB(root->super);
	if (sbinfo->block_limit != default_max_blocks())
		seq_printf(m, ",size=%luk", sbinfo->block_limit << (PAGE_SHIFT - 10));
	if (sbinfo->inode_limit != default_max_inodes())
		seq_printf(m, ",nr_inodes=%lu", sbinfo->inode_limit);
	if (sbinfo->root_mode != default_root_mode)
		seq_printf(m, ",mode=%03ho", (unsigned short)(sbinfo->root_mode & 07777));
	if (sbinfo->root_uid)
		seq_printf(m, ",uid=%u", sbinfo->root_uid);
	if (sbinfo->root_gid)
		seq_printf(m, ",gid=%u", sbinfo->root_gid);
	if (sbinfo->noswap)
		seq_printf(m, ",noswap");
	return 0;
}

static void shmem_put_super(superblock *sb)
{
	tmpfs_sb *sbinfo = SHMEM_SB(sb);
	percpu_counter_destroy(&sbinfo->blocks_used);
}

static void shmem_kill_sb(superblock *sb)
{
	void *sbinfo = sb->s_fs_private;
	kill_litter_super(sb);
	kfree(sbinfo);
}

static const super_ops_table shmem_ops = {
	.alloc_inode = shmem_alloc_inode,
	.free_inode = shmem_free_in_core_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = shmem_evict_inode,
	.put_super = shmem_put_super,
	.statfs = shmem_statfs,
	.show_options = shmem_show_options,
};

static int shmem_fill_super(superblock *sb, fs_context *fc)
{
	(void)fc;
	// The mount context's record becomes the instance's.
	tmpfs_sb *sbinfo = SHMEM_SB(sb);
	spin_lock_init(&sbinfo->limits_lock);
	if (!sbinfo->kernel_internal) {
		if (!(sbinfo->seen_mask & 1))
			sbinfo->block_limit = default_max_blocks();
		if (!(sbinfo->seen_mask & 2))
			sbinfo->inode_limit = default_max_inodes();
	} else {
		sbinfo->block_limit = sbinfo->inode_limit = 0;
		sbinfo->noswap = false;
	}
	sbinfo->inode_space_left = sbinfo->inode_limit * inode_cost;
	if (percpu_counter_init(&sbinfo->blocks_used, 0, GFP_KERNEL))
		return -ENOMEM;
	sb->s_maxbytes = shmem_max_bytes;
	sb->s_block_size = PAGE_SIZE;
	sb->s_block_bits = PAGE_SHIFT;
	sb->s_fs_magic = TMPFS_MAGIC;
	sb->s_ops = &shmem_ops;
	sb->s_time_granularity = 1;
	inode *ino = __shmem_get_inode(nullptr, sb, nullptr, sbinfo->root_mode, 0, SHMEM_ACCT_NO_RESERVE);
	if (IS_ERR(ino))
		return (int)PTR_ERR(ino);
	ino->owner_uid = sbinfo->root_uid;
	ino->owner_gid = sbinfo->root_gid;
	sb->s_root_dentry = d_make_root(ino);
	return sb->s_root_dentry ? 0 : -ENOMEM;
}

static int shmem_get_tree(fs_context *fc) { return get_tree_nodev(fc, shmem_fill_super); }

static void shmem_free_fc(fs_context *fc) { kfree(fc->fs_info); }

enum { Opt_gid, Opt_huge, Opt_mode, Opt_mpol, Opt_nr_blocks, Opt_nr_inodes, Opt_size, Opt_uid, Opt_inode32,
       Opt_inode64, Opt_noswap };

static constexpr fs_param_spec shmem_fs_parameters[] = {
	fsparam_u32("gid", Opt_gid),
	fsparam_string("huge", Opt_huge),
	fsparam_u32oct("mode", Opt_mode),
	fsparam_string("mpol", Opt_mpol),
	fsparam_string("nr_blocks", Opt_nr_blocks),
	fsparam_string("nr_inodes", Opt_nr_inodes),
	fsparam_string("size", Opt_size),
	fsparam_u32("uid", Opt_uid),
	fsparam_flag("inode32", Opt_inode32),
	fsparam_flag("inode64", Opt_inode64),
	fsparam_flag("noswap", Opt_noswap),
	fsparam_end(),
};

static int shmem_parse_one(fs_context *fc, mount_param *param)
{
	tmpfs_sb *ctx = static_cast<tmpfs_sb *>(fc->fs_info);
	param_result result;
	int opt = fs_parse(fc, shmem_fs_parameters, param, &result);
	if (opt < 0)
		return opt;
	char *rest;
	unsigned long long size;
	switch (opt) {
	case Opt_size:
		size = memparse(param->string, &rest);
		if (*rest == '%') {
			size <<= PAGE_SHIFT;
			size *= totalram_pages();
			size /= 100;
			rest++;
		}
		if (*rest)
			goto bad_value;
		ctx->block_limit = (unsigned long)((size + PAGE_SIZE - 1) >> PAGE_SHIFT);
		ctx->seen_mask |= 1;
		break;
	case Opt_nr_blocks:
		size = memparse(param->string, &rest);
		if (*rest || size >= 0x80000000ull)
			goto bad_value;
		ctx->block_limit = (unsigned long)size;
		ctx->seen_mask |= 1;
		break;
	case Opt_nr_inodes:
		size = memparse(param->string, &rest);
		if (*rest || size > max_inode_limit)
			goto bad_value;
		ctx->inode_limit = (unsigned long)size;
		ctx->seen_mask |= 2;
		break;
	case Opt_mode:
		ctx->root_mode = (umode_t)(S_IFDIR | (result.uint_32 & 07777));
		break;
	case Opt_uid:
		ctx->root_uid = result.uint_32;
		break;
	case Opt_gid:
		ctx->root_gid = result.uint_32;
		break;
	case Opt_huge:
		if (strcmp(param->string, "never"))
			goto unsupported;
		ctx->seen_mask |= 4;
		break;
	case Opt_mpol:
		goto unsupported;
	case Opt_inode32:
		ctx->seen_mask |= 8;
		break;
	case Opt_inode64:
		errorfc(fc, "Cannot use inode64 with <64bit inums in kernel\n");
		return -EINVAL;
	case Opt_noswap:
		if (fc->owner_user_ns || !capable(CAP_SYS_ADMIN)) {
			errorfc(fc, "Turning off swap in unprivileged tmpfs mounts unsupported");
			return -EINVAL;
		}
		ctx->noswap = true;
		break;
	}
	return 0;
unsupported:
	errorfc(fc, "Unsupported parameter '%s'", param->param_key);
	return -EINVAL;
bad_value:
	errorfc(fc, "Bad value for '%s'", param->param_key);
	return -EINVAL;
}

static int shmem_reconfigure(fs_context *fc)
{
	tmpfs_sb *ctx = static_cast<tmpfs_sb *>(fc->fs_info);
	tmpfs_sb *sbinfo = SHMEM_SB(fc->root_dentry->super);
	const char *err = nullptr;
	{
		spin_lock_guard g(&sbinfo->limits_lock);
		unsigned long used_space = sbinfo->inode_limit * inode_cost - sbinfo->inode_space_left;
		if ((ctx->seen_mask & 1) && ctx->block_limit) {
			if (!sbinfo->block_limit)
				err = "Cannot retroactively limit size";
			else if ((s64)ctx->block_limit < percpu_counter_sum(&sbinfo->blocks_used))
				err = "Too small a size for current use";
		}
		if (!err && (ctx->seen_mask & 2) && ctx->inode_limit) {
			if (!sbinfo->inode_limit)
				err = "Cannot retroactively limit inodes";
			else if (ctx->inode_limit * inode_cost < used_space)
				err = "Too few inodes for current use";
		}
		if (!err && ctx->noswap && !sbinfo->noswap)
			err = "Cannot disable swap on remount";
		if (!err) {
			if (ctx->seen_mask & 1)
				sbinfo->block_limit = ctx->block_limit;
			if (ctx->seen_mask & 2) {
				sbinfo->inode_limit = ctx->inode_limit;
				sbinfo->inode_space_left = ctx->inode_limit * inode_cost - used_space;
			}
		}
	}
	if (err) {
		errorfc(fc, "%s", err);
		return -EINVAL;
	}
	return 0;
}

static const fs_context_ops_table shmem_fs_context_ops = {
	.free = shmem_free_fc,
	.parse_param = shmem_parse_one,
	.get_tree = shmem_get_tree,
	.reconfigure = shmem_reconfigure,
};

int shmem_init_fs_context(fs_context *fc)
{
	// Padded to a cache line: it becomes the instance's record.
	tmpfs_sb *ctx = (tmpfs_sb *)kzalloc(max(sizeof(tmpfs_sb), (size_t)64), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	ctx->root_mode = default_root_mode;
	ctx->root_uid = current_fsuid();
	ctx->root_gid = current_fsgid();
	fc->fs_info = ctx;
	fc->ctx_ops = &shmem_fs_context_ops;
	return 0;
}

fs_type shmem_fs_type = {
	.type_name = "tmpfs",
	.type_flags = FS_USERNS_MOUNT,
	.init_context = shmem_init_fs_context,
	.param_table = shmem_fs_parameters,
	.kill_instance = shmem_kill_sb,
};

// The internal instance: no limits, not mountable by users.
static int shmem_internal_init_fs_context(fs_context *fc)
{
	int err = shmem_init_fs_context(fc);
	if (!err)
		static_cast<tmpfs_sb *>(fc->fs_info)->kernel_internal = true;
	return err;
}

static fs_type shmem_internal_fs_type = {
	.type_name = "tmpfs",
	.init_context = shmem_internal_init_fs_context,
	.kill_instance = shmem_kill_sb,
};

void __init shmem_init(void)
{
	shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(shmem_inode), 0, SLAB_PANIC,
					       shmem_init_inode);
	if (register_filesystem(&shmem_fs_type)) {
		pr_err("Could not register tmpfs\n");
		return;
	}
	shm_mnt = kern_mount(&shmem_internal_fs_type);
	if (IS_ERR(shm_mnt))
		pr_err("Could not kern_mount tmpfs\n");
}

// ---------------------------------------------------------------------------
// Kernel files.

static file *__shmem_file_setup(mount_handle *mnt, const char *name, loff_t size, unsigned long flags,
				bool kernel_file)
{
	(void)kernel_file;
	if (IS_ERR_OR_NULL(mnt))
		return mnt ? (file *)mnt : (file *)ERR_PTR(-ENODEV);
	if (size < 0 || size > shmem_max_bytes)
		return (file *)ERR_PTR(-EINVAL);
	unsigned long acct = (flags & REGION_NO_RESERVE) ? SHMEM_ACCT_NO_RESERVE : 0;
	if (shmem_acct_size(acct, size))
		return (file *)ERR_PTR(-ENOMEM);
	inode *ino = __shmem_get_inode(nullptr, mnt->sb, nullptr, S_IFREG | 0777, 0, acct);
	if (IS_ERR(ino)) {
		shmem_unacct_size(acct, size);
		return (file *)ino;
	}
	ino->size = size;
	clear_nlink(ino);
	hashed_name qname = {0, (u32)strlen(name), (const unsigned char *)name};
	dentry *d = d_alloc_pseudo(mnt->sb, &qname);
	if (!d) {
		iput(ino);
		return (file *)ERR_PTR(-ENOMEM);
	}
	d_instantiate(d, ino);
	struct path p = {mntget(mnt), d};
	file *f = alloc_file(&p, O_RDWR, &shmem_file_operations);
	if (IS_ERR(f))
		path_put(&p);
	else {
		// The file's own view of its inode; alloc_file leaves both to
		// the caller.
		f->inode = ino;
		f->mapping = ino->mapping;
	}
	return f;
}

file *shmem_file_setup(const char *name, loff_t size, unsigned long flags)
{
	return __shmem_file_setup(shm_mnt, name, size, flags, false);
}

file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags)
{
	return __shmem_file_setup(shm_mnt, name, size, flags, true);
}

int shmem_lock(file *f, int lock, ucounts *counts)
{
	inode *ino = file_inode(f);
	shmem_inode *info = SHMEM_I(ino);
	spin_lock_guard g(&info->lock);
	if (lock && !(info->acct_flags & SHMEM_ACCT_LOCKED)) {
		if (!user_shm_lock((size_t)ino->size, counts))
			return -ENOMEM;
		info->acct_flags |= SHMEM_ACCT_LOCKED;
		mapping_set_unevictable(f->mapping);
	}
	if (!lock && (info->acct_flags & SHMEM_ACCT_LOCKED) && counts) {
		user_shm_unlock((size_t)ino->size, counts);
		info->acct_flags &= ~SHMEM_ACCT_LOCKED;
		mapping_clear_flag(f->mapping, MAPPING_UNEVICTABLE);
	}
	return 0;
}

void shmem_unlock_mapping(address_space *mapping)
{
	folio_batch fbatch;
	folio_batch_init(&fbatch);
	unsigned long index = 0;
	while (filemap_get_folios(mapping, &index, ~0ul, &fbatch)) {
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			folio *f = fbatch.folios[i];
			// Off every list while unevictable; back on the one its
			// state now names.
			if (folio_test_unevictable(f) && folio_evictable(f) && folio_isolate_lru(f)) {
				folio_clear_unevictable(f);
				folio_putback_lru(f);
			}
		}
		folio_batch_release(&fbatch);
		cond_resched();
	}
}

int shmem_zero_setup(vm_area_struct *vma)
{
	loff_t size = vma->region_end - vma->region_start;
	file *f = shmem_kernel_file_setup("dev/zero", size, vma->region_flags);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	if (vma->file)
		fput(vma->file);
	vma->file = f;
	vma->ops = &shmem_anon_vm_ops;
	if (region_counts_as_writable(vma))
		atomic_inc(&f->inode->mapping->mmap_writable);
	return 0;
}

// ---------------------------------------------------------------------------
// Seals and memfd.

u32 *memfd_file_seals_ptr(file *f)
{
	if (f->inode && shmem_mapping(f->inode->mapping))
		return &SHMEM_I(f->inode)->seal_bits;
	return nullptr;
}

// Waits (boundedly) for pages with references beyond the cache's and the
// mappings' (I/O in flight through pinned user pages) to lose them.
static int memfd_wait_for_pins(address_space *mapping)
{
	lru_add_drain_local();
	for (int scan = 0; scan <= 4; scan++) {
		bool busy = false;
		unsigned long index = 0;
		folio_batch fbatch;
		folio_batch_init(&fbatch);
		while (filemap_get_folios(mapping, &index, ~0ul, &fbatch)) {
			for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
				folio *f = fbatch.folios[i];
				// The batch's own reference counts too.
				if (folio_ref_count(f) - page_mapcount(f) != 2)
					busy = true;
			}
			folio_batch_release(&fbatch);
			cond_resched();
		}
		if (!busy)
			return 0;
		if (scan < 4)
			schedule_timeout_killable((100 << scan) / 200 ? (100 << scan) / 200 : 1);
		if (fatal_signal_pending(current))
			break;
	}
	return -EBUSY;
}

static int memfd_add_seals(file *f, unsigned int seals)
{
	if (!(f->mode_bits & FILE_MODE_WRITE))
		return -EPERM;
	if (seals & ~SEAL_VALID_MASK)
		return -EINVAL;
	inode *ino = f->inode;
	inode_lock(ino);
	int err = 0;
	u32 *file_seals = memfd_file_seals_ptr(f);
	if (!file_seals) {
		err = -EINVAL;
		goto out;
	}
	if (*file_seals & SEAL_NO_MORE_SEALS) {
		err = -EPERM;
		goto out;
	}
	if ((seals & SEAL_NO_EXEC_CHANGE) && (ino->i_mode & 0111))
		seals |= SEAL_NO_SHRINK | SEAL_NO_GROW | SEAL_NO_WRITE | SEAL_NO_FUTURE_WRITE;
	if ((seals & SEAL_NO_WRITE) && !(*file_seals & SEAL_NO_WRITE)) {
		// Deny new writable mappings from here on; existing ones refuse.
		atomic_t *w = &ino->mapping->mmap_writable;
		int v = atomic_read(w);
		do {
			if (v > 0) {
				err = -EBUSY;
				goto out;
			}
		} while (!atomic_try_cmpxchg(w, &v, v - 1));
		err = memfd_wait_for_pins(ino->mapping);
		if (err) {
			atomic_inc(w);
			goto out;
		}
	}
	*file_seals |= seals;
out:
	inode_unlock(ino);
	return err;
}

long memfd_fcntl(file *f, unsigned int cmd, unsigned int arg)
{
	switch (cmd) {
	case FCNTL_ADD_SEALS:
		return memfd_add_seals(f, arg);
	case FCNTL_GET_SEALS: {
		u32 *seals = memfd_file_seals_ptr(f);
		return seals ? (long)*seals : -EINVAL;
	}
	default:
		return -EINVAL;
	}
}

static constexpr long memfd_name_max = 249;

long __ia32_sys_memfd_create(entry_register_frame *regs)
{
	const char __user *uname = (const char __user *)regs->bx;
	unsigned int flags = regs->cx;
	if (!(flags & MFD_HUGE_PAGES)) {
		if (flags & ~0x1fu)
			return -EINVAL;
	} else if (flags & 0x03ffffe0u) {
		return -EINVAL;
	}
	if ((flags & MFD_EXEC) && (flags & MFD_NOEXEC_SEAL))
		return -EINVAL;
	if (!(flags & (MFD_EXEC | MFD_NOEXEC_SEAL))) {
		pr_warn_once("%s[%d]: memfd_create() called without MFD_EXEC or MFD_NOEXEC_SEAL set\n",
			     current->comm, current->pid);
		// stand-in(kernel): the PID namespace's "memfd_noexec" policy;
		// every namespace reads 0, so such files are executable.
		flags |= MFD_EXEC;
	}
	long len = strnlen_user(uname, memfd_name_max + 1);
	if (len <= 0)
		return -EFAULT;
	if (len > memfd_name_max + 1)
		return -EINVAL;
	char *name = (char *)kmalloc(len + 6, GFP_KERNEL);
	if (!name)
		return -ENOMEM;
	memcpy(name, "memfd:", 6);
	long error;
	int fd;
	file *f;
	if (copy_from_user(name + 6, uname, len) || name[len + 6 - 1]) {
		error = -EFAULT;
		goto out_name;
	}
	fd = get_unused_fd_flags((flags & MFD_CLOSE_EXEC) ? O_CLOEXEC : 0);
	if (fd < 0) {
		error = fd;
		goto out_name;
	}
	if (flags & MFD_HUGE_PAGES) {
		put_unused_fd(fd);
		error = -ENOSYS;
		goto out_name;
	}
	f = shmem_file_setup(name, 0, REGION_NO_RESERVE);
	if (IS_ERR(f)) {
		put_unused_fd(fd);
		error = PTR_ERR(f);
		goto out_name;
	}
	f->mode_bits |= FILE_MODE_SEEK | FILE_MODE_PREAD | FILE_MODE_PWRITE;
	f->status_flags |= OPEN_LARGE_FILE;
	if (flags & MFD_NOEXEC_SEAL) {
		f->inode->i_mode &= ~0111;
		SHMEM_I(f->inode)->seal_bits = (SHMEM_I(f->inode)->seal_bits & ~SEAL_NO_MORE_SEALS) |
					      SEAL_NO_EXEC_CHANGE;
	} else if (flags & MFD_SEALABLE) {
		SHMEM_I(f->inode)->seal_bits &= ~SEAL_NO_MORE_SEALS;
	}
	fd_install(fd, f);
	kfree(name);
	return fd;
out_name:
	kfree(name);
	return error;
}
