// The sync family from user mode: sync and syncfs, fsync and fdatasync,
// sync_file_range with its flag and range checks, on a file of the root
// file system and on descriptors that are not open.
#include "../lib/u.h"

enum : long {
	NR_sync = 36,
	NR_fsync = 118,
	NR_fdatasync = 148,
	NR_sync_file_range = 314,
	NR_syncfs = 344,
};


static const char path[] = "/sync_calls_file";

// sync_file_range's 64-bit offset and length travel as (low, high) halves.
static long sfr(long fd, long long off, long long len, long flags)
{
	return sys(NR_sync_file_range, fd, (long)(u32)off, (long)(u32)((u64)off >> 32), (long)(u32)len,
		   (long)(u32)((u64)len >> 32), flags);
}

int main(int, char **)
{
	// Descriptors that are not open.
	static const long closed[] = {-1, 999};
	for (long fd : closed) {
		CHECK_EQ(sys(NR_fsync, fd), -EBADF);
		CHECK_EQ(sys(NR_fdatasync, fd), -EBADF);
		CHECK_EQ(sys(NR_syncfs, fd), -EBADF);
		CHECK_EQ(sfr(fd, 0, 0, 2), -EBADF);
	}

	long fd = sys(NR_open, (long)path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK_EQ(fd >= 0, 1);
	if (fd < 0)
		return failures;
	CHECK_EQ(sys(NR_write, fd, (long)"written", 7), 7);
	CHECK_EQ(sys(NR_sync), 0);
	CHECK_EQ(sys(NR_syncfs, fd), 0);
	CHECK_EQ(sys(NR_fsync, fd), 0);
	CHECK_EQ(sys(NR_fdatasync, fd), 0);

	struct row {
		long long off, len;
		long flags, want;
	};
	static const row rows[] = {
		{0, 0, 0, 0},
		{0, 0, 7, 0},			      // to the end of the file, integrity
		{0, 4096, 2, 0},
		{0, 1, 0x8, -EINVAL},		      // unknown flag
		{0, 1, 0xf, -EINVAL},
		{-1, 1, 2, -EINVAL},		      // negative offset
		{1, -2, 2, -EINVAL},		      // negative end
		{0x7fffffffffffffffLL, 1, 2, -EINVAL}, // end overflows
		{1LL << 44, 4096, 7, 0},	      // beyond the page cache: nothing to do
		{(1LL << 44) - 1, 4096, 7, 0},
	};
	for (const row &r : rows)
		CHECK_EQ(sfr(fd, r.off, r.len, r.flags), r.want);

	CHECK_EQ(sys(NR_close, fd), 0);
	CHECK_EQ(sys(NR_fsync, fd), -EBADF);
	CHECK_EQ(sys(NR_unlink, (long)path), 0);

	// A directory may be synced too.
	long dir = sys(NR_open, (long)"/", O_DIRECTORY, 0);
	CHECK_EQ(dir >= 0, 1);
	if (dir >= 0) {
		CHECK_EQ(sys(NR_fsync, dir), 0);
		CHECK_EQ(sfr(dir, 0, 0, 7), 0);
		CHECK_EQ(sys(NR_close, dir), 0);
	}
	return failures;
}
