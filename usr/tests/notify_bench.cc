// Notification costs under -icount shift=0 (the time-stamp counter counts
// instructions): a one-byte write to a watched file followed by the
// listener's read of its inotify record, and an eventfd write followed by
// its read.
#include "../lib/u.h"
#include "../lib/bench.h"
#include "../lib/notify.h"

int main(int, char **)
{
	CHECK_EQ(u_mkdir("/nbench", 0755), 0);
	long fd = u_open("/nbench/f", O_CREAT | O_WRONLY, 0644);
	long in = u_inotify_init1(O_NONBLOCK_);
	CHECK_EQ(u_inotify_add_watch(in, "/nbench/f", IN_MODIFY), 1);
	static char rec[64];
	static long wrote, got;
	u64 inotify = best_of(200, [&] {
		wrote = u_write(fd, "x", 1);
		got = u_read(in, rec, sizeof(rec));
	});
	CHECK_EQ(wrote, 1);
	CHECK_EQ(got, 16);
	// The write alone, for the share notification adds.
	CHECK_EQ(u_inotify_rm_watch(in, 1), 0);
	u64 plain = best_of(200, [&] { wrote = u_write(fd, "x", 1); });

	long efd = u_eventfd2(0, 0);
	static u64 v;
	u64 eventfd = best_of(200, [&] {
		wrote = u_efd_write(efd, 1);
		got = u_efd_read(efd, &v);
	});
	CHECK_EQ(wrote, 8);
	CHECK_EQ(got, 8);
	put("BENCH user.inotify_event: write of a watched file and the listener's read of its record ");
	put_num((long)inotify);
	put(" instructions (the write alone, unwatched: ");
	put_num((long)plain);
	put("); eventfd write and read ");
	put_num((long)eventfd);
	put(" instructions (best of 200 each)\n");
	u_close(efd);
	u_close(in);
	u_close(fd);
	CHECK_EQ(u_unlink("/nbench/f"), 0);
	CHECK_EQ(u_rmdir("/nbench"), 0);
	return failures;
}
