// stat of a cached path from user mode: the walk of three components that
// are all in the dentry cache, the attribute fill and the copy-out. Under
// -icount shift=0 the time-stamp counter counts instructions.
#include "../lib/u.h"
#include "../lib/bench.h"

int main(int, char **)
{
	CHECK_EQ(u_mkdir("/fsb", 0755), 0);
	CHECK_EQ(u_mkdir("/fsb/dir", 0755), 0);
	long fd = u_open("/fsb/dir/file", O_CREAT | O_RDWR, 0644);
	CHECK_EQ(fd >= 0, 1);
	static stat64 st;
	static statx sx;
	CHECK_EQ(u_stat64("/fsb/dir/file", &st), 0);
	u64 by_name = best_of(200, [] { u_stat64("/fsb/dir/file", &st); });
	u64 by_statx = best_of(200, [] { u_statx(AT_FDCWD, "/fsb/dir/file", 0, 0x7ff, &sx); });
	u64 by_fd = best_of(200, [fd] { u_fstat64(fd, &st); });
	put("BENCH user.stat: stat64 of a cached 3-component path ");
	put_num((long)by_name);
	put(" instructions, statx ");
	put_num((long)by_statx);
	put(", fstat64 ");
	put_num((long)by_fd);
	put(" (best of 200 calls each)\n");
	u_close(fd);
	CHECK_EQ(u_unlink("/fsb/dir/file"), 0);
	CHECK_EQ(u_rmdir("/fsb/dir"), 0);
	CHECK_EQ(u_rmdir("/fsb"), 0);
	return failures;
}
