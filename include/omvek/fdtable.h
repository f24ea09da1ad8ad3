// Descriptor tables: the map from a task's descriptors to its open files.
//
// Lock order: files_struct.table_lock, then a file's state_lock. table_lock
// is dropped around every filp_close, allocation and wait. Readers take no
// lock: they read `table` and the slots under RCU.
#pragma once

#include <omvek/compiler.h>
#include <omvek/atomic.h>
#include <omvek/bitops.h>
#include <omvek/file.h>
#include <omvek/rcupdate.h>
#include <omvek/spinlock.h>
#include <omvek/wait.h>

#define NR_OPEN_DEFAULT		32u
#define FDTABLE_MAX_SLOTS	0x1fffffffu

struct task_struct;

struct fdtable {
	unsigned int capacity;		// a multiple of 32
	file **slots;
	unsigned long *cloexec_bits;
	unsigned long *open_bits;
	unsigned long *full_word_bits;	// one bit per word of open_bits that is all ones
	rcu_head rcu;
};

struct files_struct {
	// Read mostly.
	atomic_t users;
	bool resize_busy;			// a table replacement is running
	waitqueue_head resize_waiters;
	fdtable *table;				// RCU-published
	fdtable embedded_table;
	// Written under table_lock.
	spinlock_t table_lock __aligned(64);
	unsigned int next_free_hint;		// no descriptor below it is free
	unsigned long embedded_cloexec[1];
	unsigned long embedded_open[1];
	unsigned long embedded_full[1];
	file *embedded_slots[NR_OPEN_DEFAULT];
};
static_assert(offsetof(files_struct, table_lock) % 64 == 0);

// The initial task's table; empty, and the model every new table is copied from.
extern files_struct init_files;

// The current task's table (null for a kernel thread after exit_files).
files_struct *current_files(void);
// Replaces the current task's table under its lock; returns the previous one.
files_struct *set_current_files(files_struct *files);
// Drops tsk's table, clearing its pointer under the task's lock first.
void exit_files(task_struct *tsk);
// The current task's soft RLIMIT_NOFILE.
unsigned long rlimit_nofile(void);

// index when it is below size, else 0, computed without a branch so that a
// mispredicted bound check cannot read past the table.
static inline unsigned int fd_index_nospec(unsigned int index, unsigned int size)
{
	unsigned long mask = (unsigned long)(~(long)(index | (size - 1ul - index)) >> 31);
	return index & mask;
}

static inline bool fd_is_open(unsigned int fd, const fdtable *fdt)
{
	return test_bit(fd, fdt->open_bits);
}

// The file in slot fd of files (RCU read section or table_lock held), or null.
static inline file *files_lookup_fd_raw(files_struct *files, unsigned int fd)
{
	fdtable *fdt = rcu_dereference_raw(files->table);
	if (fd < fdt->capacity)
		return READ_ONCE(fdt->slots[fd_index_nospec(fd, fdt->capacity)]);
	return nullptr;
}

// A copy of old (for fork and unshare), leaving out the descriptors of
// [range[0], range[1]] when range is given; an error pointer on failure.
[[nodiscard]] files_struct *dup_fd(files_struct *old, const unsigned int *range);
// Drops one user; the last closes every installed file and frees the record.
void put_files_struct(files_struct *files);
// Grows files' table to hold descriptor nr; table_lock held (dropped and
// retaken when it must wait or allocate). 0, 1 when the lock was dropped,
// or -EMFILE / -ENOMEM.
[[nodiscard]] int expand_files(files_struct *files, unsigned int nr);
// Empties slot fd and frees the descriptor; table_lock held. The file, or null.
file *pick_file(files_struct *files, unsigned int fd);
// Closes every close-on-exec descriptor.
void do_close_on_exec(files_struct *files);
// Calls f(cookie, file, fd) for each installed descriptor from first on,
// under table_lock, until one returns non-zero; returns that value or 0.
int iterate_fd(files_struct *files, unsigned int first,
	       int (*f)(const void *cookie, file *f, unsigned int fd), const void *cookie);
// Counted lookups in files (without the current-task shortcut).
[[nodiscard]] file *files_fget(files_struct *files, unsigned int fd, unsigned int refused_mode);
// The first installed file at or after *fd in files (RCU read section);
// *fd becomes its number.
file *files_lookup_next_fd_rcu(files_struct *files, unsigned int *fd);
