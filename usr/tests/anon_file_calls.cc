// Every file call that takes a descriptor, made on each kind of file that
// has no name of its own (epoll, pidfd, file-system context), as uid 1000:
// each gives a clear error or a correct answer and the kernel stays well.
// The descriptors are made both by root before the ids drop and by the
// unprivileged user itself. Two of them share one inode on the internal
// anonymous-inode file system, which the stat and statfs answers show.
#include "../lib/u.h"

namespace {

enum : long {
	NR_fstatfs = 100,
	NR_fchdir = 133,
	NR_flock = 143,
	NR_fsync = 118,
	NR_fdatasync = 148,
	NR_sendfile = 187,
	NR_sendfile64 = 239,
	NR_fstatfs64 = 269,
	NR_mkdirat = 296,
	NR_mknodat = 297,
	NR_fchownat = 298,
	NR_futimesat = 299,
	NR_unlinkat = 301,
	NR_renameat = 302,
	NR_linkat = 303,
	NR_symlinkat = 304,
	NR_readlinkat = 305,
	NR_fchmodat = 306,
	NR_faccessat = 307,
	NR_sync_file_range = 314,
	NR_utimensat_time32 = 320,
	NR_fallocate = 324,
	NR_name_to_handle_at = 341,
	NR_syncfs = 344,
	NR_execveat = 358,
	NR_copy_file_range = 377,
	NR_utimensat = 412,
	NR_fsopen = 430,
	NR_faccessat2 = 439,
};
enum : long { ENOTTY = 25, EROFS = 30, ENOLCK = 37, ENODEV = 19, ESRCH_ = 3 };
enum : long { F_SETLK = 6, F_SETLEASE = 1024, F_GETLEASE = 1025, F_RDLCK = 0, F_WRLCK = 1 };
enum : long { LOCK_EX = 2, LOCK_NB = 4, LOCK_UN = 8 };

constexpr unsigned long ANON_INODE_FS_MAGIC = 0x09041934;

// Argument markers, replaced when the call is made.
enum : long {
	ANON = -10001,		// the anonymous-inode descriptor under test
	REG = -10002,		// a regular file
	BUF = -10003,		// a scratch buffer
	EMPTY = -10004,		// ""
	NAME = -10005,		// "x"
	NAME2 = -10006,		// "y"
	LOCKREC = -10007,	// a whole-file write lock record
	OFFZERO = -10008,	// a file offset of 0
	NULLP = 0,
};
// What the call may answer.
enum : long {
	ANY = -20001,		// any clear answer: success or an error number
	NEG = -20002,		// some error number
};

struct call_case {
	const char *name;
	long nr;
	long args[6];
	long want;		// an exact result, ANY or NEG
};

constexpr call_case calls[] = {
	{"old fstat", NR_oldfstat, {ANON, BUF}, ANY},
	{"fstat", NR_newfstat, {ANON, BUF}, 0},
	{"fstat64", NR_fstat64, {ANON, BUF}, 0},
	{"fstatat64 empty path", NR_fstatat64, {ANON, EMPTY, BUF, AT_EMPTY_PATH}, 0},
	{"statx empty path", NR_statx, {ANON, EMPTY, AT_EMPTY_PATH, 0xfff, BUF}, 0},
	{"fstatfs", NR_fstatfs, {ANON, BUF}, 0},
	{"fstatfs64", NR_fstatfs64, {ANON, 84, BUF}, 0},
	{"fchdir", NR_fchdir, {ANON}, -ENOTDIR},
	{"fchmod", NR_fchmod, {ANON, 0777}, -EPERM},
	{"fchown", NR_fchown, {ANON, 1000, 1000}, -EPERM},
	{"syncfs", NR_syncfs, {ANON}, 0},
	{"fsync", NR_fsync, {ANON}, -EINVAL},
	{"fdatasync", NR_fdatasync, {ANON}, -EINVAL},
	{"ftruncate", NR_ftruncate, {ANON, 0}, -EINVAL},
	{"ftruncate64", NR_ftruncate64, {ANON, 0, 0}, -EINVAL},
	{"fallocate", NR_fallocate, {ANON, 0, 0, 0, 4096, 0}, NEG},
	{"flock", NR_flock, {ANON, LOCK_EX | LOCK_NB}, ANY},
	{"flock unlock", NR_flock, {ANON, LOCK_UN}, ANY},
	{"F_SETLK", 221, {ANON, F_SETLK, LOCKREC}, ANY},
	{"F_SETLEASE", 55, {ANON, F_SETLEASE, F_RDLCK}, NEG},
	{"F_GETLEASE", 55, {ANON, F_GETLEASE}, ANY},
	{"openat", NR_openat, {ANON, NAME, O_RDONLY}, -ENOTDIR},
	{"openat creating", NR_openat, {ANON, NAME, O_CREAT | O_RDWR, 0644}, -ENOTDIR},
	{"mkdirat", NR_mkdirat, {ANON, NAME, 0755}, -ENOTDIR},
	{"mknodat", NR_mknodat, {ANON, NAME, S_IFIFO | 0644, 0}, -ENOTDIR},
	{"unlinkat", NR_unlinkat, {ANON, NAME, 0}, -ENOTDIR},
	{"renameat", NR_renameat, {ANON, NAME, ANON, NAME2}, -ENOTDIR},
	{"renameat2", NR_renameat2, {ANON, NAME, ANON, NAME2, 0}, -ENOTDIR},
	{"linkat", NR_linkat, {ANON, NAME, ANON, NAME2, 0}, -ENOTDIR},
	{"linkat empty path", NR_linkat, {ANON, EMPTY, AT_FDCWD, NAME2, AT_EMPTY_PATH}, NEG},
	{"symlinkat", NR_symlinkat, {NAME, ANON, NAME2}, -ENOTDIR},
	{"readlinkat", NR_readlinkat, {ANON, NAME, BUF, 64}, -ENOTDIR},
	{"readlinkat empty path", NR_readlinkat, {ANON, EMPTY, BUF, 64}, NEG},
	{"fchmodat", NR_fchmodat, {ANON, NAME, 0644}, -ENOTDIR},
	{"fchmodat2 empty path", NR_fchmodat2, {ANON, EMPTY, 0644, AT_EMPTY_PATH}, -EPERM},
	{"fchownat", NR_fchownat, {ANON, NAME, 0, 0, 0}, -ENOTDIR},
	{"fchownat empty path", NR_fchownat, {ANON, EMPTY, 1000, 1000, AT_EMPTY_PATH}, -EPERM},
	{"faccessat", NR_faccessat, {ANON, NAME, 0}, -ENOTDIR},
	{"faccessat2 empty path", NR_faccessat2, {ANON, EMPTY, 4, AT_EMPTY_PATH}, -EACCES},
	{"fstatat64 name", NR_fstatat64, {ANON, NAME, BUF, 0}, -ENOTDIR},
	{"statx name", NR_statx, {ANON, NAME, 0, 0xfff, BUF}, -ENOTDIR},
	{"futimesat", NR_futimesat, {ANON, NAME, NULLP}, -ENOTDIR},
	{"utimensat descriptor", NR_utimensat, {ANON, NULLP, NULLP, 0}, -EACCES},
	{"utimensat32 descriptor", NR_utimensat_time32, {ANON, NULLP, NULLP, 0}, -EACCES},
	{"utimensat name", NR_utimensat, {ANON, NAME, NULLP, 0}, -ENOTDIR},
	{"name_to_handle_at", NR_name_to_handle_at, {ANON, EMPTY, BUF, BUF, AT_EMPTY_PATH}, NEG},
	{"execveat empty path", NR_execveat, {ANON, EMPTY, NULLP, NULLP, AT_EMPTY_PATH}, -EACCES},
	{"sendfile from", NR_sendfile, {REG, ANON, NULLP, 16}, NEG},
	{"sendfile to", NR_sendfile, {ANON, REG, OFFZERO, 16}, NEG},
	{"sendfile64 from", NR_sendfile64, {REG, ANON, NULLP, 16}, NEG},
	{"sendfile64 to", NR_sendfile64, {ANON, REG, OFFZERO, 16}, NEG},
	{"sync_file_range", NR_sync_file_range, {ANON, 0, 0, 0, 0, 1}, NEG},
	{"copy_file_range from", NR_copy_file_range, {ANON, NULLP, REG, NULLP, 16, 0}, NEG},
	{"copy_file_range to", NR_copy_file_range, {REG, NULLP, ANON, NULLP, 16, 0}, NEG},
	{"lseek", NR_lseek, {ANON, 0, SEEK_SET}, ANY},
	{"getdents64", NR_getdents64, {ANON, BUF, 512}, -ENOTDIR},
	{"read", NR_read, {ANON, BUF, 16}, ANY},
};

// Big enough for every record the calls fill.
u8 scratch[4096] __attribute__((aligned(8)));
struct flock64_rec {
	short type, whence;
	long long start, len;
	int pid;
} __attribute__((packed));
flock64_rec whole_file = {F_WRLCK, SEEK_SET, 0, 0, 0};
long long offset_zero;

long arg_of(long a, long anon, long reg)
{
	switch (a) {
	case ANON: return anon;
	case REG: return reg;
	case BUF: return (long)scratch;
	case EMPTY: return (long)"";
	case NAME: return (long)"x";
	case NAME2: return (long)"y";
	case LOCKREC: return (long)&whole_file;
	case OFFZERO: offset_zero = 0; return (long)&offset_zero;
	}
	return a;
}

void run_calls(const char *kind, long anon, long reg)
{
	for (const call_case &c : calls) {
		long a[6];
		for (int i = 0; i < 6; i++)
			a[i] = arg_of(c.args[i], anon, reg);
		long r = sys(c.nr, a[0], a[1], a[2], a[3], a[4], a[5]);
		bool ok = c.want == ANY ? r > -4096 : c.want == NEG ? r < 0 && r > -4096 : r == c.want;
		if (!ok) {
			put("anon_file_calls: ");
			put(kind);
			put(": ");
			put(c.name);
			put(" returned ");
			put_num(r);
			put(", expected ");
			if (c.want == ANY)
				put("any clear answer");
			else if (c.want == NEG)
				put("an error");
			else
				put_num(c.want);
			put("\n");
			failures++;
		}
	}
}

// The stat answers: the shared inode, owned by root, mode 0600 with no
// file type; statfs names the anonymous-inode file system.
void check_identity(const char *kind, long fd, u64 shared_ino)
{
	stat64 st;
	CHECK_EQ(u_fstat64(fd, &st), 0);
	if (st.ino != shared_ino || (st.mode & 0xffff) != 0600 || st.uid != 0 || st.size != 0) {
		put("anon_file_calls: ");
		put(kind);
		put(": inode ");
		put_num((long)st.ino);
		put(" mode ");
		put_num((long)st.mode);
		put(" uid ");
		put_num((long)st.uid);
		put("\n");
		failures++;
	}
	u32 sfs[21] = {};
	CHECK_EQ(sys(NR_fstatfs, fd, (long)sfs), 0);
	CHECK_EQ(sfs[0], ANON_INODE_FS_MAGIC);
}

struct kind_fd {
	const char *kind;
	long fd;
};

} // namespace

int main(int, char **)
{
	long reg = u_open("/anon_calls_reg", O_CREAT | O_RDWR | O_TRUNC, 0666);
	CHECK_EQ(reg >= 0, 1);
	CHECK_EQ(u_write(reg, "0123456789abcdefghij", 20), 20);
	CHECK_EQ(u_unlink("/anon_calls_reg"), 0);
	kind_fd root_made[] = {
		{"epoll (root)", u_epoll_create1(0)},
		{"pidfd (root)", sys(NR_pidfd_open, getpid(), 0)},
		{"fscontext (root)", sys(NR_fsopen, (long)"ramfs", 0)},
	};
	for (const kind_fd &k : root_made)
		CHECK_EQ(k.fd >= 0, 1);
	if (failures)
		return failures;
	stat64 first;
	CHECK_EQ(u_fstat64(root_made[0].fd, &first), 0);

	CHECK_EQ(u_become(1000), 0);
	kind_fd user_made[] = {
		{"epoll (uid 1000)", u_epoll_create1(0)},
		{"pidfd (uid 1000)", sys(NR_pidfd_open, getpid(), 0)},
	};
	for (const kind_fd &k : user_made)
		CHECK_EQ(k.fd >= 0, 1);
	CHECK_EQ(sys(NR_fsopen, (long)"ramfs", 0), -EPERM);
	if (failures)
		return failures;
	for (const kind_fd &k : root_made) {
		check_identity(k.kind, k.fd, first.ino);
		run_calls(k.kind, k.fd, reg);
	}
	for (const kind_fd &k : user_made) {
		check_identity(k.kind, k.fd, first.ino);
		run_calls(k.kind, k.fd, reg);
	}
	// The descriptors still work as what they are.
	CHECK_EQ(u_epoll_ctl(user_made[0].fd, EPOLL_CTL_ADD, reg, 1), -EPERM);
	epoll_event_rec ev[1];
	CHECK_EQ(u_epoll_wait(user_made[0].fd, ev, 1, 0), 0);
	u_close(reg);
	return failures;
}
