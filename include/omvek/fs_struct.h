// The file-system context of a task: root, working directory and umask.
//
// stand-in(fs): paths arrive with the VFS core; the record carries its
// users, umask and the in-exec mark.
#pragma once

#include <omvek/types.h>
#include <omvek/spinlock.h>

struct task_struct;

struct fs_struct {
	int users;
	spinlock_t lock;	// guards users and in_exec
	int umask;
	int in_exec;
};

extern fs_struct init_fs;

fs_struct *copy_fs_struct(fs_struct *old);
void free_fs_struct(fs_struct *fs);
// Drops tsk's context under its alloc lock.
void exit_fs(task_struct *tsk);
