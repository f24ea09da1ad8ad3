// Counting, looking up and installing open files.
#pragma once

#include <omvek/compiler.h>
#include <omvek/fs.h>

struct cred;
struct files_struct;
struct mount_handle;

// Open flags the file layer reads.
#define O_ACCMODE		0x3u
#define O_RDONLY		0x0u
#define O_WRONLY		0x1u
#define O_RDWR			0x2u
#define O_NONBLOCK		0x800u
#define O_APPEND		0x400u
#define O_DSYNC			0x1000u
#define OPEN_ASYNC_NOTIFY	0x2000u
#define OPEN_DIRECT_IO		0x4000u
#define O_CLOEXEC		0x80000u
#define OPEN_SYNC_BIT		0x100000u
#define OPEN_PATH_ONLY		0x200000u
#define OPEN_NO_NOTIFY		0x4000000u

// ---- Allocation and release ----

// The files statistics: accounted files, free files (always 0), file-max.
struct files_stat_struct {
	unsigned long nr_files;
	unsigned long nr_free_files;
	unsigned long max_files;
};
extern files_stat_struct files_stat;

// The system-wide bound on the size of one descriptor table (sysctl nr_open).
extern unsigned int sysctl_nr_open;
#define NR_OPEN_DEFAULT_MAX	0x100000u
#define NR_OPEN_MIN		32u
#define NR_OPEN_MAX		0x3fffffe0u

// Start-up: the "filp" cache and the open-file counter, then file-max from
// the memory size.
void files_init(void);
void files_maxfiles_init(void);

// A zeroed, counted file (ref_count 1) carrying the opener's credentials;
// -ENFILE at or over file-max for callers that are not administrators,
// -ENOMEM when the "filp" cache is empty.
[[nodiscard]] file *alloc_empty_file(unsigned int flags, const cred *cred);
// The same for files the kernel opens for itself: not counted, no limit.
[[nodiscard]] file *alloc_empty_file_noaccount(unsigned int flags, const cred *cred);
// A backing file (with real_path) from the general allocator; not counted.
[[nodiscard]] file *alloc_empty_backing_file(unsigned int flags, const cred *cred);
// Sets up a zeroed record: one reference, the locks, status and mode bits.
void init_file(file *f, unsigned int flags, const cred *cred);
// An opened file on path (whose references move into the file) with ops;
// the caller holds the reference on ops' module.
[[nodiscard]] file *alloc_file(const struct path *path, unsigned int flags,
			       const file_ops_table *ops);
// An opened file on a new unhashed dentry named name on mnt's super block,
// attached to ino (whose reference the file takes over on success; on
// failure the caller keeps it). -ENOMEM without a dentry.
[[nodiscard]] file *alloc_file_pseudo(inode *ino, mount_handle *mnt, const char *name,
				      unsigned int flags, const file_ops_table *ops);
// The real path of a backing file.
struct path *backing_file_real_path(file *f);
unsigned long get_max_files(void);
// The accounted open files now.
unsigned long get_nr_files(void);

static inline file *get_file(file *f)
{
	atomic_long_inc(&f->ref_count);
	return f;
}
// Takes a reference unless the file is already being released.
static inline bool get_file_rcu(file *f)
{
	long c = atomic_long_read(&f->ref_count);
	do {
		if (!c)
			return false;
	} while (!atomic_long_try_cmpxchg(&f->ref_count, &c, c + 1));
	return true;
}
static inline long file_count(const file *f) { return atomic_long_read(&f->ref_count); }

// Drops a reference; the last one releases the file later in process
// context. Any context.
void fput(file *f);
// Drops a reference and releases at once in the caller's (process) context.
void __fput_sync(file *f);
// Releases every file waiting for a deferred release, now.
void flush_delayed_fput(void);

// ---- Descriptors of the current task ----

// A file found by descriptor: the pointer with FDPUT_FPUT (the caller owns
// a reference) and FDPUT_POS_UNLOCK (the caller holds f_pos_lock). Below 4:
// no file.
struct fd_ref {
	unsigned long word;
};
#define FDPUT_FPUT		1ul
#define FDPUT_POS_UNLOCK	2ul

static inline file *fd_file(fd_ref f) { return (file *)(f.word & ~3ul); }
static inline bool fd_empty(fd_ref f) { return f.word < 4; }

fd_ref __fdget(unsigned int fd);
fd_ref __fdget_raw(unsigned int fd);
fd_ref __fdget_pos(unsigned int fd);
void __f_unlock_pos(file *f);
static inline fd_ref fdget(unsigned int fd) { return __fdget(fd); }
static inline fd_ref fdget_raw(unsigned int fd) { return __fdget_raw(fd); }
static inline fd_ref fdget_pos(unsigned int fd) { return __fdget_pos(fd); }
static inline void fdput(fd_ref f)
{
	if (f.word & FDPUT_FPUT)
		fput(fd_file(f));
}
static inline void fdput_pos(fd_ref f)
{
	if (f.word & FDPUT_POS_UNLOCK)
		__f_unlock_pos(fd_file(f));
	fdput(f);
}

// Counted lookups; null when fd is empty (fget also for path-only files).
[[nodiscard]] file *fget(unsigned int fd);
[[nodiscard]] file *fget_raw(unsigned int fd);

// The lowest free descriptor in [start, end), reserved, with its
// close-on-exec bit from O_CLOEXEC; -EMFILE or -ENOMEM.
[[nodiscard]] int alloc_fd(unsigned int start, unsigned int end, unsigned int flags);
[[nodiscard]] int get_unused_fd_flags(unsigned int flags);
[[nodiscard]] int __get_unused_fd_flags(unsigned int flags, unsigned long nofile);
void put_unused_fd(unsigned int fd);
// Stores the caller's reference in the reserved slot fd.
void fd_install(unsigned int fd, file *f);
[[nodiscard]] int f_dupfd(unsigned int from, file *f, unsigned int flags);
[[nodiscard]] int replace_fd(unsigned int fd, file *f, unsigned int flags);
// A received file installed at the lowest free descriptor, or at fd.
[[nodiscard]] int receive_fd(file *f, unsigned int flags);
[[nodiscard]] int receive_fd_replace(unsigned int fd, file *f, unsigned int flags);
[[nodiscard]] int close_fd(unsigned int fd);
file *close_fd_get_file(unsigned int fd);
bool get_close_on_exec(unsigned int fd);
void set_close_on_exec(unsigned int fd, bool flag);

// The dup family and close_range as the system calls run them.
[[nodiscard]] int ksys_dup(unsigned int fildes);
[[nodiscard]] int ksys_dup2(unsigned int oldfd, unsigned int newfd);
[[nodiscard]] int ksys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
#define CLOSE_RANGE_UNSHARE	0x2u
#define CLOSE_RANGE_CLOEXEC	0x4u
[[nodiscard]] int __close_range(unsigned int fd, unsigned int max_fd, unsigned int flags);
