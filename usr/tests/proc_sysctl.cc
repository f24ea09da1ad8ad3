// /proc/sys: the tables the kernel registered appear with their modes and
// read and write through their handlers; boot settings ("sysctl." and
// "sysctl/") were applied before /init, a refused one changed nothing;
// permissions at open (-EACCES) and at write through an open descriptor
// (-EPERM); a bad value is -EINVAL and keeps the old one; 4 MiB is too much.
#include "../lib/procfs.h"

namespace {

long read_text(const char *path, char *buf, long size)
{
	long n = u_read_file(path, buf, size - 1);
	if (n >= 0)
		buf[n] = 0;
	return n;
}

long write_text(const char *path, const char *text)
{
	long fd = u_open(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long r = u_write(fd, text, u_strlen(text));
	u_close(fd);
	return r;
}

bool reads_as(const char *path, const char *want)
{
	char buf[256];
	return read_text(path, buf, sizeof(buf)) >= 0 && u_streq(buf, want);
}

struct entry_mode {
	const char *path;
	u32 mode;
};

// One entry of every table registered at start-up, with its mode.
const entry_mode modes[] = {
	{"/proc/sys/kernel/printk", S_IFREG | 0644},
	{"/proc/sys/kernel/printk_ratelimit", S_IFREG | 0644},
	{"/proc/sys/kernel/modules_disabled", S_IFREG | 0644},
	{"/proc/sys/kernel/cap_last_cap", S_IFREG | 0444},
	{"/proc/sys/kernel/cad_pid", S_IFREG | 0600},
	{"/proc/sys/kernel/max_lock_depth", S_IFREG | 0644},
	{"/proc/sys/kernel/print-fatal-signals", S_IFREG | 0644},
	{"/proc/sys/kernel/usermodehelper", S_IFDIR | 0555},
	{"/proc/sys/kernel/usermodehelper/bset", S_IFREG | 0600},
	{"/proc/sys/vm/max_map_count", S_IFREG | 0644},
	{"/proc/sys/vm/dirtytime_expire_seconds", S_IFREG | 0644},
	{"/proc/sys/vm/min_free_kbytes", S_IFREG | 0644},
	{"/proc/sys/vm/lowmem_reserve_ratio", S_IFREG | 0644},
	{"/proc/sys/fs/pipe-max-size", S_IFREG | 0644},
	{"/proc/sys/fs/protected_symlinks", S_IFREG | 0644},
	{"/proc/sys/fs/epoll/max_user_watches", S_IFREG | 0644},
	{"/proc/sys/fs/lease-break-time", S_IFREG | 0644},
	{"/proc/sys/kernel/random/boot_id", S_IFREG | 0444},
	{"/proc/sys/kernel/random/poolsize", S_IFREG | 0444},
	{"/proc/sys/dev/tty/ldisc_autoload", S_IFREG | 0644},
	{"/proc/sys/dev/tty/legacy_tiocsti", S_IFREG | 0644},
};

int fd_for_child = -1;
char ratelimit[16];

int unprivileged(ulong)
{
	if (u_setresuid(1000, 1000, 1000))
		return 1;
	char buf[64];
	// Reading is open to all; writing a 0644 entry is not.
	CHECK_EQ(read_text("/proc/sys/kernel/printk_ratelimit", buf, sizeof(buf)), 2);
	CHECK_EQ(u_open("/proc/sys/kernel/printk_ratelimit", O_WRONLY), -EACCES);
	CHECK_EQ(u_open("/proc/sys/kernel/usermodehelper/bset", O_RDONLY), -EACCES);
	// A descriptor opened by root does not carry the right along.
	CHECK_EQ(u_write(fd_for_child, "9", 1), -EPERM_);
	CHECK_EQ(reads_as("/proc/sys/kernel/printk_ratelimit", ratelimit), true);
	return 0;
}

} // namespace

int main(int, char **)
{
	char buf[256];
	CHECK_EQ(proc_mount("/proc", nullptr), 0);

	for (const entry_mode &e : modes) {
		stat64 st;
		CHECK_EQ(u_stat64(e.path, &st), 0);
		CHECK_EQ(st.mode, e.mode);
		CHECK_EQ(st.uid, 0u);
	}
	// Settings of drivers read through their own handlers: an unprivileged
	// discipline load stays off unless the administrator turns it on.
	CHECK_EQ(reads_as("/proc/sys/dev/tty/ldisc_autoload", "0\n"), true);
	CHECK_EQ(reads_as("/proc/sys/kernel/random/poolsize", "256\n"), true);

	proc_listing l;
	CHECK_EQ(proc_list("/proc/sys", &l) >= 5, true);
	CHECK_EQ(proc_find(&l, "fs") > 1 && proc_find(&l, "kernel") > proc_find(&l, "fs"), true);
	CHECK_EQ(proc_find(&l, "vm") > proc_find(&l, "kernel"), true);
	// Entries of several tables merge into one directory, in name order.
	CHECK_EQ(proc_list("/proc/sys/kernel", &l, 80) > 20, true);
	CHECK_EQ(proc_find(&l, "printk") > 1 && proc_find(&l, "pid_max") > 1, true);
	for (int i = 3; i < l.count; i++) {
		const char *a = l.names[i - 1], *b = l.names[i];
		ulong k = 0;
		while (a[k] && a[k] == b[k])
			k++;
		CHECK_EQ((u8)a[k] < (u8)b[k], true);
	}

	// Boot settings, with "." and with "/"; the refused one left 0. The
	// test runner gives them; other boots of the same programs do not, and
	// then both keep their defaults.
	if (reads_as("/proc/sys/kernel/printk_ratelimit", "7\n")) {
		CHECK_EQ(reads_as("/proc/sys/vm/dirtytime_expire_seconds", "4321\n"), true);
	} else {
		CHECK_EQ(reads_as("/proc/sys/kernel/printk_ratelimit", "5\n"), true);
		CHECK_EQ(reads_as("/proc/sys/vm/dirtytime_expire_seconds", "43200\n"), true);
	}
	CHECK_EQ(reads_as("/proc/sys/kernel/panic_on_warn", "0\n"), true);
	read_text("/proc/sys/kernel/printk_ratelimit", ratelimit, sizeof(ratelimit));

	// Writes go through the handlers; a bad value keeps the old one.
	CHECK_EQ(write_text("/proc/sys/kernel/max_lock_depth", "2048"), 4);
	CHECK_EQ(reads_as("/proc/sys/kernel/max_lock_depth", "2048\n"), true);
	CHECK_EQ(write_text("/proc/sys/kernel/max_lock_depth", "1024\n"), 5);
	CHECK_EQ(write_text("/proc/sys/kernel/panic_on_warn", "2"), -EINVAL);
	CHECK_EQ(write_text("/proc/sys/kernel/panic_on_warn", "x"), -EINVAL);
	CHECK_EQ(reads_as("/proc/sys/kernel/panic_on_warn", "0\n"), true);
	CHECK_EQ(write_text("/proc/sys/fs/protected_fifos", "3"), -EINVAL);
	// The OOM killer's settings, with panic_on_oom limited to 0..2.
	CHECK_EQ(reads_as("/proc/sys/vm/panic_on_oom", "0\n"), true);
	CHECK_EQ(reads_as("/proc/sys/vm/oom_dump_tasks", "1\n"), true);
	CHECK_EQ(write_text("/proc/sys/vm/panic_on_oom", "3"), -EINVAL);
	CHECK_EQ(reads_as("/proc/sys/vm/panic_on_oom", "0\n"), true);
	CHECK_EQ(write_text("/proc/sys/vm/oom_dump_tasks", "0"), 1);
	CHECK_EQ(reads_as("/proc/sys/vm/oom_dump_tasks", "0\n"), true);
	CHECK_EQ(write_text("/proc/sys/vm/oom_dump_tasks", "1"), 1);
	char before[32];
	CHECK_EQ(read_text("/proc/sys/vm/watermark_scale_factor", before, sizeof(before)) > 1, true);
	CHECK_EQ(write_text("/proc/sys/vm/watermark_scale_factor", "3001"), -EINVAL);
	CHECK_EQ(reads_as("/proc/sys/vm/watermark_scale_factor", before), true);
	CHECK_EQ(write_text("/proc/sys/vm/watermark_scale_factor", "20"), 2);
	CHECK_EQ(reads_as("/proc/sys/vm/watermark_scale_factor", "20\n"), true);
	CHECK_EQ(write_text("/proc/sys/vm/watermark_scale_factor", before), (long)u_strlen(before));

	// Root cannot write a 0444 entry, nor execute any entry.
	CHECK_EQ(u_open("/proc/sys/kernel/cap_last_cap", O_WRONLY), -EACCES);
	CHECK_EQ(sys(NR_execve, (long)"/proc/sys/kernel/printk", 0, 0), -EACCES);
	// Owner and mode are fixed.
	CHECK_EQ(u_chmod("/proc/sys/kernel/printk", 0666), -EPERM_);
	CHECK_EQ(u_chown("/proc/sys/kernel/printk", 5, 5), -EPERM_);
	// Nothing can be created here.
	CHECK_EQ(u_open("/proc/sys/kernel/new", O_WRONLY | O_CREAT, 0644) < 0, true);

	// 4 MiB is refused before the handler runs.
	long fd = u_open("/proc/sys/kernel/max_lock_depth", O_RDWR);
	CHECK_EQ(fd >= 0, true);
	void *big = u_mmap(nullptr, 0x400000, 3, 0x22, -1, 0);
	CHECK_EQ((long)big > 0, true);
	CHECK_EQ(u_write(fd, big, 0x400000), -ENOMEM_);
	u_munmap(big, 0x400000);
	u_close(fd);

	fd_for_child = (int)u_open("/proc/sys/kernel/printk_ratelimit", O_WRONLY);
	CHECK_EQ(fd_for_child >= 0, true);
	CHECK_EQ(in_child(unprivileged, 0), exited_with(0));
	u_close(fd_for_child);

	CHECK_EQ(read_text("/proc/sys/kernel/usermodehelper/bset", buf, sizeof(buf)) > 0, true);
	CHECK_EQ(proc_umount("/proc"), 0);
	return failures;
}
