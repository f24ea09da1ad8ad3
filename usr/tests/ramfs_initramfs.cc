// The initial RAM file system as the first program sees it: the root is
// ramfs, a file of several MiB and a deep directory chain unpacked from the
// archive read back byte for byte, and file handles, which ramfs cannot
// give, are refused with the right errors.
#include "../lib/u.h"

enum : long { NR_statfs = 99, NR_name_to_handle_at = 341, NR_open_by_handle_at = 342, ESTALE = 116 };

namespace {

// Must match scripts/mkfixtures-gen.py.
constexpr long PATTERN_SIZE = 5 * 1024 * 1024 + 4097;
constexpr int DEPTH = 48;

u8 pattern(u32 i)
{
	u32 x = i ^ (i >> 13);
	x *= 0x9E3779B1u;
	return (u8)(x >> 24);
}

u8 buf[64 * 1024 + 3];

// Odd-sized sequential reads cross every page and chunk boundary, then
// scattered positioned reads check the tail and single bytes.
void check_pattern_file()
{
	const char *name = "/fixtures/gen/pattern.bin";
	CHECK_EQ(u_size_of(name), (long long)PATTERN_SIZE);
	long fd = u_open(name, O_RDONLY);
	CHECK_EQ(fd >= 0, true);
	if (fd < 0)
		return;
	long off = 0, bad = -1;
	for (;;) {
		long n = u_read(fd, buf, sizeof(buf));
		if (n <= 0) {
			CHECK_EQ(n, 0);
			break;
		}
		for (long i = 0; i < n && bad < 0; i++)
			if (buf[i] != pattern((u32)(off + i)))
				bad = off + i;
		off += n;
	}
	CHECK_EQ(bad, -1L);
	CHECK_EQ(off, PATTERN_SIZE);

	const long spots[] = {0, 4095, 4096, 1 << 20, PATTERN_SIZE - 4097, PATTERN_SIZE - 1};
	for (long at : spots) {
		u8 b[2] = {};
		long want = at + 2 <= PATTERN_SIZE ? 2 : 1;
		CHECK_EQ(u_pread(fd, b, 2, (u64)at), want);
		CHECK_EQ(b[0], pattern((u32)at));
	}
	CHECK_EQ(u_pread(fd, buf, 16, (u64)PATTERN_SIZE), 0L);
	CHECK_EQ(sys(NR_close, fd), 0);
}

// Each directory of the chain holds "name" with its own path and the next
// directory, nothing else.
void check_deep_tree()
{
	char path[DEPTH * 4 + 64];
	ulong base = 0;
	for (const char *p = "/fixtures/gen/deep"; *p; p++)
		path[base++] = *p;
	ulong rel = base + 1; // the path below deep/
	ulong end = base;
	for (int level = 0; level < DEPTH; level++) {
		path[end++] = '/';
		path[end++] = 'd';
		path[end++] = (char)('0' + level / 10);
		path[end++] = (char)('0' + level % 10);
		path[end] = 0;

		long dfd = u_open(path, O_RDONLY | O_DIRECTORY);
		CHECK_EQ(dfd >= 0, true);
		if (dfd < 0)
			return;
		int entries = 0, others = 0;
		for (;;) {
			long n = u_getdents64(dfd, buf, sizeof(buf));
			if (n <= 0) {
				CHECK_EQ(n, 0);
				break;
			}
			for (long at = 0; at < n;) {
				unsigned short reclen = *(unsigned short *)(buf + at + 16);
				const char *nm = (const char *)buf + at + 19;
				entries++;
				bool known = u_streq(nm, ".") || u_streq(nm, "..") || u_streq(nm, "name");
				if (level + 1 < DEPTH) {
					char next[4] = {'d', (char)('0' + (level + 1) / 10), (char)('0' + (level + 1) % 10), 0};
					known = known || u_streq(nm, next);
				}
				if (!known)
					others++;
				at += reclen;
			}
		}
		CHECK_EQ(entries, level + 1 < DEPTH ? 4 : 3);
		CHECK_EQ(others, 0);

		long fd = sys(NR_openat, dfd, (long)"name", O_RDONLY);
		CHECK_EQ(fd >= 0, true);
		char got[DEPTH * 4 + 8];
		long n = fd >= 0 ? u_read(fd, got, sizeof(got)) : -1;
		CHECK_EQ(n, (long)(end - rel));
		CHECK_EQ(n > 0 && u_same(got, path + rel, (ulong)n), true);
		if (fd >= 0)
			sys(NR_close, fd);
		sys(NR_close, dfd);
	}
}

struct handle_rec {
	u32 handle_bytes;
	s32 handle_type;
	u8 data[128];
};

// ramfs has no handle operations, even for identifier-only handles, and
// opening by handle checks privilege before it reads anything.
void check_handles()
{
	const char *name = "/fixtures/gen/pattern.bin";
	handle_rec h = {};
	int mnt_id = -1;
	static const long name_flags[] = {0, 0x200, 0x400};
	for (long flags : name_flags) {
		h.handle_bytes = 128;
		CHECK_EQ(sys(NR_name_to_handle_at, AT_FDCWD, (long)name, (long)&h, (long)&mnt_id, flags),
			 -EOPNOTSUPP);
	}
	CHECK_EQ(sys(NR_name_to_handle_at, AT_FDCWD, (long)name, (long)&h, (long)&mnt_id, 0x1),
		 -EINVAL);
	CHECK_EQ(sys(NR_name_to_handle_at, AT_FDCWD, (long)"/fixtures/gen/none", (long)&h, (long)&mnt_id, 0),
		 -ENOENT);

	static const u32 bad_sizes[] = {0, 129};
	for (u32 size : bad_sizes) {
		h.handle_bytes = size;
		CHECK_EQ(sys(NR_open_by_handle_at, AT_FDCWD, (long)&h, O_RDONLY), -EINVAL);
	}
	h.handle_bytes = 8;
	h.handle_type = 1;
	CHECK_EQ(sys(NR_open_by_handle_at, AT_FDCWD, (long)&h, O_RDONLY), -ESTALE);
	CHECK_EQ(sys(NR_open_by_handle_at, 1000, (long)&h, O_RDONLY), -EBADF);
	CHECK_EQ(sys(NR_open_by_handle_at, AT_FDCWD, 16, O_RDONLY), -EFAULT);

	// Without the right to bypass directory searches, nothing is read:
	// even a bad record pointer gives -EPERM.
	long pid = fork();
	if (pid == 0) {
		struct {
			u32 version;
			int pid;
		} hdr = {0x20080522, 0};
		u32 data[6] = {};
		const u32 dac_read_search = 1u << 2;
		data[0] = data[1] = ~dac_read_search; // effective, permitted
		int bad = 0;
		if (sys_int80(NR_capset, (long)&hdr, (long)data) != 0)
			bad++;
		if (sys(NR_open_by_handle_at, AT_FDCWD, 16, O_RDONLY) != -EPERM)
			bad++;
		exit(bad);
	}
	int status = -1;
	CHECK_EQ(wait4(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
}

} // namespace

int main(int, char **)
{
	u32 s[16] = {};
	CHECK_EQ(sys(NR_statfs, (long)"/", (long)s), 0);
	CHECK_EQ(s[0], 0x858458f6u);
	check_pattern_file();
	check_deep_tree();
	check_handles();
	return failures;
}
