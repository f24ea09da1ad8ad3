// fanotify: a notification-class group reports an open descriptor of the
// file and the causing process, merging repeated events; identifier modes
// report file handles (and the directory's handle with the entry name) on
// a file system that has an identifier; permission events and responses
// are refused; bad input and unprivileged limits.
#include "../lib/u.h"
#include "../lib/notify.h"
#include "../lib/procfs.h"

namespace {

constexpr long AT_FDCWD_ = -100;
constexpr long NR_statfs_ = 99;
static u8 buf[4096];

long touch(const char *path, const char *text)
{
	long fd = u_open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
	if (fd < 0)
		return fd;
	long r = u_write(fd, text, u_strlen(text));
	u_close(fd);
	return r;
}

long read_whole(const char *path)
{
	long fd = u_open(path, O_RDONLY);
	if (fd < 0)
		return fd;
	long r = u_read(fd, buf + 2048, 256);
	u_close(fd);
	return r;
}

void descriptor_mode()
{
	long fan = u_fanotify_init(FAN_CLASS_NOTIF | FAN_NONBLOCK, O_RDONLY);
	CHECK_EQ(fan >= 0, 1);
	CHECK_EQ(touch("/fan/a", ""), 0);
	CHECK_EQ(u_fanotify_mark(fan, FAN_MARK_ADD, FAN_MODIFY | FAN_CLOSE_WRITE, AT_FDCWD_, "/fan/a"), 0);
	// Permission events do not exist here.
	CHECK_EQ(u_fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD_, "/fan/a"), -EINVAL);
	CHECK_EQ(u_fanotify_mark(fan, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD_, "/fan/a"), -EINVAL);
	CHECK_EQ(u_write(fan, buf, 8), -EINVAL);
	CHECK_EQ(u_read(fan, buf, sizeof(buf)), -EAGAIN);

	// Two writes and the close from one process: one record.
	long fd = u_open("/fan/a", O_WRONLY);
	CHECK_EQ(u_write(fd, "x", 1), 1);
	CHECK_EQ(u_write(fd, "y", 1), 1);
	u_close(fd);
	CHECK_EQ(u_read(fan, buf, 23), -EINVAL);
	CHECK_EQ(u_read(fan, buf, sizeof(buf)), 24);
	fanotify_event_metadata_rec *m = (fanotify_event_metadata_rec *)buf;
	CHECK_EQ(m->event_len, 24);
	CHECK_EQ(m->vers, 3);
	CHECK_EQ(m->metadata_len, 24);
	CHECK_EQ(m->mask == (FAN_MODIFY | FAN_CLOSE_WRITE), true);
	CHECK_EQ(m->pid, getpid());
	CHECK_EQ(m->fd >= 0, 1);
	// The descriptor names the file: read-only, at offset 0.
	char c[4];
	CHECK_EQ(u_read(m->fd, c, 4), 2);
	CHECK_EQ(c[0] == 'x' && c[1] == 'y', true);
	CHECK_EQ(u_write(m->fd, "z", 1), -EBADF);
	u_close(m->fd);

	// Another process's write is its own record; the close merges into
	// this process's earlier one.
	fd = u_open("/fan/a", O_WRONLY);
	CHECK_EQ(u_write(fd, "1", 1), 1);
	long child = fork();
	if (child == 0) {
		(void)u_write(fd, "2", 1);
		exit(0);
	}
	int status;
	CHECK_EQ(wait4(child, &status, 0), child);
	u_close(fd);
	CHECK_EQ(u_read(fan, buf, sizeof(buf)), 48);
	fanotify_event_metadata_rec *e0 = (fanotify_event_metadata_rec *)buf;
	fanotify_event_metadata_rec *e1 = (fanotify_event_metadata_rec *)(buf + 24);
	CHECK_EQ(e0->pid, getpid());
	CHECK_EQ(e0->mask == (FAN_MODIFY | FAN_CLOSE_WRITE), true);
	CHECK_EQ(e1->pid, child);
	CHECK_EQ(e1->mask, FAN_MODIFY);
	u_close(e0->fd);
	u_close(e1->fd);

	CHECK_EQ(u_fanotify_mark(fan, FAN_MARK_REMOVE, FAN_MODIFY | FAN_CLOSE_WRITE, AT_FDCWD_, "/fan/a"), 0);
	CHECK_EQ(u_fanotify_mark(fan, FAN_MARK_REMOVE, FAN_MODIFY, AT_FDCWD_, "/fan/a"), -ENOENT);
	u_close(fan);
}

// Identifiers need a file system that has one: sysfs.
void identifier_modes()
{
	(void)u_mkdir("/fan-sys", 0755);
	CHECK_EQ(sys(NR_mount, (long)"sysfs", (long)"/fan-sys", (long)"sysfs", 0, 0), 0);
	static u32 st[16];
	CHECK_EQ(sys(NR_statfs_, (long)"/fan-sys", (long)st), 0);
	u32 fsid0 = st[7], fsid1 = st[8];

	long fan = u_fanotify_init(FAN_CLASS_NOTIF | FAN_NONBLOCK | FAN_REPORT_FID, 0);
	CHECK_EQ(fan >= 0, 1);
	CHECK_EQ(u_fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN | FAN_CLOSE_NOWRITE, AT_FDCWD_,
				 "/fan-sys/kernel/address_bits"), 0);
	CHECK_EQ(read_whole("/fan-sys/kernel/address_bits"), 3);
	long n = u_read(fan, buf, sizeof(buf));
	fanotify_event_metadata_rec *m = (fanotify_event_metadata_rec *)buf;
	fanotify_fid_info_rec *fid = (fanotify_fid_info_rec *)(buf + 24);
	CHECK_EQ(n > 24 + 20, 1);
	CHECK_EQ(m->event_len, n);
	CHECK_EQ(m->mask == (FAN_OPEN | FAN_CLOSE_NOWRITE), true);
	CHECK_EQ(m->fd, -1);
	CHECK_EQ(fid->info_type, FAN_EVENT_INFO_TYPE_FID);
	CHECK_EQ(fid->len, n - 24);
	CHECK_EQ(fid->len % 4, 0);
	CHECK_EQ(fid->fsid[0] == fsid0 && fid->fsid[1] == fsid1, true);
	CHECK_EQ(fid->handle_bytes > 0 && fid->handle_bytes <= 128, true);
	CHECK_EQ(fid->handle_type > 0 && fid->handle_type != 255, true);
	u_close(fan);

	// Directory identifier and name: a child of a watched directory.
	fan = u_fanotify_init(FAN_CLASS_NOTIF | FAN_NONBLOCK | FAN_REPORT_DIR_FID | FAN_REPORT_NAME, 0);
	CHECK_EQ(fan >= 0, 1);
	CHECK_EQ(u_fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN | FAN_EVENT_ON_CHILD | FAN_ONDIR, AT_FDCWD_,
				 "/fan-sys/kernel"), 0);
	CHECK_EQ(read_whole("/fan-sys/kernel/cpu_byteorder"), 7);
	n = u_read(fan, buf, sizeof(buf));
	CHECK_EQ(m->event_len, n);
	CHECK_EQ(m->mask, FAN_OPEN);
	CHECK_EQ(fid->info_type, FAN_EVENT_INFO_TYPE_DFID_NAME);
	CHECK_EQ(fid->len, n - 24);
	CHECK_EQ(u_streq((const char *)fid->handle + fid->handle_bytes, "cpu_byteorder"), true);
	// The directory itself: its handle and the name ".".
	long d = u_open("/fan-sys/kernel", O_RDONLY | O_DIRECTORY);
	u_close(d);
	n = u_read(fan, buf, sizeof(buf));
	CHECK_EQ(m->event_len, n);
	CHECK_EQ(m->mask == (FAN_OPEN | FAN_ONDIR), true);
	CHECK_EQ(fid->info_type, FAN_EVENT_INFO_TYPE_DFID_NAME);
	CHECK_EQ(u_streq((const char *)fid->handle + fid->handle_bytes, "."), true);
	u_close(fan);

	// A file system without an identifier cannot be watched by handle.
	fan = u_fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID, 0);
	CHECK_EQ(u_fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD_, "/fan"), -ENODEV);
	u_close(fan);
	CHECK_EQ(proc_umount("/fan-sys"), 0);
	CHECK_EQ(u_rmdir("/fan-sys"), 0);
}

void bad_input()
{
	CHECK_EQ(u_fanotify_init(0x40, 0), -EINVAL);
	CHECK_EQ(u_fanotify_init(FAN_CLASS_NOTIF, 3), -EINVAL);
	CHECK_EQ(u_fanotify_init(FAN_REPORT_NAME, 0), -EINVAL);
	CHECK_EQ(u_fanotify_init(FAN_CLASS_CONTENT | FAN_REPORT_FID, 0), -EINVAL);
	long fan = u_fanotify_init(FAN_CLASS_NOTIF, 0);
	CHECK_EQ(u_fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT | FAN_MARK_FILESYSTEM, FAN_OPEN, AT_FDCWD_,
				 "/fan"), -EINVAL);
	CHECK_EQ(u_fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_REMOVE, FAN_OPEN, AT_FDCWD_, "/fan"), -EINVAL);
	CHECK_EQ(u_fanotify_mark(fan, FAN_MARK_ADD, 0, AT_FDCWD_, "/fan"), -EINVAL);
	CHECK_EQ(u_fanotify_mark(fan, FAN_MARK_ADD, 1ull << 32, AT_FDCWD_, "/fan"), -EINVAL);
	CHECK_EQ(u_fanotify_mark(fan, FAN_MARK_ADD, FAN_FS_ERROR, AT_FDCWD_, "/fan"), -EINVAL);
	// Entry events need an identifier mode.
	CHECK_EQ(u_fanotify_mark(fan, FAN_MARK_ADD, FAN_CREATE, AT_FDCWD_, "/fan"), -EINVAL);
	CHECK_EQ(u_fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD_, "/fan/none"), -ENOENT);
	CHECK_EQ(u_fanotify_mark(999, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD_, "/fan"), -EBADF);
	long efd = u_eventfd2(0, 0);
	CHECK_EQ(u_fanotify_mark(efd, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD_, "/fan"), -EINVAL);
	u_close(efd);
	CHECK_EQ(u_fanotify_mark(fan, FAN_MARK_FLUSH, 0, AT_FDCWD_, nullptr), 0);
	u_close(fan);

	// Unprivileged: identifier modes only, and only inode marks.
	CHECK_EQ(touch("/fan/secret", ""), 0);
	CHECK_EQ(u_chmod("/fan/secret", 0600), 0);
	CHECK_EQ(u_setresuid(1000, 1000, 0), 0);
	CHECK_EQ(u_fanotify_init(FAN_CLASS_NOTIF, 0), -EPERM);
	CHECK_EQ(u_fanotify_init(FAN_REPORT_FID | FAN_UNLIMITED_QUEUE, 0), -EPERM);
	fan = u_fanotify_init(FAN_REPORT_FID, 0);
	CHECK_EQ(fan >= 0, 1);
	CHECK_EQ(u_fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN, AT_FDCWD_, "/fan"), -EPERM);
	CHECK_EQ(u_fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD_, "/fan/secret"), -EACCES);
	u_close(fan);
	CHECK_EQ(u_setresuid(0, 0, 0), 0);
	CHECK_EQ(u_unlink("/fan/secret"), 0);
}

} // namespace

int main(int, char **)
{
	CHECK_EQ(u_mkdir("/fan", 0755), 0);
	descriptor_mode();
	identifier_modes();
	bad_input();
	CHECK_EQ(u_unlink("/fan/a"), 0);
	CHECK_EQ(u_rmdir("/fan"), 0);
	return failures;
}
