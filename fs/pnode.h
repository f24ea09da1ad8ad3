// Mount propagation: peer groups, slaves and the walks over them. Every
// operation here runs with namespace_rwsem held for writing.
#pragma once

#include "mount.h"

// Propagation types as mount(2) flag bits.
constexpr int MS_UNBINDABLE = 0x20000;
constexpr int MS_PRIVATE = 0x40000;
constexpr int MS_SLAVE = 0x80000;
constexpr int MS_SHARED = 0x100000;

static inline bool IS_MNT_SHARED(const mount *m) { return m->handle.flags & MOUNT_SHARED; }
static inline bool IS_MNT_UNBINDABLE(const mount *m) { return m->handle.flags & MOUNT_UNBINDABLE; }
static inline bool IS_MNT_MARKED(const mount *m) { return m->handle.flags & MOUNT_WALK_MARK; }
// In no namespace or an anonymous one: never a destination of propagation.
static inline bool IS_MNT_NEW(const mount *m)
{
	return !m->ns || m->ns == MNT_NS_INTERNAL || !m->ns->seq;
}
static inline void set_mnt_shared(mount *m)
{
	m->handle.flags &= ~MOUNT_UNBINDABLE;
	m->handle.flags |= MOUNT_SHARED;
}

// Peer-group ids: the lowest free id from 1. 0 or -ENOMEM/-ENOSPC.
[[nodiscard]] int mnt_alloc_group_id(mount *m);
void mnt_release_group_id(mount *m);
[[nodiscard]] int invent_group_ids(mount *m, bool recurse);
void cleanup_group_ids(mount *m, mount *end);

// Makes m shared, slave, private or unbindable (type is one MS_ bit);
// mount_seqlock held as writer.
void change_mnt_propagation(mount *m, int type);
mount *propagation_next(mount *m, mount *origin);
// The nearest master peer group with a member in m's namespace reachable
// from root; 0 if none.
int get_dominating_id(mount *m, const path *root);
// One copy of source for each mount that receives propagation from dest,
// chained on list through hash_link. 0 or the first copy's error.
[[nodiscard]] int propagate_mnt(mount *dest, mountpoint *dest_mp, mount *source, hlist_head *list);
bool propagation_would_overmount(const mount *from, const mount *to, const mountpoint *mp);
// 1 when mnt or a copy that would be unmounted with it is in use.
int propagate_mount_busy(mount *mnt, int refcnt);
void propagate_mount_unlock(mount *mnt);
// Adds to list (linked by ns_link) the copies that go with its mounts.
void propagate_umount(list_head *list);
