// Mount id mappings. The identity mapping is shared and never counted; any
// other mapping is counted and holds its owner namespace.
#include <omvek/mnt_idmapping.h>
#include <omvek/cred.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/slab.h>
#include <omvek/user_namespace.h>

mnt_idmap nop_mnt_idmap = {
	.owner = &init_user_ns,
	.count = REFCOUNT_INIT(1),
};

namespace {

bool is_identity(const mnt_idmap *idmap) { return !idmap || idmap == &nop_mnt_idmap; }

const user_namespace *fs_ns(const user_namespace *fs_userns) { return fs_userns ?: &init_user_ns; }

// No translation is needed when the mapping belongs to the initial
// namespace or to the file system's own.
bool no_idmapping(const user_namespace *mnt_userns, const user_namespace *fs_userns)
{
	return mnt_userns == &init_user_ns || mnt_userns == fs_userns;
}

} // namespace

user_namespace *mnt_idmap_owner(const mnt_idmap *idmap)
{
	return is_identity(idmap) ? &init_user_ns : idmap->owner;
}

vfsuid_t make_vfsuid(const mnt_idmap *idmap, const user_namespace *fs_userns, kuid_t kuid)
{
	const user_namespace *mnt_userns = mnt_idmap_owner(idmap);
	fs_userns = fs_ns(fs_userns);
	if (is_identity(idmap) || no_idmapping(mnt_userns, fs_userns))
		return kuid;
	u32 uid = fs_userns == &init_user_ns ? kuid : from_kuid(fs_userns, kuid);
	if (uid == (u32)-1)
		return INVALID_UID;
	return make_kuid(mnt_userns, uid);
}

vfsgid_t make_vfsgid(const mnt_idmap *idmap, const user_namespace *fs_userns, kgid_t kgid)
{
	const user_namespace *mnt_userns = mnt_idmap_owner(idmap);
	fs_userns = fs_ns(fs_userns);
	if (is_identity(idmap) || no_idmapping(mnt_userns, fs_userns))
		return kgid;
	u32 gid = fs_userns == &init_user_ns ? kgid : from_kgid(fs_userns, kgid);
	if (gid == (u32)-1)
		return INVALID_GID;
	return make_kgid(mnt_userns, gid);
}

kuid_t from_vfsuid(const mnt_idmap *idmap, const user_namespace *fs_userns, vfsuid_t vfsuid)
{
	const user_namespace *mnt_userns = mnt_idmap_owner(idmap);
	fs_userns = fs_ns(fs_userns);
	if (is_identity(idmap) || no_idmapping(mnt_userns, fs_userns))
		return vfsuid;
	u32 uid = from_kuid(mnt_userns, vfsuid);
	if (uid == (u32)-1)
		return INVALID_UID;
	if (fs_userns == &init_user_ns)
		return uid;
	return make_kuid(fs_userns, uid);
}

kgid_t from_vfsgid(const mnt_idmap *idmap, const user_namespace *fs_userns, vfsgid_t vfsgid)
{
	const user_namespace *mnt_userns = mnt_idmap_owner(idmap);
	fs_userns = fs_ns(fs_userns);
	if (is_identity(idmap) || no_idmapping(mnt_userns, fs_userns))
		return vfsgid;
	u32 gid = from_kgid(mnt_userns, vfsgid);
	if (gid == (u32)-1)
		return INVALID_GID;
	if (fs_userns == &init_user_ns)
		return gid;
	return make_kgid(fs_userns, gid);
}

bool vfsgid_in_group_p(vfsgid_t vfsgid) { return in_group_p(vfsgid); }

bool check_fsmapping(const mnt_idmap *idmap, const superblock *sb)
{
	return mnt_idmap_owner(idmap) != fs_ns(sb->s_owner_ns);
}

mnt_idmap *alloc_mnt_idmap(user_namespace *userns)
{
	mnt_idmap *idmap = (mnt_idmap *)kzalloc(sizeof(*idmap), GFP_KERNEL_ACCOUNT);
	if (!idmap)
		return (mnt_idmap *)ERR_PTR(-ENOMEM);
	refcount_set(&idmap->count, 1);
	idmap->owner = get_user_ns(userns);
	return idmap;
}

mnt_idmap *mnt_idmap_get(mnt_idmap *idmap)
{
	if (!is_identity(idmap))
		refcount_inc(&idmap->count);
	return idmap;
}

void mnt_idmap_put(mnt_idmap *idmap)
{
	if (is_identity(idmap))
		return;
	if (refcount_dec_and_test(&idmap->count)) {
		put_user_ns(idmap->owner);
		kfree(idmap);
	}
}
