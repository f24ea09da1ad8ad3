// In-kernel tests of ramfs on instances mounted through the mount code:
// reads and writes at random offsets against a model, a file of several
// MiB read back byte for byte, a deep directory tree, directory listing,
// symlinks, the mount option, and the pages of files that stay cached and
// unreclaimable until the file is removed. The benchmark is a 4 KiB read
// that hits the page cache.
#include "ramfs_fixture.h"
#include <omvek/kernel.h>
#include <omvek/namei.h>
#include <omvek/seq_file.h>
#include <omvek/sprintf.h>
#include <omvek/slab.h>
#include <omvek/vmalloc.h>
#include <omvek/vmstat.h>
#include <asm/msr.h>

using namespace ramfs_test;

namespace {

// Frees a buffer however the case leaves.
struct vbuf {
	u8 *p;
	explicit vbuf(size_t n) : p((u8 *)vmalloc(n)) {}
	~vbuf() { vfree(p); }
	vbuf(const vbuf &) = delete;
	vbuf &operator=(const vbuf &) = delete;
};

struct file_fixture {
	ramfs_mount m;
	dentry *d = nullptr;
	file_fixture()
	{
		if (m.ok()) {
			d = make(m.root, "data", S_IFREG | 0644);
			if (IS_ERR(d))
				d = nullptr;
		}
	}
	~file_fixture()
	{
		if (d)
			dput(d);
	}
	bool ok() const { return d; }
};

bool same_bytes(const u8 *a, const u8 *b, size_t n, size_t *at)
{
	for (size_t i = 0; i < n; i++) {
		if (a[i] != b[i]) {
			*at = i;
			return false;
		}
	}
	return true;
}

// pread/pwrite at random offsets and sizes, checked against a byte model;
// holes read as zeros and nothing is returned past the size.
void tc_random_io_against_model(ktest *t)
{
	constexpr size_t SPAN = 96 * 1024;
	file_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	open_file of(fx.m.mnt, fx.d);
	vbuf model(SPAN), buf(SPAN);
	KASSERT_TRUE(t, model.p && buf.p);
	memset(model.p, 0, SPAN);
	size_t size = 0;
	ktest_rng rng{0x5eed1234};

	for (int op = 0; op < 400; op++) {
		size_t pos = rng.below(SPAN - 1);
		size_t len = 1 + rng.below((u32)min_t(size_t, SPAN - pos, (rng.below(4) ? 600 : 3 * PAGE_SIZE + 17)));
		if (rng.below(2)) {
			for (size_t i = 0; i < len; i++)
				buf.p[i] = (u8)rng.next();
			ssize_t n = of.pwrite(buf.p, len, (loff_t)pos);
			if (!KEXPECT_EQ(t, n, (ssize_t)len))
				return;
			memcpy(model.p + pos, buf.p, len);
			size = max(size, pos + len);
			KASSERT_EQ(t, i_size_read(fx.d->inode), (loff_t)size);
		} else {
			ssize_t want = pos >= size ? 0 : (ssize_t)min(len, size - pos);
			memset(buf.p, 0x5a, len);
			ssize_t n = of.pread(buf.p, len, (loff_t)pos);
			if (!KEXPECT_EQ(t, n, want))
				return;
			size_t at;
			if (!KEXPECT_TRUE(t, same_bytes(buf.p, model.p + pos, (size_t)want, &at))) {
				ktest_fail(t, __FILE__, __LINE__, "op %d: byte %zu of a read at %zu differs", op, at, pos);
				return;
			}
		}
	}
	// The whole file once more in one read.
	KEXPECT_EQ(t, of.pread(buf.p, SPAN, 0), (ssize_t)size);
	size_t at;
	KEXPECT_TRUE(t, same_bytes(buf.p, model.p, size, &at));
}

// 4 MiB written through a page vector in 64 KiB pieces, read back through
// odd-sized kernel segments.
void tc_large_file_round_trip(ktest *t)
{
	constexpr size_t TOTAL = 4 << 20, PIECE = 64 << 10;
	file_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	open_file of(fx.m.mnt, fx.d);
	page *pages[PIECE / PAGE_SIZE] = {};
	bvec vec[PIECE / PAGE_SIZE];
	struct page_set {
		page **p;
		~page_set()
		{
			for (unsigned int i = 0; i < PIECE / PAGE_SIZE; i++)
				if (p[i])
					__free_page(p[i]);
		}
	} guard{pages};
	for (unsigned int i = 0; i < PIECE / PAGE_SIZE; i++) {
		pages[i] = alloc_page(GFP_KERNEL);
		KASSERT_TRUE(t, pages[i]);
		vec[i] = {pages[i], (u32)PAGE_SIZE, 0};
	}
	// Every 32-bit word holds a hash of its offset.
	auto word = [](size_t off) { return (u32)((off / 4) * 2654435761u) ^ (u32)(off >> 12); };
	auto pattern = [&](size_t off) { return (u8)(word(off & ~(size_t)3) >> (8 * (off & 3))); };

	for (size_t done = 0; done < TOTAL; done += PIECE) {
		for (unsigned int i = 0; i < PIECE / PAGE_SIZE; i++) {
			u32 *p = (u32 *)kmap_local_page(pages[i]);
			for (size_t w = 0; w < PAGE_SIZE / 4; w++)
				p[w] = word(done + i * PAGE_SIZE + 4 * w);
			kunmap_local(p);
		}
		iov_iter it;
		iov_iter_bvec(&it, ITER_SOURCE, vec, PIECE / PAGE_SIZE, PIECE);
		kiocb k;
		init_sync_kiocb(&k, &of.f);
		k.req_pos = (loff_t)done;
		KASSERT_EQ(t, of.f.ops->write_iter(&k, &it), (ssize_t)PIECE);
		KASSERT_EQ(t, k.req_pos, (loff_t)(done + PIECE));
	}
	KEXPECT_EQ(t, i_size_read(fx.d->inode), (loff_t)TOTAL);
	KEXPECT_EQ(t, fx.d->inode->mapping->page_count, TOTAL / PAGE_SIZE);

	vbuf buf(PIECE + 3);
	KASSERT_TRUE(t, buf.p);
	size_t pos = 0, chunk = 5000;
	while (pos < TOTAL) {
		ssize_t n = of.pread(buf.p, chunk, (loff_t)pos);
		size_t want = min(chunk, TOTAL - pos);
		KASSERT_EQ(t, n, (ssize_t)want);
		size_t i = 0;
		// Whole words where the chunk is aligned to them, bytes elsewhere.
		for (; i < want && ((pos + i) & 3); i++)
			if (buf.p[i] != pattern(pos + i))
				break;
		for (; i + 4 <= want; i += 4) {
			u32 w;
			memcpy(&w, buf.p + i, 4);
			if (w != word(pos + i))
				break;
		}
		for (; i < want; i++) {
			if (buf.p[i] != pattern(pos + i)) {
				KEXPECT_EQ(t, buf.p[i], pattern(pos + i));
				ktest_fail(t, __FILE__, __LINE__, "byte %zu differs", pos + i);
				return;
			}
		}
		pos += want;
		chunk = chunk == 5000 ? PIECE + 3 : 5000;
	}
	// End of file reads nothing.
	KEXPECT_EQ(t, of.pread(buf.p, 10, (loff_t)TOTAL), (ssize_t)0);
	KEXPECT_EQ(t, of.pread(buf.p, 10, (loff_t)TOTAL + 5000), (ssize_t)0);
}

struct name_list {
	dir_reader r;
	char names[16][12];
	int n;
};

bool collect(dir_reader *r, const char *name, int len, loff_t, u64, unsigned int)
{
	auto *nl = container_of(r, name_list, r);
	if (nl->n == 16 || len > 11)
		return false;
	memcpy(nl->names[nl->n], name, (size_t)len);
	nl->names[nl->n][len] = 0;
	nl->n++;
	return true;
}

bool listed(const name_list &nl, const char *name)
{
	for (int i = 0; i < nl.n; i++)
		if (!strcmp(nl.names[i], name))
			return true;
	return false;
}

int list_dir(mount_handle *mnt, dentry *dir, name_list *nl, loff_t from = 0)
{
	open_file of(mnt, dir);
	nl->r.emit = collect;
	nl->r.pos = from;
	nl->n = 0;
	int err = of.f.ops->open(dir->inode, &of.f);
	if (err)
		return err;
	of.f.position = from;
	down_read(&dir->inode->i_rwsem);
	err = of.f.ops->iterate_shared(&of.f, &nl->r);
	up_read(&dir->inode->i_rwsem);
	of.f.ops->release(dir->inode, &of.f);
	return err;
}

// A chain of 40 directories: link counts, a listing at every level,
// removal refused while a child exists, then removal bottom-up.
void tc_deep_tree(ktest *t)
{
	constexpr int DEPTH = 40;
	ramfs_mount m;
	KASSERT_TRUE(t, m.ok());
	dentry *chain[DEPTH + 1] = {m.root};
	struct chain_refs {
		dentry **c;
		~chain_refs()
		{
			for (int i = DEPTH; i > 0; i--)
				if (c[i])
					dput(c[i]);
		}
	} refs{chain};

	for (int i = 1; i <= DEPTH; i++) {
		char name[8];
		snprintf(name, sizeof(name), "d%d", i);
		dentry *d = make(chain[i - 1], name, S_IFDIR | 0755);
		KASSERT_TRUE(t, !IS_ERR(d));
		chain[i] = d;
	}
	dentry *leaf = make(chain[DEPTH], "leaf", S_IFREG | 0600);
	KASSERT_TRUE(t, !IS_ERR(leaf));
	open_file of(m.mnt, leaf);
	KEXPECT_EQ(t, of.pwrite("deep", 4, 0), (ssize_t)4);

	KEXPECT_EQ(t, m.root->inode->nlink, 3u);
	for (int i = 1; i < DEPTH; i++) {
		KEXPECT_EQ(t, chain[i]->inode->nlink, 3u);
		KEXPECT_TRUE(t, chain[i]->parent == chain[i - 1]);
		name_list nl;
		KASSERT_EQ(t, list_dir(m.mnt, chain[i], &nl), 0);
		char want[8];
		snprintf(want, sizeof(want), "d%d", i + 1);
		KEXPECT_EQ(t, nl.n, 3);
		KEXPECT_TRUE(t, listed(nl, ".") && listed(nl, "..") && listed(nl, want));
	}
	KEXPECT_EQ(t, chain[DEPTH]->inode->nlink, 2u);
	KEXPECT_TRUE(t, S_ISDIR(chain[DEPTH]->inode->i_mode));

	// Not empty: refused.
	KEXPECT_EQ(t, remove(chain[DEPTH - 1], chain[DEPTH]), -ENOTEMPTY);
	char got[4] = {};
	KEXPECT_EQ(t, of.pread(got, 4, 0), (ssize_t)4);
	KEXPECT_EQ(t, memcmp(got, "deep", 4), 0);
	KEXPECT_EQ(t, remove(chain[DEPTH], leaf), 0);
	dput(leaf);
	for (int i = DEPTH; i > 0; i--) {
		unsigned int parent_links = chain[i - 1]->inode->nlink;
		KEXPECT_EQ(t, remove(chain[i - 1], chain[i]), 0);
		KEXPECT_EQ(t, chain[i - 1]->inode->nlink, parent_links - 1);
		dput(chain[i]);
		chain[i] = nullptr;
	}
	KEXPECT_EQ(t, m.root->inode->nlink, 2u);
}

// Listing with a cursor: entries made after the cursor's place show up,
// earlier ones do not repeat, a seek back to 2 starts over.
void tc_readdir_cursor(ktest *t)
{
	ramfs_mount m;
	KASSERT_TRUE(t, m.ok());
	const char *names[] = {"a", "b", "c"};
	dentry *ds[4] = {};
	for (int i = 0; i < 3; i++) {
		ds[i] = make(m.root, names[i], S_IFREG | 0644);
		KASSERT_TRUE(t, !IS_ERR(ds[i]));
	}
	struct drop {
		dentry **d;
		~drop()
		{
			for (int i = 0; i < 4; i++)
				if (d[i])
					dput(d[i]);
		}
	} g{ds};

	open_file of(m.mnt, m.root);
	KASSERT_EQ(t, of.f.ops->open(m.root->inode, &of.f), 0);
	name_list nl;
	nl.r.emit = collect;
	nl.r.pos = 0;
	nl.n = 0;
	// Room for the dots and one name only.
	struct three {
		static bool emit(dir_reader *r, const char *name, int len, loff_t pos, u64 ino, unsigned int type)
		{
			return container_of(r, name_list, r)->n < 3 && collect(r, name, len, pos, ino, type);
		}
	};
	nl.r.emit = three::emit;
	KEXPECT_EQ(t, of.f.ops->iterate_shared(&of.f, &nl.r), 0);
	KEXPECT_EQ(t, nl.n, 3);
	KEXPECT_EQ(t, nl.r.pos, 3);
	ds[3] = make(m.root, "z", S_IFREG | 0644);
	KEXPECT_TRUE(t, !IS_ERR(ds[3]));
	if (IS_ERR(ds[3]))
		ds[3] = nullptr;
	nl.r.emit = collect;
	KEXPECT_EQ(t, of.f.ops->iterate_shared(&of.f, &nl.r), 0);
	// New entries go first in the list, before the cursor's place: the
	// pass goes on from where it stopped and repeats nothing.
	KEXPECT_EQ(t, nl.n, 5);
	KEXPECT_TRUE(t, listed(nl, "a") && listed(nl, "b") && listed(nl, "c") && !listed(nl, "z"));
	KEXPECT_EQ(t, nl.r.pos, 5);
	of.f.position = nl.r.pos;
	KEXPECT_EQ(t, of.f.ops->llseek(&of.f, 2, 0), (loff_t)2);
	nl.n = 0;
	nl.r.pos = 2;
	KEXPECT_EQ(t, of.f.ops->iterate_shared(&of.f, &nl.r), 0);
	// From the start: the dots are behind position 2, all four names.
	KEXPECT_EQ(t, nl.n, 4);
	KEXPECT_TRUE(t, listed(nl, "z") && listed(nl, "a"));
	KEXPECT_EQ(t, of.f.ops->llseek(&of.f, -1, 0), (loff_t)-EINVAL);
	of.f.ops->release(m.root->inode, &of.f);
}

// Pages of a file stay cached and unreclaimable while it exists, and go
// with its last link.
void tc_pages_live_until_unlink(ktest *t)
{
	ramfs_mount m;
	KASSERT_TRUE(t, m.ok());
	lru_add_drain_all();
	long files = node_state_exact(NR_FILE_PAGES);
	long unevictable = node_state_exact(NR_UNEVICTABLE);
	long inodes = (long)get_nr_inodes();

	dentry *d = make(m.root, "keep", S_IFREG | 0644);
	KASSERT_TRUE(t, !IS_ERR(d));
	{
		open_file of(m.mnt, d);
		vbuf buf(64 * 1024);
		KASSERT_TRUE(t, buf.p);
		memset(buf.p, 0x3c, 64 * 1024);
		KEXPECT_EQ(t, of.pwrite(buf.p, 64 * 1024, 0), (ssize_t)(64 * 1024));
	}
	lru_add_drain_all();
	KEXPECT_EQ(t, node_state_exact(NR_FILE_PAGES) - files, 16l);
	KEXPECT_EQ(t, node_state_exact(NR_UNEVICTABLE) - unevictable, 16l);
	// Nothing of it can be dropped: dirty, unevictable, referenced.
	KEXPECT_EQ(t, invalidate_mapping_pages(d->inode->mapping, 0, ~0ul), 0ul);
	KEXPECT_EQ(t, d->inode->mapping->page_count, 16ul);
	// Dropping the caller's reference leaves the pinned entry.
	dentry *again = dget(d);
	dput(d);
	KEXPECT_EQ(t, d->inode->mapping->page_count, 16ul);

	KEXPECT_EQ(t, remove(m.root, again), 0);
	dput(again);
	KEXPECT_EQ(t, node_state_exact(NR_FILE_PAGES), files);
	KEXPECT_EQ(t, node_state_exact(NR_UNEVICTABLE), unevictable);
	KEXPECT_EQ(t, (long)get_nr_inodes(), inodes);
}

// Writes extend the size; truncation drops pages and a re-extended tail
// reads as zeros; a symlink keeps its target in its page cache.
void tc_truncate_and_symlink(ktest *t)
{
	file_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	open_file of(fx.m.mnt, fx.d);
	char buf[64];
	memset(buf, 'x', sizeof(buf));
	KASSERT_EQ(t, of.pwrite(buf, sizeof(buf), PAGE_SIZE - 32), (ssize_t)sizeof(buf));
	KEXPECT_EQ(t, fx.d->inode->mapping->page_count, 2ul);
	truncate_setsize(fx.d->inode, PAGE_SIZE - 16);
	KEXPECT_EQ(t, fx.d->inode->mapping->page_count, 1ul);
	KEXPECT_EQ(t, of.pread(buf, sizeof(buf), PAGE_SIZE - 32), (ssize_t)16);
	// Writing past the end again: the bytes cut off read as zeros.
	KASSERT_EQ(t, of.pwrite("y", 1, PAGE_SIZE + 40), (ssize_t)1);
	KEXPECT_EQ(t, of.pread(buf, sizeof(buf), PAGE_SIZE - 16), (ssize_t)57);
	bool zeros = true;
	for (int i = 0; i < 56; i++)
		zeros &= buf[i] == 0;
	KEXPECT_TRUE(t, zeros);
	KEXPECT_EQ(t, buf[56], 'y');

	dentry *l = make(fx.m.root, "link", S_IFLNK, "some/target");
	KASSERT_TRUE(t, !IS_ERR(l));
	KEXPECT_EQ(t, i_size_read(l->inode), (loff_t)11);
	delayed_call done = {};
	const char *target = l->inode->ops->get_link(l, l->inode, &done);
	KEXPECT_TRUE(t, !IS_ERR(target) && !strcmp(target, "some/target"));
	do_delayed_call(&done);
	dput(l);
}

// The mount option: the root's mode, its display, ignored and bad words.
void tc_mode_option(ktest *t)
{
	struct row {
		const char *opts;
		umode_t mode;
		const char *shown;
	};
	static constexpr row rows[] = {
		{nullptr, 0755, ""},
		{"mode=1777", 01777, ",mode=1777"},
		{"size=10,mode=700", 0700, ",mode=700"},
		{"mode=0755", 0755, ""},
		{"mode=17777", 07777, ",mode=7777"},
	};
	char text[32];
	for (const row &r : rows) {
		ramfs_mount m(r.opts);
		KASSERT_TRUE(t, m.ok());
		KEXPECT_EQ(t, m.root->inode->i_mode, (umode_t)(S_IFDIR | r.mode));
		seq_file sf = {};
		sf.buffer = text;
		sf.size = sizeof(text);
		KEXPECT_EQ(t, m.root->super->s_ops->show_options(&sf, m.root), 0);
		text[min(sf.count, sizeof(text) - 1)] = 0;
		KEXPECT_STREQ(t, text, r.shown);
		KEXPECT_EQ(t, m.root->super->s_fs_magic, RAMFS_MAGIC);
	}
	ramfs_mount bad("mode=9z");
	KEXPECT_FALSE(t, bad.ok());
	KEXPECT_EQ(t, PTR_ERR(bad.mnt), (long)-EINVAL);
}

// A direct_IO slot that moves bytes between the iterator and a side store
// standing for the disk, at most `limit` of them per call.
struct fake_disk {
	u8 bytes[3 * PAGE_SIZE];
	size_t limit;
	int calls;
};
fake_disk *disk;

ssize_t fake_direct_IO(kiocb *iocb, iov_iter *iter)
{
	disk->calls++;
	size_t pos = (size_t)iocb->req_pos;
	size_t n = min(iov_iter_count(iter), disk->limit);
	if (pos >= sizeof(disk->bytes))
		return 0;
	n = min(n, sizeof(disk->bytes) - pos);
	if (iov_iter_rw(iter) == ITER_SOURCE)
		return (ssize_t)copy_from_iter(disk->bytes + pos, n, iter);
	return (ssize_t)copy_to_iter(disk->bytes + pos, n, iter);
}

// Direct I/O around the cache: a cached dirty page that cannot be dropped
// turns a direct write into a buffered one; an uncached range goes to the
// slot; a short direct read goes on buffered.
void tc_direct_io_around_the_cache(ktest *t)
{
	file_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	open_file of(fx.m.mnt, fx.d);
	address_space *mapping = fx.d->inode->mapping;
	static address_space_ops_table ops;
	ops = ram_aops;
	ops.direct_IO = fake_direct_IO;
	ktest_restore<const address_space_ops_table *> restore{&mapping->ops, &ops};
	fake_disk *fd = (fake_disk *)kzalloc(sizeof(fake_disk), GFP_KERNEL);
	KASSERT_TRUE(t, fd);
	struct disk_guard {
		fake_disk *d;
		~disk_guard()
		{
			disk = nullptr;
			kfree(d);
		}
	} dg{fd};
	disk = fd;
	fd->limit = ~(size_t)0;

	auto direct = [&](bool write, void *buf, size_t n, loff_t pos) {
		kvec v = {buf, n};
		iov_iter it;
		iov_iter_kvec(&it, write ? ITER_SOURCE : ITER_DEST, &v, 1, n);
		kiocb k;
		init_sync_kiocb(&k, &of.f);
		k.req_pos = pos;
		k.req_flags |= KIO_DIRECT;
		return write ? of.f.ops->write_iter(&k, &it) : of.f.ops->read_iter(&k, &it);
	};

	char buf[200];
	// Page 0 is cached and dirty: the direct write is done buffered.
	KASSERT_EQ(t, of.pwrite("cached", 6, 0), (ssize_t)6);
	memset(buf, 'd', sizeof(buf));
	KEXPECT_EQ(t, direct(true, buf, 100, 10), (ssize_t)100);
	KEXPECT_EQ(t, fd->calls, 0);
	KEXPECT_EQ(t, of.pread(buf, 8, 8), (ssize_t)8);
	KEXPECT_EQ(t, memcmp(buf, "\0\0dddddd", 8), 0);

	// Nothing cached at page 1: straight to the slot, the size follows.
	memset(buf, 'w', sizeof(buf));
	KEXPECT_EQ(t, direct(true, buf, 50, PAGE_SIZE + 5), (ssize_t)50);
	KEXPECT_EQ(t, fd->calls, 1);
	KEXPECT_EQ(t, fd->bytes[PAGE_SIZE + 5], 'w');
	KEXPECT_EQ(t, i_size_read(fx.d->inode), (loff_t)(PAGE_SIZE + 55));
	KEXPECT_FALSE(t, filemap_range_has_page(mapping, PAGE_SIZE, 2 * PAGE_SIZE - 1));

	// A direct read cut short by the slot continues buffered from the
	// cache: the first 4 bytes from the disk, the rest from page 0.
	memcpy(fd->bytes, "DISK", 4);
	fd->limit = 4;
	memset(buf, 0, sizeof(buf));
	KEXPECT_EQ(t, direct(false, buf, 20, 0), (ssize_t)20);
	KEXPECT_EQ(t, memcmp(buf, "DISKed\0\0\0\0dddd", 14), 0);
	KEXPECT_EQ(t, fd->calls, 2);
}

bool cached(address_space *m, unsigned long index)
{
	void *e = xa_load(&m->pages, index);
	return e && !xa_is_value(e);
}

bool marked(address_space *m, unsigned long index)
{
	folio *f = static_cast<folio *>(xa_load(&m->pages, index));
	return f && !xa_is_value(f) && folio_test_readahead(f);
}

// The windows of a sequential reader on a sparse file (holes read as
// zeros), a random read without history, and the end of the file.
void tc_readahead_windows(ktest *t)
{
	file_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	long files = node_state_exact(NR_FILE_PAGES);
	open_file of(fx.m.mnt, fx.d);
	file_ra_state_init(&of.f.ra_state, of.f.mapping);
	readahead_state &ra = of.f.ra_state;
	KEXPECT_EQ(t, ra.max_pages, 32u);
	address_space *m = of.f.mapping;
	i_size_write(fx.d->inode, 64 * (loff_t)PAGE_SIZE);
	char c = 1;

	// One page at 0: window [0, 4), marker on page 1.
	KEXPECT_EQ(t, of.pread(&c, 1, 0), (ssize_t)1);
	KEXPECT_EQ(t, c, 0);
	KEXPECT_EQ(t, ra.window_start, 0ul);
	KEXPECT_EQ(t, ra.window_pages, 4u);
	KEXPECT_EQ(t, ra.async_pages, 3u);
	KEXPECT_TRUE(t, cached(m, 0) && cached(m, 3) && !cached(m, 4));
	KEXPECT_TRUE(t, marked(m, 1) && !marked(m, 0) && !marked(m, 2));

	// Reaching the marker: the next window [4, 12), all asynchronous.
	KEXPECT_EQ(t, of.pread(&c, 1, PAGE_SIZE), (ssize_t)1);
	KEXPECT_EQ(t, ra.window_start, 4ul);
	KEXPECT_EQ(t, ra.window_pages, 8u);
	KEXPECT_EQ(t, ra.async_pages, 8u);
	KEXPECT_TRUE(t, cached(m, 11) && !cached(m, 12));
	KEXPECT_TRUE(t, marked(m, 4) && !marked(m, 1));

	// Far away with nothing cached before it: just the page asked for.
	KEXPECT_EQ(t, of.pread(&c, 1, 40 * (loff_t)PAGE_SIZE), (ssize_t)1);
	KEXPECT_TRUE(t, cached(m, 40) && !cached(m, 39) && !cached(m, 41));
	KEXPECT_EQ(t, ra.window_start, 4ul);
	KEXPECT_EQ(t, ra.window_pages, 8u);

	// Near the end only the pages holding file bytes are read.
	readahead_request rac = readahead_request_for(&of.f, m, 62);
	do_page_cache_ra(&rac, 10, 0);
	KEXPECT_TRUE(t, cached(m, 62) && cached(m, 63) && !cached(m, 64));
	KEXPECT_EQ(t, m->page_count, 4ul + 8 + 1 + 2);

	KEXPECT_EQ(t, remove(fx.m.root, fx.d), 0);
	KEXPECT_EQ(t, node_state_exact(NR_FILE_PAGES), files);
}

void tc_bench_cached_read(ktest *t)
{
	constexpr int ROUNDS = 2000;
	file_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	open_file of(fx.m.mnt, fx.d);
	vbuf buf(PAGE_SIZE);
	KASSERT_TRUE(t, buf.p);
	memset(buf.p, 1, PAGE_SIZE);
	KASSERT_EQ(t, of.pwrite(buf.p, PAGE_SIZE, 0), (ssize_t)PAGE_SIZE);
	KASSERT_EQ(t, of.pread(buf.p, PAGE_SIZE, 0), (ssize_t)PAGE_SIZE);
	u64 start = rdtsc();
	for (int i = 0; i < ROUNDS; i++)
		of.pread(buf.p, PAGE_SIZE, 0);
	u64 per = (rdtsc() - start) / ROUNDS;
	KEXPECT_TRUE(t, per > 0);
	ktest_bench_report(t, "4 KiB read hitting the page cache: %llu ticks (%d rounds)", per, ROUNDS);
}

} // namespace

KTEST_SUITE(ramfs, KTEST_CASE(tc_random_io_against_model), KTEST_CASE(tc_large_file_round_trip),
	    KTEST_CASE(tc_deep_tree), KTEST_CASE(tc_readdir_cursor), KTEST_CASE(tc_pages_live_until_unlink),
	    KTEST_CASE(tc_truncate_and_symlink), KTEST_CASE(tc_mode_option),
	    KTEST_CASE(tc_direct_io_around_the_cache), KTEST_CASE(tc_readahead_windows), KTEST_BENCH(tc_bench_cached_read));
