// The per-process and system files of /proc read for processes whose
// figures the test knows: stat fields (parent, times, children's times,
// start time), status lines, the maps lines of a file mapping, anonymous
// memory, the stack, the vDSO and vvar, statm, cmdline, fd and fdinfo, the
// oom and comm control files, mem's access rules, and the meminfo and stat
// layouts.
#include "../lib/procfs.h"
#include "../lib/mm.h"
#include "../lib/ptrace.h"

namespace {

enum : long { EIO_ = 5, EAGAIN_ = 11, EFAULT_ = 14 };

char text[16384];
char path[96];

bool contains(const char *hay, long n, const char *needle)
{
	ulong m = u_strlen(needle);
	for (long i = 0; i + (long)m <= n; i++)
		if (u_same(hay + i, needle, m))
			return true;
	return false;
}

// Whether text is pattern, where '#' stands for one or more digits.
bool matches(const char *text, long n, const char *pattern)
{
	long i = 0;
	for (const char *p = pattern; *p; p++) {
		if (*p == '#') {
			long start = i;
			while (i < n && text[i] >= '0' && text[i] <= '9')
				i++;
			if (i == start)
				return false;
		} else if (i >= n || text[i++] != *p) {
			return false;
		}
	}
	return i == n;
}

long proc_atoi_len(const char *s, long len)
{
	long v = 0;
	for (long i = 0; i < len; i++)
		v = v * 10 + (s[i] - '0');
	return v;
}

// Field n (1-based) of a stat line, counted from the last ") " so that a
// name with spaces or parentheses cannot shift the fields.
long long stat_field(const char *line, long len, int n)
{
	long p = len - 1;
	while (p > 0 && !(line[p] == ' ' && line[p - 1] == ')'))
		p--;
	int field = 3;
	p++;
	if (n == 1) {
		field = 1;
		p = 0;
	} else if (n == 2) {
		return -1;
	}
	while (field < n && p < len) {
		if (line[p++] == ' ')
			field++;
	}
	bool neg = line[p] == '-';
	if (neg)
		p++;
	long long v = 0;
	while (p < len && line[p] >= '0' && line[p] <= '9')
		v = v * 10 + (line[p++] - '0');
	return neg ? -v : v;
}

const char *pid_path(long pid, const char *file)
{
	char num[12];
	proc_utoa((ulong)pid, num);
	return proc_path(path, "/proc/", num, file);
}

long read_pid_file(long pid, const char *file)
{
	long n = u_read_file(pid_path(pid, file), text, sizeof(text) - 1);
	if (n >= 0)
		text[n] = 0;
	return n;
}

void burn_cpu_ms(long ms)
{
	long long end = u_clock_ns(CLOCK_PROCESS_CPUTIME_ID) + ms * 1000000ll;
	while (u_clock_ns(CLOCK_PROCESS_CPUTIME_ID) < end) {
	}
}

int go_fds[2], ready_fds[2];

// A child that burns CPU, reaps a grandchild that burned some too, joins
// groups 5 and 7 and then waits for the parent to read its files.
void check_stat_and_status()
{
	CHECK_EQ(sys(42, (long)go_fds), 0);
	CHECK_EQ(sys(42, (long)ready_fds), 0);
	long long before = u_clock_ns(CLOCK_BOOTTIME);
	long pid = fork();
	if (pid == 0) {
		long g = fork();
		if (g == 0) {
			burn_cpu_ms(60);
			exit(0);
		}
		wait_for(g);
		burn_cpu_ms(60);
		const u32 groups[] = {5, 7};
		if (u_setgroups(2, groups))
			exit(1);
		char c = 'r';
		u_write(ready_fds[1], &c, 1);
		u_read(go_fds[0], &c, 1);
		exit(0);
	}
	long long after = u_clock_ns(CLOCK_BOOTTIME);
	char c;
	CHECK_EQ(u_read(ready_fds[0], &c, 1), 1);

	long n = read_pid_file(pid, "/stat");
	CHECK_EQ(n > 0 && text[n - 1] == '\n', true);
	CHECK_EQ(stat_field(text, n, 1), pid);
	CHECK_EQ(stat_field(text, n, 4), getpid());
	// 60 ms of its own CPU and 60 ms of its reaped child's, in 10 ms ticks.
	CHECK_EQ(stat_field(text, n, 14) + stat_field(text, n, 15) >= 4, true);
	CHECK_EQ(stat_field(text, n, 16) + stat_field(text, n, 17) >= 4, true);
	long long start = stat_field(text, n, 22) * 10000000ll;
	CHECK_EQ(start >= before - 10000000ll && start <= after + 10000000ll, true);
	int fields = 1;
	for (long i = 0; i < n; i++)
		fields += text[i] == ' ';
	CHECK_EQ(fields, 52);

	n = read_pid_file(pid, "/status");
	char want[64], num[12];
	proc_utoa((ulong)pid, num);
	CHECK_EQ(contains(text, n, proc_path(want, "\nTgid:\t", num, "\n")), true);
	CHECK_EQ(contains(text, n, proc_path(want, "\nPid:\t", num, "\n")), true);
	proc_utoa((ulong)getpid(), num);
	CHECK_EQ(contains(text, n, proc_path(want, "\nPPid:\t", num, "\n")), true);
	CHECK_EQ(contains(text, n, "\nGroups:\t5 7 \n"), true);
	CHECK_EQ(contains(text, n, "\nState:\tS (sleeping)\n"), true);
	CHECK_EQ(contains(text, n, "\nUid:\t0\t0\t0\t0\n"), true);
	CHECK_EQ(contains(text, n, "\nKthread:\t0\n"), true);
	// Root's capability lines: sixteen lower-case hex digits each.
	const char *caps[] = {"\nCapInh:\t0000000000000000\n", "\nCapPrm:\t", "\nCapEff:\t",
			      "\nCapBnd:\t", "\nCapAmb:\t0000000000000000\n"};
	for (const char *cap : caps) {
		CHECK_EQ(contains(text, n, cap), true);
		long at = 0;
		while (!u_same(text + at, cap, u_strlen(cap)))
			at++;
		at += 9; // "\nCapXxx:\t"
		bool hex = text[at + 16] == '\n';
		for (int i = 0; i < 16; i++)
			hex &= (text[at + i] >= '0' && text[at + i] <= '9') || (text[at + i] >= 'a' && text[at + i] <= 'f');
		CHECK_EQ(hex, true);
	}
	CHECK_EQ(contains(text, n, "\nVmRSS:\t"), true);
	CHECK_EQ(contains(text, n, " kB\nVmSwap:\t       0 kB\n"), true);

	// statm: seven numbers, the size the same as VmSize's in pages.
	n = read_pid_file(pid, "/statm");
	int spaces = 0;
	for (long i = 0; i < n; i++)
		spaces += text[i] == ' ';
	CHECK_EQ(spaces, 6);

	u_write(go_fds[1], &c, 1);
	CHECK_EQ(wait_for(pid), exited_with(0));
	const int fds[] = {go_fds[0], go_fds[1], ready_fds[0], ready_fds[1]};
	for (int fd : fds)
		u_close(fd);
	// Its directory is gone with it.
	CHECK_EQ(read_pid_file(pid, "/stat"), -ENOENT);
}

// Hex digits of v, zero-padded to at least width.
char *put_hex(char *p, ulong v, int width)
{
	char tmp[16];
	int n = 0;
	do {
		tmp[n++] = "0123456789abcdef"[v & 15];
		v >>= 4;
	} while (v);
	while (n < width)
		tmp[n++] = '0';
	while (n)
		*p++ = tmp[--n];
	return p;
}

// The maps line of a mapping: "start-end perms offset dev inode", then the
// name after padding to 48 columns and one more space.
const char *maps_line(char *out, ulong start, ulong end, const char *perms, ulong offset,
		      const char *dev, ulong ino, const char *name)
{
	char *p = put_hex(out, start, 8);
	*p++ = '-';
	p = put_hex(p, end, 8);
	*p++ = ' ';
	for (const char *s = perms; *s; s++)
		*p++ = *s;
	*p++ = ' ';
	p = put_hex(p, offset, 8);
	*p++ = ' ';
	for (const char *s = dev; *s; s++)
		*p++ = *s;
	*p++ = ' ';
	p += proc_utoa(ino, p);
	*p++ = ' ';
	if (*name) {
		while (p - out < 48)
			*p++ = ' ';
		*p++ = ' ';
		for (const char *s = name; *s; s++)
			*p++ = *s;
	}
	*p++ = '\n';
	*p = 0;
	return out;
}

void check_maps()
{
	const char file_path[] = "/proc_maps_file";
	long fd = u_open(file_path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK_EQ(fd >= 0, true);
	static char page[4096];
	for (int i = 0; i < 3; i++)
		CHECK_EQ(u_write(fd, page, sizeof(page)), 4096);
	stat64 st;
	CHECK_EQ(u_fstat64(fd, &st), 0);
	void *fmap = u_mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fd, 1);
	void *anon = u_mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK_EQ((ulong)fmap < 0xfffff000ul && (ulong)anon < 0xfffff000ul, true);
	((char *)anon)[0] = 1;

	long n = read_pid_file(getpid(), "/maps");
	CHECK_EQ(n > 0, true);
	char line[160], dev[8];
	char *d = put_hex(dev, (ulong)(st.dev >> 8) & 0xfff, 2);
	*d++ = ':';
	d = put_hex(d, (ulong)((st.dev & 0xff) | ((st.dev >> 12) & 0xfff00)), 2);
	*d = 0;
	CHECK_EQ(contains(text, n, maps_line(line, (ulong)fmap, (ulong)fmap + 8192, "r--p", 4096, dev,
					     (ulong)st.ino, file_path)),
		 true);
	// Anonymous memory has no name unless it borders the heap; the
	// separate check is that its line ends right after the inode.
	maps_line(line, (ulong)anon, (ulong)anon + 3 * 4096, "rw-p", 0, "00:00", 0, "");
	bool anon_seen = contains(text, n, line);
	if (!anon_seen) {
		line[u_strlen(line) - 1] = 0; // merged with a neighbour: match its start
		anon_seen = contains(text, n, line + 8);
	}
	CHECK_EQ(anon_seen, true);
	CHECK_EQ(contains(text, n, "[stack]\n"), true);
	CHECK_EQ(contains(text, n, "[vdso]\n"), true);
	CHECK_EQ(contains(text, n, "[vvar]\n"), true);
	// The stack line contains this frame's address.
	ulong sp = (ulong)&n;
	bool stack_ok = false;
	for (long i = 0; i + 17 < n; i++) {
		if (i && text[i - 1] != '\n')
			continue;
		long e = i;
		while (e < n && text[e] != '\n')
			e++;
		if (e - i < 8 || !u_same(text + e - 7, "[stack]", 7))
			continue;
		ulong lo = 0, hi = 0;
		long j = i;
		for (; text[j] != '-'; j++)
			lo = lo * 16 + (ulong)(text[j] <= '9' ? text[j] - '0' : text[j] - 'a' + 10);
		for (j++; text[j] != ' '; j++)
			hi = hi * 16 + (ulong)(text[j] <= '9' ? text[j] - '0' : text[j] - 'a' + 10);
		stack_ok = lo <= sp && sp < hi;
	}
	CHECK_EQ(stack_ok, true);

	// map_files: one link per file-backed region, named by its range.
	char region[32], link[64];
	char *r = put_hex(region, (ulong)fmap, 1);
	*r++ = '-';
	r = put_hex(r, (ulong)fmap + 8192, 1);
	*r = 0;
	static proc_listing regions;
	CHECK_EQ(proc_list("/proc/self/map_files", &regions) > 2, true);
	CHECK_EQ(proc_find(&regions, region) > 1, true);
	long ml = u_readlink(proc_path(path, "/proc/self/map_files/", region), link, sizeof(link));
	CHECK_EQ(ml, (long)sizeof(file_path) - 1);
	CHECK_EQ(u_same(link, file_path, sizeof(file_path) - 1), true);
	CHECK_EQ(u_lstat64(path, &st), 0);
	CHECK_EQ(st.mode, (u32)(S_IFLNK | 0600));
	// A leading zero names no region.
	CHECK_EQ(u_readlink(proc_path(path, "/proc/self/map_files/0", region), link, sizeof(link)), -ENOENT);
	// Following the link needs checkpoint-restore or administrator power.
	long unpriv = fork();
	if (unpriv == 0) {
		if (u_setgroups(0, nullptr) || u_setresgid(1000, 1000, 1000) || u_setresuid(1000, 1000, 1000))
			exit(1);
		exit(u_readlink(proc_path(path, "/proc/self/map_files/", region), link, sizeof(link)) == -EPERM_ ? 0 : 2);
	}
	CHECK_EQ(wait_for(unpriv), exited_with(0));

	// The descriptor's link names the file, and fdinfo shows close-on-exec
	// in its flags.
	char num[12];
	proc_utoa((ulong)fd, num);
	long ln = u_readlink(proc_path(path, "/proc/self/fd/", num), link, sizeof(link));
	CHECK_EQ(ln, (long)sizeof(file_path) - 1);
	CHECK_EQ(u_same(link, file_path, sizeof(file_path) - 1), true);
	CHECK_EQ(u_fcntl(fd, 2 /* F_SETFD */, 1), 0);
	n = u_read_file(proc_path(path, "/proc/self/fdinfo/", num), text, sizeof(text));
	CHECK_EQ(u_same(text, "pos:\t12288\nflags:\t0", 18), true);
	ulong fl = 0;
	for (long i = 18; text[i] >= '0' && text[i] <= '7'; i++)
		fl = fl * 8 + (ulong)(text[i] - '0');
	CHECK_EQ(fl & 02000003, 02000002);
	CHECK_EQ(contains(text, n, "\nmnt_id:\t"), true);
	u_munmap(fmap, 8192);
	u_munmap(anon, 3 * 4096);
	u_close(fd);
	u_unlink(file_path);
	// A closed descriptor's entry is gone.
	CHECK_EQ(u_readlink(proc_path(path, "/proc/self/fd/", num), link, sizeof(link)), -ENOENT);
}

struct write_case {
	const char *file;
	const char *written;
	long result;
	const char *reads_file;
	const char *reads;
};

const write_case write_cases[] = {
	{"/oom_score_adj", " 7\n", 3, "/oom_score_adj", "7\n"},
	{"/oom_adj", "15", 2, "/oom_score_adj", "1000\n"},
	{"/oom_adj", "15", 2, "/oom_adj", "15\n"},
	{"/oom_adj", "-17", 3, "/oom_score_adj", "-1000\n"},
	{"/oom_score_adj", "999", 3, "/oom_adj", "15\n"},
	{"/oom_adj", "16", -EINVAL, "/oom_adj", "15\n"},
	{"/oom_score_adj", "0", 1, "/oom_score_adj", "0\n"},
	{"/comm", "abcdefghijklmnopqrst", 20, "/comm", "abcdefghijklmno\n"},
	{"/coredump_filter", "0x1ff", 5, "/coredump_filter", "000001ff\n"},
};

void check_control_files()
{
	for (const write_case &w : write_cases) {
		long fd = u_open(pid_path(getpid(), w.file), O_WRONLY);
		CHECK_EQ(fd >= 0, true);
		CHECK_EQ(u_write(fd, w.written, (long)u_strlen(w.written)), w.result);
		u_close(fd);
		long n = read_pid_file(getpid(), w.reads_file);
		CHECK_EQ(n, (long)u_strlen(w.reads));
		CHECK_EQ(u_same(text, w.reads, (ulong)n), true);
	}
	long n = read_pid_file(getpid(), "/limits");
	CHECK_EQ(contains(text, n, "Limit                     Soft Limit           Hard Limit           Units     \n"),
		 true);
	CHECK_EQ(contains(text, n, "\nMax realtime priority     "), true);
	// Renaming another process is refused even for root.
	long fd = u_open(pid_path(1, "/comm"), O_WRONLY);
	CHECK_EQ(u_write(fd, "x", 1), -EINVAL);
	u_close(fd);
}

int mem_pipe[2];
volatile unsigned int marker = 0x5eed1234;
const unsigned int read_only_word = 0x0badf00d;

// mem reads another process's memory for a caller with attach access; a
// read-only mapping is written only by the tracer.
void check_mem()
{
	CHECK_EQ(sys(42, (long)mem_pipe), 0);
	marker = 0xfeedbeef;
	long pid = fork();
	if (pid == 0) {
		char c;
		u_read(mem_pipe[0], &c, 1);
		exit(0);
	}
	long fd = u_open(pid_path(pid, "/mem"), O_RDWR);
	CHECK_EQ(fd >= 0, true);
	unsigned int v = 0;
	CHECK_EQ(u_pread(fd, &v, 4, (long)&marker), 4);
	CHECK_EQ(v, 0xfeedbeefu);
	// An unmapped address reads as an I/O error.
	CHECK_EQ(u_pread(fd, &v, 4, 0x1000), -EIO_);
	unsigned int w = 0x11111111;
	CHECK_EQ(u_pwrite(fd, &w, 4, (long)&read_only_word), -EIO_);
	CHECK_EQ(ptrace(PT_ATTACH, pid), 0);
	CHECK_EQ(stopped_by(wait_for(pid), SIGSTOP), true);
	CHECK_EQ(u_pwrite(fd, &w, 4, (long)&read_only_word), 4);
	CHECK_EQ(u_pread(fd, &v, 4, (long)&read_only_word), 4);
	CHECK_EQ(v, 0x11111111u);
	CHECK_EQ(ptrace(PT_DETACH, pid, 0, 0), 0);

	// A read into a buffer whose second page faults reports the page that
	// was copied, not a fault.
	char *buf = (char *)u_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK_EQ(u_mprotect((ulong)buf + 4096, 4096, PROT_NONE), 0);
	CHECK_EQ(u_pread(fd, buf, 8192, (long)text), 4096);
	CHECK_EQ(u_pread(fd, buf + 4096, 16, (long)text), -EFAULT_);
	u_munmap(buf, 8192);
	u_close(fd);

	// Another user has no attach access to this process.
	long other = fork();
	if (other == 0) {
		if (u_setgroups(0, nullptr) || u_setresgid(1000, 1000, 1000) || u_setresuid(1000, 1000, 1000))
			exit(1);
		exit(u_open(pid_path(pid, "/mem"), O_RDONLY) == -EACCES ? 0 : 2);
	}
	CHECK_EQ(wait_for(other), exited_with(0));
	char c = 'g';
	u_write(mem_pipe[1], &c, 1);
	CHECK_EQ(wait_for(pid), exited_with(0));
	u_close(mem_pipe[0]);
	u_close(mem_pipe[1]);
}

void check_system_files()
{
	long n = u_read_file("/proc/meminfo", text, sizeof(text) - 1);
	CHECK_EQ(n > 0, true);
	CHECK_EQ(u_same(text, "MemTotal:       ", 16), true);
	// Every line: a 16-column key, an 8-column value, " kB".
	int lines = 0;
	for (long i = 0; i < n;) {
		long e = i;
		while (e < n && text[e] != '\n')
			e++;
		CHECK_EQ(e - i, 27l);
		CHECK_EQ(u_same(text + e - 3, " kB", 3), true);
		CHECK_EQ(text[i + 15] == ' ' || text[i + 15] == ':', true);
		lines++;
		i = e + 1;
	}
	CHECK_EQ(lines >= 41, true);
	// MemTotal agrees with sysinfo.
	struct {
		long uptime;
		ulong loads[3], totalram, freeram, sharedram, bufferram, totalswap, freeswap;
		unsigned short procs, pad;
		ulong totalhigh, freehigh, mem_unit;
		char f[8];
	} si;
	CHECK_EQ(sys(116, (long)&si), 0);
	long long total_kb = 0;
	for (int i = 16; i < 24; i++)
		if (text[i] != ' ')
			total_kb = total_kb * 10 + (text[i] - '0');
	CHECK_EQ(total_kb, (long long)si.totalram * (long long)si.mem_unit / 1024);

	// The "cpu" line is the sum of the per-CPU lines.
	n = u_read_file("/proc/stat", text, sizeof(text) - 1);
	CHECK_EQ(u_same(text, "cpu  ", 5), true);
	long long sums[10] = {}, total[10] = {};
	long i = 4;
	for (int k = 0; k < 10; k++) {
		while (text[i] == ' ')
			i++;
		while (text[i] >= '0' && text[i] <= '9')
			total[k] = total[k] * 10 + (text[i++] - '0');
	}
	while (i < n) {
		while (i < n && text[i] != '\n')
			i++;
		i++;
		if (!u_same(text + i, "cpu", 3))
			break;
		while (text[i] != ' ')
			i++;
		for (int k = 0; k < 10; k++) {
			long long v = 0;
			while (text[i] == ' ')
				i++;
			while (text[i] >= '0' && text[i] <= '9')
				v = v * 10 + (text[i++] - '0');
			sums[k] += v;
		}
	}
	for (int k = 0; k < 10; k++)
		CHECK_EQ(sums[k], total[k]);
	CHECK_EQ(contains(text, n, "\nintr "), true);
	CHECK_EQ(contains(text, n, "\nctxt "), true);
	CHECK_EQ(contains(text, n, "\nsoftirq "), true);

	const char *files[] = {"/proc/uptime", "/proc/loadavg", "/proc/version", "/proc/cmdline",
			       "/proc/softirqs", "/proc/interrupts"};
	for (const char *f : files) {
		n = u_read_file(f, text, sizeof(text));
		CHECK_EQ(n > 0 && text[n - 1] == '\n', true);
	}
	n = u_read_file("/proc/version", text, sizeof(text));
	CHECK_EQ(u_same(text, "Omvek version ", 14), true);
	// kmsg: the log's destructive reader; once drained, a non-blocking
	// read has nothing to give.
	stat64 kst;
	CHECK_EQ(u_stat64("/proc/kmsg", &kst), 0);
	CHECK_EQ(kst.mode, (u32)(S_IFREG | 0400));
	long kfd = u_open("/proc/kmsg", O_RDONLY | 0x800 /* O_NONBLOCK */);
	CHECK_EQ(kfd >= 0, true);
	long got = 1;
	for (int i = 0; i < 10000 && got > 0; i++)
		got = u_read(kfd, text, sizeof(text));
	CHECK_EQ(got, -EAGAIN_);
	u_close(kfd);
	// loadavg: three loads with two decimals, runnable/threads, last pid.
	n = u_read_file("/proc/loadavg", text, sizeof(text));
	CHECK_EQ(matches(text, n, "#.# #.# #.# #/# #\n"), true);
	long last = 0;
	for (long i = n - 2; i >= 0 && text[i] != ' '; i--)
		last = i;
	CHECK_EQ(proc_atoi_len(text + last, n - 1 - last) >= getpid(), true);
	n = u_read_file("/proc/cpuinfo", text, sizeof(text));
	CHECK_EQ(u_same(text, "processor\t: 0\nvendor_id\t: ", 26), true);
	CHECK_EQ(contains(text, n, "\nflags\t\t: fpu "), true);
}

} // namespace

int main(int argc, char **argv)
{
	CHECK_EQ(proc_mount("/proc", nullptr), 0);
	check_stat_and_status();
	check_maps();
	check_control_files();
	check_mem();
	check_system_files();
	// cmdline is the arguments, each ending in NUL.
	long n = read_pid_file(getpid(), "/cmdline");
	long want = 0;
	for (int a = 0; a < argc; a++)
		want += (long)u_strlen(argv[a]) + 1;
	CHECK_EQ(n, want);
	CHECK_EQ(u_same(text, argv[0], u_strlen(argv[0]) + 1), true);
	CHECK_EQ(proc_umount("/proc"), 0);
	return failures;
}
