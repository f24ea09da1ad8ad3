// Namespace files: every namespace a task lives in, as a file of the
// internal "nsfs" file system that /proc/PID/ns links lead to and that
// setns accepts.
#pragma once

#include <omvek/types.h>

struct task_struct;
struct path;
struct file;
struct user_namespace;
struct dentry;

// One kind of namespace. get returns the task's namespace of this kind with
// a reference (null when it has none); put drops one.
struct ns_kind_ops {
	const char *name;		// the link name under /proc/PID/ns
	const char *real_ns_name;	// the kind shown in names, or null for name
	unsigned long type;		// the clone flag of the kind
	void *(*get)(task_struct *task);
	void (*put)(void *ns);
	unsigned int (*inum)(const void *ns);
	user_namespace *(*owner)(const void *ns);
};

extern const ns_kind_ops utsns_operations;
extern const ns_kind_ops ipcns_operations;
extern const ns_kind_ops pidns_operations;
extern const ns_kind_ops pidns_for_children_operations;
extern const ns_kind_ops userns_operations;
extern const ns_kind_ops mntns_operations;
extern const ns_kind_ops cgroupns_operations;

#define NSFS_MAGIC 0x6e736673

// The nsfs path of the task's namespace of a kind, with references on the
// mount and the entry: 0, -ENOENT (no such namespace) or -ENOMEM.
[[nodiscard]] int ns_get_path(path *p, task_struct *task, const ns_kind_ops *ops);
// "kind:[inode number]" of the task's namespace into buf: the length, or
// -ENOENT.
[[nodiscard]] int ns_get_name(char *buf, size_t size, task_struct *task, const ns_kind_ops *ops);
// Whether f is a namespace file.
bool proc_ns_file(const file *f);
// The namespace behind a namespace file and its kind (no new reference:
// the open file holds one).
void *ns_file_namespace(const file *f, const ns_kind_ops **ops);
// Whether d is a namespace file's entry, and whether one of a mount
// namespace (those may not be copied along with mount trees unasked).
bool nsfs_dentry(const dentry *d);
bool mnt_ns_file_dentry(const dentry *d);
