// fanotify events: what a group keeps of an event for its marks and
// reporting mode, the identifiers, names or path it records, and the
// merging of repeated events through a per-group hash.
#include <omvek/bug.h>
#include <omvek/dcache.h>
#include <omvek/errno.h>
#include <omvek/exportfs.h>
#include <omvek/fs.h>
#include <omvek/fs_struct.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/user_namespace.h>
#include "fanotify.h"

namespace {

constexpr u32 FANOTIFY_FID_EVENTS_KEEP = 0x5807dfff;
constexpr u32 FANOTIFY_FD_EVENTS_KEEP = 0x1007dfff;
constexpr u32 FANOTIFY_EVENT_FLAGS = 0x48000000;	// on-child and on-directory
constexpr int FANOTIFY_MAX_MERGE_EVENTS = 128;

u32 hash_bytes(u32 h, const void *p, size_t n)
{
	const u8 *b = (const u8 *)p;
	for (size_t i = 0; i < n; i++)
		h = (h ^ b[i]) * 0x01000193u;
	return h;
}

u32 hash_ptr32(const void *p)
{
	// A 29-bit multiplicative hash of the address.
	return ((u32)(unsigned long)p * 0x61c88647u) >> 3;
}

inode *event_data_inode(const void *data, int kind)
{
	switch (kind) {
	case FSNOTIFY_EVENT_INODE:
		return (inode *)data;
	case FSNOTIFY_EVENT_DENTRY:
		return ((const dentry *)data)->inode;
	case FSNOTIFY_EVENT_PATH:
		return ((const struct path *)data)->dentry->inode;
	case FSNOTIFY_EVENT_ERROR:
		return ((const fs_error_report *)data)->report_inode;
	default:
		return nullptr;
	}
}

// Encodes ino's identifier into fh (room for FANOTIFY_MAX_FH_LEN bytes);
// the size with its header. A failure still leaves a header saying "none".
u32 fanotify_encode_fh(fanotify_fh *fh, inode *ino, u32 *hash)
{
	fh->type = 0;
	fh->len = 0;
	fh->flags = 0;
	fh->pad = 0;
	if (!ino) {
		if (hash)
			*hash ^= 0;
		return 0;
	}
	fid handle;
	int dwords = FANOTIFY_MAX_FH_LEN / 4;
	int type = exportfs_encode_inode_fh(ino, &handle, &dwords, nullptr, EXPORT_FH_FID);
	int len = dwords * 4;
	int err = -EINVAL;
	if (type <= 0 || type == FILEID_INVALID || len <= 0 || len > FANOTIFY_MAX_FH_LEN) {
		if (type == FILEID_INVALID || len > FANOTIFY_MAX_FH_LEN)
			err = -ENOENT;
		if (printk_ratelimit())
			pr_warn("fanotify: failed to encode fid (type=%d, len=%d, err=%i)\n", type, len, err);
		fh->type = FILEID_INVALID;
		fh->len = 0;
		return sizeof(*fh);
	}
	fh->type = (u8)type;
	fh->len = (u8)len;
	memcpy(fh->buf, handle.raw, (size_t)len);
	if (hash)
		*hash = hash_bytes(hash_bytes(*hash, &fh->type, 1), fh->buf, (size_t)len);
	return sizeof(*fh) + (u32)len;
}

bool fanotify_should_merge(fanotify_event *old, fanotify_event *nev)
{
	if (old->hash != nev->hash || old->type != nev->type || old->pid != nev->pid)
		return false;
	// A rename never merges with another kind of event, nor a directory's
	// event with a file's.
	if ((old->mask ^ nev->mask) & (FSN_ISDIR | FSN_RENAME))
		return false;
	switch (old->type) {
	case FANOTIFY_EVENT_TYPE_PATH: {
		const struct path *a = &FANOTIFY_PE(old)->path, *b = &FANOTIFY_PE(nev)->path;
		return a->mnt == b->mnt && a->dentry == b->dentry;
	}
	case FANOTIFY_EVENT_TYPE_FID:
	case FANOTIFY_EVENT_TYPE_FID_NAME: {
		fanotify_fid_event *a = FANOTIFY_FE(old), *b = FANOTIFY_FE(nev);
		if (a->fsid[0] != b->fsid[0] || a->fsid[1] != b->fsid[1])
			return false;
		if (a->dir_fh_totlen != b->dir_fh_totlen || a->dir2_fh_totlen != b->dir2_fh_totlen ||
		    a->file_fh_totlen != b->file_fh_totlen || a->name_len != b->name_len ||
		    a->name2_len != b->name2_len)
			return false;
		if (old->type == FANOTIFY_EVENT_TYPE_FID_NAME && !a->dir_fh_totlen)
			return false;
		u32 total = (u32)a->dir_fh_totlen + a->dir2_fh_totlen + a->file_fh_totlen +
			    (a->name_len ? a->name_len + 1u : 0u) + (a->name2_len ? a->name2_len + 1u : 0u);
		return !memcmp(a->buf, b->buf, total);
	}
	case FANOTIFY_EVENT_TYPE_FS_ERROR: {
		fanotify_error_event *a = FANOTIFY_EE(old), *b = FANOTIFY_EE(nev);
		return a->fsid[0] == b->fsid[0] && a->fsid[1] == b->fsid[1];
	}
	default:
		return false;
	}
}

int fanotify_merge(fsnotify_group *group, fsnotify_event *fse)
{
	fanotify_event *event = FANOTIFY_E(fse);
	list_head *bucket = &group->fanotify_data.merge_hash[event->hash & (FANOTIFY_MERGE_HASH_SIZE - 1)];
	int i = 0;
	fanotify_event *test;
	// Newest first, and not too far back.
	list_for_each_entry_reverse(test, bucket, merge_list) {
		if (++i > FANOTIFY_MAX_MERGE_EVENTS)
			break;
		if (fanotify_should_merge(test, event)) {
			test->mask |= event->mask;
			if (test->type == FANOTIFY_EVENT_TYPE_FS_ERROR)
				FANOTIFY_EE(test)->err_count++;
			return 1;
		}
	}
	return 0;
}

void fanotify_insert_event(fsnotify_group *group, fsnotify_event *fse)
{
	fanotify_event *event = FANOTIFY_E(fse);
	if (event->type == FANOTIFY_EVENT_TYPE_OVERFLOW)
		return;
	list_add_tail(&event->merge_list,
		      &group->fanotify_data.merge_hash[event->hash & (FANOTIFY_MERGE_HASH_SIZE - 1)]);
}

fanotify_error_event *take_error_event(fsnotify_group *group)
{
	fanotify_error_event *fee = nullptr;
	spin_lock(&group->notification_lock);
	if (group->fanotify_data.error_pool && group->fanotify_data.error_pool_free > 0)
		fee = (fanotify_error_event *)group->fanotify_data.error_pool[--group->fanotify_data.error_pool_free];
	spin_unlock(&group->notification_lock);
	return fee;
}

int fanotify_handle_event(fsnotify_group *group, u32 mask, const void *data, int data_kind, inode *dir,
			  const hashed_name *file_name, u32, fsnotify_iter_info *iter_info)
{
	unsigned int fid_mode = fanotify_group_fid_mode(group);
	const struct path *p = data_kind == FSNOTIFY_EVENT_PATH ? (const struct path *)data : nullptr;
	inode *ino = event_data_inode(data, data_kind);
	bool ondir = mask & FSN_ISDIR;

	if (!fid_mode) {
		// Descriptor mode opens what it reports: regular files and
		// directories only.
		if (!p)
			return 0;
		u32 t = d_entry_type(p->dentry);
		if (t != DENTRY_REGULAR_TYPE && t != DENTRY_DIRECTORY_TYPE)
			return 0;
	} else if (!(fid_mode & FNI_REPORT_FID)) {
		if (!dir && !ondir)
			return 0;
	}

	u32 marks_mask = 0, ignore = 0, match_mask = 0;
	for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
		if (!(iter_info->report_mask & (1u << type)))
			continue;
		fsnotify_mark *mark = iter_info->marks[type];
		ignore |= fsnotify_effective_ignore_mask(mark, ondir, type);
		if (ondir && !(mark->mask & FSN_ISDIR))
			continue;
		if (type == FSNOTIFY_ITER_TYPE_PARENT && !(mark->mask & FSN_EVENT_ON_CHILD))
			continue;
		marks_mask |= mark->mask;
		match_mask |= 1u << type;
	}
	u32 test = mask & marks_mask & ~ignore;
	if (fid_mode) {
		if (!(test & ~FANOTIFY_EVENT_FLAGS))
			return 0;
		test &= FANOTIFY_FID_EVENTS_KEEP;
	} else {
		test &= FANOTIFY_FD_EVENTS_KEEP;
	}
	if (!test)
		return 0;
	mask = test;

	u32 fsid[2] = {0, 0};
	if (fid_mode) {
		bool found = false;
		for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT && !found; type++) {
			notify_mark_connector *conn = iter_info->conns[type];
			if (!(iter_info->report_mask & (1u << type)) || !conn)
				continue;
			if (!(READ_ONCE(conn->flags) & FSNOTIFY_CONN_FLAG_FSID_VALID))
				continue;
			smp_rmb();
			fsid[0] = conn->fsid[0];
			fsid[1] = conn->fsid[1];
			found = true;
		}
		if (!found)
			return 0;
	}

	pid *who = (group->fanotify_data.flags & FNI_REPORT_TID) ? task_pid(current) : task_tgid(current);
	bool unlimited = group->max_events == 0xffffffffu;
	gfp_t gfp = unlimited ? GFP_KERNEL_ACCOUNT : (GFP_KERNEL_ACCOUNT | __GFP_NORETRY | __GFP_NOWARN);
	u32 hash = 0;
	fanotify_event *event = nullptr;

	if (mask & FSN_ERROR) {
		const fs_error_report *report = (const fs_error_report *)data;
		fanotify_error_event *fee = take_error_event(group);
		if (fee) {
			fee->error = report->error;
			fee->err_count = 1;
			fee->fsid[0] = fsid[0];
			fee->fsid[1] = fsid[1];
			fee->fh_totlen = (u8)fanotify_encode_fh((fanotify_fh *)fee->fh, report->report_inode, nullptr);
			hash = hash_bytes(0, fsid, sizeof(fsid));
			event = &fee->fae;
			event->type = FANOTIFY_EVENT_TYPE_FS_ERROR;
		}
	} else if (fid_mode) {
		bool entry = mask & FSN_DIRENT_EVENTS;
		inode *id = (entry && !(fid_mode & FNI_REPORT_TARGET_FID)) ? dir : ino;
		inode *dirid = nullptr, *child = nullptr, *dir2 = nullptr;
		const hashed_name *name = nullptr, *name2 = nullptr;
		if (fid_mode & FNI_REPORT_DIR_FID) {
			dirid = entry ? dir : (ino && S_ISDIR(ino->i_mode)) ? ino : dir;
			if (dirid) {
				if (((fid_mode & FNI_REPORT_TARGET_FID) && entry) ||
				    (!entry && (fid_mode & FNI_REPORT_FID) && !ondir))
					child = ino != dirid ? ino : nullptr;
				if ((fid_mode & FNI_REPORT_NAME) && (entry || !ondir))
					name = file_name;
			}
			if (mask & FSN_RENAME) {
				const dentry *moved = data_kind == FSNOTIFY_EVENT_DENTRY ? (const dentry *)data : nullptr;
				bool old_side = match_mask & ((1u << FSNOTIFY_ITER_TYPE_SB) | (1u << FSNOTIFY_ITER_TYPE_INODE));
				bool new_side = match_mask & ((1u << FSNOTIFY_ITER_TYPE_SB) | (1u << FSNOTIFY_ITER_TYPE_INODE2));
				if (!old_side) {
					dirid = nullptr;
					name = nullptr;
				}
				if (new_side && moved) {
					dir2 = moved->parent->inode;
					name2 = &moved->name;
				}
				child = (fid_mode & FNI_REPORT_TARGET_FID) && moved ? moved->inode : nullptr;
			}
		}
		// An event on the directory itself names it once, as its object.
		bool name_event = dir2 || name || child || (dirid && !(ondir && !entry && dirid == ino));
		if (!name_event && !(fid_mode & FNI_REPORT_FID) && dirid)
			id = dirid;
		size_t room = sizeof(fanotify_fid_event) + 3 * (sizeof(fanotify_fh) + FANOTIFY_MAX_FH_LEN) +
			      (name ? name->len + 1 : 0) + (name2 ? name2->len + 1 : 0);
		fanotify_fid_event *fe = (fanotify_fid_event *)kzalloc(room, gfp);
		if (fe) {
			u8 *pos = fe->buf;
			fe->fsid[0] = fsid[0];
			fe->fsid[1] = fsid[1];
			if (name_event) {
				if (dirid) {
					fe->dir_fh_totlen = (u8)fanotify_encode_fh((fanotify_fh *)pos, dirid, &hash);
					pos += fe->dir_fh_totlen;
				}
				if (dir2) {
					fe->dir2_fh_totlen = (u8)fanotify_encode_fh((fanotify_fh *)pos, dir2, &hash);
					pos += fe->dir2_fh_totlen;
				}
				if (child) {
					fe->file_fh_totlen = (u8)fanotify_encode_fh((fanotify_fh *)pos, child, &hash);
					pos += fe->file_fh_totlen;
				}
				if (name) {
					fe->name_len = (u8)name->len;
					memcpy(pos, name->name, name->len);
					hash = hash_bytes(hash, pos, name->len);
					pos += name->len + 1;
				}
				if (name2) {
					fe->name2_len = (u8)name2->len;
					memcpy(pos, name2->name, name2->len);
					hash = hash_bytes(hash, pos, name2->len);
				}
				fe->fae.type = FANOTIFY_EVENT_TYPE_FID_NAME;
			} else {
				fe->file_fh_totlen = (u8)fanotify_encode_fh((fanotify_fh *)pos, id, &hash);
				fe->fae.type = FANOTIFY_EVENT_TYPE_FID;
			}
			event = &fe->fae;
		}
	} else {
		fanotify_path_event *pe = (fanotify_path_event *)kzalloc(sizeof(*pe), gfp);
		if (pe) {
			pe->path = *p;
			path_get(&pe->path);
			hash = hash_ptr32(p->dentry) ^ hash_ptr32(p->mnt);
			pe->fae.type = FANOTIFY_EVENT_TYPE_PATH;
			event = &pe->fae;
		}
	}
	if (!event) {
		fsnotify_queue_overflow(group);
		return -ENOMEM;
	}
	fsnotify_init_event(&event->fse);
	INIT_LIST_HEAD(&event->merge_list);
	event->mask = mask;
	event->pid = get_pid(who);
	event->hash = (hash ^ hash_ptr32(who) ^ (ondir ? 1u : 0u)) & ((1u << 29) - 1);
	if (fsnotify_insert_event(group, &event->fse, fanotify_merge, fanotify_insert_event))
		fsnotify_destroy_event(group, &event->fse);
	return 0;
}

void fanotify_free_group_priv(fsnotify_group *group)
{
	kfree(group->fanotify_data.merge_hash);
	if (group->fanotify_data.ucounts)
		dec_ucount(group->fanotify_data.ucounts, UCOUNT_FANOTIFY_GROUPS);
	if (group->fanotify_data.error_pool) {
		for (int i = 0; i < group->fanotify_data.error_pool_free; i++)
			kfree(group->fanotify_data.error_pool[i]);
		kfree(group->fanotify_data.error_pool);
	}
}

void fanotify_freeing_mark(fsnotify_mark *, fsnotify_group *group)
{
	if (!(group->fanotify_data.flags & FNI_UNLIMITED_MARKS))
		dec_ucount(group->fanotify_data.ucounts, UCOUNT_FANOTIFY_MARKS);
}

void fanotify_free_mark(fsnotify_mark *fsn_mark)
{
	kfree(fsn_mark);
}

} // namespace

int fanotify_create_error_pool(fsnotify_group *group)
{
	if (group->fanotify_data.error_pool)
		return 0;
	fanotify_event **pool = (fanotify_event **)kcalloc(FANOTIFY_ERROR_POOL, sizeof(*pool), GFP_KERNEL);
	if (!pool)
		return -ENOMEM;
	for (int i = 0; i < FANOTIFY_ERROR_POOL; i++) {
		pool[i] = (fanotify_event *)kzalloc(sizeof(fanotify_error_event), GFP_KERNEL_ACCOUNT);
		if (!pool[i]) {
			while (i--)
				kfree(pool[i]);
			kfree(pool);
			return -ENOMEM;
		}
	}
	spin_lock(&group->notification_lock);
	group->fanotify_data.error_pool = pool;
	group->fanotify_data.error_pool_free = FANOTIFY_ERROR_POOL;
	group->fanotify_data.error_pool_size = FANOTIFY_ERROR_POOL;
	spin_unlock(&group->notification_lock);
	return 0;
}

void fanotify_unhash_event(fsnotify_group *group, fanotify_event *event)
{
	assert_spin_locked(&group->notification_lock);
	if (!list_empty(&event->merge_list))
		list_del_init(&event->merge_list);
}

void fanotify_free_event(fsnotify_group *group, fsnotify_event *fse)
{
	fanotify_event *event = FANOTIFY_E(fse);
	put_pid(event->pid);
	switch (event->type) {
	case FANOTIFY_EVENT_TYPE_PATH:
		path_put(&FANOTIFY_PE(event)->path);
		kfree(FANOTIFY_PE(event));
		break;
	case FANOTIFY_EVENT_TYPE_FS_ERROR:
		// Back to the reserve.
		spin_lock(&group->notification_lock);
		group->fanotify_data.error_pool[group->fanotify_data.error_pool_free++] = event;
		spin_unlock(&group->notification_lock);
		break;
	case FANOTIFY_EVENT_TYPE_FID:
	case FANOTIFY_EVENT_TYPE_FID_NAME:
		kfree(FANOTIFY_FE(event));
		break;
	default:
		kfree(event);
		break;
	}
}

const fsnotify_ops_table fanotify_fsnotify_ops = {
	.handle_event = fanotify_handle_event,
	.free_group_priv = fanotify_free_group_priv,
	.freeing_mark = fanotify_freeing_mark,
	.free_event = fanotify_free_event,
	.free_mark = fanotify_free_mark,
};
