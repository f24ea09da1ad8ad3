// UTS namespaces: the system identification strings (system name, host
// name, release, version, machine, domain name) a group of tasks sees.
#pragma once

#include <omvek/types.h>
#include <omvek/refcount.h>
#include <omvek/rwsem.h>

struct user_namespace;
struct ucounts;

#define __NEW_UTS_LEN 64

// The six strings, each NUL-terminated in 65 bytes.
struct new_utsname {
	char sysname[__NEW_UTS_LEN + 1];
	char nodename[__NEW_UTS_LEN + 1];
	char release[__NEW_UTS_LEN + 1];
	char version[__NEW_UTS_LEN + 1];
	char machine[__NEW_UTS_LEN + 1];
	char domainname[__NEW_UTS_LEN + 1];
};
static_assert(sizeof(new_utsname) == 390);

// The older user forms: five 65-byte fields, and five 9-byte fields.
struct old_utsname {
	char sysname[65];
	char nodename[65];
	char release[65];
	char version[65];
	char machine[65];
};
static_assert(sizeof(old_utsname) == 325);

struct oldold_utsname {
	char sysname[9];
	char nodename[9];
	char release[9];
	char version[9];
	char machine[9];
};
static_assert(sizeof(oldold_utsname) == 45);

struct uts_namespace {
	new_utsname name;
	user_namespace *user_ns;	// owner, referenced
	ucounts *counts;		// the namespace charged to its creator
	unsigned int inum;
	refcount_t count;
};

extern uts_namespace init_uts_ns;
// Readers and writers of any namespace's strings.
extern rw_semaphore uts_sem;

#define UTS_RELEASE "6.6.159"

static inline uts_namespace *get_uts_ns(uts_namespace *ns)
{
	refcount_inc(&ns->count);
	return ns;
}
void free_uts_ns(uts_namespace *ns);
static inline void put_uts_ns(uts_namespace *ns)
{
	if (refcount_dec_and_test(&ns->count))
		free_uts_ns(ns);
}

// old itself (a new reference) without the new-UTS flag, else a copy owned
// by user_ns; an error pointer on failure.
[[nodiscard]] uts_namespace *copy_utsname(unsigned long flags, user_namespace *user_ns, uts_namespace *old);

// The caller's strings; read them under uts_sem.
new_utsname *utsname(void);

// Tells watchers of the host-name (4) or domain-name (5) setting that it
// changed.
void uts_proc_notify(int entry);
