// The /proc files other subsystems register read through the guarded
// operations: kallsyms, modules, timer_list, vmallocinfo, execdomains,
// filesystems, locks, the memory statistics, the device numbers, consoles
// and terminal drivers, each with its mode and a
// line of known content.
#include "../lib/procfs.h"

namespace {

char text[16384];

bool contains(const char *hay, long n, const char *needle)
{
	ulong m = u_strlen(needle);
	for (long i = 0; i + (long)m <= n; i++)
		if (u_same(hay + i, needle, m))
			return true;
	return false;
}

struct proc_file {
	const char *path;
	u32 mode;
	const char *line; // a text its first 16 KiB hold
};

const proc_file files[] = {
	{"/proc/kallsyms", S_IFREG | 0444, " T "},
	{"/proc/modules", S_IFREG | 0444, ""},
	{"/proc/timer_list", S_IFREG | 0400, "Timer List Version"},
	{"/proc/vmallocinfo", S_IFREG | 0400, "pages="},
	{"/proc/execdomains", S_IFREG | 0444, "0-0\tOmvek"},
	{"/proc/filesystems", S_IFREG | 0444, "nodev\tproc\n"},
	{"/proc/locks", S_IFREG | 0444, ""},
	{"/proc/vmstat", S_IFREG | 0444, "nr_free_pages "},
	{"/proc/zoneinfo", S_IFREG | 0444, "Node 0, zone"},
	{"/proc/buddyinfo", S_IFREG | 0444, "Node 0, zone"},
	{"/proc/pagetypeinfo", S_IFREG | 0400, "Page block order: "},
	{"/proc/devices", S_IFREG | 0444, "Character devices:\n  1 mem\n"},
	{"/proc/consoles", S_IFREG | 0444, "ttyS0                -W- (EC"},
	{"/proc/tty/ldiscs", S_IFREG | 0444, "n_tty       0\n"},
	{"/proc/tty/drivers", S_IFREG | 0444,
	 "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
	 "/dev/console         /dev/console    5       1 system:console\n"
	 "/dev/ptmx            /dev/ptmx       5       2 system\n"
	 "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n"},
};

} // namespace

int main(int, char **)
{
	CHECK_EQ(proc_mount("/proc", nullptr), 0);
	for (const proc_file &f : files) {
		stat64 st;
		CHECK_EQ(u_stat64(f.path, &st), 0);
		CHECK_EQ(st.mode, f.mode);
		long n = u_read_file(f.path, text, sizeof(text));
		CHECK_EQ(n >= 0, true);
		CHECK_EQ(contains(text, n, f.line), true);
	}
	// Small reads continue where the last one stopped.
	long fd = u_open("/proc/filesystems", O_RDONLY);
	char a[4], whole[512];
	long total = 0;
	for (long r; (r = u_read(fd, a, sizeof(a))) > 0; total += r)
		for (long i = 0; i < r && total + i < (long)sizeof(whole); i++)
			whole[total + i] = a[i];
	u_close(fd);
	CHECK_EQ(total, u_read_file("/proc/filesystems", text, sizeof(text)));
	CHECK_EQ(u_same(whole, text, total < 512 ? total : 512), true);

	// The interrupt directories: one per interrupt, each with its files.
	static proc_listing irqs;
	CHECK_EQ(proc_list("/proc/irq", &irqs) > 3, true);
	CHECK_EQ(proc_find(&irqs, "default_smp_affinity") > 1, true);
	int numbered = 0;
	for (int i = 2; i < irqs.count; i++) {
		if (proc_atoi(irqs.names[i]) < 0)
			continue;
		numbered++;
		char p[64];
		proc_path(p, "/proc/irq/", irqs.names[i], "/smp_affinity_list");
		CHECK_EQ(u_read_file(p, text, sizeof(text)) > 1, true);
	}
	CHECK_EQ(numbered > 0, true);
	CHECK_EQ(u_read_file("/proc/irq/default_smp_affinity", text, sizeof(text)) > 1, true);

	// The block heading comes once after every character major, even with
	// no block major registered.
	long n = u_read_file("/proc/devices", text, sizeof(text) - 1);
	CHECK_EQ(n > 0, true);
	text[n > 0 ? n : 0] = 0;
	long at = -1, headings = 0;
	for (long i = 0; i + 16 <= n; i++)
		if (u_same(text + i, "\nBlock devices:\n", 16))
			headings++, at = i;
	CHECK_EQ(headings, 1);
	CHECK_EQ(at > 0 && contains(text, at, "  5 /dev/tty\n"), true);
	// The serial driver's ports: major 4 from minor 64, one per port.
	n = u_read_file("/proc/tty/drivers", text, sizeof(text));
	CHECK_EQ(contains(text, n, "/dev/ttyS       4 64-"), true);
	CHECK_EQ(contains(text, n, "/dev/pts      136 0-1048575 pty:slave\n"), true);
	CHECK_EQ(contains(text, n, " serial\n"), true);

	// Registered links and directories.
	char buf[32];
	CHECK_EQ(u_readlink("/proc/mounts", buf, sizeof(buf)), 11);
	CHECK_EQ(u_same(buf, "self/mounts", 11), true);
	stat64 st;
	CHECK_EQ(u_stat64("/proc/fs/nfsd", &st), 0);
	CHECK_EQ(st.mode, (u32)(S_IFDIR | 0555));
	CHECK_EQ(u_mkdir("/proc/fs/nfsd/x", 0755) < 0, true);
	CHECK_EQ(u_stat64("/proc/tty/driver", &st), 0);
	CHECK_EQ(st.mode, (u32)(S_IFDIR | 0500));
	CHECK_EQ(u_open("/proc/nosuch", O_RDONLY), -ENOENT);
	CHECK_EQ(proc_umount("/proc"), 0);
	return failures;
}
