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
	NR_fork = 2,
	NR_read = 3,
	NR_open = 5,
	NR_close = 6,
	NR_unlink = 10,
	NR_execve = 11,
	NR_time = 13,
	NR_chmod = 15,
	NR_mkdir = 39,
	NR_gettimeofday = 78,
	NR_wait4 = 114,
	NR_clock_gettime = 265,
	NR_clock_getres = 266,
};

// Error numbers the tests expect.
enum : long { EFAULT = 14, ENOSYS = 38 };
enum : long { ENOENT = 2, ENOEXEC = 8, EACCES = 13, EEXIST = 17, EINVAL = 22, ELOOP = 40, ELIBBAD = 80 };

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

// --- Processes, signals and credentials ---------------------------------------

enum : long {
	NR_waitpid = 7,
	NR_pause = 29,
	NR_kill = 37,
	NR_setpgid = 57,
	NR_getpgrp = 65,
	NR_setsid = 66,
	NR_settimeofday = 79,
	NR_clone = 120,
	NR_getpgid = 132,
	NR_getsid = 147,
	NR_nanosleep = 162,
	NR_prctl = 172,
	NR_rt_sigreturn = 173,
	NR_rt_sigaction = 174,
	NR_rt_sigprocmask = 175,
	NR_rt_sigpending = 176,
	NR_rt_sigtimedwait = 177,
	NR_rt_sigqueueinfo = 178,
	NR_rt_sigsuspend = 179,
	NR_capget = 184,
	NR_capset = 185,
	NR_sigaltstack = 186,
	NR_getuid32 = 199,
	NR_geteuid32 = 201,
	NR_getgroups32 = 205,
	NR_setgroups32 = 206,
	NR_setresuid32 = 208,
	NR_getresuid32 = 209,
	NR_setresgid32 = 210,
	NR_chown32 = 212,
	NR_setuid32 = 213,
	NR_tkill = 238,
	NR_tgkill = 270,
	NR_waitid = 284,
};

enum : long { EPERM = 1, ESRCH = 3, EINTR = 4, EAGAIN = 11, ECHILD = 10 };

enum : int {
	SIGHUP = 1, SIGINT = 2, SIGKILL = 9, SIGUSR1 = 10, SIGSEGV = 11, SIGUSR2 = 12, SIGALRM = 14,
	SIGTERM = 15, SIGCHLD = 17, SIGCONT = 18, SIGSTOP = 19, SIGTSTP = 20, SIGRTMIN = 32, SIGRTMAX = 64,
};

// Wait options and waitid's selectors and causes.
enum : int { WNOHANG = 1, WUNTRACED = 2, WEXITED = 4, WCONTINUED = 8, WNOWAIT = 0x01000000 };
enum : int { P_ALL = 0, P_PID = 1, P_PGID = 2 };
enum : int { CLD_EXITED = 1, CLD_KILLED = 2, CLD_DUMPED = 3, CLD_STOPPED = 5, CLD_CONTINUED = 6 };
enum : int { SI_USER = 0, SI_QUEUE = -1, SI_TKILL = -6 };
enum : ulong { SA_SIGINFO = 4, SA_ONSTACK = 0x08000000, SA_RESTART = 0x10000000, SA_NODEFER = 0x40000000,
	       SA_RESTORER = 0x04000000 };
enum : int { SIG_BLOCK = 0, SIG_UNBLOCK = 1, SIG_SETMASK = 2 };
enum : int { SS_ONSTACK = 1, SS_DISABLE = 2 };

// The 128-byte signal information record: the fields the tests read.
struct siginfo_rec {
	int signo, err, code;
	int pid;	// the sender, or the child
	u32 uid;
	int status;	// SIGCHLD: the child's status; queued: the value
	int pad[26];
};
static_assert(sizeof(siginfo_rec) == 128);

struct sigaction_rec {
	void (*handler)(int, siginfo_rec *, void *);
	ulong flags;
	void (*restorer)(void);
	u64 mask;
};

struct stack_rec {
	void *sp;
	int flags;
	ulong size;
};

struct timespec_rec {
	long sec, nsec;
};

static inline u64 sigbit(int sig) { return 1ull << (sig - 1); }

static inline long fork() { return sys_int80(NR_fork); }
static inline long kill(long pid, int sig) { return sys_int80(NR_kill, pid, sig); }
static inline long getpid() { return sys_int80(NR_getpid); }
static inline long getppid() { return sys_int80(NR_getppid); }
static inline long gettid() { return sys_int80(NR_gettid); }
static inline long wait4(long pid, int *status, int options) { return sys_int80(NR_wait4, pid, (long)status, options, 0); }
static inline long waitpid(long pid, int *status, int options) { return sys_int80(NR_waitpid, pid, (long)status, options); }
static inline long waitid(int which, long id, siginfo_rec *info, int options)
{
	return sys_int80(NR_waitid, which, id, (long)info, options, 0);
}
static inline long prctl(int option, ulong a2 = 0, ulong a3 = 0, ulong a4 = 0, ulong a5 = 0)
{
	return sys_int80(NR_prctl, option, (long)a2, (long)a3, (long)a4, (long)a5);
}
static inline long sigprocmask(int how, const u64 *set, u64 *old)
{
	return sys_int80(NR_rt_sigprocmask, how, (long)set, (long)old, 8);
}
static inline long nanosleep_ms(long ms)
{
	timespec_rec ts = {ms / 1000, (ms % 1000) * 1000000};
	return sys_int80(NR_nanosleep, (long)&ts, 0);
}
// The runtime's signal restorer: rt_sigreturn.
extern "C" void u_sigreturn(void);
// Installs a three-argument handler with the runtime's own restorer; a
// null handler restores the default action, (void*)1 ignores.
long sigaction3(int sig, void (*handler)(int, siginfo_rec *, void *), ulong flags = 0, u64 mask = 0);
// Queues sig with value to process pid (rt_sigqueueinfo, code SI_QUEUE).
long sigqueue(long pid, int sig, int value);
// Starts a thread on the stack ending at stack_top, running fn(arg) with
// the clone flags given; fn's return value is the thread's exit code (exit,
// not exit_group). The new thread's id, or an error.
extern "C" long u_clone_thread(ulong flags, void *stack_top, int (*fn)(void *), void *arg);
// Address spaces and processes: memory mapping, the break, fork and wait.
enum : long {
	NR_brk = 45,
	NR_munmap = 91,
	NR_sched_yield_ = 158,
	NR_mmap2 = 192,
};
enum : long { ENOMEM = 12};
enum : ulong {
	PROT_NONE = 0,
	PROT_READ = 1,
	PROT_WRITE = 2,
	MAP_PRIVATE = 2,
	MAP_FIXED = 0x10,
	MAP_ANONYMOUS = 0x20,
	MAP_NORESERVE = 0x4000,
	MAP_FIXED_NOREPLACE = 0x100000,
	PAGE = 4096,
};
// The mapped address, or a negative error number.
long mmap_anon(ulong addr, ulong len, ulong prot, ulong flags);
long munmap(ulong addr, ulong len);
// The new break (the old one when the request is refused).
ulong brk(ulong addr);
// The child's pid in the parent, 0 in the child.
// Waits for pid; its wait status, or a negative error number.
long wait_for(long pid);
// Runs fn(arg) in a child that exits with its result, and returns the
// child's wait status: the exit code << 8, or the number of the signal
// that killed it.
long in_child(int (*fn)(ulong), ulong arg);
constexpr long exited_with(int code) { return (long)code << 8; }
constexpr long killed_by(int sig) { return sig; }

// ---- File calls of the 32-bit table, for the file-system tests ----------------

enum : long {
	NR_link = 9,
	NR_chdir = 12,
	NR_mknod = 14,
	NR_oldstat = 18,
	NR_lseek = 19,
	NR_oldfstat = 28,
	NR_rename = 38,
	NR_rmdir = 40,
	NR_umask = 60,
	NR_symlink = 83,
	NR_oldlstat = 84,
	NR_readlink = 85,
	NR_old_readdir = 89,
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
enum : long { EBADF = 9, EBUSY = 16, EXDEV = 18,
	ENOTDIR = 20, EISDIR = 21, ESPIPE = 29, ENAMETOOLONG = 36, ENOTEMPTY = 39, EOVERFLOW = 75, EOPNOTSUPP = 95,
};

// Open flags, mode bits, "at" flags.
enum : long {
	O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0x40, O_EXCL = 0x80, O_TRUNC = 0x200,
	O_APPEND = 0x400, O_NONBLOCK = 0x800, O_LARGEFILE = 0x8000, O_DIRECTORY = 0x10000,
	O_NOFOLLOW = 0x20000,
	S_IFMT = 0xf000, S_IFIFO = 0x1000, S_IFCHR = 0x2000, S_IFDIR = 0x4000, S_IFREG = 0x8000,
	S_IFLNK = 0xa000,
	AT_FDCWD = -100, AT_SYMLINK_NOFOLLOW = 0x100, AT_EMPTY_PATH = 0x1000,
	RENAME_NOREPLACE = 1, RENAME_EXCHANGE = 2, MAP_SHARED = 1,
	SEEK_SET = 0, SEEK_CUR = 1, SEEK_END = 2,
};

static inline long u_open(const char *p, long flags, long mode = 0) { return sys(NR_open, (long)p, flags, mode); }
static inline long u_close(long fd) { return sys(NR_close, fd); }
// Reads the file at path into buf, up to size bytes: the count read, or a
// negative error number.
long u_read_file(const char *path, void *buf, long size);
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

// ---- attrs: niceness, system names, limits, usage and namespaces ----------------

enum : long {
	NR_nice = 34,
	NR_times = 43,
	NR_olduname = 59,
	NR_sethostname = 74,
	NR_setrlimit = 75,
	NR_old_getrlimit = 76,
	NR_getrusage = 77,
	NR_getpriority = 96,
	NR_setpriority = 97,
	NR_uname = 109,
	NR_sysinfo = 116,
	NR_setdomainname = 121,
	NR_newuname = 122,
	NR_getrlimit = 191,
	NR_unshare = 310,
	NR_getcpu = 318,
	NR_prlimit64 = 340,
	NR_setns = 346,
	NR_pidfd_open = 434,
};
enum : long { EMFILE = 24 };
enum : int { RLIMIT_CPU = 0, RLIMIT_DATA = 2, RLIMIT_STACK = 3, RLIMIT_NOFILE = 7, RLIMIT_NICE = 13 };

struct rlimit_rec {
	ulong cur, max;
};
struct rlimit64_rec {
	u64 cur, max;
};
struct rusage_rec {
	long utime_sec, utime_usec, stime_sec, stime_usec;
	long maxrss, ixrss, idrss, isrss, minflt, majflt, nswap, inblock, oublock, msgsnd, msgrcv, nsignals;
	long nvcsw, nivcsw;
};
static_assert(sizeof(rusage_rec) == 72);
struct utsname_rec {
	char sysname[65], nodename[65], release[65], version[65], machine[65], domainname[65];
};

static inline long u_getrlimit(int res, rlimit_rec *r) { return sys(NR_getrlimit, res, (long)r); }
static inline long u_setrlimit(int res, const rlimit_rec *r) { return sys(NR_setrlimit, res, (long)r); }
static inline long u_prlimit64(long pid, int res, const rlimit64_rec *n, rlimit64_rec *o)
{
	return sys(NR_prlimit64, pid, res, (long)n, (long)o);
}
static inline long u_getrusage(int who, rusage_rec *r) { return sys(NR_getrusage, who, (long)r); }
static inline long u_getpriority(int which, long who) { return sys(NR_getpriority, which, who); }
static inline long u_setpriority(int which, long who, long nice) { return sys(NR_setpriority, which, who, nice); }
static inline long u_sethostname(const char *n, long len) { return sys(NR_sethostname, (long)n, len); }
static inline long u_newuname(utsname_rec *u) { return sys(NR_newuname, (long)u); }
static inline long u_unshare(ulong flags) { return sys(NR_unshare, (long)flags); }
// A child process made by clone with flags (and SIGCHLD); 0 in the child.
static inline long u_clone_process(ulong flags) { return sys_int80(NR_clone, (long)(flags | 17), 0, 0, 0, 0); }
// Drops every id to uid (and gid); 0 or the error.
static inline long u_become(long uid)
{
	long r = u_setresgid(uid, uid, uid);
	return r ? r : u_setresuid(uid, uid, uid);
}
// Microseconds of user plus system time in a usage record.
static inline long u_cpu_us(const rusage_rec &r)
{
	return (r.utime_sec + r.stime_sec) * 1000000 + r.utime_usec + r.stime_usec;
}
// --- ptimers: POSIX clocks and timers, interval timers -----------------------

enum : long {
	NR_alarm = 27,
	NR_setitimer = 104,
	NR_getitimer = 105,
	NR_timer_create = 259,
	NR_timer_settime32 = 260,
	NR_timer_gettime32 = 261,
	NR_timer_getoverrun = 262,
	NR_timer_delete = 263,
	NR_clock_settime32 = 264,
	NR_clock_nanosleep32 = 267,
	NR_clock_adjtime32 = 343,
};
enum : int { SIGXCPU = 24, SIGVTALRM = 26, SIGPROF = 27, SI_TIMER = -2 };
enum : int { CLOCK_REALTIME = 0, CLOCK_MONOTONIC = 1, CLOCK_PROCESS_CPUTIME_ID = 2, CLOCK_THREAD_CPUTIME_ID = 3,
	     CLOCK_MONOTONIC_RAW = 4, CLOCK_REALTIME_COARSE = 5, CLOCK_MONOTONIC_COARSE = 6, CLOCK_BOOTTIME = 7,
	     CLOCK_REALTIME_ALARM = 8, CLOCK_BOOTTIME_ALARM = 9, CLOCK_TAI = 11 };
enum : int { SIGEV_SIGNAL = 0, SIGEV_NONE = 1, SIGEV_THREAD = 2, SIGEV_THREAD_ID = 4, TIMER_ABSTIME = 1 };
enum : int { ITIMER_REAL = 0, ITIMER_VIRTUAL = 1, ITIMER_PROF = 2 };
enum : int { CPUCLOCK_PROF = 0, CPUCLOCK_VIRT = 1, CPUCLOCK_SCHED = 2 };
static inline int u_process_cpuclock(long pid, int kind) { return (int)((~(u32)pid << 3) | (u32)kind); }
static inline int u_thread_cpuclock(long tid, int kind) { return u_process_cpuclock(tid, kind) | 4; }

struct sigevent_rec {
	int value, signo, notify;
	int tid;
	int pad[12];
};
static_assert(sizeof(sigevent_rec) == 64);
// 32-bit-time settings of timer_settime32 and of the itimer calls.
struct itimerspec_rec {
	timespec_rec interval, value;
};
struct timeval_rec {
	long sec, usec;
};
struct itimerval_rec {
	timeval_rec interval, value;
};
// The timer fields of a signal's information record.
static inline int u_si_timerid(const siginfo_rec *i) { return ((const int *)i)[3]; }
static inline int u_si_overrun(const siginfo_rec *i) { return ((const int *)i)[4]; }
static inline int u_si_value(const siginfo_rec *i) { return ((const int *)i)[5]; }

static inline long u_timer_create(int clock, sigevent_rec *ev, int *id)
{
	return sys_int80(NR_timer_create, clock, (long)ev, (long)id);
}
static inline long u_timer_settime(int id, int flags, const itimerspec_rec *nv, itimerspec_rec *ov = nullptr)
{
	return sys_int80(NR_timer_settime32, id, flags, (long)nv, (long)ov);
}
static inline long u_timer_gettime(int id, itimerspec_rec *cur) { return sys_int80(NR_timer_gettime32, id, (long)cur); }
static inline long u_timer_getoverrun(int id) { return sys_int80(NR_timer_getoverrun, id); }
static inline long u_timer_delete(int id) { return sys_int80(NR_timer_delete, id); }
static inline long u_clock_gettime(int clock, timespec_rec *ts) { return sys_int80(NR_clock_gettime, clock, (long)ts); }
static inline long u_clock_getres(int clock, timespec_rec *ts) { return sys_int80(NR_clock_getres, clock, (long)ts); }
static inline long u_getitimer(int which, itimerval_rec *v) { return sys_int80(NR_getitimer, which, (long)v); }
static inline long u_setitimer(int which, const itimerval_rec *nv, itimerval_rec *ov)
{
	return sys_int80(NR_setitimer, which, (long)nv, (long)ov);
}
static inline long u_alarm(unsigned int secs) { return sys_int80(NR_alarm, (long)secs); }
// Waits up to ms for one of set; the signal or an error.
static inline long u_sigtimedwait_ms(u64 set, siginfo_rec *info, long ms)
{
	timespec_rec ts = {ms / 1000, (ms % 1000) * 1000000};
	return sys_int80(NR_rt_sigtimedwait, (long)&set, (long)info, (long)&ts, 8);
}
// A clock in nanoseconds (0 on error).
static inline long long u_clock_ns(int clock)
{
	timespec_rec ts = {0, 0};
	if (u_clock_gettime(clock, &ts))
		return 0;
	return (long long)ts.sec * 1000000000ll + ts.nsec;
}
static inline long long u_spec_ns(const timespec_rec &t) { return (long long)t.sec * 1000000000ll + t.nsec; }
// ---- poll: select, poll and epoll ------------------------------------------

enum : long {
	NR_old_select = 82,
	NR_select = 142,
	NR_poll = 168,
	NR_epoll_create = 254,
	NR_epoll_ctl = 255,
	NR_epoll_wait = 256,
	NR_pselect6_time32 = 308,
	NR_ppoll_time32 = 309,
	NR_epoll_pwait = 319,
	NR_epoll_create1 = 329,
	NR_pselect6 = 413,
	NR_ppoll = 414,
	NR_epoll_pwait2 = 441,
};
enum : long { ERESTART_RESTARTBLOCK_ = 516 };
enum : u32 {
	POLLIN = 0x1, POLLPRI = 0x2, POLLOUT = 0x4, POLLERR = 0x8, POLLHUP = 0x10, POLLNVAL = 0x20,
	POLLRDNORM = 0x40, POLLWRNORM = 0x100,
	EPOLLEXCLUSIVE = 0x10000000u, EPOLLWAKEUP = 0x20000000u, EPOLLONESHOT = 0x40000000u,
	EPOLLET = 0x80000000u,
};
enum : int { EPOLL_CTL_ADD = 1, EPOLL_CTL_DEL = 2, EPOLL_CTL_MOD = 3 };

struct pollfd_rec {
	int fd;
	short events, revents;
};
struct __attribute__((packed)) epoll_event_rec {
	u32 events;
	u64 data;
};
static_assert(sizeof(pollfd_rec) == 8 && sizeof(epoll_event_rec) == 12);
struct timespec64_rec {
	long long sec, nsec;
};

static inline long u_poll(pollfd_rec *fds, ulong n, long ms) { return sys(NR_poll, (long)fds, (long)n, ms); }
static inline long u_select(long n, u32 *in, u32 *out, u32 *ex, timeval_rec *tv)
{
	return sys(NR_select, n, (long)in, (long)out, (long)ex, (long)tv);
}
static inline long u_epoll_create1(long flags) { return sys(NR_epoll_create1, flags); }
static inline long u_epoll_ctl(long ep, int op, long fd, u32 events, u64 data = 0)
{
	epoll_event_rec ev = {events, data};
	return sys(NR_epoll_ctl, ep, op, fd, (long)&ev);
}
static inline long u_epoll_wait(long ep, epoll_event_rec *evs, long max, long ms)
{
	return sys(NR_epoll_wait, ep, (long)evs, max, ms);
}
// Monotonic nanoseconds.
static inline long long u_now_ns()
{
	timespec_rec ts = {0, 0};
	sys(NR_clock_gettime, 1, (long)&ts);
	return (long long)ts.sec * 1000000000ll + ts.nsec;
}

// ---- pipe: pipes, splice and signal-driven I/O ---------------------------------

enum : long {
	NR_pipe = 42,
	NR_splice = 313,
	NR_tee = 315,
	NR_vmsplice = 316,
	NR_pipe2 = 331,
};
enum : long { EPIPE = 32, ENFILE = 23, ENOPKG = 65 };
enum : int { SIGPIPE = 13, SIGIO = 29 };
// Pipe sizes and owners through fcntl (number 55).
enum : int { FCNTL_SETOWN = 8, FCNTL_GETOWN = 9, FCNTL_SETSIG = 10, FCNTL_GETSIG = 11,
	FCNTL_SETOWN_EX = 15, FCNTL_GETOWN_EX = 16, FCNTL_SETPIPE_SZ = 1031, FCNTL_GETPIPE_SZ = 1032 };
constexpr long O_ASYNC_BIT = 0x2000, O_DIRECT_BIT = 0x4000, O_CLOEXEC_BIT = 0x80000;
static inline long u_pipe2(int fds[2], long flags) { return sys(NR_pipe2, (long)fds, flags); }
static inline long u_fcntl(long fd, long cmd, long arg) { return sys(55, fd, cmd, arg); }

// ---- mods: loadable modules ---------------------------------------------------

enum : long { NR_init_module = 128, NR_delete_module = 129, NR_finit_module = 350 };
static inline long u_init_module(const void *image, ulong len, const char *params)
{
	return sys(NR_init_module, (long)image, (long)len, (long)params);
}
static inline long u_finit_module(long fd, const char *params, long flags)
{
	return sys(NR_finit_module, fd, (long)params, flags);
}
static inline long u_delete_module(const char *name, long flags = 0)
{
	return sys(NR_delete_module, (long)name, flags);
}

// ---- logs: syslog(2) and the kernel log's device -----------------------------

enum : long { NR_syslog = 103 };
enum : long { ENXIO = 6 };
enum : int { SEEK_DATA_ = 3 };
// The device number of mknod: major 8 bits up, minor in the low 8 bits.
constexpr long u_mkdev(long major, long minor) { return (major << 8) | minor; }
static inline long u_syslog(int action, char *buf = nullptr, long len = 0)
{
	return sys_int80(NR_syslog, action, (long)buf, len);
}

// ---- ptimer: scheduling policies, the real-time CPU-time limit, ptrace extras ----

enum : long {
	NR_sched_setparam = 154,
	NR_sched_getparam = 155,
	NR_sched_setscheduler = 156,
	NR_sched_getscheduler = 157,
	NR_sched_get_priority_max = 159,
	NR_sched_get_priority_min = 160,
	NR_sched_rr_get_interval32 = 161,
};
enum : int { SCHED_OTHER = 0, SCHED_FIFO = 1, SCHED_RR = 2, SCHED_BATCH = 3, SCHED_IDLE = 5 };
enum : int { RLIMIT_RTPRIO = 14, RLIMIT_RTTIME = 15 };
static inline long u_sched_setscheduler(long pid, int policy, int prio)
{
	return sys(NR_sched_setscheduler, pid, policy, (long)&prio);
}
static inline long u_sched_setparam(long pid, int prio) { return sys(NR_sched_setparam, pid, (long)&prio); }
static inline long u_sched_getparam(long pid, int *prio) { return sys(NR_sched_getparam, pid, (long)prio); }
static inline long u_sched_getscheduler(long pid) { return sys(NR_sched_getscheduler, pid); }
