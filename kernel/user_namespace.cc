// User namespaces: id maps, nesting and ownership. Ids live in one global
// space; a namespace's map says which global ids it can name and as what.
#include <omvek/user_namespace.h>
#include <omvek/cred.h>
#include <omvek/errno.h>
#include <omvek/slab.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>

int overflowuid = 65534;
int overflowgid = 65534;

user_namespace init_user_ns = {
	.uid_map = {.nr_extents = 1, .extent = {{0, 0, 0xffffffffu}}},
	.gid_map = {.nr_extents = 1, .extent = {{0, 0, 0xffffffffu}}},
	.count = REFCOUNT_INIT(3),
	.level = 0,
	.parent = nullptr,
	.owner = GLOBAL_ROOT_UID,
	.group = GLOBAL_ROOT_GID,
	.flags = USERNS_SETGROUPS_ALLOWED,
	.owner_counts = nullptr,
	.ucount_max = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff,
		       0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff},
	.rlimit_max = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff},
};

// Id as the map's namespace names it -> global id.
static u32 map_down(const uid_gid_map *map, u32 id)
{
	for (u32 i = 0; i < map->nr_extents; i++) {
		const uid_gid_extent &e = map->extent[i];
		if (id >= e.first && id - e.first < e.count)
			return e.lower_first + (id - e.first);
	}
	return (u32)-1;
}

// Global id -> id as the map's namespace names it.
static u32 map_up(const uid_gid_map *map, u32 id)
{
	for (u32 i = 0; i < map->nr_extents; i++) {
		const uid_gid_extent &e = map->extent[i];
		if (id >= e.lower_first && id - e.lower_first < e.count)
			return e.first + (id - e.lower_first);
	}
	return (u32)-1;
}

kuid_t make_kuid(const user_namespace *ns, u32 uid) { return map_down(&ns->uid_map, uid); }
kgid_t make_kgid(const user_namespace *ns, u32 gid) { return map_down(&ns->gid_map, gid); }
u32 from_kuid(const user_namespace *ns, kuid_t uid) { return map_up(&ns->uid_map, uid); }
u32 from_kgid(const user_namespace *ns, kgid_t gid) { return map_up(&ns->gid_map, gid); }

u32 from_kuid_munged(const user_namespace *ns, kuid_t uid)
{
	u32 id = from_kuid(ns, uid);
	return id == (u32)-1 ? (u32)overflowuid : id;
}

u32 from_kgid_munged(const user_namespace *ns, kgid_t gid)
{
	u32 id = from_kgid(ns, gid);
	return id == (u32)-1 ? (u32)overflowgid : id;
}

bool in_userns(const user_namespace *ancestor, const user_namespace *child)
{
	const user_namespace *ns = child;
	while (ns->level > ancestor->level)
		ns = ns->parent;
	return ns == ancestor;
}

bool userns_may_setgroups(const user_namespace *ns)
{
	return ns->gid_map.nr_extents != 0 && (ns->flags & USERNS_SETGROUPS_ALLOWED);
}

static long rlimit_for_ns(unsigned int resource)
{
	unsigned long v = task_rlimit(current, resource);
	return v > 0x7fffffffu ? 0x7fffffffl : (long)v;
}

int create_user_ns(cred *new_cred)
{
	user_namespace *parent = new_cred->user_namespace;
	kuid_t owner = new_cred->effective_uid;
	kgid_t group = new_cred->effective_gid;
	if (parent->level >= USERNS_MAX_LEVEL)
		return -ENOSPC;
	// The owner must be someone the parent can name.
	if (!kuid_has_mapping(parent, owner) || !kgid_has_mapping(parent, group))
		return -EPERM;
	ucounts *uc = inc_ucount(parent, owner, UCOUNT_USER_NAMESPACES);
	if (!uc)
		return -ENOSPC;
	user_namespace *ns = (user_namespace *)kzalloc(sizeof(*ns), GFP_KERNEL);
	if (!ns) {
		dec_ucount(uc, UCOUNT_USER_NAMESPACES);
		return -ENOMEM;
	}
	refcount_set(&ns->count, 1);
	ns->parent = parent;	// the record's reference moves to the child
	ns->level = parent->level + 1;
	ns->owner = owner;
	ns->group = group;
	ns->flags = parent->flags;
	ns->owner_counts = uc;
	for (int i = 0; i < UCOUNT_COUNTS; i++)
		ns->ucount_max[i] = 0x7fffffff;
	ns->rlimit_max[UCOUNT_RLIMIT_NPROC] = rlimit_for_ns(RLIMIT_NPROC);
	ns->rlimit_max[UCOUNT_RLIMIT_MSGQUEUE] = rlimit_for_ns(RLIMIT_MSGQUEUE);
	ns->rlimit_max[UCOUNT_RLIMIT_SIGPENDING] = rlimit_for_ns(RLIMIT_SIGPENDING);
	ns->rlimit_max[UCOUNT_RLIMIT_MEMLOCK] = rlimit_for_ns(RLIMIT_MEMLOCK);
	// stand-in(fs/proc): the uid_map, gid_map and setgroups files that
	// fill the maps; in-kernel users call user_ns_add_extent.

	// The creator starts with every capability in the new namespace.
	new_cred->secure_flags = 0;
	new_cred->inheritable_caps = CAP_EMPTY_SET;
	new_cred->permitted_caps = CAP_FULL_SET;
	new_cred->effective_caps = CAP_FULL_SET;
	new_cred->ambient_caps = CAP_EMPTY_SET;
	new_cred->bounding_caps = CAP_FULL_SET;
	new_cred->request_key_default = 0;
	new_cred->user_namespace = ns;
	return 0;
}

int user_ns_add_extent(user_namespace *ns, bool gid, u32 first, u32 lower_first, u32 count)
{
	uid_gid_map *map = gid ? &ns->gid_map : &ns->uid_map;
	if (!count || map->nr_extents >= ARRAY_SIZE(map->extent) || first + count - 1 < first ||
	    lower_first + count - 1 < lower_first)
		return -EINVAL;
	// The lower ids are ids of the parent, stored as global ids.
	const uid_gid_map *pmap = gid ? &ns->parent->gid_map : &ns->parent->uid_map;
	u32 lower = map_down(pmap, lower_first);
	if (lower == (u32)-1 || map_down(pmap, lower_first + count - 1) != lower + count - 1)
		return -EINVAL;
	map->extent[map->nr_extents++] = {first, lower, count};
	return 0;
}

void __put_user_ns(user_namespace *ns)
{
	while (ns && ns != &init_user_ns) {
		user_namespace *parent = ns->parent;
		ucounts *uc = ns->owner_counts;
		kfree(ns);
		dec_ucount(uc, UCOUNT_USER_NAMESPACES);
		if (parent == &init_user_ns || !refcount_dec_and_test(&parent->count))
			break;
		ns = parent;
	}
}

void set_init_user_ns_limits(long max)
{
	for (int i = 0; i < UCOUNT_COUNTS; i++)
		init_user_ns.ucount_max[i] = max;
}
