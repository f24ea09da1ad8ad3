// The system-wide record of one user id, charged by subsystems that limit
// what one user may hold (epoll watches, pipe pages, locked memory).
#pragma once

#include <omvek/types.h>
#include <omvek/atomic.h>
#include <omvek/list.h>
#include <omvek/refcount.h>
#include <omvek/ratelimit.h>
#include <omvek/percpu_counter.h>
#include <omvek/uidgid.h>

struct uid_record {
	refcount_t usage;
	percpu_counter epoll_watches;
	unsigned long unix_inflight;
	atomic_long_t pipe_pages;
	hlist_node node;
	kuid_t uid;
	atomic_long_t locked_vm;
	ratelimit_state message_ratelimit;
};

extern uid_record root_user;
#define INIT_USER (&root_user)

// The record of uid with a new reference, made if needed; null when out of
// memory.
[[nodiscard]] uid_record *alloc_uid(kuid_t uid);
// The existing record of uid with a new reference, or null.
[[nodiscard]] uid_record *find_user(kuid_t uid);
void free_uid(uid_record *up);
static inline uid_record *get_uid(uid_record *u)
{
	refcount_inc(&u->usage);
	return u;
}
// Start-up: the cache and the root user in the table.
void uid_cache_init(void);
