// Benchmark: init_module and delete_module of a small module (its image
// already in memory). Under -icount shift=0 the time-stamp counter counts
// instructions, so the figures are instruction counts.
#include "../lib/u.h"
#include "../lib/bench.h"

namespace {

enum : long { E2BIG = 7, ENODEV = 19, EDOM = 33, EWOULDBLOCK = EAGAIN };

u8 image[64 * 1024];
long len;

} // namespace

int main(int, char **)
{
	long fd = u_open("/fixtures/modules/modtest_a.ko", O_RDONLY);
	CHECK_EQ(fd >= 0, 1);
	for (long n; (n = u_read(fd, image + len, sizeof(image) - (ulong)len)) > 0;)
		len += n;
	u_close(fd);
	u64 load = ~0ull, unload = ~0ull;
	for (int i = 0; i < 20; i++) {
		u64 t0 = rdtsc();
		long a = u_init_module(image, (ulong)len, "");
		u64 t1 = rdtsc();
		long b = u_delete_module("modtest_a");
		u64 t2 = rdtsc();
		CHECK_EQ(a, 0);
		CHECK_EQ(b, 0);
		if (t1 - t0 < load)
			load = t1 - t0;
		if (t2 - t1 < unload)
			unload = t2 - t1;
	}
	put("BENCH user.module_load: init_module ");
	put_num((long)load);
	put(" instructions, delete_module ");
	put_num((long)unload);
	put(" instructions (");
	put_num(len);
	put("-byte module, best of 20)\n");
	return failures;
}
