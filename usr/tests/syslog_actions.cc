// syslog(2): the plain record format byte for byte, reading all and
// clearing, the destructive reader (partial reads, the unread count, the
// wake-up of a sleeping reader), argument checks and the permission rules
// with dmesg_restrict at its default of 1.
#include "../lib/u.h"

namespace {

enum : int { READ = 2, READ_ALL = 3, READ_CLEAR = 4, CLEAR = 5, CONSOLE_OFF = 6, CONSOLE_ON = 7,
	     CONSOLE_LEVEL = 8, SIZE_UNREAD = 9, SIZE_BUFFER = 10 };
enum : int { CAP_SYS_ADMIN = 21, CAP_SYSLOG = 34 };
enum : u32 { CAP_V3 = 0x20080522 };

const char node[] = "/syslog_kmsg";
char *buf;
long buf_size;

// One record through /dev/kmsg; a fresh descriptor each time keeps clear
// of the per-file rate limit.
void log_text(const char *text)
{
	long fd = u_open(node, O_WRONLY);
	CHECK_EQ(fd >= 0, 1);
	CHECK_EQ(u_write(fd, text, u_strlen(text)), (long)u_strlen(text));
	u_close(fd);
}

// The last occurrence of needle in the first n bytes of hay, or null.
const char *find_last(const char *hay, long n, const char *needle)
{
	long m = (long)u_strlen(needle);
	for (long i = n - m; i >= 0; i--)
		if (u_same(hay + i, needle, m))
			return hay + i;
	return nullptr;
}

// Checks that the line starting at p is "<prio>[sssss.uuuuuu] " followed by
// text and a newline, and returns the line's length (0 on a mismatch).
long check_plain_line(const char *p, const char *prio, const char *text)
{
	long n = (long)u_strlen(prio);
	if (!u_same(p, prio, n) || p[n] != '[')
		return 0;
	const char *q = p + n + 1;
	// Seconds: right-aligned in at least five places.
	long digits = 0, width = 0;
	while (*q == ' ') {
		q++;
		width++;
	}
	while (*q >= '0' && *q <= '9') {
		q++;
		digits++;
	}
	if (!digits || width + digits < 5 || *q++ != '.')
		return 0;
	for (int i = 0; i < 6; i++, q++)
		if (*q < '0' || *q > '9')
			return 0;
	if (q[0] != ']' || q[1] != ' ')
		return 0;
	q += 2;
	long t = (long)u_strlen(text);
	if (!u_same(q, text, t) || q[t] != '\n')
		return 0;
	return q + t + 1 - p;
}

// The start of the line that contains p.
const char *line_start(const char *base, const char *p)
{
	while (p > base && p[-1] != '\n')
		p--;
	return p;
}

void argument_checks()
{
	long size = u_syslog(SIZE_BUFFER);
	CHECK_EQ(size >= 131072, 1);
	CHECK_EQ(size & (size - 1), 0);
	CHECK_EQ(u_syslog(11), -EINVAL);
	CHECK_EQ(u_syslog(-1), -EINVAL);
	CHECK_EQ(u_syslog(0), 0);
	CHECK_EQ(u_syslog(1), 0);
	static const int reads[] = {READ, READ_ALL, READ_CLEAR};
	for (int action : reads) {
		CHECK_EQ(u_syslog(action, nullptr, 10), -EINVAL);
		CHECK_EQ(u_syslog(action, buf, -1), -EINVAL);
		CHECK_EQ(u_syslog(action, buf, 0), 0);
		CHECK_EQ(u_syslog(action, (char *)0xc0001000, 16), -EFAULT);
	}
	CHECK_EQ(u_syslog(CONSOLE_LEVEL, nullptr, 0), -EINVAL);
	CHECK_EQ(u_syslog(CONSOLE_LEVEL, nullptr, 9), -EINVAL);
	CHECK_EQ(u_syslog(CONSOLE_OFF), 0);
	CHECK_EQ(u_syslog(CONSOLE_OFF), 0);
	CHECK_EQ(u_syslog(CONSOLE_ON), 0);
	CHECK_EQ(u_syslog(CONSOLE_LEVEL, nullptr, 7), 0);
}

// Facility 1 and level 5 make priority 13; every line of a record with
// an embedded newline carries the same prefix.
void plain_format()
{
	log_text("<13>syslog_actions: plain format\n");
	log_text("<13>syslog_actions: first line\nsecond line\n");
	long n = u_syslog(READ_ALL, buf, buf_size);
	CHECK_EQ(n > 0, 1);
	const char *p = find_last(buf, n, "syslog_actions: plain format\n");
	CHECK_EQ(p != nullptr, 1);
	if (p)
		CHECK_EQ(check_plain_line(line_start(buf, p), "<13>", "syslog_actions: plain format") > 0, 1);

	p = find_last(buf, n, "syslog_actions: first line\n");
	CHECK_EQ(p != nullptr, 1);
	if (!p)
		return;
	const char *first = line_start(buf, p);
	long l1 = check_plain_line(first, "<13>", "syslog_actions: first line");
	CHECK_EQ(l1 > 0, 1);
	long l2 = check_plain_line(first + l1, "<13>", "second line");
	CHECK_EQ(l2 > 0, 1);
	// The same time stamp on both lines.
	long prefix = l1 - (long)u_strlen("syslog_actions: first line\n");
	CHECK_EQ(u_same(first, first + l1, prefix), 1);
	// The whole buffer ends with that record: nothing was logged since.
	CHECK_EQ(first + l1 + l2 == buf + n, 1);
}

void clear_point()
{
	log_text("<13>syslog_actions: before clear\n");
	CHECK_EQ(u_syslog(CLEAR), 0);
	log_text("<13>syslog_actions: after clear\n");
	long n = u_syslog(READ_ALL, buf, buf_size);
	CHECK_EQ(find_last(buf, n, "before clear") == nullptr, 1);
	CHECK_EQ(find_last(buf, n, "after clear") != nullptr, 1);

	// Read and clear: the records returned are gone from the next read.
	log_text("<13>syslog_actions: read and clear\n");
	n = u_syslog(READ_CLEAR, buf, buf_size);
	CHECK_EQ(find_last(buf, n, "read and clear") != nullptr, 1);
	n = u_syslog(READ_ALL, buf, buf_size);
	CHECK_EQ(find_last(buf, n, "read and clear") == nullptr, 1);

	// A small buffer gets the newest records that fit, whole.
	log_text("<13>syslog_actions: older one\n");
	log_text("<13>syslog_actions: newest one\n");
	n = u_syslog(READ_ALL, buf, 60);
	CHECK_EQ(n > 0 && n <= 60, 1);
	const char *p = find_last(buf, n, "syslog_actions: newest one\n");
	CHECK_EQ(p != nullptr && line_start(buf, p) == buf, 1);
	CHECK_EQ(find_last(buf, n, "older one") == nullptr, 1);
}

void drain()
{
	for (int i = 0; i < 64 && u_syslog(SIZE_UNREAD) > 0; i++)
		CHECK_EQ(u_syslog(READ, buf, buf_size) > 0, 1);
	CHECK_EQ(u_syslog(SIZE_UNREAD), 0);
}

// A 10-byte buffer takes a record in 10-byte pieces; the unread count
// goes down by what was taken.
void destructive_reads()
{
	drain();
	log_text("<13>syslog_actions: 0123456789abcdefghij\n");
	long total = u_syslog(SIZE_UNREAD);
	CHECK_EQ(total > 40, 1);
	char piece[256] = {};
	CHECK_EQ(u_syslog(READ, piece, 10), 10);
	CHECK_EQ(u_syslog(SIZE_UNREAD), total - 10);
	CHECK_EQ(u_syslog(READ, piece + 10, 10), 10);
	CHECK_EQ(u_syslog(READ, piece + 20, 200), total - 20);
	CHECK_EQ(u_syslog(SIZE_UNREAD), 0);
	CHECK_EQ(check_plain_line(piece, "<13>", "syslog_actions: 0123456789abcdefghij"), total);
}

int sleeping_reader(ulong)
{
	char local[512];
	long n = u_syslog(READ, local, sizeof(local));
	return n > 0 && find_last(local, n, "syslog_actions: wake up") ? 0 : 1;
}

// A reader that found nothing sleeps until a record arrives.
void reader_wakes()
{
	drain();
	long pid = fork();
	if (pid == 0)
		exit(sleeping_reader(0));
	CHECK_EQ(pid > 0, 1);
	nanosleep_ms(50);
	log_text("<13>syslog_actions: wake up\n");
	int status = -1;
	long done = 0;
	for (int i = 0; i < 200 && !done; i++) {
		done = waitpid(pid, &status, WNOHANG);
		if (!done)
			nanosleep_ms(10);
	}
	if (!done) {
		put("syslog_actions: the sleeping reader was not woken\n");
		failures++;
		kill(pid, SIGKILL);
		waitpid(pid, &status, 0);
		return;
	}
	CHECK_EQ(status, exited_with(0));
}

struct cap_header {
	u32 version;
	int pid;
};
struct cap_data {
	u32 effective, permitted, inheritable;
};

long keep_caps(u64 caps)
{
	cap_header h = {CAP_V3, 0};
	cap_data d[2] = {{(u32)caps, (u32)caps, 0}, {(u32)(caps >> 32), (u32)(caps >> 32), 0}};
	return sys_int80(NR_capset, (long)&h, (long)d);
}

int as_user(ulong)
{
	if (u_setresuid(1000, 1000, 1000))
		return 100;
	int bad = 0;
	bad += u_syslog(READ_ALL, buf, 100) != -EPERM;
	bad += u_syslog(SIZE_BUFFER) != -EPERM;
	bad += u_syslog(READ, buf, 100) != -EPERM;
	bad += u_syslog(CLEAR) != -EPERM;
	bad += u_open(node, O_RDONLY) != -EPERM;
	// Writing needs no privilege.
	long fd = u_open(node, O_WRONLY);
	bad += fd < 0;
	bad += u_write(fd, "<13>syslog_actions: from a user\n", 32) != 32;
	u_close(fd);
	return bad;
}

int admin_without_syslog(ulong)
{
	u64 all = (1ull << 41) - 1;
	if (keep_caps(all & ~(1ull << CAP_SYSLOG)))
		return 100;
	int bad = u_syslog(READ_ALL, buf, buf_size) <= 0;
	if (keep_caps(all & ~(1ull << CAP_SYSLOG) & ~(1ull << CAP_SYS_ADMIN)))
		return 101;
	bad += u_syslog(READ_ALL, buf, 100) != -EPERM;
	return bad;
}

void permissions()
{
	CHECK_EQ(in_child(as_user, 0), exited_with(0));
	long n = u_syslog(READ_ALL, buf, buf_size);
	CHECK_EQ(find_last(buf, n, "syslog_actions: from a user\n") != nullptr, 1);

	long pid = fork();
	if (pid == 0)
		exit(admin_without_syslog(0));
	CHECK_EQ(wait_for(pid), exited_with(0));
	n = u_syslog(READ_ALL, buf, buf_size);
	const char *p = find_last(buf, n, "Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG (deprecated).\n");
	CHECK_EQ(p != nullptr, 1);
	if (p) {
		const char *l = line_start(buf, p);
		const char *who = find_last(l, p - l, "] printk: syslog_actions (");
		CHECK_EQ(who != nullptr, 1);
	}
}

} // namespace

int main(int, char **)
{
	u_unlink(node);
	CHECK_EQ(u_mknod(node, S_IFCHR | 0666, u_mkdev(1, 11)), 0);
	CHECK_EQ(u_chmod(node, 0666), 0);
	buf_size = u_syslog(SIZE_BUFFER);
	if (buf_size <= 0)
		return 1;
	buf = (char *)mmap_anon(0, (ulong)buf_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | 0x20);
	if ((long)buf < 0)
		return 1;
	argument_checks();
	plain_format();
	clear_point();
	destructive_reads();
	reader_wakes();
	permissions();
	u_unlink(node);
	return failures;
}
