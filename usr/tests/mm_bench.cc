// Instruction counts of the memory calls (under -icount shift=0 the
// time-stamp counter counts instructions): mprotect of one resident page
// back and forth, and a 4 KiB write and read of a cached tmpfs page.
#include "../lib/mm.h"
#include "../lib/bench.h"

enum : long { NR_mount = 21, NR_umount2 = 52 };

static char buf[PAGE];

int main(int, char **)
{
	long a = mmap_anon(0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	CHECK_EQ(a > 0, 1);
	*(volatile u32 *)a = 1;
	u64 ro = best_of(200, [a] {
		u_mprotect(a, PAGE, PROT_READ);
		u_mprotect(a, PAGE, PROT_READ | PROT_WRITE);
	});
	CHECK_EQ(munmap(a, PAGE), 0);
	put("BENCH user.mprotect: one resident page read-only and back ");
	put_num((long)ro / 2);
	put(" instructions per call (best of 200 pairs)\n");

	sys(NR_mkdir, (long)"/mm-bench", 0755);
	CHECK_EQ(sys(NR_mount, (long)"tmpfs", (long)"/mm-bench", (long)"tmpfs", 0, (long)"size=1m"), 0);
	long fd = u_open("/mm-bench/f", O_RDWR | O_CREAT, 0600);
	CHECK_EQ(fd >= 0, 1);
	CHECK_EQ(u_pwrite(fd, buf, PAGE, 0), PAGE);
	u64 wr = best_of(200, [fd] { u_pwrite(fd, buf, PAGE, 0); });
	u64 rd = best_of(200, [fd] { u_pread(fd, buf, PAGE, 0); });
	put("BENCH user.tmpfs: 4 KiB write of a cached page ");
	put_num((long)wr);
	put(" instructions, 4 KiB read ");
	put_num((long)rd);
	put(" (best of 200 calls each)\n");
	u_close(fd);
	CHECK_EQ(sys(NR_umount2, (long)"/mm-bench", 0), 0);
	sys(NR_rmdir, (long)"/mm-bench");
	return failures;
}
