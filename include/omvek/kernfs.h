// kernfs: the in-kernel tree of named nodes that sysfs shows, with active
// references that let a node be removed while callbacks run in it, the
// open-file layer over an owner's operation table, and the mounted view.
//
// Lock order: kernfs_rwsem before kernfs_iattr_rwsem, rename_lock, id_lock
// and the open-file mutexes; prealloc_mutex before an open file's mutex.
#pragma once

#include <omvek/types.h>
#include <omvek/atomic.h>
#include <omvek/list.h>
#include <omvek/mutex.h>
#include <omvek/rbtree.h>
#include <omvek/rcupdate.h>
#include <omvek/rwsem.h>
#include <omvek/idr.h>
#include <omvek/wait.h>
#include <omvek/time.h>

struct file;
struct seq_file;
struct superblock;
struct dentry;
struct inode;
struct iattr;
struct poll_wait_table;
struct vm_area_struct;
struct vm_ops_table;
struct kernfs_open_node;
struct kernfs_iattrs;
struct kernfs_root;
struct kernfs_ops_table;
struct fs_context;

// Node kinds (low four bits of flags).
enum : u16 {
	KERNFS_DIR = 0x0001,
	KERNFS_FILE = 0x0002,
	KERNFS_LINK = 0x0004,
	KERNFS_TYPE_MASK = 0x000f,
};

// Node state flags.
enum : u16 {
	KERNFS_ACTIVATED = 0x0010,
	KERNFS_NS = 0x0020,
	KERNFS_HAS_SEQ_SHOW = 0x0040,
	KERNFS_HAS_MMAP = 0x0080,
	KERNFS_HIDDEN = 0x0200,
	KERNFS_SUICIDAL = 0x0400,
	KERNFS_SUICIDED = 0x0800,
	KERNFS_EMPTY_DIR = 0x1000,
	KERNFS_HAS_RELEASE = 0x2000,
	KERNFS_REMOVING = 0x4000,
};

// Root flags.
enum : unsigned int {
	KERNFS_ROOT_CREATE_DEACTIVATED = 1,
	KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK = 2,
	KERNFS_ROOT_SUPPORT_EXPORTOP = 4,
	KERNFS_ROOT_SUPPORT_USER_XATTR = 8,
};

// The value of `active` of a node with no users that is not active.
constexpr int KN_DEACTIVATED_BIAS = (int)0x80000001u;

// Directory-listing positions that no name hash takes.
constexpr u32 KERNFS_HASH_DOT = 0;
constexpr u32 KERNFS_HASH_DOTDOT = 1;
constexpr u32 KERNFS_HASH_END = 0x7fffffff;

struct kernfs_elem_dir {
	unsigned long subdir_count;
	rbtree_root children;
	kernfs_root *root;
	u32 revision;
};

struct kernfs_elem_symlink {
	struct kernfs_node *target_kn;
};

struct kernfs_elem_attr {
	const kernfs_ops_table *ops;
	kernfs_open_node *open;
	loff_t size;
	struct kernfs_node *notify_next;
};

struct kernfs_node {
	atomic_t count;
	atomic_t active;
	kernfs_node *parent;
	const char *name;
	rbtree_node rb;
	const void *ns;
	u32 hash;
	union {
		kernfs_elem_dir dir;
		kernfs_elem_symlink symlink;
		kernfs_elem_attr attr;
	};
	void *priv;
	u64 id;
	u16 flags;
	umode_t mode;
	kernfs_iattrs *iattr;
	rcu_head rcu;
};

static inline unsigned int kernfs_type(const kernfs_node *kn) { return kn->flags & KERNFS_TYPE_MASK; }
static inline u32 kernfs_id_ino(u64 id) { return (u32)id; }
static inline u32 kernfs_id_gen(u64 id) { return (u32)(id >> 32); }
static inline u32 kernfs_ino(const kernfs_node *kn) { return kernfs_id_ino(kn->id); }

// A hierarchy's directory operations (mkdir, rmdir, rename from user space).
struct kernfs_syscall_ops_table {
	int (*show_options)(seq_file *sf, kernfs_root *root);
	int (*mkdir)(kernfs_node *parent, const char *name, umode_t mode);
	int (*rmdir)(kernfs_node *kn);
	int (*rename)(kernfs_node *kn, kernfs_node *new_parent, const char *new_name);
	int (*show_path)(seq_file *sf, kernfs_node *kn, kernfs_root *root);
};

struct kernfs_root {
	kernfs_node *kn;
	unsigned int flags;
	idr ino_idr;	// under id_lock
	u32 last_id_lowbits;
	u32 id_highbits;
	const kernfs_syscall_ops_table *syscall_ops;
	list_head supers;	// under kernfs_supers_rwsem
	waitqueue_head deactivate_waitq;
	rw_semaphore kernfs_rwsem;
	rw_semaphore kernfs_iattr_rwsem;
	rw_semaphore kernfs_supers_rwsem;
	rcu_head rcu;
};

// The member names below shadow their types; these aliases keep the
// records readable.
using kernfs_file_t = file;
using kernfs_seq_file_t = seq_file;
using kernfs_mutex_t = mutex;

struct kernfs_open_file {
	kernfs_node *kn;
	kernfs_file_t *file;
	kernfs_seq_file_t *seq_file;
	void *priv;
	kernfs_mutex_t mutex;	// serialises reads, writes and mmap of this file
	kernfs_mutex_t prealloc_mutex;	// guards prealloc_buf
	int event;
	list_head list;
	char *prealloc_buf;
	size_t atomic_write_len;
	bool mmapped : 1;
	bool released : 1;
	const vm_ops_table *vm_ops;
};

// An owner's file operations; the open-file layer serialises calls of one
// open file and holds an active reference on the node around each.
struct kernfs_ops_table {
	int (*open)(kernfs_open_file *of);
	void (*release)(kernfs_open_file *of);
	int (*seq_show)(seq_file *sf, void *v);
	void *(*seq_start)(seq_file *sf, loff_t *ppos);
	void *(*seq_next)(seq_file *sf, void *v, loff_t *ppos);
	void (*seq_stop)(seq_file *sf, void *v);
	ssize_t (*read)(kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
	size_t atomic_write_len;
	bool prealloc;
	ssize_t (*write)(kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
	unsigned int (*poll)(kernfs_open_file *of, poll_wait_table *pt);
	int (*mmap)(kernfs_open_file *of, vm_area_struct *vma);
};
static_assert(sizeof(kernfs_ops_table) == 12 * sizeof(void *));

struct kernfs_fs_context {
	kernfs_root *root;
	void *ns_tag;
	unsigned long magic;
	bool new_sb_created;
};

// ---- Node tree -------------------------------------------------------------------

void kernfs_init(void);
// The 31-bit name hash of name under tag ns: never 0, 1 or 0x7fffffff.
u32 kernfs_name_hash(const char *name, const void *ns);
// Sibling order: hash, then tag address, then the name's bytes.
int kernfs_name_compare(u32 hash, const char *name, const void *ns, const kernfs_node *kn);

kernfs_root *kernfs_create_root(const kernfs_syscall_ops_table *scops, unsigned int flags, void *priv);
void kernfs_destroy_root(kernfs_root *root);
kernfs_node *kernfs_root_to_node(kernfs_root *root);
kernfs_root *kernfs_root_of(const kernfs_node *kn);

kernfs_node *kernfs_new_node(kernfs_node *parent, const char *name, umode_t mode, u32 uid, u32 gid,
			     unsigned int flags);
[[nodiscard]] int kernfs_add_one(kernfs_node *kn);
kernfs_node *kernfs_create_dir_ns(kernfs_node *parent, const char *name, umode_t mode, u32 uid, u32 gid,
				  void *priv, const void *ns);
kernfs_node *kernfs_create_empty_dir(kernfs_node *parent, const char *name);
kernfs_node *__kernfs_create_file(kernfs_node *parent, const char *name, umode_t mode, u32 uid, u32 gid,
				  loff_t size, const kernfs_ops_table *ops, void *priv, const void *ns,
				  void *key);
kernfs_node *kernfs_create_link(kernfs_node *parent, const char *name, kernfs_node *target);

void kernfs_activate(kernfs_node *kn);
void kernfs_show(kernfs_node *kn, bool show);
void kernfs_remove(kernfs_node *kn);
[[nodiscard]] int kernfs_remove_by_name_ns(kernfs_node *parent, const char *name, const void *ns);
bool kernfs_remove_self(kernfs_node *kn);
void kernfs_break_active_protection(kernfs_node *kn);
void kernfs_unbreak_active_protection(kernfs_node *kn);
[[nodiscard]] int kernfs_rename_ns(kernfs_node *kn, kernfs_node *new_parent, const char *new_name,
				   const void *new_ns);

void kernfs_get(kernfs_node *kn);
void kernfs_put(kernfs_node *kn);
kernfs_node *kernfs_get_active(kernfs_node *kn);
void kernfs_put_active(kernfs_node *kn);
bool kernfs_active(const kernfs_node *kn);
// With kernfs_rwsem held: the child or null, without a reference.
kernfs_node *kernfs_find_ns(kernfs_node *parent, const char *name, const void *ns);
kernfs_node *kernfs_find_and_get_ns(kernfs_node *parent, const char *name, const void *ns);
kernfs_node *kernfs_walk_and_get_ns(kernfs_node *parent, const char *path, const void *ns);
kernfs_node *kernfs_find_and_get_node_by_id(kernfs_root *root, u64 id);
kernfs_node *kernfs_get_parent(kernfs_node *kn);
int kernfs_name(kernfs_node *kn, char *buf, size_t buflen);
int kernfs_path_from_node(kernfs_node *to, kernfs_node *from, char *buf, size_t buflen);
static inline int kernfs_path(kernfs_node *kn, char *buf, size_t buflen)
{
	return kernfs_path_from_node(kn, nullptr, buf, buflen);
}
void pr_cont_kernfs_name(kernfs_node *kn);
void pr_cont_kernfs_path(kernfs_node *kn);

static inline kernfs_node *kernfs_find_and_get(kernfs_node *kn, const char *name)
{
	return kernfs_find_and_get_ns(kn, name, nullptr);
}
static inline kernfs_node *kernfs_create_dir(kernfs_node *parent, const char *name, umode_t mode, void *priv)
{
	return kernfs_create_dir_ns(parent, name, mode, 0, 0, priv, nullptr);
}
static inline int kernfs_remove_by_name(kernfs_node *parent, const char *name)
{
	return kernfs_remove_by_name_ns(parent, name, nullptr);
}

// ---- Open files ---------------------------------------------------------------------

extern const struct file_ops_table kernfs_file_fops;
void kernfs_notify(kernfs_node *kn);
unsigned int kernfs_generic_poll(kernfs_open_file *of, poll_wait_table *pt);
bool kernfs_should_drain_open_files(kernfs_node *kn);
void kernfs_drain_open_files(kernfs_node *kn);

// ---- Mounts, inodes and attributes ----------------------------------------------------

[[nodiscard]] int kernfs_get_tree(fs_context *fc);
void kernfs_free_fs_context(fs_context *fc);
void kernfs_kill_sb(superblock *sb);
kernfs_root *kernfs_root_from_sb(superblock *sb);
const void *kernfs_super_ns(superblock *sb);
kernfs_node *kernfs_node_from_dentry(dentry *d);
inode *kernfs_get_inode(superblock *sb, kernfs_node *kn);
[[nodiscard]] int kernfs_setattr(kernfs_node *kn, const iattr *iattr);
[[nodiscard]] int kernfs_xattr_get(kernfs_node *kn, const char *name, void *value, size_t size);
[[nodiscard]] int kernfs_xattr_set(kernfs_node *kn, const char *name, const void *value, size_t size,
				   int flags);
// The node's times and owner record, made on first need; null without memory.
kernfs_iattrs *kernfs_iattrs_get(kernfs_node *kn);
