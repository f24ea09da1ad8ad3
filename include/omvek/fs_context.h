// Mount contexts: a mount or reconfiguration request built up before it
// takes effect (type, superblock flags to set and clear, source, the file
// system's parsed options, the requester's credentials and namespaces, and
// the messages for the requester).
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>
#include <omvek/mutex.h>
#include <omvek/fs_parser.h>

#include <stdarg.h>

struct fs_context;
struct fs_type;
struct dentry;
struct user_namespace;
struct net;
struct cred;
struct module;
struct superblock;
struct file;

struct fs_context_ops_table {
	void (*free)(fs_context *fc);
	int (*dup)(fs_context *fc, fs_context *src_fc);
	// 0, a negative error, or -ENOPARAM: not the file system's parameter.
	int (*parse_param)(fs_context *fc, mount_param *param);
	int (*parse_monolithic)(fs_context *fc, void *data);
	int (*get_tree)(fs_context *fc);
	int (*reconfigure)(fs_context *fc);
};

// fs_context.intent.
enum : u8 { FS_CONTEXT_FOR_MOUNT = 0, FS_CONTEXT_FOR_SUBMOUNT = 1, FS_CONTEXT_FOR_RECONFIGURE = 2 };

// fs_context.stage.
enum : u8 {
	FS_CONTEXT_CREATE_PARAMS = 0,
	FS_CONTEXT_CREATING = 1,
	FS_CONTEXT_AWAITING_MOUNT = 2,
	FS_CONTEXT_AWAITING_RECONF = 3,
	FS_CONTEXT_RECONF_PARAMS = 4,
	FS_CONTEXT_RECONFIGURING = 5,
	FS_CONTEXT_FAILED = 6,
};

struct fs_context {
	const fs_context_ops_table *ctx_ops;
	mutex uapi_mutex;
	fs_type *fs_type_ref;
	void *type_private;
	void *super_key;
	struct dentry *root_dentry;
	user_namespace *owner_user_ns; // null: the initial namespace
	net *caller_net_ns;
	const cred *caller_cred;
	const char *log_prefix;
	context_log *log_ring;
	const char *source_text;
	void *security_data;
	void *fs_info;
	unsigned int super_flags;
	unsigned int super_flags_mask;
	unsigned int super_iflags;
	u8 intent;
	u8 stage;
	bool needs_free : 1;
	bool global_ns : 1;
	bool old_api : 1;
	bool exclusive_sb : 1;
};

// The message ring of an fsopen or fspick descriptor: eight messages, the
// oldest dropped when a ninth arrives. Changed under the context's
// uapi_mutex.
struct context_log {
	int refs;
	u8 put_index;
	u8 take_index;
	u8 owned_mask; // which messages were allocated here
	module *owner_module;
	char *messages[8];
};

// ---- Creation and release -----------------------------------------------------

fs_context *fs_context_for_mount(fs_type *type, unsigned int sb_flags);
fs_context *fs_context_for_reconfigure(struct dentry *dentry, unsigned int sb_flags,
				       unsigned int sb_flags_mask);
fs_context *fs_context_for_submount(fs_type *type, struct dentry *reference);
// A copy with its own references: -EOPNOTSUPP without a dup slot, -ENOMEM.
fs_context *vfs_dup_fs_context(fs_context *src);
void put_fs_context(fs_context *fc);
// Resets a context after a successful reconfiguration; the next parameter
// re-initialises it through finish_clean_context.
void vfs_clean_context(fs_context *fc);
// The mount context an fsopen or fspick descriptor's file holds, or null
// for any other file.
fs_context *fscontext_of(file *f);
[[nodiscard]] int finish_clean_context(fs_context *fc);
// Drops the root and the super block get_tree left locked.
void fc_drop_locked(fs_context *fc);

// The namespace that owns a new super block of fc.
user_namespace *fc_owner_ns(const fs_context *fc);
// Whether the caller may create a super block of fc.
bool mount_capable(fs_context *fc);

// ---- Parameters ----------------------------------------------------------------

[[nodiscard]] int vfs_parse_fs_param(fs_context *fc, mount_param *param);
// A flag parameter when value is null, else a string of its first len bytes.
[[nodiscard]] int vfs_parse_fs_string(fs_context *fc, const char *key, const char *value,
				      size_t len);
// "source": 0 (value taken), -EINVAL, or -ENOPARAM for another key.
[[nodiscard]] int vfs_parse_fs_param_source(fs_context *fc, mount_param *param);
// The ops' parse_monolithic when present, else the comma-separated parser.
[[nodiscard]] int parse_monolithic_mount_data(fs_context *fc, void *data);
[[nodiscard]] int generic_parse_monolithic(fs_context *fc, void *data);
// Splits *s at the next separator; the item, or null at the end.
typedef char *(*monolithic_sep_fn)(char **s);
[[nodiscard]] int vfs_parse_monolithic_sep(fs_context *fc, void *data, monolithic_sep_fn sep);
char *vfs_parse_comma_sep(char **s);

// ---- Messages --------------------------------------------------------------------

// One message to ring (the kernel log when null) at level 'e', 'w' or 'i',
// after prefix and ": " when prefix is set.
__printf(4, 5) void logfc(context_log *ring, const char *prefix, char level, const char *fmt, ...);
__printf(4, 0) void vlogfc(context_log *ring, const char *prefix, char level, const char *fmt,
			   va_list args);
// Messages of a request, after the context's prefix (the type name).
__printf(2, 3) void errorf(fs_context *fc, const char *fmt, ...);
__printf(2, 3) void warnf(fs_context *fc, const char *fmt, ...);
__printf(2, 3) void infof(fs_context *fc, const char *fmt, ...);
// The same without the prefix.
__printf(2, 3) void errorfc(fs_context *fc, const char *fmt, ...);
// Takes the oldest message of the ring: its text (owned tells whether the
// caller frees it) or null when the ring is empty.
char *context_log_take(context_log *ring, bool *owned);
void put_context_log(context_log *ring);
// Whether fc is the legacy context of a type without a context constructor.
bool fs_context_is_legacy(const fs_context *fc);
