// Directory listings: getdents64 and getdents record layouts, listings in
// small pieces that must give every entry once, a listing continued after
// entries were removed and added during it, the old one-entry readdir, and
// the refusals (a buffer too small, a file, a removed directory).
#include "../lib/u.h"

namespace {

constexpr int nfiles = 40;

// Entry names "e0", "e1x", "e2xx"... of growing length, so that record
// lengths vary and cross the padding boundaries.
void name_of(int i, char *out)
{
	char *p = out;
	*p++ = 'e';
	if (i >= 10)
		*p++ = (char)('0' + i / 10);
	*p++ = (char)('0' + i % 10);
	for (int k = 0; k < i % 11; k++)
		*p++ = 'x';
	*p = 0;
}

int index_of(const char *name)
{
	char want[32];
	for (int i = 0; i < nfiles; i++) {
		name_of(i, want);
		if (u_streq(name, want))
			return i;
	}
	return -1;
}

void path_of(int i, char *out)
{
	const char *dir = "/fsd/";
	ulong n = 0;
	for (; dir[n]; n++)
		out[n] = dir[n];
	name_of(i, out + n);
}

struct dirent64 {
	u64 ino;
	long long off;
	unsigned short reclen;
	u8 type;
	char name[1];
} __attribute__((packed));

// Reads the rest of the listing of fd through getdents64 with a buffer of
// size bytes, counting each entry in seen[] (dot entries in dots), and
// checking the record layout. Returns the number of calls, or -1.
int list64(long fd, ulong size, int *seen, int *dots, int max_calls = 1000)
{
	static u8 buf[4096] __attribute__((aligned(8)));
	int calls = 0;
	for (; calls < max_calls; calls++) {
		long n = u_getdents64(fd, buf, size);
		if (n <= 0) {
			CHECK_EQ(n, 0);
			return calls;
		}
		long long last_off = 0;
		for (long at = 0; at < n;) {
			dirent64 *d = (dirent64 *)(buf + at);
			ulong len = u_strlen(d->name);
			CHECK_EQ(d->reclen, (len + 20 + 7) & ~7ul);
			CHECK_EQ(d->reclen % 8, 0);
			CHECK_EQ(d->ino != 0, 1);
			if (u_streq(d->name, ".") || u_streq(d->name, "..")) {
				CHECK_EQ(d->type, 4);
				(*dots)++;
			} else {
				int i = index_of(d->name);
				CHECK_EQ(i >= 0, 1);
				CHECK_EQ(d->type, i == 7 ? 4 : 8);
				if (i >= 0)
					seen[i]++;
			}
			last_off = d->off;
			at += d->reclen;
			CHECK_EQ(at <= n, 1);
		}
		// The last record's next offset is where the directory stands.
		CHECK_EQ(u_lseek(fd, 0, SEEK_CUR), (long)last_off);
	}
	return -1;
}

void make_entries()
{
	char p[64];
	for (int i = 0; i < nfiles; i++) {
		path_of(i, p);
		long r = i == 7 ? u_mkdir(p, 0755) : u_open(p, O_CREAT | O_WRONLY, 0644);
		CHECK_EQ(r >= 0, 1);
		if (i != 7)
			u_close(r);
	}
}

void whole_listings()
{
	// Whole buffer, and buffers of a few records each: every entry once.
	// The longest name here needs a 40-byte record.
	const ulong sizes[] = {4096, 100, 64, 48, 40};
	for (ulong size : sizes) {
		int seen[nfiles] = {}, dots = 0;
		long fd = u_open("/fsd", O_RDONLY | O_DIRECTORY);
		int calls = list64(fd, size, seen, &dots);
		CHECK_EQ(calls > 0, 1);
		CHECK_EQ(dots, 2);
		for (int i = 0; i < nfiles; i++)
			CHECK_EQ(seen[i], 1);
		// At the end it stays at the end; seeking to 0 starts again.
		u8 b[64];
		CHECK_EQ(u_getdents64(fd, b, sizeof(b)), 0);
		CHECK_EQ(u_lseek(fd, 0, SEEK_SET), 0);
		dots = 0;
		int again[nfiles] = {};
		list64(fd, size, again, &dots);
		CHECK_EQ(dots, 2);
		for (int i = 0; i < nfiles; i++)
			CHECK_EQ(again[i], 1);
		u_close(fd);
	}
}

void listing_during_changes()
{
	// Read a part, then remove entries already seen and entries not yet
	// seen, add new ones, and read the rest: nothing twice, nothing that
	// still exists and was there throughout is lost, nothing removed
	// before it was reached appears.
	for (int round = 0; round < 3; round++) {
		int seen[nfiles] = {}, dots = 0;
		long fd = u_open("/fsd", O_RDONLY | O_DIRECTORY);
		list64(fd, 64 + 24 * (ulong)round, seen, &dots, 3 + round);
		bool removed[nfiles] = {};
		char p[64];
		for (int i = 0; i < nfiles; i++) {
			if (i == 7 || (i + round) % 3 != 0)
				continue;
			path_of(i, p);
			CHECK_EQ(u_unlink(p), 0);
			removed[i] = true;
		}
		int before[nfiles];
		for (int i = 0; i < nfiles; i++)
			before[i] = seen[i];
		list64(fd, 4096, seen, &dots);
		CHECK_EQ(dots, 2);
		for (int i = 0; i < nfiles; i++) {
			if (seen[i] > 1 || (!removed[i] && seen[i] != 1) || (removed[i] && seen[i] != before[i])) {
				put("entry ");
				put_num(i);
				put(" seen ");
				put_num(seen[i]);
				put(" times in round ");
				put_num(round);
				put("\n");
				failures++;
			}
		}
		u_close(fd);
		for (int i = 0; i < nfiles; i++) {
			if (!removed[i])
				continue;
			path_of(i, p);
			long r = u_open(p, O_CREAT | O_WRONLY, 0644);
			CHECK_EQ(r >= 0, 1);
			u_close(r);
		}
	}
	// Removing the very entry the listing stopped after.
	long fd = u_open("/fsd", O_RDONLY | O_DIRECTORY);
	static u8 b[256] __attribute__((aligned(8)));
	long n = u_getdents64(fd, b, 24 * 2 + 48); // ".", ".." and a child or two
	CHECK_EQ(n > 48, 1);
	int seen[nfiles] = {}, dots = 0;
	int li = -1;
	for (long at = 0; at < n;) {
		dirent64 *d = (dirent64 *)(b + at);
		int i = index_of(d->name);
		if (i >= 0) {
			seen[i]++;
			li = i;
		}
		at += d->reclen;
	}
	CHECK_EQ(li >= 0, 1);
	if (li >= 0) {
		char p[64];
		path_of(li, p);
		CHECK_EQ(li == 7 ? u_rmdir(p) : u_unlink(p), 0);
		list64(fd, 4096, seen, &dots);
		for (int i = 0; i < nfiles; i++)
			CHECK_EQ(seen[i], 1);
		long r = li == 7 ? u_mkdir(p, 0755) : u_open(p, O_CREAT | O_WRONLY, 0644);
		if (li != 7)
			u_close(r);
	}
	u_close(fd);
}

void old_layouts()
{
	// getdents: inode, next offset, length (name + 12, padded to 4),
	// name, NUL, type in the last byte.
	static u8 buf[4096] __attribute__((aligned(8)));
	long fd = u_open("/fsd", O_RDONLY | O_DIRECTORY);
	int seen[nfiles] = {}, dots = 0;
	for (;;) {
		long n = u_getdents(fd, buf, 200);
		if (n <= 0) {
			CHECK_EQ(n, 0);
			break;
		}
		for (long at = 0; at < n;) {
			u8 *r = buf + at;
			unsigned short reclen = *(unsigned short *)(r + 8);
			const char *name = (const char *)(r + 10);
			ulong len = u_strlen(name);
			CHECK_EQ(reclen, (len + 12 + 3) & ~3ul);
			u8 type = r[reclen - 1];
			int i = index_of(name);
			if (i >= 0) {
				seen[i]++;
				CHECK_EQ(type, i == 7 ? 4 : 8);
			} else {
				dots++;
				CHECK_EQ(type, 4);
			}
			at += reclen;
		}
	}
	CHECK_EQ(dots, 2);
	for (int i = 0; i < nfiles; i++)
		CHECK_EQ(seen[i], 1);
	// A record for a one-character name: 16 bytes here, 24 in getdents64.
	CHECK_EQ(u_lseek(fd, 0, SEEK_SET), 0);
	CHECK_EQ(u_getdents(fd, buf, 4096) > 0, 1);
	CHECK_EQ(*(unsigned short *)(buf + 8), 12 + 4);
	CHECK_EQ(u_lseek(fd, 0, SEEK_SET), 0);
	CHECK_EQ(u_getdents64(fd, buf, 4096) > 0, 1);
	CHECK_EQ(*(unsigned short *)(buf + 16), 24);
	// Too small for the first record.
	CHECK_EQ(u_lseek(fd, 0, SEEK_SET), 0);
	CHECK_EQ(u_getdents(fd, buf, 10), -EINVAL);
	CHECK_EQ(u_getdents64(fd, buf, 20), -EINVAL);
	CHECK_EQ(u_getdents64(fd, buf, 24), 24);
	// The old readdir: one entry per call, then 0.
	CHECK_EQ(u_lseek(fd, 0, SEEK_SET), 0);
	int count = 0;
	for (; count < nfiles + 10; count++) {
		long r = sys(NR_old_readdir, fd, (long)buf, 1);
		if (r != 1) {
			CHECK_EQ(r, 0);
			break;
		}
		CHECK_EQ(*(unsigned short *)(buf + 8), u_strlen((const char *)buf + 10));
	}
	CHECK_EQ(count, nfiles + 2);
	u_close(fd);
	// Not a directory.
	char p[64];
	path_of(0, p);
	fd = u_open(p, O_RDONLY);
	CHECK_EQ(u_getdents64(fd, buf, 4096), -ENOTDIR);
	CHECK_EQ(u_getdents(fd, buf, 4096), -ENOTDIR);
	u_close(fd);
	CHECK_EQ(u_getdents64(99, buf, 4096), -EBADF);
	fd = u_open("/fsd", O_RDONLY | O_DIRECTORY);
	CHECK_EQ(u_getdents64(fd, (void *)16, 4096), -EFAULT);
	u_close(fd);
}

void remove_entries()
{
	char p[64];
	for (int i = 0; i < nfiles; i++) {
		path_of(i, p);
		CHECK_EQ(i == 7 ? u_rmdir(p) : u_unlink(p), 0);
	}
	// An empty directory lists its two dot entries only.
	int seen[nfiles] = {}, dots = 0;
	long fd = u_open("/fsd", O_RDONLY | O_DIRECTORY);
	list64(fd, 4096, seen, &dots);
	CHECK_EQ(dots, 2);
	u_close(fd);
}

} // namespace

int main(int, char **)
{
	CHECK_EQ(u_mkdir("/fsd", 0755), 0);
	make_entries();
	whole_listings();
	listing_during_changes();
	old_layouts();
	remove_entries();
	CHECK_EQ(u_rmdir("/fsd"), 0);
	return failures;
}
