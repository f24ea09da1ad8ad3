// Nodes with nothing behind them: a socket node, a block device number and
// a character device number no driver serves fail open quietly with ENXIO,
// for root and for uid 1000 alike (a warning in the log fails the program).
#include "../lib/u.h"

namespace {

enum : long { S_IFSOCK = 0xc000, S_IFBLK = 0x6000 };

struct node {
	const char *path;
	long mode;
	long dev;
} nodes[] = {
	{"/nodrv_sock", S_IFSOCK | 0666, 0},
	{"/nodrv_sda1", S_IFBLK | 0666, u_mkdev(8, 1)},
	{"/nodrv_blk", S_IFBLK | 0666, u_mkdev(250, 3)},
	{"/nodrv_chr", S_IFCHR | 0666, u_mkdev(240, 7)},
};

int open_all(ulong uid)
{
	if (uid)
		CHECK_EQ(u_become((long)uid), 0);
	const long opens[] = {O_RDONLY, O_WRONLY, O_RDWR | O_NONBLOCK};
	for (auto &n : nodes)
		for (long flags : opens)
			CHECK_EQ(u_open(n.path, flags), -ENXIO);
	return failures;
}

} // namespace

int main(int, char **)
{
	for (auto &n : nodes) {
		u_unlink(n.path);
		CHECK_EQ(u_mknod(n.path, n.mode, n.dev), 0);
		CHECK_EQ(u_chmod(n.path, n.mode & 0777), 0);
	}
	open_all(0);
	CHECK_EQ(in_child(open_all, 1000), exited_with(0));
	for (auto &n : nodes)
		CHECK_EQ(u_unlink(n.path), 0);
	return failures;
}
