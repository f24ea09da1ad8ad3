// Mount id mappings: how the owners stored in a file system appear to the
// users of one mount. A mount-mapped id is a global id as seen through the
// mount's mapping; INVALID_UID / INVALID_GID (all ones) means the id has no
// mapping there.
#pragma once

#include <omvek/refcount.h>
#include <omvek/uidgid.h>

struct user_namespace;
struct superblock;

struct mnt_idmap {
	user_namespace *owner; // counted, except for the identity mapping
	refcount_t count;
};

// The identity mapping: owned by the initial namespace, never counted. A
// null mapping means the same.
extern mnt_idmap nop_mnt_idmap;

typedef u32 vfsuid_t;
typedef u32 vfsgid_t;

static inline bool vfsuid_valid(vfsuid_t uid) { return uid != INVALID_UID; }
static inline bool vfsgid_valid(vfsgid_t gid) { return gid != INVALID_GID; }

// The owner a user of the mount sees for stored id kuid of a file system
// owned by fs_userns (null: the initial namespace), and back.
vfsuid_t make_vfsuid(const mnt_idmap *idmap, const user_namespace *fs_userns, kuid_t kuid);
kuid_t from_vfsuid(const mnt_idmap *idmap, const user_namespace *fs_userns, vfsuid_t vfsuid);
vfsgid_t make_vfsgid(const mnt_idmap *idmap, const user_namespace *fs_userns, kgid_t kgid);
kgid_t from_vfsgid(const mnt_idmap *idmap, const user_namespace *fs_userns, vfsgid_t vfsgid);
// Whether the caller belongs to the mount-mapped group.
bool vfsgid_in_group_p(vfsgid_t vfsgid);

// Whether a mapping may be put on a mount of sb: not when its owner is the
// file system's own namespace.
bool check_fsmapping(const mnt_idmap *idmap, const superblock *sb);

// A new mapping owned by userns with one reference, or ERR_PTR(-ENOMEM).
mnt_idmap *alloc_mnt_idmap(user_namespace *userns);
mnt_idmap *mnt_idmap_get(mnt_idmap *idmap);
void mnt_idmap_put(mnt_idmap *idmap);

// The namespace that owns a mapping (the initial one for the identity).
user_namespace *mnt_idmap_owner(const mnt_idmap *idmap);
