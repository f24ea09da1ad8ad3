// User namespaces as far as credentials and capabilities need them: the id
// maps, the nesting that decides who holds capabilities where, and the
// per-user counters (ucounts) charged along the chain of namespaces.
#pragma once

#include <omvek/types.h>
#include <omvek/atomic.h>
#include <omvek/list.h>
#include <omvek/refcount.h>
#include <omvek/uidgid.h>

struct cred;

enum ucount_type {
	UCOUNT_USER_NAMESPACES,
	UCOUNT_PID_NAMESPACES,
	UCOUNT_UTS_NAMESPACES,
	UCOUNT_IPC_NAMESPACES,
	UCOUNT_NET_NAMESPACES,
	UCOUNT_MNT_NAMESPACES,
	UCOUNT_CGROUP_NAMESPACES,
	UCOUNT_TIME_NAMESPACES,
	UCOUNT_INOTIFY_INSTANCES,
	UCOUNT_INOTIFY_WATCHES,
	UCOUNT_FANOTIFY_GROUPS,
	UCOUNT_FANOTIFY_MARKS,
	UCOUNT_COUNTS,
};

enum rlimit_ucount_type {
	UCOUNT_RLIMIT_NPROC,
	UCOUNT_RLIMIT_MSGQUEUE,
	UCOUNT_RLIMIT_SIGPENDING,
	UCOUNT_RLIMIT_MEMLOCK,
	UCOUNT_RLIMIT_COUNTS,
};

// One range of a namespace's id map: ids first.. (count of them) are the
// global ids lower_first...
struct uid_gid_extent {
	u32 first;
	u32 lower_first;
	u32 count;
};

// Up to five extents are kept inline; a larger map (at most 340 extents)
// lives in two arrays, one sorted by first and one by lower_first. The
// count is published after the extents (readers take no lock).
#define UID_GID_MAP_MAX_BASE_EXTENTS 5
#define UID_GID_MAP_MAX_EXTENTS 340
struct uid_gid_map {
	u32 nr_extents;
	union {
		uid_gid_extent extent[UID_GID_MAP_MAX_BASE_EXTENTS];
		struct {
			uid_gid_extent *forward;
			uid_gid_extent *reverse;
		};
	};
};

#define USERNS_SETGROUPS_ALLOWED 1ul
// The deepest namespace is one level below this.
#define USERNS_MAX_LEVEL 32

struct ucounts;

struct user_namespace {
	uid_gid_map uid_map;
	uid_gid_map gid_map;
	uid_gid_map projid_map;
	refcount_t count;
	int level;			// 0 for the initial namespace
	user_namespace *parent;
	kuid_t owner;
	kgid_t group;
	unsigned long flags;		// changed under the state mutex
	bool parent_could_setfcap;	// the creator held CAP_SETFCAP
	ucounts *owner_counts;		// the owner's record in the parent
	long ucount_max[UCOUNT_COUNTS];
	long rlimit_max[UCOUNT_RLIMIT_COUNTS];
	unsigned int inum;		// names its namespace file
};

extern user_namespace init_user_ns;

// One user in one namespace: namespace and object counts and the counts
// the per-user resource limits are checked against.
struct ucounts {
	hlist_node node;
	user_namespace *ns;
	kuid_t uid;
	atomic_t count;
	atomic_t ucount[UCOUNT_COUNTS];
	atomic_t rlimit[UCOUNT_RLIMIT_COUNTS];
};

extern ucounts init_ucounts;

// The global id of an id as ns sees it, or INVALID_UID / INVALID_GID.
kuid_t make_kuid(const user_namespace *ns, u32 uid);
kgid_t make_kgid(const user_namespace *ns, u32 gid);
// The id as ns sees it, or -1 (0xffffffff) when ns has no mapping for it.
u32 from_kuid(const user_namespace *ns, kuid_t uid);
u32 from_kgid(const user_namespace *ns, kgid_t gid);
// The same with unmapped ids shown as the overflow ids.
u32 from_kuid_munged(const user_namespace *ns, kuid_t uid);
u32 from_kgid_munged(const user_namespace *ns, kgid_t gid);
// Project ids: the same translation through the projid map; an unmapped
// project id is shown as 65534.
u32 make_kprojid(const user_namespace *ns, u32 projid);
u32 from_kprojid(const user_namespace *ns, u32 kprojid);
u32 from_kprojid_munged(const user_namespace *ns, u32 kprojid);
static inline bool kuid_has_mapping(const user_namespace *ns, kuid_t uid) { return from_kuid(ns, uid) != (u32)-1; }
static inline bool kgid_has_mapping(const user_namespace *ns, kgid_t gid) { return from_kgid(ns, gid) != (u32)-1; }

// The ids shown for ids a namespace (or a 16-bit call) cannot show.
extern int overflowuid;
extern int overflowgid;

static inline user_namespace *get_user_ns(user_namespace *ns)
{
	if (ns != &init_user_ns)
		refcount_inc(&ns->count);
	return ns;
}
void __put_user_ns(user_namespace *ns);
static inline void put_user_ns(user_namespace *ns)
{
	if (ns && ns != &init_user_ns && refcount_dec_and_test(&ns->count))
		__put_user_ns(ns);
}

// A child namespace of new's, owned by new's effective ids; new then acts
// with every capability in it. 0, -ENOSPC (nesting or count limit) or
// -ENOMEM.
[[nodiscard]] int create_user_ns(cred *new_cred);
// Adds one range to a namespace's uid (gid) map; the ids must be mapped in
// the parent. 0 or -EINVAL.
[[nodiscard]] int user_ns_add_extent(user_namespace *ns, bool gid, u32 first, u32 lower_first, u32 count);
// Whether ns allows setgroups: its gid map is written and setgroups was
// not denied.
bool userns_may_setgroups(const user_namespace *ns);
struct file_ops_table;
// /proc/<pid>/uid_map, gid_map, projid_map and setgroups of the task's
// user namespace: each map is written once; setgroups reads and takes
// "allow" or "deny".
extern const file_ops_table proc_uid_map_operations;
extern const file_ops_table proc_gid_map_operations;
extern const file_ops_table proc_projid_map_operations;
extern const file_ops_table proc_setgroups_operations;
// Whether ancestor is child or one of its parents.
bool in_userns(const user_namespace *ancestor, const user_namespace *child);

// Per-user counters (their hash table and the chain along the parents).
[[nodiscard]] ucounts *alloc_ucounts(user_namespace *ns, kuid_t uid);
[[nodiscard]] ucounts *get_ucounts(ucounts *uc);
void put_ucounts(ucounts *uc);
[[nodiscard]] ucounts *inc_ucount(user_namespace *ns, kuid_t uid, enum ucount_type type);
void dec_ucount(ucounts *uc, enum ucount_type type);
long inc_rlimit_ucounts(ucounts *uc, enum rlimit_ucount_type type, long v);
bool dec_rlimit_ucounts(ucounts *uc, enum rlimit_ucount_type type, long v);
long inc_rlimit_get_ucounts(ucounts *uc, enum rlimit_ucount_type type, bool override_rlimit);
void dec_rlimit_put_ucounts(ucounts *uc, enum rlimit_ucount_type type);
bool is_rlimit_overlimit(ucounts *uc, enum rlimit_ucount_type type, unsigned long rlimit);
static inline long get_rlimit_value(ucounts *uc, enum rlimit_ucount_type type)
{
	return atomic_read(&uc->rlimit[type]);
}
// Start-up: the initial records in their tables; the initial namespace's
// per-user maxima.
void ucounts_init(void);
void set_init_user_ns_limits(long max);
