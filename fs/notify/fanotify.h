// fanotify's queued events and group state, shared by its event handling
// and its system calls.
#pragma once

#include <omvek/fsnotify.h>
#include <omvek/pid.h>

// Initialisation flags.
#define FNI_CLOEXEC		0x1u
#define FNI_NONBLOCK		0x2u
#define FNI_CLASS_NOTIF		0x0u
#define FNI_CLASS_CONTENT	0x4u
#define FNI_CLASS_PRE_CONTENT	0x8u
#define FNI_CLASS_BITS		0xcu
#define FNI_UNLIMITED_QUEUE	0x10u
#define FNI_UNLIMITED_MARKS	0x20u
#define FNI_REPORT_PIDFD	0x80u
#define FNI_REPORT_TID		0x100u
#define FNI_REPORT_FID		0x200u
#define FNI_REPORT_DIR_FID	0x400u
#define FNI_REPORT_NAME		0x800u
#define FNI_REPORT_TARGET_FID	0x1000u
#define FNI_REPORT_FD_ERROR	0x2000u
#define FNI_ALL_INIT_FLAGS	0x3fbfu
#define FNI_FID_MODE_BITS	0x1e00u
#define FNI_INFO_MODE_BITS	0x1e80u
#define FNI_UNPRIV		0x80000000u

// Record and information types.
#define FNR_FID			1
#define FNR_DFID_NAME		2
#define FNR_DFID		3
#define FNR_PIDFD		4
#define FNR_ERROR		5
#define FNR_OLD_DFID_NAME	10
#define FNR_NEW_DFID_NAME	12

#define FANOTIFY_METADATA_VERSION 3
#define FANOTIFY_MERGE_HASH_BITS 7
#define FANOTIFY_MERGE_HASH_SIZE (1 << FANOTIFY_MERGE_HASH_BITS)
#define FANOTIFY_MAX_FH_LEN	128
#define FANOTIFY_ERROR_POOL	32

enum fanotify_event_type : unsigned int {
	FANOTIFY_EVENT_TYPE_FID = 0,
	FANOTIFY_EVENT_TYPE_FID_NAME = 1,
	FANOTIFY_EVENT_TYPE_PATH = 2,
	FANOTIFY_EVENT_TYPE_PATH_PERM = 3,
	FANOTIFY_EVENT_TYPE_OVERFLOW = 4,
	FANOTIFY_EVENT_TYPE_FS_ERROR = 5,
};

// A file identifier: a 4-byte header, then len bytes of handle.
struct fanotify_fh {
	u8 type;	// 255: none could be encoded
	u8 len;
	u8 flags;
	u8 pad;
	u8 buf[];
};
static_assert(sizeof(fanotify_fh) == 4);

struct fanotify_event {
	fsnotify_event fse;
	list_head merge_list;	// in its hash bucket, under the notification lock
	u32 mask;
	unsigned int type : 3;
	unsigned int hash : 29;
	struct pid *pid;
};

// Identifier and name events: the directory identifier, the new
// directory's (renames), the object's, then the names, each item present
// when its length is non-zero.
struct fanotify_fid_event {
	fanotify_event fae;
	u32 fsid[2];
	u8 dir_fh_totlen;
	u8 dir2_fh_totlen;
	u8 file_fh_totlen;
	u8 name_len;
	u8 name2_len;
	u8 buf[];
};

struct fanotify_path_event {
	fanotify_event fae;
	struct path path;
};

struct fanotify_error_event {
	fanotify_event fae;
	s32 error;
	u32 err_count;
	u32 fsid[2];
	u8 fh_totlen;
	u8 fh[sizeof(fanotify_fh) + FANOTIFY_MAX_FH_LEN];
};

static inline fanotify_event *FANOTIFY_E(fsnotify_event *fse) { return container_of(fse, fanotify_event, fse); }
static inline fanotify_fid_event *FANOTIFY_FE(fanotify_event *e) { return container_of(e, fanotify_fid_event, fae); }
static inline fanotify_path_event *FANOTIFY_PE(fanotify_event *e) { return container_of(e, fanotify_path_event, fae); }
static inline fanotify_error_event *FANOTIFY_EE(fanotify_event *e) { return container_of(e, fanotify_error_event, fae); }

static inline bool fanotify_is_fid_event(const fanotify_event *e)
{
	return e->type == FANOTIFY_EVENT_TYPE_FID || e->type == FANOTIFY_EVENT_TYPE_FID_NAME;
}

// The items of an identifier or name event.
static inline fanotify_fh *fanotify_event_dir_fh(fanotify_fid_event *fe)
{
	return fe->dir_fh_totlen ? (fanotify_fh *)fe->buf : nullptr;
}
static inline fanotify_fh *fanotify_event_dir2_fh(fanotify_fid_event *fe)
{
	return fe->dir2_fh_totlen ? (fanotify_fh *)(fe->buf + fe->dir_fh_totlen) : nullptr;
}
static inline fanotify_fh *fanotify_event_object_fh(fanotify_fid_event *fe)
{
	return fe->file_fh_totlen ? (fanotify_fh *)(fe->buf + fe->dir_fh_totlen + fe->dir2_fh_totlen) : nullptr;
}
static inline const char *fanotify_event_name(fanotify_fid_event *fe)
{
	return fe->name_len ? (const char *)fe->buf + fe->dir_fh_totlen + fe->dir2_fh_totlen + fe->file_fh_totlen
			    : nullptr;
}
static inline const char *fanotify_event_name2(fanotify_fid_event *fe)
{
	if (!fe->name2_len)
		return nullptr;
	u32 off = fe->dir_fh_totlen + fe->dir2_fh_totlen + fe->file_fh_totlen + (fe->name_len ? fe->name_len + 1u : 0u);
	return (const char *)fe->buf + off;
}

static inline unsigned int fanotify_group_fid_mode(const fsnotify_group *g)
{
	return g->fanotify_data.flags & FNI_FID_MODE_BITS;
}

extern const fsnotify_ops_table fanotify_fsnotify_ops;
// Creates the group's reserve of error records; 0 or -ENOMEM.
[[nodiscard]] int fanotify_create_error_pool(fsnotify_group *group);
void fanotify_free_event(fsnotify_group *group, fsnotify_event *fse);
// The merge bucket of an event that a reader took off the queue.
void fanotify_unhash_event(fsnotify_group *group, fanotify_event *event);
