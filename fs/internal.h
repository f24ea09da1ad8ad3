// What the VFS files share among themselves and nobody else needs.
#pragma once

#include <omvek/cred.h>
#include <omvek/sched.h>

struct inode;

// The caller's identity for file-system checks: its file-system ids and
// groups.
static inline kuid_t fs_caller_uid(void) { return current_fsuid(); }
static inline kgid_t fs_caller_gid(void) { return current_fsgid(); }
static inline bool fs_caller_in_group(kgid_t gid) { return in_group_p(gid); }

// An id that no mapping knows.
constexpr u32 INVALID_ID = 0xffffffffu;

// Prepares a creation mode for dir: umask applied, type bits kept.
umode_t vfs_prepare_mode(inode *dir, umode_t mode, umode_t mask_perms, umode_t type);

#ifndef RLIMIT_FSIZE
#define RLIMIT_FSIZE 1
#endif

struct path_name;

// The directory-changing operations behind the system calls, for the
// kernel's own callers (start-up's file-system calls). Names are the
// caller's to release.
long do_mknodat(int dfd, path_name *name, umode_t mode, unsigned int dev);
long do_mkdirat(int dfd, path_name *name, umode_t mode);
long do_symlinkat(path_name *from, int newdfd, path_name *to);
long do_rmdir(int dfd, path_name *name);
long do_unlinkat(int dfd, path_name *name);
long do_linkat(int olddfd, path_name *old, int newdfd, path_name *new_name, int flags);
long do_renameat2(int olddfd, path_name *from, int newdfd, path_name *to, unsigned int flags);

// The request flags every I/O on a file starts from, given its status flags.
unsigned int io_defaults_of(unsigned int status);
