// Descriptors 0, 1 and 2, which process 1 opens before it executes the
// first program and every program inherits: all three are the console,
// the character device (5, 1), and a write to it goes through whole; once
// closed, descriptors 1 and 2 are as bad as any other.
#include "../lib/u.h"

namespace {

constexpr long NR_fstat = 108, NR_dup = 41, NR_dup2 = 63;

// The "stat" record of the 32-bit calls.
struct stat_record {
	u32 st_dev, st_ino;
	unsigned short st_mode, st_nlink, st_uid, st_gid;
	u32 st_rdev, st_size, st_blksize, st_blocks;
	u32 times[6];
	u32 reserved[2];
};
static_assert(sizeof(stat_record) == 64);



} // namespace

int main(int, char **)
{
	for (long fd = 0; fd < 3; fd++) {
		stat_record st = {};
		CHECK_EQ(sys_int80(NR_fstat, fd, (long)&st), 0);
		CHECK_EQ(st.st_mode & S_IFMT, S_IFCHR);
		CHECK_EQ(st.st_rdev, 0x501);
	}
	static const char line[] = "console_fds: a line through descriptor 2\n";
	CHECK_EQ(sys_int80(NR_write, 2, (long)line, sizeof(line) - 1), (long)sizeof(line) - 1);

	long saved = sys_int80(NR_dup, 1);
	CHECK_EQ(saved > 2, 1);
	for (long fd = 1; fd < 3; fd++) {
		CHECK_EQ(sys_int80(NR_close, fd), 0);
		CHECK_EQ(sys_int80(NR_write, fd, (long)line, sizeof(line) - 1), -EBADF);
	}
	CHECK_EQ(sys_int80(NR_dup2, saved, 1), 1);
	CHECK_EQ(sys_int80(NR_dup2, saved, 2), 2);
	CHECK_EQ(sys_int80(NR_close, saved), 0);
	return failures;
}
