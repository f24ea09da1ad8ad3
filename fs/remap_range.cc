// The checks around cloning and deduplicating file ranges. Sharing the
// blocks is each file system's remap operation; this file checks the
// request, flushes and compares, and hands the rest on.
#include <omvek/fsnotify.h>
#include <omvek/remap_range.h>
#include <omvek/capability.h>
#include <omvek/cred.h>
#include <omvek/errno.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/mnt_idmapping.h>
#include <omvek/mount.h>
#include <omvek/namei.h>
#include <omvek/pagemap.h>
#include <omvek/sched.h>
#include <omvek/string.h>

namespace {

bool ranges_overflow(loff_t pos, loff_t len)
{
	return pos < 0 || len < 0 || (u64)pos + (u64)len > (u64)LLONG_MAX;
}

// Checks the ranges with the destination's block size and cuts *req_count
// to what may be remapped.
int generic_remap_checks(file *file_in, loff_t pos_in, file *file_out, loff_t pos_out,
			 loff_t *req_count, unsigned int remap_flags)
{
	inode *inode_in = file_inode(file_in);
	inode *inode_out = file_inode(file_out);
	u64 count = (u64)*req_count;
	u64 bs = inode_out->sb->s_block_size;
	loff_t size_in;
	int ret;

	if (!IS_ALIGNED(pos_in, bs) || !IS_ALIGNED(pos_out, bs))
		return -EINVAL;
	if ((u64)pos_in + count < (u64)pos_in || (u64)pos_out + count < (u64)pos_out)
		return -EINVAL;
	size_in = i_size_read(inode_in);
	if (remap_flags & REMAP_FILE_DEDUP) {
		if (pos_in >= size_in || (loff_t)(pos_in + count) > size_in ||
		    pos_out >= i_size_read(inode_out) ||
		    (loff_t)(pos_out + count) > i_size_read(inode_out))
			return -EINVAL;
	}
	if (pos_in >= size_in)
		return -EINVAL;
	count = min(count, (u64)(size_in - pos_in));

	loff_t lcount = (loff_t)count;
	ret = generic_write_check_limits(file_out, pos_out, &lcount);
	if (ret)
		return ret;
	count = (u64)lcount;

	// A range that reaches the source's end covers its partial last
	// block; any other is cut to whole blocks.
	u64 bcount;
	if ((loff_t)(pos_in + count) == size_in &&
	    (!(remap_flags & REMAP_FILE_DEDUP) || (loff_t)(pos_out + count) == i_size_read(inode_out))) {
		bcount = ALIGN((u64)size_in, bs) - (u64)pos_in;
	} else {
		if (!IS_ALIGNED(count, bs))
			count = round_down(count, bs);
		bcount = count;
	}
	if (inode_in == inode_out && (u64)pos_out + bcount > (u64)pos_in &&
	    (u64)pos_out < (u64)pos_in + bcount)
		return -EINVAL;
	if ((loff_t)count != *req_count) {
		if (!(remap_flags & REMAP_FILE_CAN_SHORTEN))
			return -EINVAL;
		*req_count = (loff_t)count;
	}
	return 0;
}

folio *vfs_dedupe_get_folio(file *f, loff_t pos)
{
	return read_cache_folio(f->mapping, (unsigned long)(pos >> PAGE_SHIFT), nullptr, f);
}

// Locks two folios, the lower index first, once when they are the same.
void vfs_lock_two_folios(folio *f1, folio *f2)
{
	if (f1->index > f2->index)
		swap(f1, f2);
	folio_lock(f1);
	if (f1 != f2)
		folio_lock(f2);
}

void vfs_unlock_two_folios(folio *f1, folio *f2)
{
	folio_unlock(f1);
	if (f1 != f2)
		folio_unlock(f2);
}

// Compares the contents of two ranges through the page cache.
int vfs_dedupe_file_range_compare(file *src, loff_t srcoff, file *dest, loff_t dstoff, loff_t len,
				  bool *is_same)
{
	bool same = true;
	while (len) {
		loff_t cmp_len = min((loff_t)PAGE_SIZE - (srcoff & (PAGE_SIZE - 1)),
				     (loff_t)PAGE_SIZE - (dstoff & (PAGE_SIZE - 1)));
		cmp_len = min(cmp_len, len);
		if (cmp_len <= 0)
			return -EINVAL;
		folio *src_folio = vfs_dedupe_get_folio(src, srcoff);
		if (IS_ERR(src_folio))
			return (int)PTR_ERR(src_folio);
		folio *dst_folio = vfs_dedupe_get_folio(dest, dstoff);
		if (IS_ERR(dst_folio)) {
			folio_put(src_folio);
			return (int)PTR_ERR(dst_folio);
		}
		vfs_lock_two_folios(src_folio, dst_folio);
		// Truncation or invalidation in between makes them differ.
		if (!folio_test_uptodate(src_folio) || !folio_test_uptodate(dst_folio) ||
		    folio_mapping(src_folio) != src->mapping || folio_mapping(dst_folio) != dest->mapping) {
			same = false;
		} else {
			const char *a = (const char *)kmap_local_page((page *)src_folio);
			const char *b = (const char *)kmap_local_page((page *)dst_folio);
			if (memcmp(a + (srcoff & (PAGE_SIZE - 1)), b + (dstoff & (PAGE_SIZE - 1)),
				   (size_t)cmp_len))
				same = false;
			kunmap_local(b);
			kunmap_local(a);
		}
		vfs_unlock_two_folios(src_folio, dst_folio);
		folio_put(dst_folio);
		folio_put(src_folio);
		if (!same)
			break;
		srcoff += cmp_len;
		dstoff += cmp_len;
		len -= cmp_len;
	}
	*is_same = same;
	return 0;
}

bool may_dedupe_file(file *f)
{
	mnt_idmap *idmap = f->path.mnt->idmap;
	inode *ino = file_inode(f);
	if (capable(CAP_SYS_ADMIN))
		return true;
	if (f->mode_bits & FILE_MODE_WRITE)
		return true;
	if (make_vfsuid(idmap, ino->sb->s_owner_ns, ino->owner_uid) == current_fsuid())
		return true;
	return !inode_permission(idmap, ino, PERM_WRITE);
}

} // namespace

int generic_remap_file_range_prep(file *file_in, loff_t pos_in, file *file_out, loff_t pos_out,
				  loff_t *len, unsigned int remap_flags)
{
	inode *inode_in = file_inode(file_in);
	inode *inode_out = file_inode(file_out);
	bool same_inode = inode_in == inode_out;
	int ret;

	if (inode_out->attr_flags & S_IMMUTABLE)
		return -EPERM;
	if ((inode_in->attr_flags & S_SWAPFILE) || (inode_out->attr_flags & S_SWAPFILE))
		return -ETXTBSY;
	if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
		return -EINVAL;

	if (*len == 0) {
		loff_t isize = i_size_read(inode_in);
		if ((remap_flags & REMAP_FILE_DEDUP) || pos_in == isize)
			return 0;
		if (pos_in > isize)
			return -EINVAL;
		*len = isize - pos_in;
		if (*len == 0)
			return 0;
	}

	ret = generic_remap_checks(file_in, pos_in, file_out, pos_out, len, remap_flags);
	if (ret || *len == 0)
		return ret;

	inode_dio_wait(inode_in);
	if (!same_inode)
		inode_dio_wait(inode_out);

	ret = filemap_write_and_wait_range(inode_in->mapping, pos_in, pos_in + *len - 1);
	if (ret)
		return ret;
	ret = filemap_write_and_wait_range(inode_out->mapping, pos_out, pos_out + *len - 1);
	if (ret)
		return ret;

	if (remap_flags & REMAP_FILE_DEDUP) {
		bool is_same = false;
		ret = vfs_dedupe_file_range_compare(file_in, pos_in, file_out, pos_out, *len, &is_same);
		if (ret)
			return ret;
		if (!is_same)
			return -EBADE;
	}

	// A partial last block is remapped only when it ends the destination.
	u64 bs = inode_in->sb->s_block_size;
	if (!IS_ALIGNED((u64)*len, bs) && pos_out + *len < i_size_read(inode_out)) {
		loff_t new_len = (loff_t)round_down((u64)*len, bs);
		if (new_len != *len) {
			if (!(remap_flags & REMAP_FILE_CAN_SHORTEN))
				return (remap_flags & REMAP_FILE_DEDUP) ? -EBADE : -EINVAL;
			*len = new_len;
		}
		if (*len == 0)
			return 0;
	}

	// stand-in(fs): removing privilege bits and updating the times of the
	// destination (file_modified) come with inode ownership and times.
	return 0;
}

loff_t do_clone_file_range(file *file_in, loff_t pos_in, file *file_out, loff_t pos_out,
			   loff_t len, unsigned int remap_flags)
{
	WARN_ON_ONCE(remap_flags & REMAP_FILE_DEDUP);
	if (file_inode(file_in)->sb != file_inode(file_out)->sb)
		return -EXDEV;
	int ret = generic_file_rw_checks(file_in, file_out);
	if (ret < 0)
		return ret;
	if (!file_in->ops->remap_file_range)
		return -EOPNOTSUPP;
	if (ranges_overflow(pos_in, len) || ranges_overflow(pos_out, len))
		return -EINVAL;
	loff_t done = file_in->ops->remap_file_range(file_in, pos_in, file_out, pos_out, len, remap_flags);
	if (done > 0) {
		fsnotify_file_read(file_in);
		fsnotify_file_written(file_out);
	}
	return done;
}

loff_t vfs_clone_file_range(file *file_in, loff_t pos_in, file *file_out, loff_t pos_out,
			    loff_t len, unsigned int remap_flags)
{
	bool reg = S_ISREG(file_inode(file_out)->i_mode);
	superblock *sb = file_inode(file_out)->sb;
	if (reg)
		sb_start_write(sb);
	loff_t ret = do_clone_file_range(file_in, pos_in, file_out, pos_out, len, remap_flags);
	if (reg)
		sb_end_write(sb);
	return ret;
}

loff_t vfs_dedupe_file_range_one(file *src_file, loff_t src_pos, file *dst_file, loff_t dst_pos,
				 loff_t len, unsigned int remap_flags)
{
	WARN_ON_ONCE(remap_flags & ~(REMAP_FILE_DEDUP | REMAP_FILE_CAN_SHORTEN));
	int err = mnt_want_write_file(dst_file);
	if (err)
		return err;
	loff_t ret;
	if (ranges_overflow(src_pos, len) || ranges_overflow(dst_pos, len))
		ret = -EINVAL;
	else if (!may_dedupe_file(dst_file))
		ret = -EPERM;
	else if (file_inode(src_file)->sb != file_inode(dst_file)->sb)
		ret = -EXDEV;
	else if (S_ISDIR(file_inode(dst_file)->i_mode))
		ret = -EISDIR;
	else if (!dst_file->ops->remap_file_range)
		ret = -EINVAL;
	else if (len == 0)
		ret = 0;
	else
		ret = dst_file->ops->remap_file_range(src_file, src_pos, dst_file, dst_pos, len,
						      remap_flags | REMAP_FILE_DEDUP);
	mnt_drop_write_file(dst_file);
	return ret;
}

int vfs_dedupe_file_range(file *f, dedupe_range_request *same)
{
	inode *src = file_inode(f);
	u64 off = same->src_offset;
	u64 len = same->src_length;
	if (!(f->mode_bits & FILE_MODE_READ))
		return -EINVAL;
	if (same->reserved1 || same->reserved2)
		return -EINVAL;
	if (S_ISDIR(src->i_mode))
		return -EISDIR;
	if (!S_ISREG(src->i_mode))
		return -EINVAL;
	if (!f->ops->remap_file_range)
		return -EOPNOTSUPP;
	if (ranges_overflow((loff_t)off, (loff_t)len))
		return -EINVAL;
	if ((loff_t)(off + len) > i_size_read(src))
		return -EINVAL;
	// Large requests are cut so that one call stays bounded.
	len = min(len, 1ull << 30);

	for (unsigned int i = 0; i < same->dest_count; i++) {
		same->info[i].bytes_deduped = 0;
		same->info[i].status = FILE_DEDUPE_RANGE_SAME;
	}
	for (unsigned int i = 0; i < same->dest_count; i++) {
		dedupe_range_entry *info = &same->info[i];
		fd_ref dst = fdget((unsigned int)info->dest_fd);
		if (fd_empty(dst)) {
			info->status = -EBADF;
			goto next_loop;
		}
		if (info->reserved) {
			info->status = -EINVAL;
		} else {
			loff_t deduped = vfs_dedupe_file_range_one(f, (loff_t)off, fd_file(dst),
								  (loff_t)info->dest_offset,
								  (loff_t)len, REMAP_FILE_CAN_SHORTEN);
			if (deduped == -EBADE)
				info->status = FILE_DEDUPE_RANGE_DIFFERS;
			else if (deduped < 0)
				info->status = (s32)deduped;
			else
				info->bytes_deduped = len;
		}
		fdput(dst);
next_loop:
		if (fatal_signal_pending(current))
			break;
	}
	return 0;
}
