// In-kernel tests of buffer heads, the device buffer cache, associated
// buffers and the block-mapped page-cache paths, on a RAM disk that counts
// the bios it is handed and can fail one sector, with a fixture file
// system ("bmfs") that allocates 1024-byte blocks in order.
#include <omvek/ktest.h>
#include <omvek/backing-dev.h>
#include <omvek/buffer_head.h>
#include <omvek/errseq.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/mpage.h>
#include <omvek/pagemap.h>
#include <omvek/uio.h>
#include <omvek/writeback.h>
#include <asm/msr.h>
#include "../../block/tests/ram_fixture.h"

namespace {

constexpr unsigned int BM_BLOCK = 1024;
constexpr unsigned int BM_BITS = 10;
constexpr u32 BM_META_BLOCKS = 64;		 // device blocks below this are metadata
constexpr u32 BM_FILE_BLOCKS = 8192 + 64;	 // per file
constexpr sector_t BM_SECTORS = (9u << 20) / 512; // 9 MiB

// ---- The disk -----------------------------------------------------------------------------

struct bm_disk {
	gendisk *disk = nullptr;
	char *data = nullptr;
	atomic_t bios;	 // bios submitted to the disk, before any split
	atomic_t writes; // pieces written
	sector_t fail_sector = ~(sector_t)0;

	static void submit(bio *b)
	{
		bm_disk *d = (bm_disk *)b->bdev->disk->driver_data;
		atomic_inc(&d->bios);
		b = bio_split_to_limits(b);
		if (!b)
			return;
		sector_t s = b->iter.sector, n = bio_sectors(b);
		if (d->fail_sector >= s && d->fail_sector < s + n) {
			bio_io_error(b);
			return;
		}
		if (bio_op(b) == op_read) {
			blk_fixture::ram_copy(d->data, b, true);
		} else if (bio_op(b) == op_write) {
			atomic_inc(&d->writes);
			blk_fixture::ram_copy(d->data, b, false);
		}
		bio_endio(b);
	}
	static constexpr block_device_ops_table ops = {.submit_bio = submit, .poll_bio = nullptr};

	bm_disk()
	{
		atomic_set(&bios, 0);
		atomic_set(&writes, 0);
		data = (char *)vzalloc(BM_SECTORS << SECTOR_SHIFT);
		disk = data ? __blk_alloc_disk(0) : nullptr;
		if (!disk)
			return;
		disk->ops = &ops;
		disk->driver_data = this;
		disk->whole_bdev->has_submit_bio = true;
		set_capacity(disk, BM_SECTORS);
	}
	~bm_disk()
	{
		if (disk)
			put_disk(disk);
		vfree(data);
	}
	bdev *bd() const { return disk->whole_bdev; }
	char *block(u64 nr) { return data + nr * BM_BLOCK; }
};

// ---- The file system ----------------------------------------------------------------------

struct bm_fixture;

struct bm_inode {
	inode vfs;
	bm_fixture *fx;
	u32 *map; // file block -> device block, 0 for a hole
	bool no_holes;	  // blocks are allocated only in order, at `initialised`
	loff_t initialised;
};
bm_inode *BI(inode *ino) { return container_of(ino, bm_inode, vfs); }

struct bm_fixture {
	bm_disk disk;
	backing_dev_info *bdi = nullptr;
	superblock *sb = nullptr;
	inode *dev_inode = nullptr;
	u32 next_free = BM_META_BLOCKS;
	int mapper_calls = 0;
	int root_stub = 0;
	inode *files[4] = {};
	int nfiles = 0;

	bm_fixture();
	~bm_fixture();
	bool ok() const { return sb && dev_inode; }
	inode *new_file();
	file *open(inode *ino);
	void close(file *f) { kfree(f); }
};

int bm_get_block(inode *ino, u64 block, buffer_head *bh, int create)
{
	bm_inode *bi = BI(ino);
	bm_fixture *fx = bi->fx;
	fx->mapper_calls++;
	if (block >= BM_FILE_BLOCKS)
		return -EFBIG;
	u32 d = bi->map[block];
	if (!d) {
		if (!create)
			return 0;
		if (fx->next_free >= BM_SECTORS / 2)
			return -ENOSPC;
		if (bi->no_holes) {
			if (block != (u64)(bi->initialised >> BM_BITS))
				return -EIO;
			bi->initialised += BM_BLOCK;
		}
		d = bi->map[block] = fx->next_free++;
		set_buffer_new(bh);
	}
	bh->block_dev = fx->disk.bd();
	bh->b_blocknr = d;
	set_buffer_mapped(bh);
	// Report the contiguous extent, up to what was asked for.
	u32 want = max(bh->b_size >> BM_BITS, 1u), n = 1;
	while (n < want && block + n < BM_FILE_BLOCKS && bi->map[block + n] == d + n)
		n++;
	bh->b_size = n << BM_BITS;
	return 0;
}

int bm_read_folio(file *, folio *f) { return mpage_read_folio(f, bm_get_block); }
void bm_readahead(readahead_request *rac) { mpage_readahead(rac, bm_get_block); }
int bm_writepages(address_space *m, writeback_params *wbp) { return mpage_writepages(m, wbp, bm_get_block); }
int bm_write_begin(file *, address_space *m, loff_t pos, unsigned int len, page **pagep, void **)
{
	return block_write_begin(m, pos, len, pagep, bm_get_block);
}
int bm_cont_write_begin(file *f, address_space *m, loff_t pos, unsigned int len, page **pagep, void **fsdata)
{
	return cont_write_begin(f, m, pos, len, pagep, fsdata, bm_get_block, &BI(m->owner_inode)->initialised);
}
u64 bm_bmap(address_space *m, u64 block) { return generic_block_bmap(m, block, bm_get_block); }

const address_space_ops_table bm_aops = {
	.read_folio = bm_read_folio,
	.writepages = bm_writepages,
	.dirty_folio = block_dirty_folio,
	.readahead = bm_readahead,
	.write_begin = bm_write_begin,
	.write_end = generic_write_end,
	.bmap = bm_bmap,
	.invalidate_folio = block_invalidate_folio,
	.is_partially_uptodate = block_is_partially_uptodate,
	.is_dirty_writeback = buffer_check_dirty_writeback,
};

const address_space_ops_table bm_cont_aops = {
	.read_folio = bm_read_folio,
	.writepages = bm_writepages,
	.dirty_folio = block_dirty_folio,
	.write_begin = bm_cont_write_begin,
	.write_end = generic_write_end,
	.invalidate_folio = block_invalidate_folio,
};

const address_space_ops_table bm_dev_aops = {
	.dirty_folio = block_dirty_folio,
	.invalidate_folio = block_invalidate_folio,
	.is_partially_uptodate = block_is_partially_uptodate,
	.is_dirty_writeback = buffer_check_dirty_writeback,
};

inode *bm_alloc_inode(superblock *)
{
	bm_inode *bi = (bm_inode *)kzalloc(sizeof(*bi), GFP_KERNEL);
	if (!bi)
		return nullptr;
	inode_init_once(&bi->vfs);
	return &bi->vfs;
}

void bm_free_inode(inode *ino)
{
	vfree(BI(ino)->map);
	kfree(BI(ino));
}

int bm_write_inode(inode *, writeback_params *) { return 0; }

const super_ops_table bm_sops = {
	.alloc_inode = bm_alloc_inode,
	.free_inode = bm_free_inode,
	.write_inode = bm_write_inode,
};

bm_fixture::bm_fixture()
{
	if (!disk.disk)
		return;
	bdi = (backing_dev_info *)kzalloc(sizeof(*bdi), GFP_KERNEL);
	superblock *s = (superblock *)kzalloc(sizeof(*s), GFP_KERNEL);
	BUG_ON(!bdi || !s);
	bdi_init(bdi);
	bdi->capabilities = BDI_CAP_WRITEBACK;
	BUG_ON(bdi_register(bdi, "bmfs") != 0);
	s->s_ops = &bm_sops;
	s->s_block_bits = BM_BITS;
	s->s_block_size = BM_BLOCK;
	s->s_block_dev = disk.bd();
	s->s_maxbytes = (loff_t)BM_FILE_BLOCKS * BM_BLOCK;
	s->s_mount_flags = SB_ACTIVE | SB_BORN;
	s->s_time_granularity = 1;
	s->s_time_earliest = -0x7fffffff;
	s->s_time_latest = 0x7fffffff;
	s->s_backing_dev = bdi;
	s->s_root_dentry = (struct dentry *)&root_stub;
	init_rwsem(&s->s_umount);
	mutex_init(&s->s_sync_lock);
	(void)list_lru_init(&s->s_dentry_lru_list);
	(void)list_lru_init(&s->s_inode_lru_list);
	spin_lock_init(&s->s_inodes_lock);
	INIT_LIST_HEAD(&s->s_all_inodes);
	spin_lock_init(&s->s_wb_inodes_lock);
	INIT_LIST_HEAD(&s->s_wb_inodes);
	sb = s;

	// The device's own inode holds its buffer cache.
	dev_inode = disk.bd()->inode;
	BUG_ON(!dev_inode || i_size_read(dev_inode) != (loff_t)BM_SECTORS << SECTOR_SHIFT);
	dev_inode->block_bits = BM_BITS;
}

inode *bm_fixture::new_file()
{
	BUG_ON(nfiles == (int)ARRAY_SIZE(files));
	inode *ino = iget_locked(sb, (unsigned long)nfiles + 2);
	BUG_ON(!ino);
	BI(ino)->fx = this;
	BI(ino)->map = (u32 *)vzalloc(BM_FILE_BLOCKS * sizeof(u32));
	BUG_ON(!BI(ino)->map);
	ino->i_mode = S_IFREG | 0644;
	ino->block_bits = BM_BITS;
	ino->mapping->ops = &bm_aops;
	unlock_new_inode(ino);
	files[nfiles++] = ino;
	return ino;
}

// A file as an open would make it: it sees write-back errors from now on.
file *bm_fixture::open(inode *ino)
{
	file *f = (file *)kzalloc(sizeof(*f), GFP_KERNEL);
	BUG_ON(!f);
	spin_lock_init(&f->state_lock);
	f->inode = ino;
	f->mapping = ino->mapping;
	f->wb_err_seen = errseq_sample(&ino->mapping->error_seq);
	file_ra_state_init(&f->ra_state, ino->mapping);
	return f;
}

void drop_inode_now(inode *ino)
{
	spin_lock(&ino->state_lock);
	ino->state &= ~I_DIRTY_ALL;
	spin_unlock(&ino->state_lock);
	iput(ino);
}

bm_fixture::~bm_fixture()
{
	if (sb) {
		invalidate_bh_lrus();
		for (int i = 0; i < nfiles; i++) {
			filemap_fdatawait_keep_errors(files[i]->mapping);
			invalidate_inode_buffers(files[i]);
			truncate_inode_pages(files[i]->mapping, 0);
			drop_inode_now(files[i]);
		}
		if (dev_inode) {
			truncate_inode_pages(dev_inode->mapping, 0);
			dev_inode = nullptr;
		}
		sb->s_mount_flags &= ~SB_ACTIVE;
		evict_inodes(sb);
		bdi_unregister(bdi);
		atomic_long_set(&bdi->wb.stat[WB_RECLAIMABLE], 0);
		rcu_barrier();
		sb->s_root_dentry = nullptr;
		kfree(sb);
	}
	kfree(bdi);
}

// The byte a file holds at pos in these tests.
u8 pattern(loff_t pos) { return (u8)((pos * 2654435761u) >> 13); }

ssize_t bm_write(file *f, loff_t pos, const void *buf, size_t len)
{
	kvec v = {(void *)buf, len};
	iov_iter it;
	iov_iter_kvec(&it, ITER_SOURCE, &v, 1, len);
	kiocb k;
	init_sync_kiocb(&k, f);
	k.req_pos = pos;
	return generic_perform_write(&k, &it);
}

ssize_t bm_read(file *f, loff_t pos, void *buf, size_t len)
{
	kvec v = {buf, len};
	iov_iter it;
	iov_iter_kvec(&it, ITER_DEST, &v, 1, len);
	kiocb k;
	init_sync_kiocb(&k, f);
	k.req_pos = pos;
	return filemap_read(&k, &it, 0);
}

// ---- Device buffer cache ------------------------------------------------------------------

// A block is read once, found again in the cache without I/O, written by
// sync_dirty_buffer exactly once, and a clean buffer is not written again.
void tc_bread_dirty_sync_roundtrip(ktest *t)
{
	bm_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	for (unsigned int i = 0; i < BM_BLOCK; i++)
		fx.disk.block(7)[i] = (char)(i * 7 + 1);

	buffer_head *bh = sb_bread(fx.sb, 7);
	KASSERT_TRUE(t, bh != nullptr);
	KEXPECT_TRUE(t, buffer_uptodate(bh) && buffer_mapped(bh));
	KEXPECT_EQ(t, bh->b_blocknr, 7);
	KEXPECT_EQ(t, memcmp(bh->data_ptr, fx.disk.block(7), BM_BLOCK), 0);
	int bios = atomic_read(&fx.disk.bios);
	buffer_head *again = sb_bread(fx.sb, 7);
	KEXPECT_TRUE(t, again == bh);
	KEXPECT_EQ(t, atomic_read(&fx.disk.bios), bios);
	brelse(again);

	memset(bh->data_ptr, 0x5a, BM_BLOCK);
	mark_buffer_dirty(bh);
	KEXPECT_TRUE(t, buffer_dirty(bh));
	KEXPECT_TRUE(t, folio_test_dirty(bh->owner_folio));
	KEXPECT_EQ(t, sync_dirty_buffer(bh), 0);
	KEXPECT_FALSE(t, buffer_dirty(bh));
	KEXPECT_EQ(t, atomic_read(&fx.disk.writes), 1);
	KEXPECT_EQ(t, (u8)fx.disk.block(7)[0], 0x5a);
	KEXPECT_EQ(t, (u8)fx.disk.block(7)[BM_BLOCK - 1], 0x5a);
	// Its neighbours in the folio were not written.
	KEXPECT_EQ(t, (u8)fx.disk.block(6)[0], 0);
	KEXPECT_EQ(t, sync_dirty_buffer(bh), 0);
	KEXPECT_EQ(t, atomic_read(&fx.disk.writes), 1);

	// A failed write leaves the buffer not up to date with a write error,
	// and a later successful one clears the error.
	fx.disk.fail_sector = 7 * 2;
	u64 mark = ktest_log_mark();
	mark_buffer_dirty(bh);
	KEXPECT_EQ(t, sync_dirty_buffer(bh), -EIO);
	KEXPECT_TRUE(t, buffer_write_io_error(bh));
	KEXPECT_TRUE(t, ktest_log_has(mark, "lost sync page write"));
	fx.disk.fail_sector = ~(sector_t)0;
	set_buffer_uptodate(bh);
	mark_buffer_dirty(bh);
	KEXPECT_EQ(t, sync_dirty_buffer(bh), 0);
	KEXPECT_FALSE(t, buffer_write_io_error(bh));
	brelse(bh);
}

// Sizes and blocks the cache refuses.
void tc_getblk_refusals(ktest *t)
{
	bm_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	static const struct {
		u64 block;
		unsigned int size;
	} cases[] = {
		{0, 8192},		       // above a page
		{0, 256},		       // below a sector
		{0, 1536},		       // not a power of two
		{BM_SECTORS / 2, BM_BLOCK},    // the first block past the end
		{BM_SECTORS / 2 + 5, BM_BLOCK},
	};
	for (auto &c : cases) {
		buffer_head *bh = __getblk(fx.disk.bd(), c.block, c.size);
		KEXPECT_TRUE(t, bh == nullptr);
		brelse(bh);
	}
	buffer_head *last = __getblk(fx.disk.bd(), BM_SECTORS / 2 - 1, BM_BLOCK);
	KEXPECT_TRUE(t, last && buffer_mapped(last));
	brelse(last);
}

// The per-processor list of recent buffers holds one reference on each of
// its 16 entries: a seventeenth pushes the oldest out and drops its
// reference, and a hit takes a reference for the caller only.
void tc_recent_buffers_references(ktest *t)
{
	bm_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	invalidate_bh_lrus();
	buffer_head *bh[17];
	for (int i = 0; i < 17; i++) {
		bh[i] = __getblk(fx.disk.bd(), 100 + (u64)i, BM_BLOCK);
		KASSERT_TRUE(t, bh[i] != nullptr);
		KEXPECT_EQ(t, atomic_read(&bh[i]->use_count), 2);
		brelse(bh[i]);
	}
	KEXPECT_EQ(t, atomic_read(&bh[0]->use_count), 0);
	KEXPECT_EQ(t, atomic_read(&bh[1]->use_count), 1);
	KEXPECT_EQ(t, atomic_read(&bh[16]->use_count), 1);
	buffer_head *hit = __find_get_block(fx.disk.bd(), 105, BM_BLOCK);
	KEXPECT_TRUE(t, hit == bh[5]);
	KEXPECT_EQ(t, atomic_read(&bh[5]->use_count), 2);
	brelse(hit);
	// Dropping the list releases every entry's reference.
	invalidate_bh_lrus();
	KEXPECT_EQ(t, atomic_read(&bh[5]->use_count), 0);
	KEXPECT_EQ(t, atomic_read(&bh[16]->use_count), 0);
	// A release too many is refused with a message, the count stays 0.
	u64 mark = ktest_log_mark();
	brelse(bh[16]);
	KEXPECT_TRUE(t, ktest_log_has(mark, "VFS: brelse: Trying to free free buffer"));
	KEXPECT_EQ(t, atomic_read(&bh[16]->use_count), 0);
}

// A folio's buffers stay while one is referenced or dirty, and go once none
// is busy.
void tc_try_to_free_buffers_busy(ktest *t)
{
	bm_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	buffer_head *bh = __getblk(fx.disk.bd(), 9, BM_BLOCK);
	KASSERT_TRUE(t, bh != nullptr);
	folio *f = bh->owner_folio;
	folio_get(f);
	buffer_head *head = folio_buffers(f);
	KEXPECT_EQ(t, head->b_size, BM_BLOCK);
	// Four buffers at 0, 1024, 2048, 3072, in a ring.
	KEXPECT_TRUE(t, head->ring_next->ring_next->ring_next->ring_next == head);
	KEXPECT_EQ(t, head->ring_next->b_blocknr, head->b_blocknr + 1);
	folio_lock(f);
	KEXPECT_FALSE(t, try_to_free_buffers(f));
	folio_unlock(f);
	brelse(bh);
	invalidate_bh_lrus();
	set_buffer_dirty(head);
	folio_lock(f);
	KEXPECT_FALSE(t, try_to_free_buffers(f));
	clear_buffer_dirty(head);
	KEXPECT_TRUE(t, try_to_free_buffers(f));
	KEXPECT_TRUE(t, folio_buffers(f) == nullptr);
	folio_unlock(f);
	folio_put(f);
}

// Metadata buffers dirtied for an inode reach the disk when the inode is
// fsynced, and leave its list once clean; a dirty one keeps the list.
void tc_associated_buffers_fsync(ktest *t)
{
	bm_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	inode *ino = fx.new_file();
	file *f = fx.open(ino);
	buffer_head *bh[2];
	for (int i = 0; i < 2; i++) {
		bh[i] = sb_getblk(fx.sb, 20 + (u64)i);
		KASSERT_TRUE(t, bh[i] != nullptr);
		lock_buffer(bh[i]);
		memset(bh[i]->data_ptr, 0x31 + i, BM_BLOCK);
		set_buffer_uptodate(bh[i]);
		unlock_buffer(bh[i]);
		mark_buffer_dirty_inode(bh[i], ino);
	}
	KEXPECT_TRUE(t, inode_has_buffers(ino));
	KEXPECT_EQ(t, remove_inode_buffers(ino), 0);
	KEXPECT_TRUE(t, inode_has_buffers(ino));
	KEXPECT_EQ(t, generic_buffers_fsync(f, 0, WB_RANGE_END, false), 0);
	KEXPECT_EQ(t, (u8)fx.disk.block(20)[5], 0x31);
	KEXPECT_EQ(t, (u8)fx.disk.block(21)[BM_BLOCK - 1], 0x32);
	KEXPECT_FALSE(t, inode_has_buffers(ino));
	KEXPECT_FALSE(t, buffer_dirty(bh[0]) || buffer_dirty(bh[1]));

	// A failed metadata write reaches the inode's fsync.
	fx.disk.fail_sector = 21 * 2 + 1;
	mark_buffer_dirty_inode(bh[1], ino);
	KEXPECT_EQ(t, generic_buffers_fsync(f, 0, WB_RANGE_END, false), -EIO);
	fx.disk.fail_sector = ~(sector_t)0;
	KEXPECT_EQ(t, remove_inode_buffers(ino), 1);
	brelse(bh[0]);
	brelse(bh[1]);
	fx.close(f);
}

// ---- Block-mapped files -------------------------------------------------------------------

// 8 MiB written in odd-sized chunks, synced, dropped from the cache and read
// back in other odd-sized chunks.
void tc_write_8mib_roundtrip(ktest *t)
{
	bm_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	inode *ino = fx.new_file();
	file *f = fx.open(ino);
	constexpr loff_t total = 8 << 20;
	static const size_t wsizes[] = {4093, 1000, 7777, 1, 513, 12289};
	static const size_t rsizes[] = {3001, 4096, 9999, 17};
	u8 *buf = (u8 *)vmalloc(16384);
	KASSERT_TRUE(t, buf != nullptr);

	loff_t pos = 0;
	for (unsigned int i = 0; pos < total; i++) {
		size_t n = min(wsizes[i % ARRAY_SIZE(wsizes)], (size_t)(total - pos));
		for (size_t k = 0; k < n; k++)
			buf[k] = pattern(pos + (loff_t)k);
		ssize_t w = bm_write(f, pos, buf, n);
		if (!KEXPECT_EQ(t, w, (ssize_t)n))
			break;
		pos += (loff_t)n;
	}
	KEXPECT_EQ(t, ino->size, total);
	KEXPECT_EQ(t, generic_buffers_fsync(f, 0, WB_RANGE_END, false), 0);
	// Written in far fewer bios than blocks: the file's blocks are contiguous.
	KEXPECT_TRUE(t, atomic_read(&fx.disk.bios) < (int)(total / BM_BLOCK / 8));
	// The disk holds every byte where the file system put it.
	bool disk_ok = true;
	for (u64 b = 0; b < (u64)(total / BM_BLOCK) && disk_ok; b += 97) {
		u32 d = BI(ino)->map[b];
		disk_ok = d && (u8)fx.disk.block(d)[11] == pattern((loff_t)(b * BM_BLOCK + 11));
	}
	KEXPECT_TRUE(t, disk_ok);

	truncate_inode_pages(ino->mapping, 0);
	KEXPECT_EQ(t, ino->mapping->page_count, 0);
	int bios_before = atomic_read(&fx.disk.bios);
	pos = 0;
	bool same = true;
	for (unsigned int i = 0; pos < total && same; i++) {
		size_t n = min(rsizes[i % ARRAY_SIZE(rsizes)], (size_t)(total - pos));
		memset(buf, 0xee, n);
		ssize_t r = bm_read(f, pos, buf, n);
		if (!KEXPECT_EQ(t, r, (ssize_t)n))
			break;
		for (size_t k = 0; k < n && same; k++)
			same = buf[k] == pattern(pos + (loff_t)k);
		if (!same)
			ktest_fail(t, __FILE__, __LINE__, "byte differs in [%lld, %lld)", pos, pos + (loff_t)n);
		pos += (loff_t)n;
	}
	// Readahead reads many pages per bio.
	KEXPECT_TRUE(t, atomic_read(&fx.disk.bios) - bios_before < (int)(total / PAGE_SIZE / 4));
	vfree(buf);
	fx.close(f);
}

// A readahead of 16 folios over one extent is one bio and one mapper call;
// a folio with a hole in its middle goes through the buffer-head path and
// reads zeros there.
void tc_mpage_readahead_one_bio(ktest *t)
{
	bm_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	inode *ino = fx.new_file();
	// 20 pages of contiguous blocks, written straight to the disk.
	for (u32 b = 0; b < 80; b++) {
		BI(ino)->map[b] = fx.next_free++;
		memset(fx.disk.block(BI(ino)->map[b]), (int)(b + 1), BM_BLOCK);
	}
	BI(ino)->map[81] = fx.next_free++; // page 20: hole, block, hole, hole
	memset(fx.disk.block(BI(ino)->map[81]), 0x77, BM_BLOCK);
	ino->size = 21 * PAGE_SIZE;

	fx.mapper_calls = 0;
	int bios = atomic_read(&fx.disk.bios);
	readahead_request rac = readahead_request_for(nullptr, ino->mapping, 0);
	page_cache_ra_unbounded(&rac, 16, 0);
	KEXPECT_EQ(t, atomic_read(&fx.disk.bios) - bios, 1);
	KEXPECT_EQ(t, fx.mapper_calls, 1);
	for (unsigned long i = 0; i < 16; i++) {
		folio *f = filemap_get_folio(ino->mapping, i);
		if (!KEXPECT_FALSE(t, IS_ERR(f)))
			continue;
		folio_wait_locked(f);
		KEXPECT_TRUE(t, folio_test_uptodate(f));
		KEXPECT_TRUE(t, folio_buffers(f) == nullptr);
		u8 *p = (u8 *)kmap_local_page(folio_page(f, 0));
		KEXPECT_EQ(t, p[BM_BLOCK * 3 + 5], i * 4 + 4);
		kunmap_local(p);
		folio_put(f);
	}

	file *fp = fx.open(ino);
	u8 *buf = (u8 *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	KASSERT_TRUE(t, buf != nullptr);
	KEXPECT_EQ(t, bm_read(fp, 20 * PAGE_SIZE, buf, PAGE_SIZE), (ssize_t)PAGE_SIZE);
	KEXPECT_EQ(t, buf[0], 0);
	KEXPECT_EQ(t, buf[BM_BLOCK + 9], 0x77);
	KEXPECT_EQ(t, buf[2 * BM_BLOCK + 9], 0);
	folio *f = filemap_get_folio(ino->mapping, 20);
	if (KEXPECT_FALSE(t, IS_ERR(f))) {
		KEXPECT_TRUE(t, folio_buffers(f) != nullptr);
		folio_put(f);
	}
	kfree(buf);
	fx.close(fp);
}

// A write that fails at one sector surfaces -EIO to the fsync of every
// opener exactly once; an opener that comes later sees nothing.
void tc_write_error_once_per_opener(ktest *t)
{
	bm_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	inode *ino = fx.new_file();
	file *f1 = fx.open(ino);
	file *f2 = fx.open(ino);
	u8 *buf = (u8 *)kmalloc(16384, GFP_KERNEL);
	KASSERT_TRUE(t, buf != nullptr);
	memset(buf, 0x42, 16384);
	KEXPECT_EQ(t, bm_write(f1, 0, buf, 16384), 16384);
	// File block 5 gets the sixth block the file system hands out.
	fx.disk.fail_sector = (sector_t)(BM_META_BLOCKS + 5) * 2;
	KEXPECT_EQ(t, generic_buffers_fsync(f1, 0, WB_RANGE_END, false), -EIO);
	KEXPECT_EQ(t, generic_buffers_fsync(f1, 0, WB_RANGE_END, false), 0);
	KEXPECT_EQ(t, generic_buffers_fsync(f2, 0, WB_RANGE_END, false), -EIO);
	KEXPECT_EQ(t, generic_buffers_fsync(f2, 0, WB_RANGE_END, false), 0);
	file *f3 = fx.open(ino);
	KEXPECT_EQ(t, generic_buffers_fsync(f3, 0, WB_RANGE_END, false), 0);
	fx.disk.fail_sector = ~(sector_t)0;
	kfree(buf);
	fx.close(f1);
	fx.close(f2);
	fx.close(f3);
}

// Partial writes read only the edge blocks they do not cover fully, and a
// folio of holes reads as zeros without I/O.
void tc_partial_write_reads_edges(ktest *t)
{
	bm_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	inode *ino = fx.new_file();
	file *f = fx.open(ino);
	for (u32 b = 0; b < 4; b++) {
		BI(ino)->map[b] = fx.next_free++;
		memset(fx.disk.block(BI(ino)->map[b]), 0x10 + (int)b, BM_BLOCK);
	}
	ino->size = PAGE_SIZE;
	int bios = atomic_read(&fx.disk.bios);
	// Bytes 100..199 lie in block 0 only: block 0 is read, nothing else.
	char src[100];
	memset(src, 'x', sizeof(src));
	KEXPECT_EQ(t, bm_write(f, 100, src, sizeof(src)), 100);
	KEXPECT_EQ(t, atomic_read(&fx.disk.bios) - bios, 1);
	folio *fo = filemap_get_folio(ino->mapping, 0);
	KASSERT_TRUE(t, !IS_ERR(fo));
	buffer_head *head = folio_buffers(fo);
	KEXPECT_TRUE(t, buffer_uptodate(head) && buffer_dirty(head));
	KEXPECT_FALSE(t, buffer_uptodate(head->ring_next));
	KEXPECT_FALSE(t, folio_test_uptodate(fo));
	folio_put(fo);

	char back[8];
	KEXPECT_EQ(t, bm_read(f, 96, back, 8), 8);
	KEXPECT_TRUE(t, back[0] == 0x10 && back[3] == 0x10 && back[4] == 'x');
	KEXPECT_EQ(t, bm_read(f, BM_BLOCK * 2, back, 1), 1);
	KEXPECT_EQ(t, back[0], 0x12);

	// Beyond the mapped blocks: a hole page is zeros without any bio.
	ino->size = 3 * PAGE_SIZE;
	bios = atomic_read(&fx.disk.bios);
	back[0] = 1;
	KEXPECT_EQ(t, bm_read(f, 2 * PAGE_SIZE + 5, back, 1), 1);
	KEXPECT_EQ(t, back[0], 0);
	KEXPECT_EQ(t, atomic_read(&fx.disk.bios), bios);
	KEXPECT_EQ(t, generic_buffers_fsync(f, 0, WB_RANGE_END, false), 0);
	KEXPECT_EQ(t, fx.disk.block(BI(ino)->map[0])[150], 'x');
	KEXPECT_EQ(t, fx.disk.block(BI(ino)->map[0])[99], 0x10);
	fx.close(f);
}

// A file system that cannot store holes gets every block below a write far
// past its end allocated and zeroed, in order; a bmap of them finds them.
void tc_cont_write_fills_gap(ktest *t)
{
	bm_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	inode *ino = fx.new_file();
	BI(ino)->no_holes = true;
	ino->mapping->ops = &bm_cont_aops;
	file *f = fx.open(ino);
	KEXPECT_EQ(t, bm_write(f, 0, "abc", 3), 3);
	const loff_t pos = 3 * PAGE_SIZE + 2000;
	KEXPECT_EQ(t, bm_write(f, pos, "xyz", 3), 3);
	KEXPECT_EQ(t, ino->size, pos + 3);
	bool allocated = true;
	for (u64 b = 0; b <= (u64)(pos >> BM_BITS); b++)
		allocated = allocated && BI(ino)->map[b] != 0;
	KEXPECT_TRUE(t, allocated);
	KEXPECT_EQ(t, bm_bmap(ino->mapping, 5), BI(ino)->map[5]);
	KEXPECT_EQ(t, generic_buffers_fsync(f, 0, WB_RANGE_END, false), 0);
	truncate_inode_pages(ino->mapping, 0);
	char buf[8];
	KEXPECT_EQ(t, bm_read(f, 2, buf, 2), 2);
	KEXPECT_TRUE(t, buf[0] == 'c' && buf[1] == 0);
	KEXPECT_EQ(t, bm_read(f, pos - 2, buf, 5), 5);
	KEXPECT_TRUE(t, buf[0] == 0 && buf[1] == 0 && buf[2] == 'x' && buf[4] == 'z');
	fx.close(f);
}

// ---- Benchmarks ---------------------------------------------------------------------------

void tc_bench_cached_bread_and_write(ktest *t)
{
	bm_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	constexpr unsigned int rounds = 2000;
	// The device cache switched to 4 KiB blocks before anything is cached.
	fx.sb->s_block_size = PAGE_SIZE;
	fx.dev_inode->block_bits = PAGE_SHIFT;
	buffer_head *bh = sb_bread(fx.sb, 3);
	KASSERT_TRUE(t, bh != nullptr);
	brelse(bh);
	u64 start = rdtsc();
	for (unsigned int i = 0; i < rounds; i++)
		brelse(sb_bread(fx.sb, 3));
	u64 bread = (rdtsc() - start) / rounds;

	inode *ino = fx.new_file();
	file *f = fx.open(ino);
	char *buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	KASSERT_TRUE(t, buf != nullptr);
	KASSERT_EQ(t, bm_write(f, 0, buf, PAGE_SIZE), (ssize_t)PAGE_SIZE);
	start = rdtsc();
	for (unsigned int i = 0; i < rounds; i++)
		(void)bm_write(f, 0, buf, PAGE_SIZE);
	u64 write = (rdtsc() - start) / rounds;
	kfree(buf);
	fx.close(f);
	ktest_bench_report(t, "sb_bread of a cached 4 KiB block: %llu instructions; buffered 4 KiB write into a cached page: %llu instructions (%u rounds each)",
			   bread, write, rounds);
}

} // namespace

KTEST_SUITE(buffer, KTEST_CASE(tc_bread_dirty_sync_roundtrip), KTEST_CASE(tc_getblk_refusals),
	    KTEST_CASE(tc_recent_buffers_references), KTEST_CASE(tc_try_to_free_buffers_busy),
	    KTEST_CASE(tc_associated_buffers_fsync), KTEST_CASE(tc_write_8mib_roundtrip),
	    KTEST_CASE(tc_mpage_readahead_one_bio), KTEST_CASE(tc_write_error_once_per_opener),
	    KTEST_CASE(tc_partial_write_reads_edges), KTEST_CASE(tc_cont_write_fills_gap),
	    KTEST_BENCH(tc_bench_cached_bread_and_write));
