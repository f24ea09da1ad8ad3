// Mount contexts: a mount or reconfiguration request built up before it
// takes effect.
//
// stand-in(fs): creating, duplicating and releasing contexts, parameter
// parsing and the message ring; the record and what get_tree needs exist.
#pragma once

#include <omvek/types.h>
#include <omvek/mutex.h>

struct fs_context;
struct fs_type;
struct dentry;
struct user_namespace;
struct net;
struct cred;
struct context_log;
struct superblock;

struct fs_context_ops_table {
	void (*free)(fs_context *fc);
	int (*dup)(fs_context *fc, fs_context *src_fc);
	int (*parse_param)(fs_context *fc, void *param);
	int (*parse_monolithic)(fs_context *fc, void *data);
	int (*get_tree)(fs_context *fc);
	int (*reconfigure)(fs_context *fc);
};

// fs_context.intent.
enum : u8 { FS_CONTEXT_FOR_MOUNT = 0, FS_CONTEXT_FOR_SUBMOUNT = 1, FS_CONTEXT_FOR_RECONFIGURE = 2 };

struct fs_context {
	const fs_context_ops_table *ctx_ops;
	mutex uapi_mutex;
	fs_type *fs_type_ref;
	void *type_private;
	void *super_key;
	struct dentry *root_dentry;
	user_namespace *owner_user_ns;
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

// Messages of a request: to its ring when it has one, else the kernel log
// with the context's prefix.
__printf(2, 3) void errorf(fs_context *fc, const char *fmt, ...);
__printf(2, 3) void warnf(fs_context *fc, const char *fmt, ...);
