// Open-file tables: the descriptors of a process.
//
// stand-in(fs): a fixed table of NR_OPEN_DEFAULT descriptors; growing
// tables, the RCU-protected lookup and close-on-exec at exec come with the
// VFS core.
#pragma once

#include <omvek/types.h>
#include <omvek/atomic.h>
#include <omvek/spinlock.h>
#include <omvek/fs.h>

struct task_struct;

#define NR_OPEN_DEFAULT 32

struct files_struct {
	atomic_t count;
	spinlock_t file_lock;	// guards the bitmaps and fd[]
	unsigned long open_fds;
	unsigned long close_on_exec;
	file *fd[NR_OPEN_DEFAULT];
};

extern files_struct init_files;

// A copy of oldf holding a reference to every open file; null and *errorp
// set on failure.
files_struct *dup_fd(files_struct *oldf, unsigned int max_fds, int *errorp);
void put_files_struct(files_struct *files);
// Drops tsk's table under its alloc lock.
void exit_files(task_struct *tsk);

// A free descriptor number of the current process, reserved; or -EMFILE.
int get_unused_fd_flags(unsigned int flags);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, file *file);
// The current process's file under fd with a reference, or null.
file *fget(unsigned int fd);
int close_fd(unsigned int fd);
