// Disks and partitions on the blk-mq RAM disk: partition tables written on
// the host by sfdisk and sgdisk (loaded from /disk-images of the initial RAM
// file system) give exactly the partitions the tools list, in sysfs and in
// /proc/partitions; the statistics follow the I/O done; claims exclude each
// other; partitions can be added, resized and deleted by request; and the
// block major registry hands out numbers.
#include <omvek/ktest.h>
#include <omvek/blk-mq.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/fs_struct.h>
#include <omvek/init_syscalls.h>
#include <omvek/kstrtox.h>
#include <omvek/mm.h>
#include <omvek/mount.h>
#include <omvek/namei.h>
#include <omvek/pagemap.h>
#include <omvek/slab.h>
#include <omvek/stat.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/vmalloc.h>
#include "ram_fixture.h"
#include "../partitions/check.h"

using blk_fixture::ram_mq_dev;
using blk_fixture::ram_mq_tag_set;

namespace {

// A pseudo file system mounted at dir for the case.
struct test_mount {
	const char *dir;
	int err;
	test_mount(const char *type, const char *d) : dir(d)
	{
		int r = init_mkdir(dir, 0755);
		err = r && r != -EEXIST ? r : 0;
		path p;
		if (!err)
			err = kern_path(dir, WALK_FOLLOW_LAST, &p);
		if (!err) {
			err = path_mount(type, &p, type, 0, nullptr);
			path_put(&p);
		}
	}
	~test_mount()
	{
		ktest_flush_fput();
		path p;
		if (!err && !kern_path(dir, WALK_FOLLOW_LAST, &p))
			(void)path_umount(&p, 0);
		(void)init_rmdir(dir);
	}
};

const char sys_dir[] = "/ktest_genhd_sys";
const char proc_dir[] = "/ktest_genhd_proc";

// The content of a file into buf (terminated): its length or an error.
ssize_t read_path(const char *name, char *buf, size_t size)
{
	file *f = filp_open(name, O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	ssize_t total = 0, n;
	while ((size_t)total < size - 1 && (n = kernel_read(f, buf + total, size - 1 - total, &pos)) > 0)
		total += n;
	filp_close(f, nullptr);
	buf[total] = 0;
	return total;
}

// A number file of sysfs ("%llu\n"); ~0 when missing.
u64 read_number(const char *fmt, const char *a, const char *b)
{
	char name[128], text[32];
	snprintf(name, sizeof(name), fmt, sys_dir, a, b);
	u64 v;
	if (read_path(name, text, sizeof(text)) <= 0)
		return ~0ull;
	char *nl = strchr(text, '\n');
	if (nl)
		*nl = 0;
	return kstrtoull(text, 10, &v) ? ~0ull : v;
}

constexpr size_t max_image = 4u << 20;

// The RAM disk with an image loaded and registered under a name.
struct image_disk {
	ram_mq_tag_set ts{1, 64};
	char *buf;
	ssize_t len;
	ram_mq_dev dev;
	gendisk *disk = nullptr;
	int err = -ENOMEM;

	image_disk(const char *image, const char *name)
		: buf((char *)vmalloc(max_image)), len(buf ? read_path(image, buf, max_image) : -ENOMEM),
		  dev(&ts.rs, len >= 512 ? (sector_t)len >> SECTOR_SHIFT : 8)
	{
		if (len < 512)
			err = len < 0 ? (int)len : -ENODATA;
		else if (!ts.err && dev.ok()) {
			memcpy(dev.data, buf, (size_t)len);
			strscpy(dev.disk->name, name, sizeof(dev.disk->name));
			err = device_add_disk(nullptr, dev.disk, nullptr);
			if (!err)
				disk = dev.disk;
		}
		vfree(buf);
		buf = nullptr;
	}
	~image_disk()
	{
		if (disk)
			del_gendisk(disk);
	}
	bdev *part(int n) { return (bdev *)xa_load(&disk->partitions, (unsigned long)n); }
	int count_parts()
	{
		unsigned long idx;
		bdev *p;
		int n = 0;
		disk_for_each_part(disk, idx, p, 1)
			n++;
		return n;
	}
};

bool images_present()
{
	path p;
	if (kern_path("/disk-images", WALK_FOLLOW_LAST, &p))
		return false;
	path_put(&p);
	return true;
}

// The /proc/partitions line of a device, or false.
bool partitions_line(const char *all, const char *devname, unsigned int *maj, unsigned int *min, u64 *blocks)
{
	for (const char *line = all; *line;) {
		const char *end = strchr(line, '\n');
		size_t len = end ? (size_t)(end - line) : strlen(line);
		char copy[96];
		if (len < sizeof(copy)) {
			memcpy(copy, line, len);
			copy[len] = 0;
			char name[40];
			unsigned long long b;
			if (sscanf(copy, "%u %u %llu %39s", maj, min, &b, name) == 4 && !strcmp(name, devname)) {
				*blocks = b;
				return true;
			}
		}
		if (!end)
			break;
		line = end + 1;
	}
	return false;
}

struct image_case {
	const char *image;
	const char *disk_name;
	bool bad_primary;	// readable only with "gpt"
};

const image_case image_cases[] = {
	{"mbr101", "ktda", false},
	{"mbrloop", "ktdb", false},
	{"gpt", "ktd0", false},
	{"gptbad", "ktdc", true},
};

void partitions_match_host_tools(ktest *t)
{
	if (!images_present())
		KTEST_SKIP(t, "no /disk-images in the initial RAM file system");
	test_mount sys("sysfs", sys_dir), proc("proc", proc_dir);
	KASSERT_EQ(t, sys.err, 0);
	KASSERT_EQ(t, proc.err, 0);
	char *expect = (char *)kmalloc(8192, GFP_KERNEL);
	char *parts = (char *)vmalloc(65536);
	KASSERT_TRUE(t, expect && parts);
	for (const image_case &c : image_cases) {
		char name[64];
		snprintf(name, sizeof(name), "/disk-images/%s.img", c.image);
		u64 mark = ktest_log_mark();
		image_disk d(name, c.disk_name);
		if (!KEXPECT_EQ(t, d.err, 0))
			continue;
		snprintf(name, sizeof(name), "/disk-images/%s.expect", c.image);
		if (!KEXPECT_TRUE(t, read_path(name, expect, 8192) > 0))
			continue;
		snprintf(name, sizeof(name), "%s/partitions", proc_dir);
		KEXPECT_TRUE(t, read_path(name, parts, 65536) > 0);
		bool readable = !c.bad_primary || force_gpt;
		if (c.bad_primary)
			KEXPECT_EQ(t, ktest_log_has(mark, "Primary GPT is invalid, using alternate GPT."), (bool)force_gpt);
		int want = 0;
		for (char *line = expect; *line;) {
			char *end = strchr(line, '\n');
			if (end)
				*end = 0;
			int n;
			unsigned long long start, size;
			char uuid[40];
			char devname[40];
			snprintf(devname, sizeof(devname), "%s%s", c.disk_name,
				 c.disk_name[strlen(c.disk_name) - 1] <= '9' ? "p" : "");
			if (sscanf(line, "p %d %llu %llu", &n, &start, &size) == 3 && readable) {
				want++;
				snprintf(devname + strlen(devname), 8, "%d", n);
				u64 got_start = read_number("%s/block/%s/%s/start", c.disk_name, devname);
				u64 got_size = read_number("%s/block/%s/%s/size", c.disk_name, devname);
				if (!KEXPECT_EQ(t, got_start, (u64)start) || !KEXPECT_EQ(t, got_size, (u64)size))
					pr_err("%s: %s start %llu size %llu, host tool says %llu %llu\n", c.image, devname,
					       (unsigned long long)got_start, (unsigned long long)got_size, start, size);
				unsigned int maj, min;
				u64 blocks;
				if (KEXPECT_TRUE(t, partitions_line(parts, devname, &maj, &min, &blocks))) {
					KEXPECT_EQ(t, blocks, (u64)size / 2);
					bdev *p = d.part(n);
					if (KEXPECT_TRUE(t, p))
						KEXPECT_EQ(t, MKDEV(maj, min), p->devnum);
				}
			} else if (sscanf(line, "u %d %39s", &n, uuid) == 2 && readable) {
				bdev *p = d.part(n);
				if (KEXPECT_TRUE(t, p && p->meta_info))
					KEXPECT_STREQ(t, p->meta_info->uuid, uuid);
			}
			if (!end)
				break;
			line = end + 1;
		}
		KEXPECT_EQ(t, d.count_parts(), want);
		if (!strcmp(c.image, "gpt")) {
			// Names keep the low seven bits: U+00E9 becomes 'i', a tab '!'.
			bdev *p = d.part(1);
			if (KEXPECT_TRUE(t, p && p->meta_info))
				KEXPECT_STREQ(t, p->meta_info->volume_name, "cafi!A");
			KEXPECT_TRUE(t, ktest_log_has(mark, " ktd0: p1 p2 p3\n"));
		}
		if (!strcmp(c.image, "mbr101"))
			KEXPECT_TRUE(t, ktest_log_has(mark, " ktda: ktda1 ktda2 ktda3 ktda4 < ktda5 ktda6"));
	}
	kfree(expect);
	vfree(parts);
}

// The numbers of a /proc/diskstats line after the name, or of a "stat" file.
int parse_stats(const char *text, unsigned long long *v, int max)
{
	int n = 0;
	const char *s = text;
	while (n < max) {
		while (*s == ' ')
			s++;
		if (*s < '0' || *s > '9')
			break;
		unsigned long long x = 0;
		while (*s >= '0' && *s <= '9')
			x = x * 10 + (unsigned long long)(*s++ - '0');
		v[n++] = x;
	}
	return n;
}

// The 17 numbers of a device's /proc/diskstats line; false when absent.
bool diskstats_of(const char *all, const char *devname, unsigned long long v[17])
{
	for (const char *line = all; *line;) {
		unsigned int maj, min;
		char name[40];
		int off = 0;
		if (sscanf(line, "%u %u %39s%n", &maj, &min, name, &off) == 3 && !strcmp(name, devname))
			return parse_stats(line + off, v, 17) == 17;
		const char *end = strchr(line, '\n');
		if (!end)
			break;
		line = end + 1;
	}
	return false;
}

int sync_io(bdev *b, u32 op, sector_t sector, page *pg)
{
	bio *bi = bio_alloc(b, 1, op, GFP_KERNEL);
	if (!bi)
		return -ENOMEM;
	bi->iter.sector = sector;
	(void)bio_add_page(bi, pg, PAGE_SIZE, 0);
	int err = submit_bio_wait(bi);
	bio_put(bi);
	return err;
}

struct stat_snapshot {
	unsigned long long disk[17], part[17], disk_file[17], part_file[17];
};

bool snapshot(ktest *t, char *buf, stat_snapshot *s)
{
	char name[96];
	snprintf(name, sizeof(name), "%s/diskstats", proc_dir);
	if (!KEXPECT_TRUE(t, read_path(name, buf, 16384) > 0))
		return false;
	bool ok = KEXPECT_TRUE(t, diskstats_of(buf, "ktd0", s->disk)) &&
		  KEXPECT_TRUE(t, diskstats_of(buf, "ktd0p2", s->part));
	snprintf(name, sizeof(name), "%s/block/ktd0/stat", sys_dir);
	ok = ok && KEXPECT_TRUE(t, read_path(name, buf, 16384) > 0) &&
	     KEXPECT_EQ(t, parse_stats(buf, s->disk_file, 17), 17);
	snprintf(name, sizeof(name), "%s/block/ktd0/ktd0p2/stat", sys_dir);
	ok = ok && KEXPECT_TRUE(t, read_path(name, buf, 16384) > 0) &&
	     KEXPECT_EQ(t, parse_stats(buf, s->part_file, 17), 17);
	return ok;
}

void diskstats_follow_io(ktest *t)
{
	if (!images_present())
		KTEST_SKIP(t, "no /disk-images in the initial RAM file system");
	test_mount sys("sysfs", sys_dir), proc("proc", proc_dir);
	KASSERT_EQ(t, sys.err, 0);
	KASSERT_EQ(t, proc.err, 0);
	image_disk d("/disk-images/gpt.img", "ktd0");
	KASSERT_EQ(t, d.err, 0);
	bdev *p2 = d.part(2);
	KASSERT_TRUE(t, p2);
	char *buf = (char *)vmalloc(16384);
	page *pg = alloc_page(GFP_KERNEL);
	KASSERT_TRUE(t, buf && pg);
	stat_snapshot *snaps = (stat_snapshot *)kmalloc(2 * sizeof(stat_snapshot), GFP_KERNEL);
	KASSERT_TRUE(t, snaps);
	stat_snapshot &before = snaps[0], &after = snaps[1];
	if (snapshot(t, buf, &before)) {
		constexpr int reads = 3, writes = 2;
		for (int i = 0; i < reads; i++)
			KEXPECT_EQ(t, sync_io(p2, op_read, (sector_t)(8 * i), pg), 0);
		for (int i = 0; i < writes; i++)
			KEXPECT_EQ(t, sync_io(p2, op_write, (sector_t)(8 * i), pg), 0);
		if (snapshot(t, buf, &after)) {
			// Field: read I/Os, merges, sectors, ms, write I/Os, merges,
			// sectors, ms, in flight, ticks, time, discard x4, flush x2.
			struct {
				int field;
				unsigned long long delta;
			} const want[] = {
				{0, reads}, {1, 0}, {2, 8 * reads}, {4, writes}, {5, 0}, {6, 8 * writes},
				{11, 0}, {12, 0}, {13, 0}, {15, 0},
			};
			for (auto &w : want) {
				KEXPECT_EQ(t, after.part[w.field] - before.part[w.field], w.delta);
				KEXPECT_EQ(t, after.disk[w.field] - before.disk[w.field], w.delta);
			}
			KEXPECT_EQ(t, after.part[8], 0ull);
			KEXPECT_EQ(t, after.disk[8], 0ull);
			// The stat files say what /proc/diskstats says.
			for (int i = 0; i < 17; i++) {
				KEXPECT_EQ(t, after.part_file[i], after.part[i]);
				KEXPECT_EQ(t, after.disk_file[i], after.disk[i]);
			}
		}
	}
	kfree(snaps);
	__free_pages(pg, 0);
	vfree(buf);
}

// A RAM disk with a small MBR: p1 [64, 128), p2 [128, 192), p3 empty.
struct small_mbr_disk {
	ram_mq_tag_set ts{1, 64};
	ram_mq_dev dev{&ts.rs, 1024};
	int err = -ENOMEM;
	gendisk *disk = nullptr;
	small_mbr_disk(const char *name)
	{
		if (!dev.ok())
			return;
		memset(dev.data, 0, 1024 << SECTOR_SHIFT);
		u8 *mbr = (u8 *)dev.data;
		const u32 recs[2][2] = {{64, 64}, {128, 64}};
		for (int i = 0; i < 2; i++) {
			u8 *r = mbr + 446 + 16 * i;
			r[4] = 0x83;
			memcpy(r + 8, &recs[i][0], 4);
			memcpy(r + 12, &recs[i][1], 4);
		}
		mbr[510] = 0x55;
		mbr[511] = 0xaa;
		strscpy(dev.disk->name, name, sizeof(dev.disk->name));
		err = device_add_disk(nullptr, dev.disk, nullptr);
		if (!err)
			disk = dev.disk;
	}
	~small_mbr_disk()
	{
		if (disk)
			del_gendisk(disk);
	}
};

void claims_exclude_each_other(ktest *t)
{
	small_mbr_disk d("ktdclaim");
	KASSERT_EQ(t, d.err, 0);
	bdev *p1 = (bdev *)xa_load(&d.disk->partitions, 1);
	KASSERT_TRUE(t, p1);
	int holder_a, holder_b;
	bdev *a = blkdev_get_by_dev(p1->devnum, BLK_OPEN_READ, &holder_a, nullptr);
	KASSERT_TRUE(t, !IS_ERR(a));
	// Another holder of the partition or of the whole disk is refused; the
	// same holder again counts a second hold.
	bdev *b = blkdev_get_by_dev(p1->devnum, BLK_OPEN_READ, &holder_b, nullptr);
	KEXPECT_EQ(t, PTR_ERR(b), -EBUSY);
	b = blkdev_get_by_dev(disk_devt(d.disk), BLK_OPEN_READ, &holder_b, nullptr);
	KEXPECT_EQ(t, PTR_ERR(b), -EBUSY);
	bdev *a2 = blkdev_get_by_dev(p1->devnum, BLK_OPEN_READ, &holder_a, nullptr);
	if (KEXPECT_TRUE(t, !IS_ERR(a2))) {
		KEXPECT_EQ(t, p1->holder_count, 2);
		blkdev_put(a2, &holder_a);
	}
	// The second partition is free to claim while the first is held.
	bdev *p2 = (bdev *)xa_load(&d.disk->partitions, 2);
	b = blkdev_get_by_dev(p2->devnum, BLK_OPEN_READ, &holder_b, nullptr);
	if (KEXPECT_TRUE(t, !IS_ERR(b)))
		blkdev_put(b, &holder_b);
	// sync walks the open devices with cached pages and comes back.
	folio *f = read_cache_folio(bdev_mapping(d.disk->whole_bdev), 0, nullptr, nullptr);
	if (KEXPECT_TRUE(t, !IS_ERR(f)))
		folio_put(f);
	KEXPECT_TRUE(t, bdev_mapping(d.disk->whole_bdev)->page_count > 0);
	sync_bdevs(false);
	sync_bdevs(true);
	// An open partition keeps the table from being rescanned or deleted.
	KEXPECT_EQ(t, d.disk->open_partition_count, 1);
	KEXPECT_EQ(t, disk_scan_partitions(d.disk, BLK_OPEN_READ), -EBUSY);
	KEXPECT_EQ(t, bdev_del_partition(d.disk, 1), -EBUSY);
	blkdev_put(a, &holder_a);
	KEXPECT_EQ(t, p1->holder_count, 0);
	KEXPECT_EQ(t, d.disk->open_partition_count, 0);

	// The whole disk held by one holder: partitions cannot be claimed by another.
	bdev *w = blkdev_get_by_dev(disk_devt(d.disk), BLK_OPEN_READ, &holder_a, nullptr);
	if (KEXPECT_TRUE(t, !IS_ERR(w))) {
		b = blkdev_get_by_dev(p1->devnum, BLK_OPEN_READ, &holder_b, nullptr);
		KEXPECT_EQ(t, PTR_ERR(b), -EBUSY);
		blkdev_put(w, &holder_a);
	}
	// An exclusive mode without a holder is a caller error.
	b = blkdev_get_by_dev(disk_devt(d.disk), BLK_OPEN_READ | BLK_OPEN_EXCL, nullptr, nullptr);
	KEXPECT_EQ(t, PTR_ERR(b), -EIO);
	KEXPECT_EQ(t, PTR_ERR(blkdev_get_by_dev(MKDEV(BLOCK_EXT_MAJOR, MINORMASK), BLK_OPEN_READ, nullptr, nullptr)),
		   -ENXIO);
	// statx of a device node gives the device's direct-I/O alignments.
	const char node[] = "/ktest_genhd_node";
	if (KEXPECT_EQ(t, init_mknod(node, S_IFBLK | 0600, MAJOR(p1->devnum), MINOR(p1->devnum)), 0)) {
		path_name *n = getname_kernel(node);
		kstat st = {};
		if (KEXPECT_TRUE(t, !IS_ERR(n))) {
			KEXPECT_EQ(t, vfs_statx(AT_FDCWD, n, 0, &st, STATX_BASIC_STATS | STATX_DIOALIGN), 0);
			putname(n);
			KEXPECT_TRUE(t, st.result_mask & STATX_DIOALIGN);
			KEXPECT_EQ(t, st.dio_offset_align, 512u);
			KEXPECT_EQ(t, st.dio_mem_align, d.disk->queue->limits.dma_alignment + 1);
		}
		(void)init_unlink(node);
	}
	KEXPECT_EQ(t, set_blocksize(d.disk->whole_bdev, 1536), -EINVAL);
	KEXPECT_EQ(t, set_blocksize(d.disk->whole_bdev, 8192), -EINVAL);
	KEXPECT_EQ(t, set_blocksize(d.disk->whole_bdev, 1024), 0);
}

void partition_requests(ktest *t)
{
	small_mbr_disk d("ktdreq1");
	KASSERT_EQ(t, d.err, 0);
	gendisk *disk = d.disk;
	struct {
		const char *what;
		int (*op)(gendisk *);
		int want;
	} const cases[] = {
		{"overlapping add", [](gendisk *g) { return bdev_add_partition(g, 3, 100, 64); }, -EBUSY},
		{"add past the end", [](gendisk *g) { return bdev_add_partition(g, 3, 1000, 100); }, -EINVAL},
		{"add at the end", [](gendisk *g) { return bdev_add_partition(g, 3, 1024, 1); }, -EINVAL},
		{"add with an overflowing end", [](gendisk *g) { return bdev_add_partition(g, 3, 512, ~0ull); },
		 -EINVAL},
		{"add number 256", [](gendisk *g) { return bdev_add_partition(g, 256, 512, 8); }, -EINVAL},
		{"add an existing number", [](gendisk *g) { return bdev_add_partition(g, 1, 512, 8); }, -EBUSY},
		{"resize into the neighbour", [](gendisk *g) { return bdev_resize_partition(g, 1, 64, 100); }, -EBUSY},
		{"resize moving the start", [](gendisk *g) { return bdev_resize_partition(g, 1, 60, 8); }, -EINVAL},
		{"resize a missing partition", [](gendisk *g) { return bdev_resize_partition(g, 9, 64, 8); }, -ENXIO},
		{"delete a missing partition", [](gendisk *g) { return bdev_del_partition(g, 9); }, -ENXIO},
		{"add in free space", [](gendisk *g) { return bdev_add_partition(g, 7, 512, 16); }, 0},
		{"resize within free space", [](gendisk *g) { return bdev_resize_partition(g, 7, 512, 32); }, 0},
		{"delete", [](gendisk *g) { return bdev_del_partition(g, 2); }, 0},
		{"add where the deleted one was", [](gendisk *g) { return bdev_add_partition(g, 3, 128, 64); }, 0},
	};
	for (auto &c : cases) {
		int got = c.op(disk);
		if (!KEXPECT_EQ(t, got, c.want))
			pr_err("partition request \"%s\": %d, expected %d\n", c.what, got, c.want);
	}
	bdev *p7 = (bdev *)xa_load(&disk->partitions, 7);
	if (KEXPECT_TRUE(t, p7)) {
		KEXPECT_EQ(t, bdev_nr_sectors(p7), (sector_t)32);
		KEXPECT_STREQ(t, dev_name(&p7->dev), "ktdreq1p7");
		// Numbers at or above the disk's minor count come from the extended major.
		KEXPECT_EQ(t, MAJOR(p7->devnum), (unsigned int)BLOCK_EXT_MAJOR);
		// A partition added by request is found by number and opens.
		bdev *o = blkdev_get_by_dev(p7->devnum, BLK_OPEN_READ, nullptr, nullptr);
		if (KEXPECT_TRUE(t, !IS_ERR(o)))
			blkdev_put(o, nullptr);
	}
	KEXPECT_TRUE(t, !xa_load(&disk->partitions, 2));
	// A deleted partition's number no longer opens.
	KEXPECT_EQ(t, disk->open_partition_count, 0);
}

// Writes text to a file: the write's result.
ssize_t write_path(const char *name, const char *text)
{
	file *f = filp_open(name, O_WRONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n = kernel_write(f, text, strlen(text), &pos);
	filp_close(f, nullptr);
	return n;
}

void queue_attributes(ktest *t)
{
	test_mount sys("sysfs", sys_dir);
	KASSERT_EQ(t, sys.err, 0);
	small_mbr_disk d("ktdq");
	KASSERT_EQ(t, d.err, 0);
	request_queue *q = d.disk->queue;
	unsigned int hw_kb = q->limits.max_hw_sectors >> 1;
	char want_max[16];
	snprintf(want_max, sizeof(want_max), "%u\n", hw_kb < 1280 ? hw_kb : 1280);
	// A write (or none) and what the file reads afterwards; an error
	// expected from the write leaves the reading unchecked when it is null.
	struct {
		const char *file;
		const char *write;
		ssize_t write_result;	// 0: the whole text
		const char *read;
	} const cases[] = {
		{"queue/logical_block_size", nullptr, 0, "512\n"},
		{"queue/hw_sector_size", nullptr, 0, "512\n"},
		{"queue/zoned", nullptr, 0, "none\n"},
		{"queue/discard_zeroes_data", nullptr, 0, "0\n"},
		{"queue/max_open_zones", nullptr, 0, nullptr},
		{"queue/max_sectors_kb", "2", -EINVAL, nullptr},
		{"queue/max_sectors_kb", "x", -EINVAL, nullptr},
		{"queue/max_sectors_kb", "0", 0, want_max},
		{"queue/nomerges", "5", 0, "1\n"},
		{"queue/nomerges", "2", 0, "2\n"},
		{"queue/nomerges", "0", 0, "0\n"},
		{"queue/write_cache", "write back", -EINVAL, "write through\n"},
		{"queue/write_cache", "none", 0, "write through\n"},
		{"queue/rotational", "0", 0, "0\n"},
		{"queue/rq_affinity", "2", 0, "2\n"},
		{"queue/rq_affinity", "1", 0, "1\n"},
		{"queue/iostats", nullptr, 0, "1\n"},
		{"queue/nr_requests", "1", 0, "4\n"},
		{"queue/scheduler", nullptr, 0, "[none] \n"},
		{"mq/0/nr_tags", nullptr, 0, "64\n"},
		{"mq/0/nr_reserved_tags", nullptr, 0, "0\n"},
		{"mq/0/cpu_list", nullptr, 0, "0\n"},
	};
	char name[128], buf[64];
	for (auto &c : cases) {
		snprintf(name, sizeof(name), "%s/block/ktdq/%s", sys_dir, c.file);
		if (c.write) {
			ssize_t got = write_path(name, c.write);
			ssize_t want = c.write_result ? c.write_result : (ssize_t)strlen(c.write);
			if (!KEXPECT_EQ(t, got, want))
				pr_err("%s <- \"%s\": %d\n", c.file, c.write, (int)got);
		}
		ssize_t n = read_path(name, buf, sizeof(buf));
		if (!c.read) {
			if (!c.write)
				KEXPECT_EQ(t, n, (ssize_t)-ENOENT);	// hidden
			continue;
		}
		if (KEXPECT_TRUE(t, n > 0) && !KEXPECT_STREQ(t, buf, c.read))
			pr_err("%s reads \"%s\"\n", c.file, buf);
	}
	KEXPECT_EQ(t, q->limits.max_sectors, (hw_kb < 1280 ? hw_kb : 1280) * 2);
	KEXPECT_EQ(t, q->nr_requests, 4u);
	// One directory per CPU of the hardware queue.
	path p;
	snprintf(name, sizeof(name), "%s/block/ktdq/mq/0/cpu0", sys_dir);
	if (KEXPECT_EQ(t, kern_path(name, WALK_FOLLOW_LAST, &p), 0))
		path_put(&p);
	// The disk's statistics and attributes sit beside "queue".
	snprintf(name, sizeof(name), "%s/block/ktdq/size", sys_dir);
	KEXPECT_TRUE(t, read_path(name, buf, sizeof(buf)) > 0 && !strcmp(buf, "1024\n"));
	snprintf(name, sizeof(name), "%s/block/ktdq/ktdq1/partition", sys_dir);
	KEXPECT_TRUE(t, read_path(name, buf, sizeof(buf)) > 0 && !strcmp(buf, "1\n"));
}

// A bio-based disk registers, shows its partitions and goes away the same.
void bio_based_disk(ktest *t)
{
	blk_fixture::ram_bio_disk d(1024);
	KASSERT_TRUE(t, d.ok());
	memset(d.data, 0, 1024 << SECTOR_SHIFT);
	u8 *mbr = (u8 *)d.data;
	const u32 rec[2] = {100, 200};
	mbr[446 + 4] = 0x83;
	memcpy(mbr + 446 + 8, rec, 8);
	mbr[510] = 0x55;
	mbr[511] = 0xaa;
	strscpy(d.disk->name, "ktdbio", sizeof(d.disk->name));
	KASSERT_EQ(t, device_add_disk(nullptr, d.disk, nullptr), 0);
	bdev *p1 = (bdev *)xa_load(&d.disk->partitions, 1);
	if (KEXPECT_TRUE(t, p1)) {
		KEXPECT_EQ(t, p1->start_sector, (sector_t)100);
		KEXPECT_EQ(t, bdev_nr_sectors(p1), (sector_t)200);
		KEXPECT_TRUE(t, p1->has_submit_bio);
		// I/O to the partition lands at its offset on the disk.
		page *pg = alloc_page(GFP_KERNEL);
		if (KEXPECT_TRUE(t, pg)) {
			memset(page_address(pg), 0x5a, PAGE_SIZE);
			KEXPECT_EQ(t, sync_io(p1, op_write, 8, pg), 0);
			KEXPECT_EQ(t, (u8)d.data[(100 + 8) << SECTOR_SHIFT], 0x5a);
			KEXPECT_EQ(t, (u8)d.data[((100 + 8) << SECTOR_SHIFT) - 1], 0);
			__free_pages(pg, 0);
		}
	}
	u32 devt = disk_devt(d.disk);
	del_gendisk(d.disk);
	// Gone from the number lookup once deleted.
	KEXPECT_TRUE(t, !blkdev_get_no_open(devt));
}

void block_majors(ktest *t)
{
	int dyn = register_blkdev(0, "ktest-dynamic-major-name");
	KASSERT_TRUE(t, dyn > 0 && dyn <= 254);
	int dyn2 = register_blkdev(0, "ktest-second");
	KEXPECT_TRUE(t, dyn2 > 0 && dyn2 < dyn);
	KEXPECT_EQ(t, register_blkdev((unsigned int)dyn, "again"), -EBUSY);
	KEXPECT_EQ(t, register_blkdev(512, "too-big"), -EINVAL);
	KEXPECT_EQ(t, register_blkdev(BLOCK_EXT_MAJOR, "blkext"), -EBUSY);
	// Names are cut to 15 characters; unregistering needs the stored name.
	unregister_blkdev((unsigned int)dyn, "ktest-dynamic-major-name");
	KEXPECT_EQ(t, register_blkdev((unsigned int)dyn, "x"), -EBUSY);
	unregister_blkdev((unsigned int)dyn, "ktest-dynamic-m");
	KEXPECT_EQ(t, register_blkdev((unsigned int)dyn, "x"), 0);
	unregister_blkdev((unsigned int)dyn, "x");
	if (dyn2 > 0)
		unregister_blkdev((unsigned int)dyn2, "ktest-second");
}

} // namespace

KTEST_SUITE(genhd, KTEST_CASE(partitions_match_host_tools), KTEST_CASE(diskstats_follow_io),
	    KTEST_CASE(claims_exclude_each_other), KTEST_CASE(partition_requests), KTEST_CASE(queue_attributes),
	    KTEST_CASE(bio_based_disk), KTEST_CASE(block_majors));
