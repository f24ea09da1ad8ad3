// sysfs mounted with mount(2): /sys/kernel's attributes read and write
// through the kobject kind's show and store, a read-only attribute cannot
// be opened for writing even by root, interrupts and slab caches have their
// directories, the top-level listing holds the
// directories made at start-up in hash order with "." and ".." first, and a
// second mount shares the same tree.
#include "../lib/u.h"

namespace {

enum : long { NR_mount = 21, NR_umount2 = 52 };

struct dirent64 {
	u64 ino;
	long long off;
	unsigned short reclen;
	u8 type;
	char name[1];
} __attribute__((packed));

long read_file(const char *path, char *buf, long size)
{
	long fd = u_open(path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long r = u_read(fd, buf, size);
	u_close(fd);
	if (r >= 0 && r < size)
		buf[r] = 0;
	return r;
}

long write_file(const char *path, const char *text, long n)
{
	long fd = u_open(path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long r = u_write(fd, text, n);
	u_close(fd);
	return r;
}

// The kernfs name hash, for checking the listing's order.
u32 name_hash(const char *name)
{
	u32 h = 0;
	for (const unsigned char *c = (const unsigned char *)name; *c; c++)
		h = (h + ((u32)*c << 4) + ((u32)*c >> 4)) * 11;
	h = (h * 0x61C88647u) & 0x7fffffffu;
	return h < 2 ? h + 2 : h == 0x7fffffffu ? 0x7ffffffeu : h;
}

} // namespace

int main(int, char **)
{
	long r = u_mkdir("/sys", 0755);
	CHECK_EQ(r == 0 || r == -EEXIST, true);
	CHECK_EQ(sys(NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0), 0);

	char buf[512];
	CHECK_EQ(read_file("/sys/kernel/address_bits", buf, sizeof(buf)), 3);
	CHECK_EQ(u_streq(buf, "32\n"), true);
	CHECK_EQ(read_file("/sys/kernel/cpu_byteorder", buf, sizeof(buf)), 7);
	CHECK_EQ(u_streq(buf, "little\n"), true);

	// The helper path: a trailing newline is dropped, and read back with
	// exactly one; 300 characters are refused and the old value stays.
	stat64 st;
	char saved[300];
	long saved_len = read_file("/sys/kernel/uevent_helper", saved, sizeof(saved));
	CHECK_EQ(saved_len > 0, true);
	CHECK_EQ(write_file("/sys/kernel/uevent_helper", "/sbin/x\n", 8), 8);
	CHECK_EQ(read_file("/sys/kernel/uevent_helper", buf, sizeof(buf)), 8);
	CHECK_EQ(u_streq(buf, "/sbin/x\n"), true);
	char longpath[300];
	for (char &c : longpath)
		c = 'p';
	CHECK_EQ(write_file("/sys/kernel/uevent_helper", longpath, sizeof(longpath)), -ENOENT);
	CHECK_EQ(read_file("/sys/kernel/uevent_helper", buf, sizeof(buf)), 8);
	CHECK_EQ(write_file("/sys/kernel/uevent_helper", saved, saved_len), saved_len);

	// Every interrupt descriptor has its directory under /sys/kernel/irq.
	CHECK_EQ(u_stat64("/sys/kernel/irq/0", &st), 0);
	long tl = read_file("/sys/kernel/irq/0/type", buf, sizeof(buf));
	CHECK_EQ(tl == 5 || tl == 6, true);
	CHECK_EQ(u_open("/sys/kernel/irq/0/type", O_WRONLY, 0), -EACCES);

	// Slab caches: a cache that never merges has a directory of its own; a
	// mergeable one is a link to its unique id's directory.
	CHECK_EQ(read_file("/sys/kernel/slab/kernfs_iattrs_cache/order", buf, sizeof(buf)) > 1, true);
	CHECK_EQ(u_lstat64("/sys/kernel/slab/kernfs_iattrs_cache", &st), 0);
	CHECK_EQ(st.mode & 0170000, 040000u);
	CHECK_EQ(u_lstat64("/sys/kernel/slab/kernfs_node_cache", &st), 0);
	CHECK_EQ(st.mode, 0120777u);
	CHECK_EQ(read_file("/sys/kernel/slab/kernfs_node_cache/order", buf, sizeof(buf)) > 1, true);

	// No write bit: refused at open, also for root.
	CHECK_EQ(u_open("/sys/kernel/address_bits", O_WRONLY, 0), -EACCES);
	CHECK_EQ(u_open("/sys/kernel/address_bits", O_RDWR, 0), -EACCES);

	CHECK_EQ(u_stat64("/sys/kernel/uevent_helper", &st), 0);
	CHECK_EQ(st.mode, 0100644u);
	CHECK_EQ(u_stat64("/sys/kernel", &st), 0);
	CHECK_EQ(st.mode, 040755u);

	// The listing: ".", "..", then the children by ascending name hash.
	long fd = u_open("/sys", O_RDONLY | O_DIRECTORY, 0);
	CHECK_EQ(fd >= 0, true);
	static u8 dbuf[4096] __attribute__((aligned(8)));
	long n = u_getdents64(fd, dbuf, sizeof(dbuf));
	CHECK_EQ(n > 0, true);
	int index = 0;
	bool seen_kernel = false, seen_fs = false, ordered = true;
	u32 last = 0;
	for (long off = 0; off < n; index++) {
		dirent64 *d = (dirent64 *)(dbuf + off);
		if (index == 0)
			CHECK_EQ(u_streq(d->name, "."), true);
		else if (index == 1)
			CHECK_EQ(u_streq(d->name, ".."), true);
		else {
			u32 h = name_hash(d->name);
			if (h <= last)
				ordered = false;
			last = h;
			seen_kernel |= u_streq(d->name, "kernel");
			seen_fs |= u_streq(d->name, "fs");
		}
		off += d->reclen;
	}
	CHECK_EQ(ordered, true);
	CHECK_EQ(seen_kernel, true);
	CHECK_EQ(seen_fs, true);
	CHECK_EQ(u_getdents64(fd, dbuf, sizeof(dbuf)), 0);
	u_close(fd);

	// A second mount shows the same tree.
	r = u_mkdir("/sys2", 0755);
	CHECK_EQ(r == 0 || r == -EEXIST, true);
	CHECK_EQ(sys(NR_mount, (long)"sysfs", (long)"/sys2", (long)"sysfs", 0, 0), 0);
	CHECK_EQ(write_file("/sys2/kernel/uevent_helper", "/y\n", 3), 3);
	CHECK_EQ(read_file("/sys/kernel/uevent_helper", buf, sizeof(buf)), 3);
	CHECK_EQ(write_file("/sys/kernel/uevent_helper", saved, saved_len), saved_len);
	CHECK_EQ(sys(NR_umount2, (long)"/sys2", 0), 0);
	CHECK_EQ(u_rmdir("/sys2"), 0);
	CHECK_EQ(sys(NR_umount2, (long)"/sys", 0), 0);
	return failures;
}
