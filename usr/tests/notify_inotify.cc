// inotify: a script of file operations gives exactly the expected records
// (masks, the cookie pairing a rename, names and their padded lengths);
// unlinking a watched file, overflow at the queue limit with the queue
// intact, one-shot and mask-add watches, removal, and bad input. A read
// whose second record faults returns the first record.
#include "../lib/u.h"
#include "../lib/notify.h"
#include "../lib/procfs.h"

namespace {

struct expect_rec {
	int wd;
	u32 mask;
	const char *name;	// null: no name field
	int cookie_pair;	// 1: this and the next record share a non-zero cookie
};

static char rbuf[4096];

// Reads what is queued (the descriptor is non-blocking) and checks it
// against want, record by record.
void expect_records(long fd, const expect_rec *want, int n, int line)
{
	long got = u_read(fd, rbuf, sizeof(rbuf));
	if (n == 0) {
		if (got != -EAGAIN) {
			put("at line ");
			put_num(line);
			put(": ");
		}
		CHECK_EQ(got, -EAGAIN);
		return;
	}
	long off = 0;
	int i = 0;
	u32 pair_cookie = 0;
	for (; off < got && i < n; i++) {
		const inotify_event_rec *e = (const inotify_event_rec *)(rbuf + off);
		const expect_rec &w = want[i];
		bool ok = e->wd == w.wd && e->mask == w.mask;
		if (w.name) {
			u32 field = ((u32)u_strlen(w.name) + 1 + 15) & ~15u;
			ok = ok && e->len == field && u_streq(e->name, w.name);
		} else {
			ok = ok && e->len == 0;
		}
		if (w.cookie_pair)
			pair_cookie = e->cookie;
		else if (i > 0 && want[i - 1].cookie_pair)
			ok = ok && pair_cookie != 0 && e->cookie == pair_cookie;
		else
			ok = ok && e->cookie == 0;
		if (!ok) {
			put("at line ");
			put_num(line);
			put(", record ");
			put_num(i);
			put(": wd ");
			put_num(e->wd);
			put(" mask ");
			put_hex(e->mask);
			put(" cookie ");
			put_num(e->cookie);
			put(" len ");
			put_num(e->len);
			put("\n");
			failures++;
		}
		off += 16 + e->len;
	}
	CHECK_EQ(i, n);
	CHECK_EQ(off, got);
}
#define EXPECT_RECORDS(fd, ...)                                                  \
	do {                                                                      \
		const expect_rec _w[] = {__VA_ARGS__};                            \
		expect_records(fd, _w, (int)(sizeof(_w) / sizeof(_w[0])), __LINE__); \
	} while (0)
#define EXPECT_NOTHING(fd) expect_records(fd, nullptr, 0, __LINE__)

long write_file(const char *path, const char *text)
{
	long fd = u_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return fd;
	long r = u_write(fd, text, u_strlen(text));
	u_close(fd);
	return r;
}

void script()
{
	long in = u_inotify_init1(O_NONBLOCK_);
	CHECK_EQ(in >= 0, 1);
	long dwd = u_inotify_add_watch(in, "/ino", IN_ALL_EVENTS);
	CHECK_EQ(dwd, 1);

	long fd = u_open("/ino/a", O_CREAT | O_WRONLY, 0644);
	CHECK_EQ(u_write(fd, "x", 1), 1);
	// An identical modify right after merges into the first.
	CHECK_EQ(u_write(fd, "y", 1), 1);
	u_close(fd);
	CHECK_EQ(u_chmod("/ino/a", 0600), 0);
	CHECK_EQ(u_rename("/ino/a", "/ino/a-renamed-to-sixteen"), 0);
	CHECK_EQ(u_mkdir("/ino/d", 0755), 0);
	CHECK_EQ(u_rmdir("/ino/d"), 0);
	CHECK_EQ(u_unlink("/ino/a-renamed-to-sixteen"), 0);
	EXPECT_RECORDS(in,
		       {1, IN_CREATE, "a", 0},
		       {1, IN_OPEN, "a", 0},
		       {1, IN_MODIFY, "a", 0},
		       {1, IN_CLOSE_WRITE, "a", 0},
		       {1, IN_ATTRIB, "a", 0},
		       {1, IN_MOVED_FROM, "a", 1},
		       {1, IN_MOVED_TO, "a-renamed-to-sixteen", 0},
		       {1, IN_CREATE | IN_ISDIR, "d", 0},
		       {1, IN_DELETE | IN_ISDIR, "d", 0},
		       {1, IN_DELETE, "a-renamed-to-sixteen", 0});

	// Unlinking the only name of a watched file.
	CHECK_EQ(write_file("/ino/f", ""), 0);
	char skip[256];
	(void)u_read(in, skip, sizeof(skip));
	long fwd = u_inotify_add_watch(in, "/ino/f", IN_ALL_EVENTS);
	CHECK_EQ(fwd, 2);
	CHECK_EQ(u_unlink("/ino/f"), 0);
	EXPECT_RECORDS(in,
		       {2, IN_ATTRIB, nullptr, 0},
		       {2, IN_DELETE_SELF, nullptr, 0},
		       {2, IN_IGNORED, nullptr, 0},
		       {1, IN_DELETE, "f", 0});

	// A watched directory removed: delete-self without the directory bit.
	CHECK_EQ(u_mkdir("/ino/sub", 0755), 0);
	(void)u_read(in, skip, sizeof(skip));
	long swd = u_inotify_add_watch(in, "/ino/sub", IN_DELETE_SELF);
	CHECK_EQ(swd, 3);
	CHECK_EQ(u_rmdir("/ino/sub"), 0);
	EXPECT_RECORDS(in,
		       {1, IN_DELETE | IN_ISDIR, "sub", 0},
		       {3, IN_DELETE_SELF, nullptr, 0},
		       {3, IN_IGNORED, nullptr, 0});

	// Removal queues the ignored record; descriptors are not reused.
	CHECK_EQ(u_inotify_rm_watch(in, dwd), 0);
	EXPECT_RECORDS(in, {1, IN_IGNORED, nullptr, 0});
	CHECK_EQ(u_inotify_rm_watch(in, dwd), -EINVAL);
	CHECK_EQ(u_inotify_add_watch(in, "/ino", IN_CREATE), 4);
	u_close(in);
}

void oneshot_and_mask_add()
{
	long in = u_inotify_init1(O_NONBLOCK_);
	CHECK_EQ(write_file("/ino/g", "0"), 1);
	long wd = u_inotify_add_watch(in, "/ino/g", IN_MODIFY | IN_ONESHOT);
	long fd = u_open("/ino/g", O_WRONLY);
	CHECK_EQ(u_write(fd, "1", 1), 1);
	CHECK_EQ(u_chmod("/ino/g", 0644), 0);
	CHECK_EQ(u_write(fd, "2", 1), 1);
	EXPECT_RECORDS(in, {(int)wd, IN_MODIFY, nullptr, 0}, {(int)wd, IN_IGNORED, nullptr, 0});
	CHECK_EQ(u_inotify_rm_watch(in, wd), -EINVAL);

	long wd2 = u_inotify_add_watch(in, "/ino/g", IN_ATTRIB);
	CHECK_EQ(wd2, wd + 1);
	CHECK_EQ(u_inotify_add_watch(in, "/ino/g", IN_MODIFY | IN_MASK_ADD), wd2);
	CHECK_EQ(u_chmod("/ino/g", 0600), 0);
	CHECK_EQ(u_write(fd, "3", 1), 1);
	EXPECT_RECORDS(in, {(int)wd2, IN_ATTRIB, nullptr, 0}, {(int)wd2, IN_MODIFY, nullptr, 0});
	// Without IN_MASK_ADD the mask is replaced.
	CHECK_EQ(u_inotify_add_watch(in, "/ino/g", IN_MODIFY), wd2);
	CHECK_EQ(u_chmod("/ino/g", 0644), 0);
	EXPECT_NOTHING(in);
	CHECK_EQ(u_inotify_add_watch(in, "/ino/g", IN_MODIFY | IN_MASK_CREATE), -EEXIST);
	// Modify, attribute, modify: three records, nothing merged.
	CHECK_EQ(u_inotify_add_watch(in, "/ino/g", IN_MODIFY | IN_ATTRIB), wd2);
	CHECK_EQ(u_write(fd, "4", 1), 1);
	CHECK_EQ(u_chmod("/ino/g", 0600), 0);
	CHECK_EQ(u_write(fd, "5", 1), 1);
	int pending = -1;
	CHECK_EQ(sys(NR_ioctl_, in, 0x541B, (long)&pending), 0);
	CHECK_EQ(pending, 48);
	EXPECT_RECORDS(in, {(int)wd2, IN_MODIFY, nullptr, 0}, {(int)wd2, IN_ATTRIB, nullptr, 0},
		       {(int)wd2, IN_MODIFY, nullptr, 0});
	u_close(fd);
	u_close(in);
	CHECK_EQ(u_unlink("/ino/g"), 0);
}

long write_sysctl(const char *path, const char *value)
{
	long fd = u_open(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long r = u_write(fd, value, u_strlen(value));
	u_close(fd);
	return r;
}

void overflow()
{
	CHECK_EQ(proc_mount("/proc", nullptr), 0);
	CHECK_EQ(write_sysctl("/proc/sys/fs/inotify/max_queued_events", "3"), 1);
	long in = u_inotify_init1(O_NONBLOCK_);
	CHECK_EQ(write_sysctl("/proc/sys/fs/inotify/max_queued_events", "16384"), 5);
	CHECK_EQ(proc_umount("/proc"), 0);
	long wd = u_inotify_add_watch(in, "/ino", IN_CREATE);
	const char *paths[] = {"/ino/o1", "/ino/o2", "/ino/o3", "/ino/o4", "/ino/o5"};
	for (const char *p : paths)
		CHECK_EQ(u_mkdir(p, 0755), 0);
	EXPECT_RECORDS(in,
		       {(int)wd, IN_CREATE | IN_ISDIR, "o1", 0},
		       {(int)wd, IN_CREATE | IN_ISDIR, "o2", 0},
		       {(int)wd, IN_CREATE | IN_ISDIR, "o3", 0},
		       {-1, IN_Q_OVERFLOW, nullptr, 0});
	// Emptied, the queue takes events again.
	CHECK_EQ(u_rmdir("/ino/o1"), 0);
	CHECK_EQ(u_mkdir("/ino/o1", 0755), 0);
	EXPECT_RECORDS(in, {(int)wd, IN_CREATE | IN_ISDIR, "o1", 0});
	u_close(in);
	for (const char *p : paths)
		CHECK_EQ(u_rmdir(p), 0);
}

// The second record lands on an unmapped page: the first, already taken
// from the queue, still reaches the reader.
void later_record_fault()
{
	long in = u_inotify_init1(O_NONBLOCK_);
	long wd = u_inotify_add_watch(in, "/ino", IN_CREATE);
	CHECK_EQ(u_mkdir("/ino/x1", 0755), 0);
	CHECK_EQ(u_mkdir("/ino/x2", 0755), 0);
	char *two = (char *)u_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK_EQ(u_munmap(two + 4096, 4096), 0);
	char *buf = two + 4096 - 32;
	CHECK_EQ(u_read(in, buf, 64), 32);
	const inotify_event_rec *e = (const inotify_event_rec *)buf;
	CHECK_EQ(e->wd, wd);
	CHECK_EQ(u_streq(e->name, "x1"), true);
	u_munmap(two, 4096);
	u_close(in);
	CHECK_EQ(u_rmdir("/ino/x1"), 0);
	CHECK_EQ(u_rmdir("/ino/x2"), 0);
}

void bad_input()
{
	CHECK_EQ(u_inotify_init1(1), -EINVAL);
	long in = u_inotify_init1(O_NONBLOCK_);
	CHECK_EQ(u_inotify_add_watch(in, "/ino", 0), -EINVAL);
	CHECK_EQ(u_inotify_add_watch(in, "/ino", IN_CREATE | 0x00800000), -EINVAL);
	CHECK_EQ(u_inotify_add_watch(in, "/ino", IN_CREATE | IN_MASK_ADD | IN_MASK_CREATE), -EINVAL);
	CHECK_EQ(u_inotify_add_watch(999, "/ino", IN_CREATE), -EBADF);
	long other = u_eventfd2(0, 0);
	CHECK_EQ(u_inotify_add_watch(other, "/ino", IN_CREATE), -EINVAL);
	CHECK_EQ(u_inotify_rm_watch(other, 1), -EINVAL);
	u_close(other);
	CHECK_EQ(u_inotify_add_watch(in, "/ino/none", IN_CREATE), -ENOENT);
	CHECK_EQ(write_file("/ino/plain", ""), 0);
	CHECK_EQ(u_inotify_add_watch(in, "/ino/plain", IN_CREATE | IN_ONLYDIR), -ENOTDIR);

	// A buffer shorter than the first record; one and a half records.
	long wd = u_inotify_add_watch(in, "/ino", IN_CREATE);
	CHECK_EQ(u_mkdir("/ino/y1", 0755), 0);
	CHECK_EQ(u_mkdir("/ino/y2", 0755), 0);
	CHECK_EQ(u_read(in, rbuf, 31), -EINVAL);
	CHECK_EQ(u_read(in, rbuf, 48), 32);
	CHECK_EQ(u_read(in, rbuf, 48), 32);
	CHECK_EQ(u_inotify_rm_watch(in, wd + 100), -EINVAL);
	CHECK_EQ(u_rmdir("/ino/y1"), 0);
	CHECK_EQ(u_rmdir("/ino/y2"), 0);

	// Watching needs read permission on the inode.
	CHECK_EQ(u_chmod("/ino/plain", 0600), 0);
	CHECK_EQ(u_setresuid(1000, 1000, 0), 0);
	CHECK_EQ(u_inotify_add_watch(in, "/ino/plain", IN_MODIFY), -EACCES);
	CHECK_EQ(u_setresuid(0, 0, 0), 0);
	CHECK_EQ(u_inotify_add_watch(in, "/ino/plain", IN_MODIFY) > 0, 1);
	u_close(in);
	CHECK_EQ(u_unlink("/ino/plain"), 0);
}

} // namespace

int main(int, char **)
{
	CHECK_EQ(u_mkdir("/ino", 0755), 0);
	script();
	oneshot_and_mask_add();
	overflow();
	later_record_fault();
	bad_input();
	CHECK_EQ(u_rmdir("/ino"), 0);
	return failures;
}
