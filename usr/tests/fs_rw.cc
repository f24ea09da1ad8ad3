// Positioned reads and writes at pseudo-random offsets and sizes against a
// model of the file, with truncations in between; the argument checks of
// pread/pwrite; a shared file mapping and write() seeing each other's
// stores, and a private mapping copying on write.
#include "../lib/u.h"

namespace {

constexpr ulong limit = 3 * 16384;	// the model's extent
// Anonymous memory: the program's image stays small.
u8 *model;
u8 *buf;
constexpr ulong buf_size = 8192;
long long model_size;

u32 seed = 12345;
u32 next_random()
{
	seed = seed * 1103515245u + 12345u;
	return seed >> 8;
}

bool file_matches(long fd)
{
	stat64 st;
	CHECK_EQ(u_fstat64(fd, &st), 0);
	CHECK_EQ(st.size, model_size);
	for (long long at = 0; at < model_size; at += (long long)buf_size) {
		long n = u_pread(fd, buf, buf_size, (u64)at);
		long want = model_size - at < (long long)buf_size ? (long)(model_size - at) : (long)buf_size;
		if (n != want || !u_same(buf, model + at, (ulong)want)) {
			put("file differs from the model near ");
			put_num((long)at);
			put("\n");
			failures++;
			return false;
		}
	}
	return true;
}

void against_model()
{
	long fd = u_open("/fsr/m", O_CREAT | O_RDWR | O_TRUNC, 0644);
	CHECK_EQ(fd >= 0, 1);
	for (int step = 0; step < 400; step++) {
		u32 what = next_random() % 10;
		ulong off = next_random() % limit;
		ulong len = next_random() % 5000;
		if (what < 5) {
			for (ulong i = 0; i < len; i++)
				buf[i] = (u8)next_random();
			CHECK_EQ(u_pwrite(fd, buf, len, off), (long)len);
			for (ulong i = 0; i < len; i++)
				model[off + i] = buf[i];
			if (len && (long long)(off + len) > model_size) {
				// A write past the end leaves a hole that reads as zeroes.
				for (long long i = model_size; i < (long long)off; i++)
					model[i] = 0;
				model_size = (long long)(off + len);
			}
		} else if (what < 9) {
			long n = u_pread(fd, buf, len, off);
			long long avail = model_size - (long long)off;
			long want = avail <= 0 ? 0 : avail < (long long)len ? (long)avail : (long)len;
			CHECK_EQ(n, want);
			if (n == want && !u_same(buf, model + off, (ulong)want)) {
				put("pread differs at step ");
				put_num(step);
				put("\n");
				failures++;
			}
		} else {
			CHECK_EQ(u_ftruncate(fd, (long)off), 0);
			for (long long i = model_size; i < (long long)off; i++)
				model[i] = 0;
			model_size = (long long)off;
		}
	}
	file_matches(fd);
	// Positioned calls leave the file position alone.
	CHECK_EQ(u_lseek(fd, 17, SEEK_SET), 17);
	CHECK_EQ(u_pread(fd, buf, 10, 0), model_size < 10 ? (long)model_size : 10);
	CHECK_EQ(u_pwrite(fd, "abc", 3, 5), 3);
	CHECK_EQ(u_lseek(fd, 0, SEEK_CUR), 17);
	// Argument checks.
	CHECK_EQ(u_pread(fd, buf, 1, ~0ull), -EINVAL);
	CHECK_EQ(u_pwrite(fd, buf, 1, 1ull << 63), -EINVAL);
	CHECK_EQ(u_pread(99, buf, 1, 0), -EBADF);
	CHECK_EQ(u_pread(fd, (void *)16, 1, 0), -EFAULT);
	CHECK_EQ(u_pread(fd, buf, 0, 0), 0);
	u_close(fd);
	fd = u_open("/fsr/m", O_RDONLY);
	CHECK_EQ(u_pwrite(fd, buf, 1, 0), -EBADF);
	u_close(fd);
	fd = u_open("/fsr", O_RDONLY | O_DIRECTORY);
	CHECK_EQ(u_pread(fd, buf, 1, 0), -EISDIR);
	CHECK_EQ(u_read(fd, buf, 1), -EISDIR);
	u_close(fd);
}

void shared_and_private_maps()
{
	long fd = u_open("/fsr/map", O_CREAT | O_RDWR | O_TRUNC, 0644);
	for (ulong i = 0; i < 8192; i++)
		buf[i] = (u8)(i * 7);
	CHECK_EQ(u_write(fd, buf, 8192), 8192);
	u8 *shared = (u8 *)u_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	u8 *priv = (u8 *)u_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	CHECK_EQ((ulong)shared < 0xc0000000 && ((ulong)shared & 0xfff) == 0, 1);
	CHECK_EQ((ulong)priv < 0xc0000000 && ((ulong)priv & 0xfff) == 0, 1);
	if ((ulong)shared >= 0xfffff000 || (ulong)priv >= 0xfffff000) {
		u_close(fd);
		return;
	}
	CHECK_EQ(shared[100], (u8)700);
	CHECK_EQ(priv[5000], (u8)35000);
	// write() is seen through both mappings (the private page has not
	// been copied yet).
	CHECK_EQ(u_pwrite(fd, "WXYZ", 4, 4096 + 10), 4);
	CHECK_EQ(u_same(shared + 4096 + 10, "WXYZ", 4), 1);
	CHECK_EQ(u_same(priv + 4096 + 10, "WXYZ", 4), 1);
	// A store to the shared mapping is seen by read().
	shared[20] = 'S';
	shared[8191] = 'E';
	char c = 0;
	CHECK_EQ(u_pread(fd, &c, 1, 20), 1);
	CHECK_EQ(c, 'S');
	CHECK_EQ(u_pread(fd, &c, 1, 8191), 1);
	CHECK_EQ(c, 'E');
	// A store to the private mapping copies the page: the file and the
	// shared mapping do not see it, and later writes to the file do not
	// reach the copy.
	CHECK_EQ(priv[20], 'S');
	priv[30] = 'P';
	CHECK_EQ(u_pread(fd, &c, 1, 30), 1);
	CHECK_EQ(c, (char)(u8)210);
	CHECK_EQ(shared[30], (u8)210);
	CHECK_EQ(u_pwrite(fd, "Q", 1, 40), 1);
	CHECK_EQ(shared[40], 'Q');
	CHECK_EQ(priv[40], (u8)280);
	CHECK_EQ(priv[30], 'P');
	CHECK_EQ(u_munmap(priv, 8192), 0);
	CHECK_EQ(u_munmap(shared, 8192), 0);
	// A mapping ends with its stores in the file, after the descriptor
	// is closed too.
	shared = (u8 *)u_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 1);
	u_close(fd);
	shared[1] = 'M';
	CHECK_EQ(u_munmap(shared, 4096), 0);
	fd = u_open("/fsr/map", O_RDONLY);
	CHECK_EQ(u_pread(fd, &c, 1, 4097), 1);
	CHECK_EQ(c, 'M');
	// A write-only descriptor cannot be mapped; a read-only one cannot be
	// mapped shared and writable.
	CHECK_EQ((long)u_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), -EACCES);
	u_close(fd);
	fd = u_open("/fsr/map", O_WRONLY);
	CHECK_EQ((long)u_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0), -EACCES);
	u_close(fd);
}

} // namespace

int main(int, char **)
{
	model = (u8 *)u_mmap(nullptr, limit + buf_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	buf = (u8 *)u_mmap(nullptr, buf_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK_EQ((ulong)model < 0xc0000000 && (ulong)buf < 0xc0000000, 1);
	if (failures)
		return failures;
	CHECK_EQ(u_mkdir("/fsr", 0755), 0);
	against_model();
	shared_and_private_maps();
	u_unlink("/fsr/m");
	u_unlink("/fsr/map");
	CHECK_EQ(u_rmdir("/fsr"), 0);
	return failures;
}
