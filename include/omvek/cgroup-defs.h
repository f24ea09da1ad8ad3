// Control-group records: hierarchy roots, cgroups, controller states (css),
// the controller table, css sets shared by tasks, file types and the task
// iterator.
//
// Lock order: cgroup_tree_mutex, then cset_lock (interrupts off). The tree
// mutex serialises every change of trees, masks and files; cset_lock guards
// css sets, their hash, links, task lists and counts, the populated counters
// and kill_generation of every cgroup, and iterator cursors.
#pragma once

#include <omvek/types.h>
#include <omvek/atomic.h>
#include <omvek/list.h>
#include <omvek/rcupdate.h>
#include <omvek/refcount.h>
#include <omvek/timer.h>
#include <omvek/wait.h>
#include <omvek/workqueue.h>
#include <omvek/cgroup_subsys.h>

struct cgroup;
struct cgroup_root;
struct cgroup_subsys;
struct css_set;
struct kernfs_node;
struct kernfs_root;
struct kernfs_open_file;
struct kernfs_ops_table;
struct seq_file;
struct task_struct;
struct poll_wait_table;
struct cgroup_namespace;
struct ucounts;
struct user_namespace;

// css flags.
enum : unsigned int {
	css_flag_no_ref = 1,
	css_flag_online = 2,
	css_flag_released = 4,
	css_flag_visible = 8,
	css_flag_dying = 16,
};

// cgroup flag bits.
enum : unsigned int {
	cgroup_flag_notify_on_release = 0,
	cgroup_flag_clone_children = 1,
	cgroup_flag_freeze = 2,
	cgroup_flag_frozen = 3,
};

// Root flags.
enum : unsigned int {
	root_flag_noprefix = 0x2,
	root_flag_nsdelegate = 0x8,
	root_flag_favordynmods = 0x10,
	root_flag_cpuset_v2_mode = 0x10000,
	root_flag_memory_localevents = 0x20000,
	root_flag_memory_recursiveprot = 0x40000,
};

// cftype flags.
enum : unsigned int {
	cft_only_on_root = 0x1,
	cft_not_on_root = 0x2,
	cft_ns_delegatable = 0x4,
	cft_no_prefix = 0x8,
	cft_world_writable = 0x10,
	cft_debug_only = 0x20,
	cft_only_on_default = 0x10000,
	cft_not_on_default = 0x20000,
	cft_added = 0x40000,
};

constexpr int CGROUP_FILE_NAME_MAX = 98;
constexpr int MAX_CFTYPE_NAME = 64;
constexpr unsigned int CSS_SET_HASH_BITS = 7;

// The state of one controller in one cgroup; a cgroup's own `self` has no
// controller. The count is a plain atomic: taken and dropped on membership
// changes, killed (base reference dropped) when the state dies.
// The member names below shadow their types; these aliases keep the
// records readable.
using cgroup_t = cgroup;

struct cgroup_subsys_state {
	cgroup_t *cgroup;
	cgroup_subsys *ss;
	atomic_t refcnt;
	list_head sibling;		// in parent->children, under cgroup_tree_mutex (RCU readers)
	list_head children;
	list_head rstat_css_node;
	int id;
	unsigned int flags;
	u64 serial_number;
	atomic_t online_cnt;
	work_struct destroy_work;
	rcu_head rcu;
	cgroup_subsys_state *parent;
};

// A file that can be notified (poll, inotify) at most once a jiffy.
struct cgroup_file {
	kernfs_node *kn;		// under cgroup_file_node_lock; null while absent
	unsigned long notified_at;
	timer_list notify_timer;
};

// Base CPU-time statistics, nanoseconds.
struct cgroup_cpu_sums {
	u64 stime;
	u64 utime;
	u64 sum_exec_runtime;
};

// Per cgroup and CPU: the updated tree and this CPU's counters.
struct rstat_cpu_record {
	u32 seq;			// odd while a writer is inside
	cgroup_cpu_sums cpu_sums;
	cgroup_cpu_sums last_cpu_sums;
	cgroup_cpu_sums subtree_cpu_sums;
	cgroup_cpu_sums last_subtree_cpu_sums;
	cgroup *updated_child_list;	// ends at the cgroup itself
	cgroup *updated_sibling;	// null: not on the parent's list
};

struct cgroup {
	cgroup_subsys_state self;
	unsigned long flags;
	int level;
	int max_depth;
	int nr_descendants;
	int nr_dying_descendants;
	int max_descendants;
	int nr_populated_csets;		// populated_cset_count
	int nr_populated_domain_children;
	int nr_populated_threaded_children;
	int nr_threaded_children;
	unsigned int kill_generation;
	kernfs_node *kn;
	cgroup_file procs_file;
	cgroup_file events_file;
	u16 subtree_control;
	u16 subtree_ss_mask;		// subtree_effective_mask
	u16 old_subtree_control;
	u16 old_subtree_ss_mask;
	cgroup_subsys_state *subsys[CGROUP_SUBSYS_COUNT];
	cgroup_root *root;
	list_head cset_links;		// cgrp_cset_link.cset_link
	list_head e_csets[CGROUP_SUBSYS_COUNT];
	cgroup *dom_cgrp;		// domain_cgroup
	cgroup *old_dom_cgrp;
	rstat_cpu_record *rstat_cpu;	// one per possible CPU
	list_head rstat_css_list;
	cgroup_cpu_sums cpu_sums;
	cgroup_cpu_sums last_cpu_sums;
	u64 prev_utime;
	u64 prev_stime;
	waitqueue_head offline_waitq;
	int freezer_requested;
	int freezer_effective;
	int nr_frozen_descendants;
	int nr_frozen_tasks;
	cgroup **ancestors;		// level + 1 entries, index = level, stored after the record
};

struct cgroup_root {
	kernfs_root *kf_root;
	unsigned int subsys_mask;
	int hierarchy_id;
	list_head root_list;
	rcu_head rcu;
	cgroup cgrp;
	cgroup *cgrp_ancestor_storage[1];	// the one ancestor entry of cgrp
	atomic_t nr_cgrps;
	unsigned int flags;
	char release_agent_path[4096];
	char name[64];
};

struct css_set {
	cgroup_subsys_state *subsys[CGROUP_SUBSYS_COUNT];
	refcount_t refcount;
	css_set *dom_cset;		// domain_cset
	cgroup *dfl_cgrp;		// default_cgroup
	int nr_tasks;
	list_head tasks;
	list_head mg_tasks;		// being migrated
	list_head dying_tasks;
	list_head task_iters;
	list_head e_cset_node[CGROUP_SUBSYS_COUNT];
	list_head threaded_csets;
	list_head threaded_csets_node;
	hlist_node hlist;
	list_head cgrp_links;
	list_head mg_src_preload_node;
	list_head mg_dst_preload_node;
	list_head mg_node;
	cgroup *mg_src_cgrp;
	cgroup *mg_dst_cgrp;
	css_set *mg_dst_cset;
	bool dead;
	rcu_head rcu;
};

struct cgrp_cset_link {
	cgroup *cgrp;
	css_set *cset;
	list_head cset_link;		// in cgrp->cset_links
	list_head cgrp_link;		// in cset->cgrp_links
};

// The tasks of one migration, handed to the controllers.
struct cgroup_taskset {
	list_head src_csets;
	list_head dst_csets;
	int nr_tasks;
	int ssid;
	list_head *csets;
	css_set *cur_cset;
	task_struct *cur_task;
};

struct cgroup_mgctx {
	list_head preloaded_src_csets;
	list_head preloaded_dst_csets;
	cgroup_taskset tset;
	u16 ss_mask;
};

// Task iterator flags.
enum : unsigned int {
	iter_flag_procs = 1,
	iter_flag_threaded = 2,
	iter_flag_skipped = 0x10000,
};

// A task iterator works on a snapshot taken at its start: every task then
// in the cgroup's sets is held by reference, so tasks that move or exit
// meanwhile are neither skipped nor returned twice.
struct css_task_iter {
	cgroup_subsys *ss;
	unsigned int flags;
	task_struct **tasks;
	int nr_tasks;
	int pos;
	task_struct *cur_task;
};

// One interface file; a set is an array ended by an entry with an empty name.
struct cftype {
	char name[MAX_CFTYPE_NAME];
	unsigned long private_word;
	size_t max_write_len;
	unsigned int flags;
	unsigned int file_offset;
	cgroup_subsys *ss;
	list_head node;
	const kernfs_ops_table *kf_ops;
	int (*open)(kernfs_open_file *of);
	void (*release)(kernfs_open_file *of);
	u64 (*read_u64)(cgroup_subsys_state *css, cftype *cft);
	s64 (*read_s64)(cgroup_subsys_state *css, cftype *cft);
	int (*seq_show)(seq_file *sf, void *v);
	void *(*seq_start)(seq_file *sf, loff_t *ppos);
	void *(*seq_next)(seq_file *sf, void *v, loff_t *ppos);
	void (*seq_stop)(seq_file *sf, void *v);
	int (*write_u64)(cgroup_subsys_state *css, cftype *cft, u64 val);
	int (*write_s64)(cgroup_subsys_state *css, cftype *cft, s64 val);
	ssize_t (*write)(kernfs_open_file *of, char *buf, size_t nbytes, loff_t off);
	unsigned int (*poll)(kernfs_open_file *of, poll_wait_table *pt);
};

// A controller; operations may be empty.
struct cgroup_subsys {
	cgroup_subsys_state *(*css_alloc)(cgroup_subsys_state *parent_css);
	int (*css_online)(cgroup_subsys_state *css);
	void (*css_offline)(cgroup_subsys_state *css);
	void (*css_released)(cgroup_subsys_state *css);
	void (*css_free)(cgroup_subsys_state *css);
	void (*css_reset)(cgroup_subsys_state *css);
	void (*css_rstat_flush)(cgroup_subsys_state *css, int cpu);
	int (*css_extra_stat_show)(seq_file *sf, cgroup_subsys_state *css);
	int (*css_local_stat_show)(seq_file *sf, cgroup_subsys_state *css);
	int (*can_attach)(cgroup_taskset *tset);
	void (*cancel_attach)(cgroup_taskset *tset);
	void (*attach)(cgroup_taskset *tset);
	void (*post_attach)(void);
	int (*can_fork)(task_struct *task, css_set *cset);
	void (*cancel_fork)(task_struct *task, css_set *cset);
	void (*fork)(task_struct *task);
	void (*exit)(task_struct *task);
	void (*release)(task_struct *task);
	void (*bind)(cgroup_subsys_state *root_css);
	bool early_init : 1;
	bool implicit_on_dfl : 1;
	bool threaded : 1;
	int id;
	const char *name;
	const char *legacy_name;
	cgroup_root *root;
	list_head cfts;
	cftype *dfl_cftypes;
	cftype *legacy_cftypes;
	u16 depends_on;
};

// A cgroup namespace: views of the hierarchies start at root_cset's groups.
struct cgroup_namespace {
	void *stashed;
	const void *ops;
	unsigned int inum;
	refcount_t count;
	user_namespace *user_ns;
	ucounts *counts;
	css_set *root_cset;
};
