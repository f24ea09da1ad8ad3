// Sysctl value handlers: the text a user writes to a file under /proc/sys
// turned into the kernel variable the entry points to, and back.
//
// A handler gets a kernel buffer (the user's text for a write, room to fill
// for a read), the length in-out (available in, consumed or produced out)
// and the file position in-out; it returns 0 or a negative error.
#pragma once

#include <omvek/compiler.h>
#include <omvek/types.h>

struct sysctl_entry;

using proc_handler = int(const sysctl_entry *table, int write, void *buffer, size_t *lenp,
			 loff_t *ppos);

struct sysctl_entry {
	const char *name;	// the file name
	void *data;		// the variable
	int max_length;		// bytes of the variable; vectors hold max_length / element size
	umode_t mode;
	int entry_type;		// kind used by the registration side; 0 here
	proc_handler *handler;
	void *poll_record;	// optional, for files that report changes
	void *extra1;		// minimum of the bounded handlers
	void *extra2;		// maximum
};

// Bounds entries point to as extra1/extra2.
extern const int sysctl_vals[12];
#define SYSCTL_ZERO ((void *)&sysctl_vals[0])
#define SYSCTL_ONE ((void *)&sysctl_vals[1])
#define SYSCTL_TWO ((void *)&sysctl_vals[2])
#define SYSCTL_THREE ((void *)&sysctl_vals[3])
#define SYSCTL_FOUR ((void *)&sysctl_vals[4])
#define SYSCTL_ONE_HUNDRED ((void *)&sysctl_vals[5])
#define SYSCTL_TWO_HUNDRED ((void *)&sysctl_vals[6])
#define SYSCTL_ONE_THOUSAND ((void *)&sysctl_vals[7])
#define SYSCTL_THREE_THOUSAND ((void *)&sysctl_vals[8])
#define SYSCTL_INT_MAX ((void *)&sysctl_vals[9])
#define SYSCTL_MAXOLDUID ((void *)&sysctl_vals[10])
#define SYSCTL_NEG_ONE ((void *)&sysctl_vals[11])

extern const long sysctl_long_vals[3];
#define SYSCTL_LONG_ZERO ((void *)&sysctl_long_vals[0])
#define SYSCTL_LONG_ONE ((void *)&sysctl_long_vals[1])
#define SYSCTL_LONG_MAX ((void *)&sysctl_long_vals[2])

// What a numeric write at a non-zero file position does.
enum sysctl_writes_mode {
	SYSCTL_WRITES_LEGACY = -1,	// processed as if at position 0
	SYSCTL_WRITES_WARN = 0,		// the same, warning once per boot
	SYSCTL_WRITES_STRICT = 1,	// ignored; strings continue at the position
};
extern int sysctl_writes_strict;

proc_handler proc_dostring;
proc_handler proc_dobool;
proc_handler proc_dointvec;
proc_handler proc_dointvec_minmax;
proc_handler proc_douintvec;
proc_handler proc_douintvec_minmax;
proc_handler proc_dou8vec_minmax;
proc_handler proc_doulongvec_minmax;
proc_handler proc_doulongvec_ms_jiffies_minmax;
proc_handler proc_dointvec_jiffies;
proc_handler proc_dointvec_userhz_jiffies;
proc_handler proc_dointvec_ms_jiffies;
proc_handler proc_dointvec_ms_jiffies_minmax;
proc_handler proc_do_large_bitmap;
// A static key (data) as 0 or 1; writes need CAP_SYS_ADMIN.
proc_handler proc_do_static_key;
// The taint mask: writes need CAP_SYS_ADMIN and only add taints.
proc_handler proc_taint;
// The pid Ctrl-Alt-Del signals; an unknown pid is -ESRCH.
proc_handler proc_do_cad_pid;

// One unsigned int with the caller's conversion: conv stores *lvalp into
// *valp (write) or loads it (read); non-zero refuses the value.
int do_proc_douintvec(const sysctl_entry *table, int write, void *buffer, size_t *lenp,
		      loff_t *ppos,
		      int (*conv)(unsigned long *lvalp, unsigned int *valp, int write, void *data),
		      void *data);

// The base tables of the directories "kernel" and "vm".
extern const sysctl_entry kern_table[];
extern const size_t kern_table_size;
extern const sysctl_entry vm_table[];
extern const size_t vm_table_size;

// ---- The /proc/sys registry ------------------------------------------------------
//
// Tables are registered under a slash-separated path and shown as files
// under /proc/sys. sysctl_lock guards every header's used, count, nreg and
// unregistering, every directory's children and the inode lists; it is a
// spin lock and is never held while allocating or calling a handler.

#include <omvek/list.h>
#include <omvek/rbtree.h>
#include <omvek/rcupdate.h>
#include <omvek/wait.h>

struct completion;
struct sysctl_dir;
struct sysctl_root;
struct sysctl_set;
struct task_struct;

// sysctl_entry.entry_type.
constexpr int SYSCTL_TABLE_TYPE_DEFAULT = 0;
constexpr int SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY = 1;

// An entry's optional poll record: pollers wake when the counter moves.
struct sysctl_poll_record {
	atomic_t event;
	waitqueue_head wait;
};

struct sysctl_node {
	rbtree_node node;
	struct sysctl_header *header;
};

// One registered table.
struct sysctl_header {
	const sysctl_entry *table;
	unsigned int table_size;
	int used;		// operations in progress
	int count;		// the registration and every inode made from it
	int nreg;		// the table, its child directories and link blocks
	completion *unregistering; // null while registered
	const sysctl_entry *table_arg;
	sysctl_root *root;
	sysctl_set *set;
	sysctl_dir *parent;
	sysctl_node *nodes;
	hlist_head inodes;	// proc_inode.sibling_link
	rcu_head rcu;
};

struct sysctl_dir {
	sysctl_header header;
	rbtree_root children;
};

struct sysctl_set {
	int (*is_seen)(sysctl_set *set);
	sysctl_dir dir;
};

struct sysctl_root {
	sysctl_set default_set;
	sysctl_set *(*lookup)(sysctl_root *root);
	void (*set_ownership)(sysctl_header *head, u32 *uid, u32 *gid);
	int (*permissions)(sysctl_header *head, const sysctl_entry *table);
};

extern sysctl_root sysctl_table_root;

// The header, or null on any failure (reported in the kernel log).
sysctl_header *__register_sysctl_table(sysctl_set *set, const char *path,
				       const sysctl_entry *table, size_t table_size);
sysctl_header *register_sysctl_sz(const char *path, const sysctl_entry *table, size_t table_size);
#define register_sysctl(path, table) register_sysctl_sz(path, table, ARRAY_SIZE(table))
// The same at start-up, where a failure is only logged.
void __register_sysctl_init(const char *path, const sysctl_entry *table, const char *table_name,
			    size_t table_size);
#define register_sysctl_init(path, table) \
	__register_sysctl_init(path, table, #table, ARRAY_SIZE(table))
// An empty directory that stays empty: a place to mount another tree.
sysctl_header *register_sysctl_mount_point(const char *path);
// Waits until nobody uses the table any more; may sleep.
void unregister_sysctl_table(sysctl_header *header);
void setup_sysctl_set(sysctl_set *set, sysctl_root *root, int (*is_seen)(sysctl_set *));
void retire_sysctl_set(sysctl_set *set);

// Wakes pollers of an entry's file; a null record is ignored.
void proc_sys_poll_notify(sysctl_poll_record *poll);

// Whether a boot parameter name is a short form of a sysctl setting.
bool sysctl_is_alias(const char *param);
// Applies "sysctl.*" and the aliases of the kernel command line, once
// during start-up, by writing them through a private /proc mount.
void do_sysctl_args(void);
