// /dev/kmsg: one structured record per read, byte for byte
// ("prio,seq,usec,-;text\n" with escapes), the write side's "<N>" prefix
// rules and limits, the seek positions, -EPIPE after lost records, a read
// too small for a record, poll, the per-file rate limit and the wake-up of a
// sleeping reader.
#include "../lib/u.h"

namespace {

const char node[] = "/kmsg_records_node";
const char empty_node[] = "/kmsg_records_none";
char rec[4096];

long open_kmsg(long flags)
{
	long fd = u_open(node, flags);
	CHECK_EQ(fd >= 0, 1);
	return fd;
}

// One write through a fresh descriptor (clear of the per-file limit).
void log_text(const char *text)
{
	long fd = open_kmsg(O_WRONLY);
	CHECK_EQ(u_write(fd, text, u_strlen(text)), (long)u_strlen(text));
	u_close(fd);
}

char *put_dec(char *p, u64 v)
{
	char tmp[24];
	int n = 0;
	do {
		tmp[n++] = (char)('0' + v % 10);
		v /= 10;
	} while (v);
	while (n)
		*p++ = tmp[--n];
	return p;
}

bool parse_dec(const char *&p, u64 *v)
{
	if (*p < '0' || *p > '9')
		return false;
	*v = 0;
	while (*p >= '0' && *p <= '9')
		*v = *v * 10 + (u64)(*p++ - '0');
	return true;
}

struct record {
	u64 prio, seq, usec;
	const char *text;	// after ';'
	long text_len;		// up to and with the newline
};

// Reads the header of a record of n bytes; checks that it is whole.
bool parse(const char *r, long n, record *out)
{
	const char *p = r;
	if (!parse_dec(p, &out->prio) || *p++ != ',' || !parse_dec(p, &out->seq) || *p++ != ',' ||
	    !parse_dec(p, &out->usec) || *p++ != ',' || *p++ != '-' || *p++ != ';')
		return false;
	out->text = p;
	out->text_len = n - (p - r);
	return out->text_len > 0 && r[n - 1] == '\n';
}

// The record the reader finds next must be exactly prio, seq, usec and
// text as built here.
void expect_exact(const char *r, long n, u64 prio, const record &got, const char *text)
{
	char want[2048];
	char *p = put_dec(want, prio);
	*p++ = ',';
	p = put_dec(p, got.seq);
	*p++ = ',';
	p = put_dec(p, got.usec);
	*p++ = ',';
	*p++ = '-';
	*p++ = ';';
	for (const char *t = text; *t; t++)
		*p++ = *t;
	*p++ = '\n';
	CHECK_EQ(n, p - want);
	CHECK_EQ(u_same(r, want, (ulong)n), 1);
}

// Reads the next record into rec; returns its length or the error.
long next(long fd, record *r)
{
	long n = u_read(fd, rec, sizeof(rec));
	if (n > 0)
		CHECK_EQ(parse(rec, n, r), 1);
	return n;
}

void formats_and_prefixes()
{
	long fd = open_kmsg(O_RDONLY | O_NONBLOCK);
	CHECK_EQ(u_lseek(fd, 0, SEEK_END), 0);
	CHECK_EQ(u_read(fd, rec, sizeof(rec)), -EAGAIN);

	struct {
		const char *written;
		u64 prio;
		const char *text;
	} cases[] = {
		{"<14>kmsg_records: hello\n", 14, "kmsg_records: hello"},
		{"<6>kmsg_records: kernel facility replaced\n", 14, "kmsg_records: kernel facility replaced"},
		{"kmsg_records: no prefix\n", 12, "kmsg_records: no prefix"},
		{"<30>kmsg_records: facility 3\n", 30, "kmsg_records: facility 3"},
		{"<2086>kmsg_records: low 11 bits\n", 38, "kmsg_records: low 11 bits"},
		{"<>kmsg_records: no number\n", 12, "<>kmsg_records: no number"},
		{"<7x>kmsg_records: bad end\n", 12, "<7x>kmsg_records: bad end"},
		{"<13>kmsg_records: tab\there, back\\slash, \x7f\n", 13,
		 "kmsg_records: tab\\x09here, back\\x5cslash, \\x7f"},
		{"<13>kmsg_records: two\nlines\n", 13, "kmsg_records: two\\x0alines"},
	};
	u64 last_seq = 0;
	bool first = true;
	for (auto &c : cases) {
		log_text(c.written);
		record r = {};
		long n = next(fd, &r);
		CHECK_EQ(n > 0, 1);
		if (n <= 0)
			continue;
		expect_exact(rec, n, c.prio, r, c.text);
		if (!first)
			CHECK_EQ(r.seq, last_seq + 1);
		first = false;
		last_seq = r.seq;
	}
	CHECK_EQ(u_read(fd, rec, sizeof(rec)), -EAGAIN);
	u_close(fd);
}

// A read too small for the record loses that record: the next read
// returns the one after it.
void small_read_and_limits()
{
	long fd = open_kmsg(O_RDWR | O_NONBLOCK);
	CHECK_EQ(u_lseek(fd, 0, SEEK_END), 0);
	log_text("<13>kmsg_records: does not fit\n");
	log_text("<13>kmsg_records: after it\n");
	CHECK_EQ(u_read(fd, rec, 10), -EINVAL);
	record r = {};
	long n = next(fd, &r);
	CHECK_EQ(n > 0 && u_same(r.text, "kmsg_records: after it\n", 23), 1);

	static char big[1100];
	for (char &c : big)
		c = 'k';
	CHECK_EQ(u_write(fd, big, 1025), -EINVAL);
	big[0] = '<', big[1] = '1', big[2] = '5', big[3] = '>';
	big[1023] = '\n';
	CHECK_EQ(u_write(fd, big, 1024), 1024);
	n = next(fd, &r);
	CHECK_EQ(n > 0 && r.prio == 15 && r.text_len == 1020, 1);

	CHECK_EQ(u_lseek(fd, 1, SEEK_SET), -ESPIPE);
	CHECK_EQ(u_lseek(fd, 0, SEEK_CUR), -EINVAL);
	CHECK_EQ(u_lseek(fd, 0, 4), -EINVAL);
	u_close(fd);
}

void seek_positions()
{
	long fd = open_kmsg(O_RDONLY | O_NONBLOCK);
	record r = {};
	// The oldest record.
	CHECK_EQ(u_lseek(fd, 0, SEEK_SET), 0);
	CHECK_EQ(next(fd, &r) > 0, 1);
	u64 oldest = r.seq;
	CHECK_EQ(u_lseek(fd, 0, SEEK_END), 0);
	log_text("<13>kmsg_records: before the clear\n");
	CHECK_EQ(next(fd, &r) > 0, 1);
	CHECK_EQ(r.seq > oldest, 1);
	// The clear point: the first record after a syslog clear.
	CHECK_EQ(u_syslog(5), 0);
	log_text("<13>kmsg_records: after the clear\n");
	CHECK_EQ(u_lseek(fd, 0, SEEK_DATA_), 0);
	long n = next(fd, &r);
	CHECK_EQ(n > 0 && u_same(r.text, "kmsg_records: after the clear\n", 30), 1);
	CHECK_EQ(u_read(fd, rec, sizeof(rec)), -EAGAIN);
	u_close(fd);
}

// Overwritten records: poll says so, one read gives -EPIPE, the next goes
// on with the oldest record there is.
void lost_records()
{
	long fd = open_kmsg(O_RDONLY | O_NONBLOCK);
	CHECK_EQ(u_lseek(fd, 0, SEEK_END), 0);
	pollfd_rec p = {(int)fd, (short)(POLLIN | POLLRDNORM | POLLPRI), 0};
	CHECK_EQ(u_poll(&p, 1, 0), 0);
	log_text("<13>kmsg_records: about to be lost\n");
	p.revents = 0;
	CHECK_EQ(u_poll(&p, 1, 0), 1);
	CHECK_EQ(p.revents, (short)(POLLIN | POLLRDNORM));

	// Debug-level user records: they stay off the consoles.
	static char line[1001];
	for (char &c : line)
		c = 'x';
	line[0] = '<', line[1] = '1', line[2] = '5', line[3] = '>';
	long size = u_syslog(10);
	long writes = size / 900 + 64;
	long w = -1;
	for (long i = 0; i < writes; i++) {
		if (i % 10 == 0) {
			if (w >= 0)
				u_close(w);
			w = open_kmsg(O_WRONLY);
		}
		CHECK_EQ(u_write(w, line, sizeof(line)), (long)sizeof(line));
	}
	u_close(w);

	p.revents = 0;
	CHECK_EQ(u_poll(&p, 1, 0), 1);
	CHECK_EQ(p.revents, (short)(POLLIN | POLLRDNORM | POLLERR | POLLPRI));
	CHECK_EQ(u_read(fd, rec, sizeof(rec)), -EPIPE);
	record r = {};
	CHECK_EQ(next(fd, &r) > 0, 1);
	CHECK_EQ(r.prio, 15);
	u_close(fd);
}

// Ten writes per five seconds per file; the rest are accepted, dropped and
// counted when the file is closed.
void rate_limit()
{
	long fd = open_kmsg(O_RDONLY | O_NONBLOCK);
	CHECK_EQ(u_lseek(fd, 0, SEEK_END), 0);
	long w = open_kmsg(O_WRONLY);
	for (int i = 0; i < 12; i++)
		CHECK_EQ(u_write(w, "<13>kmsg_records: limited\n", 26), 26);
	u_close(w);
	record r = {};
	int limited = 0;
	long n;
	const char *last = nullptr;
	long last_len = 0;
	while ((n = next(fd, &r)) > 0) {
		if (u_same(r.text, "kmsg_records: limited\n", 22))
			limited++;
		last = r.text;
		last_len = r.text_len;
	}
	CHECK_EQ(limited, 10);
	static const char report[] = "printk: kmsg_records: 2 output lines suppressed due to ratelimiting\n";
	CHECK_EQ(last_len, (long)sizeof(report) - 1);
	CHECK_EQ(last && u_same(last, report, sizeof(report) - 1), 1);
	CHECK_EQ(r.prio, 4);
	u_close(fd);
}

void reader_wakes()
{
	long pid = fork();
	if (pid == 0) {
		long fd = u_open(node, O_RDONLY);
		u_lseek(fd, 0, SEEK_END);
		long n = u_read(fd, rec, sizeof(rec));
		record r = {};
		exit(n > 0 && parse(rec, n, &r) && u_same(r.text, "kmsg_records: wake\n", 19) ? 0 : 1);
	}
	CHECK_EQ(pid > 0, 1);
	// The child may seek to the end after a record was written: write
	// until it has one.
	int status = -1;
	long done = 0;
	for (int i = 0; i < 20 && !done; i++) {
		nanosleep_ms(50);
		log_text("<13>kmsg_records: wake\n");
		for (int j = 0; j < 5 && !done; j++) {
			done = waitpid(pid, &status, WNOHANG);
			if (!done)
				nanosleep_ms(10);
		}
	}
	if (!done) {
		put("kmsg_records: the sleeping reader was not woken\n");
		failures++;
		kill(pid, SIGKILL);
		waitpid(pid, &status, 0);
		return;
	}
	CHECK_EQ(status, exited_with(0));
}

} // namespace

int main(int, char **)
{
	u_unlink(node);
	u_unlink(empty_node);
	CHECK_EQ(u_mknod(node, S_IFCHR | 0600, u_mkdev(1, 11)), 0);
	CHECK_EQ(u_mknod(empty_node, S_IFCHR | 0600, u_mkdev(1, 10)), 0);
	CHECK_EQ(u_open(empty_node, O_RDONLY), -ENXIO);
	formats_and_prefixes();
	small_read_and_limits();
	seek_positions();
	rate_limit();
	reader_wakes();
	lost_records();
	u_unlink(node);
	u_unlink(empty_node);
	return failures;
}
