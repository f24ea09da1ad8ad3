// The dentry cache: one entry per looked-up name, forming a tree per super
// block that mirrors the directories.
//
// stand-in(fs): everything after `name` in the entry (inode, inline name, lock
// and count, operations, LRU and child links) and the cache itself come with
// the VFS core. The fields below are in their final order.
#pragma once

#include <omvek/types.h>
#include <omvek/list.h>

// A name key; hash and len form one 64-bit word, the hash in the low half.
struct hashed_name {
	u32 hash;
	u32 len;
	const unsigned char *name;
};

struct dentry {
	u32 entry_flags;
	u32 entry_seq;
	hlist_node hash_link;
	// An entry whose parent is itself is a root.
	dentry *parent;
	// Names stored in entries are always NUL-terminated.
	hashed_name name;
};

struct path;

// The name of path written at the end of buf; returns its start, or an
// error pointer when it does not fit.
char *d_path(const path *path, char *buf, int buflen);
