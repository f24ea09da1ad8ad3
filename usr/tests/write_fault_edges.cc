// Writes to a regular file from a source that runs into an unmapped page:
// write, writev and pwrite64 each return at once with the bytes before the
// hole (and the file holds exactly those), or -EFAULT when not one byte
// can be read. Each case runs in a child under a deadline, so a writer
// that hangs fails its case and is then sent SIGKILL, which must end it.
// Last, SIGKILL ends writers blocked on a full pipe.
#include "../lib/u.h"

namespace {

enum : long { NR_writev = 146 };

struct iovec_rec {
	ulong base;
	ulong len;
};

// Two readable pages; the page after them is unmapped.
ulong area;
ulong hole;

enum class call { write, writev, pwrite64 };

struct edge_case {
	const char *name;
	call how;
	long src_from_hole;	// source start relative to the hole (negative: before it)
	ulong count;
	u64 file_pos;		// pwrite64's position
	long want;		// bytes, or -EFAULT
	ulong lead;		// writev: good bytes in a first segment
	bool prefill;		// the file holds data first, which must survive
};

// The bytes before the hole, counted from the source start.
constexpr edge_case cases[] = {
	{"whole page then hole", call::write, -4096, 4096, 0, 4096, 0, false},
	{"one byte over the edge", call::write, -4096, 4097, 0, 4096, 0, false},
	{"page and a bit, odd start", call::write, -4096 - 0x61, 0x1100, 0, 4096 + 0x61, 0, false},
	{"short tail into the hole", call::write, -0x61, 0x1100, 0, 0x61, 0, false},
	{"last byte then hole", call::write, -1, 2, 0, 1, 0, false},
	{"starts in the hole", call::write, 0, 1, 0, -EFAULT, 0, false},
	{"starts in the hole, long", call::write, 100, 0x3000, 0, -EFAULT, 0, false},
	{"writev, second segment hits the hole", call::writev, -5, 100, 0, 10 + 5, 10, false},
	{"writev, empty segment then the hole", call::writev, 0, 100, 0, -EFAULT, 0, false},
	{"writev, good segment then the hole", call::writev, 0, 100, 0, 10, 10, false},
	{"pwrite64 across a file page", call::pwrite64, -0x61, 0x1100, 4000, 0x61, 0, false},
	{"pwrite64 page and a bit", call::pwrite64, -4096 - 0x61, 0x1100, 4000, 4096 + 0x61, 0, false},
	{"pwrite64 into the hole", call::pwrite64, 0, 8, 4095, -EFAULT, 0, false},
	{"short tail over file data", call::write, -0x61, 0x1100, 0, 0x61, 0, true},
	{"pwrite64 over file data", call::pwrite64, -4096 - 0x61, 0x1100, 4000, 4096 + 0x61, 0, true},
	{"last byte over file data", call::pwrite64, -1, 2, 5, 1, 0, true},
};

u8 pattern_at(ulong addr) { return (u8)(addr * 7 + (addr >> 9)); }

long do_call(long fd, const edge_case &c)
{
	ulong src = hole + (ulong)c.src_from_hole;
	switch (c.how) {
	case call::write:
		return u_write(fd, (const void *)src, c.count);
	case call::pwrite64:
		return u_pwrite(fd, (const void *)src, c.count, c.file_pos);
	case call::writev: {
		// Good bytes from the start of the area, then the case's source.
		static iovec_rec iov[2];
		iov[0] = {area, c.lead};
		iov[1] = {src, c.count};
		return sys(NR_writev, fd, (long)iov, 2);
	}
	}
	return -EINVAL;
}

constexpr u8 old_byte = 'Z';
constexpr long prefill_size = 0x3000;

// The bytes the file must hold after a write of n bytes: the source's
// where it was written, the old bytes (or the zeroes of a hole) elsewhere.
bool file_holds(long fd, const edge_case &c, long n)
{
	static u8 got[0x4000];
	long have = u_pread(fd, got, sizeof(got), 0);
	long start = c.how == call::pwrite64 ? (long)c.file_pos : 0;
	long end = start + (n > 0 ? n : 0);
	long size = c.prefill ? prefill_size : 0;
	if (n > 0 && end > size)
		size = end;
	if (have != size)
		return false;
	ulong src = hole + (ulong)c.src_from_hole;
	for (long at = 0; at < size; at++) {
		u8 want = c.prefill ? old_byte : 0;
		if (at >= start && at < end) {
			long i = at - start;
			ulong from = c.how == call::writev && (ulong)i < c.lead ? area + (ulong)i
				   : src + (ulong)i - (c.how == call::writev ? c.lead : 0);
			want = pattern_at(from);
		}
		if (got[at] != want)
			return false;
	}
	return true;
}

// Polls for pid's end for up to ms milliseconds; its wait status, or -1.
long wait_deadline(long pid, long ms)
{
	for (long waited = 0; waited <= ms; waited += 10) {
		int status = 0;
		long r = wait4(pid, &status, WNOHANG);
		if (r == pid)
			return status;
		if (r < 0)
			return -1;
		nanosleep_ms(10);
	}
	return -1;
}

// Each case has its own file, so one writer that hangs holding its inode
// lock does not hold up the next case.
void run_case(const edge_case &c, int index)
{
	char path[] = "/wfe_file_?";
	path[10] = (char)('a' + index);
	long fd = u_open(path, O_CREAT | O_RDWR | O_TRUNC, 0644);
	CHECK_EQ(fd >= 0, 1);
	if (c.prefill) {
		static u8 old[prefill_size];
		for (u8 &b : old)
			b = old_byte;
		CHECK_EQ(u_write(fd, old, sizeof(old)), prefill_size);
		CHECK_EQ(u_lseek(fd, 0, SEEK_SET), 0);
	}
	int result[2];
	CHECK_EQ(u_pipe2(result, 0), 0);
	long pid = fork();
	if (pid == 0) {
		long r = do_call(fd, c);
		(void)u_write(result[1], &r, sizeof(r));
		exit(0);
	}
	long status = wait_deadline(pid, 3000);
	bool returned = status >= 0;
	if (!returned) {
		put("write_fault_edges: ");
		put(c.name);
		put(": the writer did not return\n");
		failures++;
		// A fatal signal must end it even then.
		kill(pid, SIGKILL);
		CHECK_EQ(wait_deadline(pid, 3000), killed_by(SIGKILL));
	} else {
		long r = 0;
		CHECK_EQ(u_read(result[0], &r, sizeof(r)), (long)sizeof(r));
		if (r != c.want || !file_holds(fd, c, r)) {
			put("write_fault_edges: ");
			put(c.name);
			put(": returned ");
			put_num(r);
			put(", expected ");
			put_num(c.want);
			put(r == c.want ? " (the file's bytes differ)\n" : "\n");
			failures++;
		}
	}
	u_close(result[0]);
	u_close(result[1]);
	u_close(fd);
	if (returned) {
		// The inode lock is free again: truncating opens do not block.
		fd = u_open(path, O_RDWR | O_TRUNC);
		CHECK_EQ(fd >= 0, 1);
		u_close(fd);
	}
	u_unlink(path);
}

// Writers sleeping on a full pipe die of SIGKILL.
void killed_while_blocked()
{
	int p[2];
	CHECK_EQ(u_pipe2(p, 0), 0);
	long pids[3];
	for (long &pid : pids) {
		pid = fork();
		if (pid == 0) {
			static u8 chunk[4096];
			for (;;)
				(void)u_write(p[1], chunk, sizeof(chunk));
		}
	}
	nanosleep_ms(100);
	for (long pid : pids)
		kill(pid, SIGKILL);
	for (long pid : pids)
		CHECK_EQ(wait_deadline(pid, 3000), killed_by(SIGKILL));
	u_close(p[0]);
	u_close(p[1]);
}

} // namespace

int main(int, char **)
{
	long a = mmap_anon(0, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
	CHECK_EQ(a > 0, 1);
	if (a <= 0)
		return failures;
	area = (ulong)a;
	hole = area + 2 * PAGE;
	CHECK_EQ(munmap(hole, PAGE), 0);
	for (ulong i = 0; i < 2 * PAGE; i++)
		*(volatile u8 *)(area + i) = pattern_at(area + i);
	for (int i = 0; i < (int)(sizeof(cases) / sizeof(cases[0])); i++)
		run_case(cases[i], i);
	killed_while_blocked();
	return failures;
}
