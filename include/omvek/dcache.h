// The dentry cache: one entry per looked-up name, forming a tree per super
// block that mirrors the directories, indexed by (parent, name) in a global
// hash table that path walk reads without locks.
#pragma once

#include <omvek/types.h>
#include <omvek/list.h>
#include <omvek/refcount.h>
#include <omvek/rcupdate.h>
#include <omvek/mutex.h>
#include <omvek/rwsem.h>

struct inode;
struct superblock;
struct path;
struct waitqueue_head;
using wait_queue_head = waitqueue_head;
struct vfsmount;

// A name key; hash and len form one 64-bit word, the hash in the low half,
// so that a lookup compares both in one step. A key's bytes need not be
// NUL-terminated; names stored in entries always are.
struct hashed_name {
	u32 hash;
	u32 len;
	const unsigned char *name;
};
static_assert(offsetof(hashed_name, len) == 4);

static inline u64 hashed_name_word(const hashed_name *n)
{
	return (u64)n->hash | (u64)n->len << 32;
}

#define DNAME_INLINE_LEN 36

struct dentry_ops_table;

struct dentry {
	u32 entry_flags;
	// Odd while parent, name, inode or type change; unhashing adds 2.
	u32 entry_seq;
	// A null back pointer means unhashed.
	hlist_node hash_link;
	// An entry whose parent is itself is a root.
	dentry *parent;
	hashed_name name;
	struct inode *inode;
	// Byte 35 stays 0, so a reader racing a name change finds a NUL.
	unsigned char d_iname[DNAME_INLINE_LEN];
	// The entry lock and its count, taken as one unit; -128 is dead.
	union {
		struct lockref lockref;
		struct {
			spinlock_t entry_lock;
			int ref_count;
		};
	};
	const dentry_ops_table *ops;
	superblock *super;
	unsigned long fs_time;
	void *fs_private;
	// While in lookup the first word holds the waiters' queue instead.
	union {
		list_head lru_link;
		wait_queue_head *lookup_waitq;
	};
	list_head sibling_link;
	list_head children;
	// The inode's alias list, an in-lookup chain, or the freeing callback.
	union {
		hlist_node alias_link;
		hlist_node in_lookup_link;
		rcu_head rcu;
	};
};
static_assert(offsetof(dentry, hash_link) == 8);
static_assert(offsetof(dentry, d_iname) == 36);
static_assert(offsetof(dentry, lockref) == 72);
static_assert(offsetof(dentry, ref_count) == 76);
static_assert(sizeof(dentry) == 128);

struct dentry_ops_table {
	int (*revalidate)(dentry *entry, unsigned int flags);
	int (*weak_revalidate)(dentry *entry, unsigned int flags);
	int (*hash)(const dentry *parent, hashed_name *key);
	int (*compare)(const dentry *entry, unsigned int len, const char *str, const hashed_name *key);
	int (*delete_entry)(const dentry *entry);
	int (*init)(dentry *entry);
	void (*release)(dentry *entry);
	void (*prune)(dentry *entry);
	void (*inode_put)(dentry *entry, inode *ino);
	char *(*synth_name)(dentry *entry, char *buf, int len);
	vfsmount *(*automount)(path *p);
	int (*manage)(const path *p, bool rcu);
	dentry *(*real)(dentry *entry, const inode *ino);
};

// entry_flags.
#define DENTRY_HASH_OP 0x00000001U
#define DENTRY_COMPARE_OP 0x00000002U
#define DENTRY_REVALIDATE_OP 0x00000004U
#define DENTRY_DELETE_OP 0x00000008U
#define DENTRY_PRUNE_OP 0x00000010U
#define DENTRY_DISCONNECTED 0x00000020U
#define DENTRY_RECENT 0x00000040U
#define DENTRY_NO_CACHE 0x00000080U
#define DENTRY_NO_MOUNT 0x00000100U
#define DENTRY_TREE_DROPPED 0x00000200U
#define DENTRY_ON_SHRINK_LIST 0x00000400U
#define DENTRY_WEAK_REVALIDATE_OP 0x00000800U
#define DENTRY_DELETE_PENDING 0x00001000U
#define DENTRY_PARENT_WATCHED 0x00004000U
#define DENTRY_KILLED 0x00008000U
#define DENTRY_MOUNTED 0x00010000U
#define DENTRY_NEEDS_AUTOMOUNT 0x00020000U
#define DENTRY_MANAGED_TRANSIT 0x00040000U
#define DENTRY_MANAGED (DENTRY_MOUNTED | DENTRY_NEEDS_AUTOMOUNT | DENTRY_MANAGED_TRANSIT)
#define DENTRY_ON_LRU 0x00080000U
#define DENTRY_TYPE_MASK 0x00700000U
#define DENTRY_TYPE_SHIFT 20
#define DENTRY_MAY_FREE 0x00800000U
#define DENTRY_FALLTHROUGH 0x01000000U
#define DENTRY_REAL_OP 0x04000000U
#define DENTRY_IN_LOOKUP 0x10000000U
#define DENTRY_CURSOR 0x20000000U
#define DENTRY_NO_RCU_FREE 0x40000000U

// Values of the type field.
#define DENTRY_MISS_TYPE (0U << DENTRY_TYPE_SHIFT)
#define DENTRY_DIRECTORY_TYPE (2U << DENTRY_TYPE_SHIFT)
#define DENTRY_AUTODIR_TYPE (3U << DENTRY_TYPE_SHIFT)
#define DENTRY_REGULAR_TYPE (4U << DENTRY_TYPE_SHIFT)
#define DENTRY_SPECIAL_TYPE (5U << DENTRY_TYPE_SHIFT)
#define DENTRY_SYMLINK_TYPE (6U << DENTRY_TYPE_SHIFT)

// A stable copy of an entry's name for callers that must not hold its lock.
struct name_snapshot {
	hashed_name name;
	unsigned char inline_name[DNAME_INLINE_LEN];
};

extern const hashed_name slash_name;
extern const hashed_name dotdot_name;
extern const hashed_name empty_name;

// Names and hashing; the salt is the parent entry's address, so one name
// hashes differently in different directories. Up to 3 bytes past a name
// may be read, never across into a page the name does not touch.
u32 full_name_hash(const void *salt, const char *name, unsigned int len);
u64 hashlen_string(const void *salt, const char *name);
bool d_same_name(const dentry *entry, const dentry *parent, const hashed_name *key);
void take_dentry_name_snapshot(name_snapshot *snapshot, dentry *entry);
void release_dentry_name_snapshot(name_snapshot *snapshot);

// Lookups. None calls the file system except the parent's hash and compare.
dentry *__d_lookup_rcu(const dentry *parent, const hashed_name *key, unsigned int *seqp);
dentry *__d_lookup(const dentry *parent, const hashed_name *key);
dentry *d_lookup(const dentry *parent, const hashed_name *key);
dentry *d_hash_and_lookup(dentry *dir, hashed_name *key);
dentry *d_alloc_parallel(dentry *parent, const hashed_name *key, wait_queue_head *wq);

// Allocation: an entry with one reference, or null.
dentry *d_alloc(dentry *parent, const hashed_name *key);
dentry *d_alloc_anon(superblock *sb);
dentry *d_alloc_name(dentry *parent, const char *name);
dentry *d_alloc_cursor(dentry *parent);
dentry *d_alloc_pseudo(superblock *sb, const hashed_name *key);

// Hash membership and flags.
void d_rehash(dentry *entry);
void __d_rehash(dentry *entry);
void d_drop(dentry *entry);
void __d_drop(dentry *entry);
void ___d_drop(dentry *entry);
void d_set_fallthru(dentry *entry);
void __d_lookup_unhash_wake(dentry *entry);
void d_set_d_op(dentry *entry, const dentry_ops_table *ops);
u32 d_flags_for_inode(inode *ino);

static inline bool d_unhashed(const dentry *entry) { return !entry->hash_link.pprev; }
static inline bool d_in_lookup(const dentry *entry) { return entry->entry_flags & DENTRY_IN_LOOKUP; }
static inline bool IS_ROOT(const dentry *entry) { return entry == entry->parent; }
static inline bool d_unlinked(const dentry *entry) { return d_unhashed(entry) && !IS_ROOT(entry); }
static inline bool d_really_is_negative(const dentry *entry) { return !entry->inode; }
static inline bool d_really_is_positive(const dentry *entry) { return entry->inode; }
static inline inode *d_inode(const dentry *entry) { return entry->inode; }
static inline u32 d_entry_type(const dentry *entry) { return entry->entry_flags & DENTRY_TYPE_MASK; }

// Tree queries.
dentry *d_ancestor(dentry *p1, dentry *p2);
bool is_subdir(dentry *new_dentry, dentry *old_dentry);

// The sequence of renames; odd while one is under way.
u32 read_rename_seq(void);

// Binding entries to inodes.
void d_instantiate(dentry *entry, inode *ino);
void d_instantiate_new(dentry *entry, inode *ino);
void d_add(dentry *entry, inode *ino);
dentry *d_splice_alias(inode *ino, dentry *entry);
dentry *d_exact_alias(dentry *entry, inode *ino);
dentry *d_obtain_alias(inode *ino);
dentry *d_obtain_root(inode *ino);
dentry *d_instantiate_anon(dentry *entry, inode *ino);
dentry *d_find_any_alias(inode *ino);
dentry *d_find_alias(inode *ino);
dentry *d_find_alias_rcu(inode *ino);
void d_mark_dontcache(inode *ino);
dentry *d_make_root(inode *ino);
dentry *d_add_ci(dentry *entry, inode *ino, hashed_name *name);
struct file;
void d_tmpfile(file *f, inode *ino);
// The open operation of the default file operations: always -ENXIO.
int no_open(inode *ino, file *f);
[[nodiscard]] int d_set_mounted(dentry *entry);

// References and lifetime.
dentry *dget(dentry *entry);
dentry *dget_parent(dentry *entry);
void dput(dentry *entry);
void d_delete(dentry *entry);
void d_move(dentry *entry, dentry *target);
void d_exchange(dentry *entry1, dentry *entry2);
void __d_move(dentry *entry, dentry *target, bool exchange);
void dput_to_list(dentry *entry, list_head *list);
void d_invalidate(dentry *entry);
void d_prune_aliases(inode *ino);
void shrink_dcache_sb(superblock *sb);
void shrink_dcache_parent(dentry *entry);
void shrink_dcache_for_umount(superblock *sb);
void shrink_dentry_list(list_head *list);
// stand-in(mm): the shrinker's control record; the number to scan for now.
long prune_dcache_sb(superblock *sb, unsigned long nr_to_scan);
void d_genocide(dentry *root);

// Answers of a tree walk's visitor.
enum d_walk_ret {
	TREE_CONTINUE = 0,
	TREE_QUIT = 1,
	TREE_NO_RETRY = 2,	// go on, but do not restart after a rename
	TREE_SKIP = 3,		// do not descend
};
void d_walk(dentry *root, void *data, d_walk_ret (*enter)(void *data, dentry *entry));

// Sums of the per-CPU entry counters: all entries, unused on an LRU,
// negative on an LRU.
long dentry_count(unsigned int which);

extern int sysctl_vfs_cache_pressure;

// Creates the dentry hash and in-lookup tables and the "dentry" and
// "names_cache" caches.
void vfs_caches_init(void);

// The name of path written at the end of buf; returns its start, or an
// error pointer when it does not fit.
char *d_path(const path *path, char *buf, int buflen);

// stand-in(fs): the inode and super block fields the cache reads, seen
// through these records until the inode cache and the super blocks define
// them; an inode or super block pointer handed to the cache points to one.
struct inode_dcache_view {
	umode_t i_mode;
	u32 op_flags;		// 0x2 has a lookup slot, 0x4 has no get-link slot (cached)
	bool has_lookup;
	bool has_get_link;
	u32 attr_flags;		// 0x800 automount point
	u32 state;		// 0x8 new, 0x20 being freed, 0x8000 creating, 0x10000 do not cache
	spinlock_t state_lock;
	hlist_head aliases;
	u32 dir_seq;		// the directory-add sequence
	u32 notify_mask;
	unsigned int nlink;
	unsigned long ino;
	int count;		// references; the cache's puts decrement it
	superblock *sb;
	rw_semaphore i_rwsem;
};

struct super_dcache_view {
	const dentry_ops_table *s_dentry_ops;
	hlist_head s_alt_roots;	// bit 0 of the head word locks it
	spinlock_t s_dentry_lru_lock;
	list_head s_dentry_lru_list;
	long s_dentry_lru_count;
	dentry *s_root_dentry;
	mutex s_vfs_rename_mutex;
	const char *s_type_name;	// the file-system type's name
	const char *s_ident;
};
