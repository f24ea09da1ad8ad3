// getrandom(2) and the random nodes: the flag matrix, readiness as poll,
// getrandom and the log see it, output that never repeats a block, a 1 MiB
// read of urandom, writes open to everyone, and the cost of 32 bytes.
#include "../lib/u.h"
#include "../lib/bench.h"
#include "../lib/random.h"

namespace {

const char random_node[] = "/dev_random_random";
const char urandom_node[] = "/dev_random_urandom";
const char kmsg_node[] = "/dev_random_kmsg";

bool ready_by_poll(void)
{
	long fd = u_open(random_node, O_RDONLY);
	CHECK_EQ(fd >= 0, true);
	pollfd_rec p = {(int)fd, (short)(POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM), 0};
	CHECK_EQ(u_poll(&p, 1, 0), 1);
	u_close(fd);
	// Ready shows as readable, not ready as writable: never both.
	CHECK_EQ(p.revents == (POLLIN | POLLRDNORM) || p.revents == (POLLOUT | POLLWRNORM), true);
	return p.revents & POLLIN;
}

bool all_zero(const u8 *p, ulong n)
{
	for (ulong i = 0; i < n; i++)
		if (p[i])
			return false;
	return true;
}

// Before readiness a non-blocking request fails with EAGAIN and an
// insecure one succeeds at once; a plain one waits until the generator is
// ready, after which every valid combination gives bytes.
void flag_matrix(void)
{
	u8 buf[16];
	bool ready_before = ready_by_poll();
	long r = u_getrandom(buf, sizeof(buf), GRND_NONBLOCK);
	if (ready_before)
		CHECK_EQ(r, 16);
	else
		CHECK_EQ(r == 16 || r == -EAGAIN, true);
	if (r == -EAGAIN) {
		long fd = u_open(random_node, O_RDONLY | O_NONBLOCK);
		long n = u_read(fd, buf, sizeof(buf));
		CHECK_EQ(n == -EAGAIN || n == 16, true);
		u_close(fd);
		put("dev_random: the generator was not ready yet\n");
	}
	CHECK_EQ(u_getrandom(buf, sizeof(buf), GRND_INSECURE), 16);
	CHECK_EQ(u_getrandom(buf, sizeof(buf), GRND_INSECURE | GRND_NONBLOCK), 16);

	CHECK_EQ(u_getrandom(buf, sizeof(buf), 0), 16);
	CHECK_EQ(ready_by_poll(), true);

	struct {
		u32 flags;
		long ret;
	} const cases[] = {
		{0, 16},
		{GRND_NONBLOCK, 16},
		{GRND_RANDOM, 16},
		{GRND_RANDOM | GRND_NONBLOCK, 16},
		{GRND_INSECURE, 16},
		{GRND_RANDOM | GRND_INSECURE, -EINVAL},
		{GRND_RANDOM | GRND_INSECURE | GRND_NONBLOCK, -EINVAL},
		{8, -EINVAL},
		{0x80000000u, -EINVAL},
	};
	for (auto &c : cases) {
		for (auto &b : buf)
			b = 0;
		CHECK_EQ(u_getrandom(buf, sizeof(buf), c.flags), c.ret);
		CHECK_EQ(all_zero(buf, sizeof(buf)), c.ret < 0);
	}
	long fd = u_open(random_node, O_RDONLY | O_NONBLOCK);
	CHECK_EQ(u_read(fd, buf, sizeof(buf)), 16);
	u_close(fd);
}

// Exact counts around the 32-byte key-erasure block and the 64-byte
// blocks after it; bad buffers fault, an empty request is empty.
void lengths_and_faults(void)
{
	static u8 buf[200];
	const ulong lengths[] = {1, 31, 32, 33, 64, 100, 129, 200};
	for (ulong len : lengths) {
		for (auto &b : buf)
			b = 0xa5;
		CHECK_EQ(u_getrandom(buf, len, 0), (long)len);
		// The bytes after the request stay untouched.
		for (ulong i = len; i < sizeof(buf); i++)
			if (buf[i] != 0xa5) {
				CHECK_EQ(i, len);
				break;
			}
	}
	CHECK_EQ(u_getrandom(buf, 0, 0), 0);
	CHECK_EQ(u_getrandom(nullptr, 16, 0), -EFAULT);
	CHECK_EQ(u_getrandom((void *)0xc1000000ul, 16, 0), -EFAULT);
	CHECK_EQ(u_getrandom((void *)0xc1000000ul, 100, 0), -EFAULT);
}

// 1 MiB in one read: no two 64-byte blocks in a row are equal (a counter
// that did not advance would repeat them) and every byte value turns up
// about as often as chance says.
void urandom_megabyte(void)
{
	const ulong size = 1ul << 20;
	u8 *big = (u8 *)u_mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK_EQ((long)big > 0, true);
	if ((long)big <= 0)
		return;
	long fd = u_open(urandom_node, O_RDONLY);
	CHECK_EQ(u_read(fd, big, size), (long)size);
	u_close(fd);
	static u32 counts[256];
	for (ulong i = 0; i < size; i++)
		counts[big[i]]++;
	int odd = 0;
	for (u32 c : counts)
		if (c < 3600 || c > 4600)
			odd++;
	CHECK_EQ(odd, 0);
	int repeats = 0;
	for (ulong off = 64; off < size; off += 64)
		if (u_same(big + off - 64, big + off, 64))
			repeats++;
	CHECK_EQ(repeats, 0);
	u_munmap(big, size);
}

// Two draws never agree, and neither is the other's tail.
void draws_differ(void)
{
	u8 a[32], b[32];
	CHECK_EQ(u_getrandom(a, sizeof(a), 0), 32);
	CHECK_EQ(u_getrandom(b, sizeof(b), 0), 32);
	CHECK_EQ(u_same(a, b, sizeof(a)), false);
	CHECK_EQ(u_same(a + 16, b, 16), false);
}

// Anyone may stir the pool: writes are mixed in and credit nothing.
int write_as_user(ulong)
{
	failures = 0;	// the child judges only its own checks
	CHECK_EQ(u_become(1000), 0);
	const char data[] = "not a secret, just stirring";
	const char *const writable[] = {random_node, urandom_node};
	for (const char *node : writable) {
		long fd = u_open(node, O_WRONLY);
		CHECK_EQ(fd >= 0, true);
		CHECK_EQ(u_write(fd, data, sizeof(data)), (long)sizeof(data));
		CHECK_EQ(u_write(fd, data, 0), 0);
		CHECK_EQ(u_write(fd, (const void *)0xc1000000ul, 16), -EFAULT);
		u_close(fd);
	}
	u8 buf[8];
	CHECK_EQ(u_getrandom(buf, sizeof(buf), 0), 8);
	return failures;
}

bool contains(const char *s, long n, const char *w)
{
	long wl = (long)u_strlen(w);
	for (long i = 0; i + wl <= n; i++)
		if (u_same(s + i, w, (ulong)wl))
			return true;
	return false;
}

// The readiness message is in the log once the generator is ready.
void init_done_logged(void)
{
	static char rec[4096];
	long fd = u_open(kmsg_node, O_RDONLY | O_NONBLOCK);
	CHECK_EQ(fd >= 0, true);
	bool found = false;
	for (int i = 0; i < 100000 && !found; i++) {
		long n = u_read(fd, rec, sizeof(rec));
		if (n == -EPIPE)
			continue;	// records lost to wrapping: read on
		if (n <= 0)
			break;
		found = contains(rec, n, "random: crng init done");
	}
	u_close(fd);
	CHECK_EQ(found, true);
}

void bench_getrandom(void)
{
	static u8 buf[32];
	u64 best = best_of(200, [] { u_getrandom(buf, sizeof(buf), 0); });
	put("BENCH random.getrandom32: ");
	put_num((long)best);
	put(" instructions (best of 200 calls of 32 bytes)\n");
}

} // namespace

int main(int, char **)
{
	struct {
		const char *path;
		long minor;
	} const nodes[] = {{random_node, 8}, {urandom_node, 9}, {kmsg_node, 11}};
	for (auto &n : nodes) {
		u_unlink(n.path);
		CHECK_EQ(u_mknod(n.path, S_IFCHR | 0666, u_mkdev(1, n.minor)), 0);
		CHECK_EQ(u_chmod(n.path, 0666), 0);
	}
	flag_matrix();
	lengths_and_faults();
	urandom_megabyte();
	draws_differ();
	CHECK_EQ(in_child(write_as_user, 0), exited_with(0));
	init_done_logged();
	bench_getrandom();
	for (auto &n : nodes)
		CHECK_EQ(u_unlink(n.path), 0);
	return failures;
}
