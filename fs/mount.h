// The mount tree's records, shared by the files of the VFS core that change
// the tree.
#pragma once

#include <omvek/mount.h>
#include <omvek/fs.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/list.h>
#include <omvek/llist.h>
#include <omvek/rcupdate.h>
#include <omvek/spinlock.h>
#include <omvek/wait.h>

struct user_namespace;

// This processor's shares of a mount's reference and writer counts.
struct mnt_pcp {
	int pcpu_refs;
	int pcpu_writers;
};

struct mount_namespace;

// One per covered dentry.
struct mountpoint {
	hlist_node hash_link;
	struct dentry *dentry; // counted; carries DENTRY_MOUNTED
	hlist_head mounts;     // through mount.mp_link, newest first
	int count;
};

struct mount {
	hlist_node hash_link;
	mount *parent; // itself when detached
	struct dentry *covered_dentry;
	mount_handle handle;
	union {
		llist_link deferred_link;
		rcu_head free_rcu;
	};
	mnt_pcp *percpu_counts;
	list_head children;
	list_head sibling_link;
	list_head sb_link;
	const char *dev_name;
	list_head ns_link;
	list_head expiry_link;
	list_head peer_link;
	list_head slaves;
	list_head slave_link;
	mount *master;
	mount_namespace *ns; // null when detached
	struct mountpoint *mountpoint;
	hlist_node mp_link;
	list_head umount_work_link;
	void *fsnotify_marks;
	u32 fsnotify_mask;
	int mount_id;
	int group_id;
	int expiry_mark;
	hlist_head pins;
	hlist_head stuck_children;
};

struct mount_namespace {
	struct {
		struct dentry *stashed_dentry;
		const void *ops;
		u32 inum;
		int ns_count;
	} ns_header;
	mount *root;
	list_head mounts_list;
	spinlock_t list_lock;
	user_namespace *owner_userns;
	void *ucounts;
	u64 seq; // 0: anonymous
	u64 event;
	waitqueue_head poll_wait; // readers of the mount listings
	u32 nr_mounts;
	u32 nr_pending;
};


// The ns value of a long-term kernel mount that is in no namespace.
#define MNT_NS_INTERNAL ((mount_namespace *)ERR_PTR(-EINVAL))

static inline mount *real_mount(mount_handle *mnt) { return container_of(mnt, mount, handle); }
static inline const mount *real_mount(const mount_handle *mnt)
{
	return container_of(mnt, const mount, handle);
}
static inline bool mnt_has_parent(const mount *m) { return m != m->parent; }

// Writer side of mount_seqlock: the spin lock with the sequence bumped.
void lock_mount_hash(void);
void unlock_mount_hash(void);
// Reader side: sample (waiting while odd), retry test, and the spin lock
// taken without a sequence bump.
unsigned int read_mount_seq_begin(void);
bool read_mount_seq_retry(unsigned int s);
void read_seqlock_excl(void);
void read_sequnlock_excl(void);

mount *__lookup_mnt(mount_handle *mnt, struct dentry *dentry);
// 0: the sample holds; 1: stale, nothing taken; -1: stale, a reference was
// taken that the caller drops.
int __legitimize_mnt(mount_handle *mnt, unsigned int seq);

// Mount points and attaching (namespace_rwsem held).
mountpoint *lookup_mountpoint(struct dentry *dentry);
mountpoint *get_mountpoint(struct dentry *dentry);
void put_mountpoint(mountpoint *mp);
// Drops a use; the last one unmarks the dentry and moves the record to
// released, whose dentries release_mountpoints puts once no spin lock is
// held.
void __put_mountpoint(mountpoint *mp, hlist_head *released);
void release_mountpoints(hlist_head *released);
void mnt_set_mountpoint(mount *parent, mountpoint *mp, mount *child);
void attach_mnt(mount *m, mount *parent, mountpoint *mp);
// mount_seqlock held as writer; returns the mount point whose use the
// caller drops.
mountpoint *unhash_mnt(mount *m);

// Makes one mount read-only: 0, or -EBUSY while it has writers.
[[nodiscard]] int mnt_make_readonly(mount *m);

// Tree-copy flags of clone_mnt and copy_tree.
constexpr int TREE_COPY_EXPIRY = 0x1;
constexpr int TREE_COPY_AS_SLAVE = 0x2;
constexpr int TREE_COPY_UNBINDABLE = 0x4;
constexpr int TREE_COPY_MAKE_SHARED = 0x8;
constexpr int TREE_COPY_PRIVATE = 0x10;
constexpr int TREE_COPY_SHARED_TO_SLAVE = 0x20;
constexpr int TREE_COPY_NS_FILES = 0x40;
// Unmount modes of umount_tree.
constexpr int DETACH_SYNC = 0x1;
constexpr int DETACH_PROPAGATE = 0x2;
constexpr int DETACH_KEEP_CONNECTED = 0x4;

// Preorder successor of p inside root's subtree, or null; the last mount
// of p's subtree in preorder.
mount *next_mnt(mount *p, mount *root);
mount *skip_mnt_tree(mount *p);

// namespace_rwsem for writing; unlocking drops the mounts and mount points
// released meanwhile, the mounts after an RCU grace period.
void namespace_lock(void);
void namespace_unlock(void);
// namespace_rwsem for reading: the mount listings.
void namespace_read_lock(void);
void namespace_read_unlock(void);
// Detaches mnt's subtree; namespace_rwsem and mount_seqlock (writer) held.
void umount_tree(mount *mnt, int how);
// One copy of old rooted at root, detached; or an error pointer.
mount *clone_mnt(mount *old, struct dentry *root, int flag);
// A copy of the subtree below (mnt, dentry), its mounts chained to the
// copy's root through ns_link; namespace_rwsem held.
mount *copy_tree(mount *mnt, struct dentry *dentry, int flag);

// Attach flags of attach_recursive_mnt.
constexpr int ATTACH_MOVE = 0x1;
constexpr int ATTACH_BENEATH = 0x2;

// Moves mnt from where it is onto (parent, mp); mount_seqlock held as
// writer.
void mnt_change_mountpoint(mount *parent, mountpoint *mp, mount *mnt);
// Reserves room for tree in ns against "mount-max": 0 or -ENOSPC.
[[nodiscard]] int count_mounts(mount_namespace *ns, mount *tree);
// Whether (m, dentry) can be reached by walking up from root.
bool is_path_reachable(mount *m, struct dentry *dentry, const path *root);

// A new namespace (anonymous ones have no inode number and seq 0), or an
// error pointer: -ENOSPC past the owner's limit, -ENOMEM.
mount_namespace *alloc_mnt_ns(user_namespace *owner, bool anon);
void free_mnt_ns(mount_namespace *ns);
