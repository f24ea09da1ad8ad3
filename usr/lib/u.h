// The small runtime of the user test programs: system-call stubs through
// INT 0x80 and through the vDSO's __kernel_vsyscall (SYSENTER), output to
// the console and a check macro. Freestanding: nothing from a C library.
#pragma once

typedef unsigned char u8;
typedef unsigned int u32;
typedef int s32;
typedef unsigned long long u64;
typedef unsigned long ulong;

// System-call numbers of the 32-bit table.
enum : long {
	NR_exit = 1,
	NR_write = 4,
	NR_getpid = 20,
	NR_getppid = 64,
	NR_gettid = 224,
	NR_exit_group = 252,
	NR_syscalls = 453,
};

// Error numbers the tests expect.
enum : long { EFAULT = 14, ENOSYS = 38 };

// Auxiliary-vector types.
enum : ulong { AT_NULL = 0, AT_PAGESZ = 6, AT_SYSINFO = 32, AT_SYSINFO_EHDR = 33 };

// The vDSO's trampoline, from AT_SYSINFO, and the image's address, from
// AT_SYSINFO_EHDR; 0 when the program has no vDSO.
extern ulong vsyscall_entry;
extern ulong vdso_base;

// Six arguments through INT 0x80. EBP (maybe the frame pointer) is saved by
// hand; the fifth and sixth arguments travel in a small array.
static inline long sys_int80(long nr, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0,
			     long a6 = 0)
{
	long ret;
	long args[2] = {a5, a6};
	long *p = args;
	__asm__ __volatile__("pushl %%ebp\n\t"
			     "movl 4(%%edi), %%ebp\n\t"
			     "movl (%%edi), %%edi\n\t"
			     "int $0x80\n\t"
			     "popl %%ebp"
			     : "=a"(ret), "+D"(p), "+b"(a1), "+c"(a2), "+d"(a3), "+S"(a4)
			     : "0"(nr)
			     : "memory");
	return ret;
}

// The same through the vDSO's trampoline (SYSENTER where the processor has
// it).
static inline long sys_vsys(long nr, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0,
			    long a6 = 0)
{
	long ret;
	long args[2] = {a5, a6};
	long *p = args;
	__asm__ __volatile__("pushl %%ebp\n\t"
			     "movl 4(%%edi), %%ebp\n\t"
			     "movl (%%edi), %%edi\n\t"
			     "call *%[entry]\n\t"
			     "popl %%ebp"
			     : "=a"(ret), "+D"(p), "+b"(a1), "+c"(a2), "+d"(a3), "+S"(a4)
			     : "0"(nr), [entry] "m"(vsyscall_entry)
			     : "memory");
	return ret;
}

// Through the trampoline when there is one.
static inline long sys(long nr, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0, long a6 = 0)
{
	return vsyscall_entry ? sys_vsys(nr, a1, a2, a3, a4, a5, a6) : sys_int80(nr, a1, a2, a3, a4, a5, a6);
}

[[noreturn]] void exit(int status);
void put(const char *s);
void put_num(long v);
void put_hex(ulong v);

// Counts failed checks; main returns it, so the exit status names how many
// failed and each failure prints the line that made it.
extern int failures;
#define CHECK_EQ(a, b)                                                              \
	do {                                                                        \
		long _a = (long)(a), _b = (long)(b);                                \
		if (_a != _b) {                                                     \
			put(__FILE__ ":");                                         \
			put_num(__LINE__);                                          \
			put(": " #a " is ");                                       \
			put_num(_a);                                                \
			put(", expected ");                                        \
			put_num(_b);                                                \
			put("\n");                                                  \
			failures++;                                                 \
		}                                                                   \
	} while (0)

int main(int argc, char **argv);
// The program's entry, in the start file.
extern "C" void _start();

// Called by the start file with the initial stack: finds the vDSO, runs
// main and exits with its result.
extern "C" [[noreturn]] void start_main(ulong *sp);

// ---- File calls of the 32-bit table, for the file-system tests ----------------

enum : long {
	NR_read = 3,
	NR_open = 5,
	NR_close = 6,
	NR_link = 9,
	NR_unlink = 10,
	NR_chdir = 12,
	NR_mknod = 14,
	NR_chmod = 15,
	NR_oldstat = 18,
	NR_lseek = 19,
	NR_oldfstat = 28,
	NR_rename = 38,
	NR_mkdir = 39,
	NR_rmdir = 40,
	NR_umask = 60,
	NR_symlink = 83,
	NR_oldlstat = 84,
	NR_readlink = 85,
	NR_old_readdir = 89,
	NR_munmap = 91,
	NR_truncate = 92,
	NR_ftruncate = 93,
	NR_fchmod = 94,
	NR_newstat = 106,
	NR_newlstat = 107,
	NR_newfstat = 108,
	NR_getdents = 141,
	NR_pread64 = 180,
	NR_pwrite64 = 181,
	NR_mmap_pgoff = 192,
	NR_truncate64 = 193,
	NR_ftruncate64 = 194,
	NR_stat64 = 195,
	NR_lstat64 = 196,
	NR_fstat64 = 197,
	NR_lchown = 198,
	NR_setgroups = 206,
	NR_fchown = 207,
	NR_setresuid = 208,
	NR_setresgid = 210,
	NR_chown = 212,
	NR_getdents64 = 220,
	NR_openat = 295,
	NR_fstatat64 = 300,
	NR_renameat2 = 353,
	NR_statx = 383,
	NR_fchmodat2 = 452,
};

// More error numbers, for the file tests.
enum : long {
	EPERM = 1, ENOENT = 2, EBADF = 9, EACCES = 13, EBUSY = 16, EEXIST = 17, EXDEV = 18,
	ENOTDIR = 20, EISDIR = 21, EINVAL = 22, ESPIPE = 29, ENAMETOOLONG = 36, ENOTEMPTY = 39,
	ELOOP = 40, EOVERFLOW = 75, EOPNOTSUPP = 95,
};

// Open flags, mode bits, "at" flags.
enum : long {
	O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x40, O_EXCL = 0x80, O_TRUNC = 0x200,
	O_APPEND = 0x400, O_NONBLOCK = 0x800, O_LARGEFILE = 0x8000, O_DIRECTORY = 0x10000,
	O_NOFOLLOW = 0x20000,
	S_IFMT = 0xf000, S_IFIFO = 0x1000, S_IFCHR = 0x2000, S_IFDIR = 0x4000, S_IFREG = 0x8000,
	S_IFLNK = 0xa000,
	AT_FDCWD = -100, AT_SYMLINK_NOFOLLOW = 0x100, AT_EMPTY_PATH = 0x1000,
	RENAME_NOREPLACE = 1, RENAME_EXCHANGE = 2,
	PROT_READ = 1, PROT_WRITE = 2, MAP_SHARED = 1, MAP_PRIVATE = 2, MAP_ANONYMOUS = 0x20,
	SEEK_SET = 0, SEEK_CUR = 1, SEEK_END = 2,
};

static inline long u_open(const char *p, long flags, long mode = 0) { return sys(NR_open, (long)p, flags, mode); }
static inline long u_close(long fd) { return sys(NR_close, fd); }
static inline long u_read(long fd, void *b, ulong n) { return sys(NR_read, fd, (long)b, (long)n); }
static inline long u_write(long fd, const void *b, ulong n) { return sys(NR_write, fd, (long)b, (long)n); }
static inline long u_lseek(long fd, long off, long whence) { return sys(NR_lseek, fd, off, whence); }
static inline long u_pread(long fd, void *b, ulong n, u64 pos)
{
	return sys(NR_pread64, fd, (long)b, (long)n, (long)(u32)pos, (long)(u32)(pos >> 32));
}
static inline long u_pwrite(long fd, const void *b, ulong n, u64 pos)
{
	return sys(NR_pwrite64, fd, (long)b, (long)n, (long)(u32)pos, (long)(u32)(pos >> 32));
}
static inline long u_link(const char *a, const char *b) { return sys(NR_link, (long)a, (long)b); }
static inline long u_unlink(const char *p) { return sys(NR_unlink, (long)p); }
static inline long u_symlink(const char *body, const char *p) { return sys(NR_symlink, (long)body, (long)p); }
static inline long u_readlink(const char *p, char *b, long n) { return sys(NR_readlink, (long)p, (long)b, n); }
static inline long u_rename(const char *a, const char *b) { return sys(NR_rename, (long)a, (long)b); }
static inline long u_renameat2(const char *a, const char *b, long flags)
{
	return sys(NR_renameat2, AT_FDCWD, (long)a, AT_FDCWD, (long)b, flags);
}
static inline long u_mkdir(const char *p, long mode) { return sys(NR_mkdir, (long)p, mode); }
static inline long u_rmdir(const char *p) { return sys(NR_rmdir, (long)p); }
static inline long u_mknod(const char *p, long mode, long dev) { return sys(NR_mknod, (long)p, mode, dev); }
static inline long u_chdir(const char *p) { return sys(NR_chdir, (long)p); }
static inline long u_chmod(const char *p, long mode) { return sys(NR_chmod, (long)p, mode); }
static inline long u_fchmod(long fd, long mode) { return sys(NR_fchmod, fd, mode); }
static inline long u_chown(const char *p, long uid, long gid) { return sys(NR_chown, (long)p, uid, gid); }
static inline long u_lchown(const char *p, long uid, long gid) { return sys(NR_lchown, (long)p, uid, gid); }
static inline long u_fchown(long fd, long uid, long gid) { return sys(NR_fchown, fd, uid, gid); }
static inline long u_truncate(const char *p, long len) { return sys(NR_truncate, (long)p, len); }
static inline long u_ftruncate(long fd, long len) { return sys(NR_ftruncate, fd, len); }
static inline long u_ftruncate64(long fd, u64 len)
{
	return sys(NR_ftruncate64, fd, (long)(u32)len, (long)(u32)(len >> 32));
}
static inline long u_umask(long mask) { return sys(NR_umask, mask); }
static inline long u_setresuid(long r, long e, long s) { return sys(NR_setresuid, r, e, s); }
static inline long u_setresgid(long r, long e, long s) { return sys(NR_setresgid, r, e, s); }
static inline long u_setgroups(long n, const u32 *g) { return sys(NR_setgroups, n, (long)g); }
static inline long u_getdents64(long fd, void *b, ulong n) { return sys(NR_getdents64, fd, (long)b, (long)n); }
static inline long u_getdents(long fd, void *b, ulong n) { return sys(NR_getdents, fd, (long)b, (long)n); }
static inline void *u_mmap(void *addr, ulong len, long prot, long flags, long fd, ulong pgoff)
{
	return (void *)sys(NR_mmap_pgoff, (long)addr, (long)len, prot, flags, fd, (long)pgoff);
}
static inline long u_munmap(void *addr, ulong len) { return sys(NR_munmap, (long)addr, (long)len); }

// The four stat layouts of the 32-bit ABI.
struct old_stat {
	unsigned short dev, ino, mode, nlink, uid, gid, rdev, reserved;
	u32 size, atime, mtime, ctime;
};
struct new_stat {
	u32 dev, ino;
	unsigned short mode, nlink, uid, gid;
	u32 rdev, size, blksize, blocks;
	u32 atime, atime_nsec, mtime, mtime_nsec, ctime, ctime_nsec;
	u32 reserved[2];
};
struct __attribute__((packed)) stat64 {
	u64 dev;
	u32 pad0, ino32, mode, nlink, uid, gid;
	u64 rdev;
	u32 pad3;
	long long size;
	u32 blksize;
	u64 blocks;
	u32 atime, atime_nsec, mtime, mtime_nsec, ctime, ctime_nsec;
	u64 ino;
};
struct statx_time {
	long long sec;
	u32 nsec, reserved;
};
struct statx {
	u32 mask, blksize;
	u64 attributes;
	u32 nlink, uid, gid;
	unsigned short mode, reserved0;
	u64 ino, size, blocks, attributes_mask;
	statx_time atime, btime, ctime, mtime;
	u32 rdev_major, rdev_minor, dev_major, dev_minor;
	u64 mnt_id;
	u32 dio_mem_align, dio_offset_align;
	u64 reserved[12];
};
static_assert(sizeof(old_stat) == 32 && sizeof(new_stat) == 64 && sizeof(stat64) == 96 &&
	      sizeof(statx) == 256);
static_assert(__builtin_offsetof(stat64, size) == 44 && __builtin_offsetof(stat64, ino) == 88 &&
	      __builtin_offsetof(statx, mtime) == 112 && __builtin_offsetof(statx, mnt_id) == 144);

static inline long u_stat64(const char *p, stat64 *st) { return sys(NR_stat64, (long)p, (long)st); }
static inline long u_lstat64(const char *p, stat64 *st) { return sys(NR_lstat64, (long)p, (long)st); }
static inline long u_fstat64(long fd, stat64 *st) { return sys(NR_fstat64, fd, (long)st); }
static inline long u_statx(long dfd, const char *p, long flags, u32 mask, statx *st)
{
	return sys(NR_statx, dfd, (long)p, flags, (long)mask, (long)st);
}

// Small helpers of the file tests.
static inline bool u_same(const void *a, const void *b, ulong n)
{
	const u8 *x = (const u8 *)a, *y = (const u8 *)b;
	for (ulong i = 0; i < n; i++)
		if (x[i] != y[i])
			return false;
	return true;
}
static inline ulong u_strlen(const char *s)
{
	ulong n = 0;
	while (s[n])
		n++;
	return n;
}
static inline bool u_streq(const char *a, const char *b)
{
	ulong i = 0;
	for (; a[i] && a[i] == b[i]; i++)
		;
	return a[i] == b[i];
}
// A file's size through stat64, or the error.
static inline long long u_size_of(const char *p)
{
	stat64 st;
	long r = u_stat64(p, &st);
	return r ? r : st.size;
}
static inline long u_nlink_of(const char *p)
{
	stat64 st;
	long r = u_lstat64(p, &st);
	return r ? r : (long)st.nlink;
}
