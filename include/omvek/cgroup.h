// Control groups: the default (cgroup2) hierarchy, css sets, migration, the
// fork and exit hooks, task iteration, namespaces and lookups.
#pragma once

#include <omvek/cgroup-defs.h>

struct clone_request;
struct seq_file;
struct pid_namespace;
struct pid;
struct nsproxy;
struct dentry;

extern cgroup_root cgrp_dfl_root;
extern css_set boot_css_set;
extern cgroup_namespace init_cgroup_ns;
extern cgroup_subsys *const cgroup_subsys_table[CGROUP_SUBSYS_COUNT];

// Start-up: the boot css set and the default root's records, then (with
// the allocators and workqueues up) the hierarchy, its files and the file
// system types.
void cgroup_init_early(void);
void cgroup_init(void);

// ---- Records and css sets -----------------------------------------------------

static inline bool cgroup_on_dfl(const cgroup *cgrp) { return cgrp->root == &cgrp_dfl_root; }
static inline cgroup *cgroup_parent(const cgroup *cgrp)
{
	cgroup_subsys_state *p = cgrp->self.parent;
	return p ? p->cgroup : nullptr;
}
static inline bool cgroup_is_threaded(const cgroup *cgrp) { return cgrp->dom_cgrp != cgrp; }
static inline bool cgroup_is_populated(const cgroup *cgrp)
{
	return cgrp->nr_populated_csets + cgrp->nr_populated_domain_children +
	       cgrp->nr_populated_threaded_children;
}
static inline bool cgroup_is_descendant(const cgroup *cgrp, const cgroup *ancestor)
{
	if (cgrp->root != ancestor->root || cgrp->level < ancestor->level)
		return false;
	return cgrp->ancestors[ancestor->level] == ancestor;
}
bool cgroup_ssid_enabled(int ssid);
bool cgroup_is_valid_domain(cgroup *cgrp);

// The cgroup of task in root's hierarchy; cset_lock or cgroup_tree_mutex held.
cgroup *task_cgroup_from_root(task_struct *task, cgroup_root *root);
// The effective state of ss in cgrp (its own, else an ancestor's, else the
// root state); `self` without ss. No reference taken.
cgroup_subsys_state *cgroup_e_css(cgroup *cgrp, cgroup_subsys *ss);
cgroup_subsys_state *of_css(kernfs_open_file *of);
// Tasks of every css set linked to cgrp; the second expects cset_lock held.
int cgroup_task_count(const cgroup *cgrp);
int __cgroup_task_count(const cgroup *cgrp);

// Finds or makes the css set for old's memberships with cgrp in its
// hierarchy: a counted set, or null without memory. cgroup_tree_mutex held.
css_set *find_css_set(css_set *old_cset, cgroup *cgrp);
void put_css_set(css_set *cset);
void get_css_set(css_set *cset);

// Takes and drops a reference on a cgroup (none on roots).
void cgroup_get(cgroup *cgrp);
void cgroup_put(cgroup *cgrp);

// Tree walks under cgroup_tree_mutex or RCU.
cgroup_subsys_state *css_next_child(cgroup_subsys_state *pos, cgroup_subsys_state *parent);
cgroup_subsys_state *css_next_descendant_pre(cgroup_subsys_state *pos, cgroup_subsys_state *root);
cgroup_subsys_state *css_next_descendant_post(cgroup_subsys_state *pos, cgroup_subsys_state *root);
cgroup_subsys_state *css_rightmost_descendant(cgroup_subsys_state *pos);
bool css_has_online_children(cgroup_subsys_state *css);

// The path of cgrp relative to ns's root in the same hierarchy: the length
// or a negative error (-ENAMETOOLONG when buf is too small).
int cgroup_path_ns(cgroup *cgrp, char *buf, size_t buflen, cgroup_namespace *ns);

// ---- Migration --------------------------------------------------------------------

// Moves leader (and with threadgroup its whole group) into dst_cgrp.
// cgroup_tree_mutex held.
[[nodiscard]] int cgroup_attach_task(cgroup *dst_cgrp, task_struct *leader, bool threadgroup);
task_struct *cgroup_taskset_first(cgroup_taskset *tset, cgroup_subsys_state **dst_cssp);
task_struct *cgroup_taskset_next(cgroup_taskset *tset, cgroup_subsys_state **dst_cssp);

// ---- Task membership ------------------------------------------------------------

// Around a change of tsk's thread group (exec's leader switch): excludes
// migrations that walk whole groups. May sleep.
void cgroup_threadgroup_change_begin(task_struct *tsk);
void cgroup_threadgroup_change_end(task_struct *tsk);

void cgroup_fork(task_struct *child);
[[nodiscard]] int cgroup_can_fork(task_struct *child, clone_request *kargs);
void cgroup_cancel_fork(task_struct *child, clone_request *kargs);
void cgroup_post_fork(task_struct *child, clone_request *kargs);
void cgroup_exit(task_struct *task);
void cgroup_release(task_struct *task);
void cgroup_free(task_struct *task);

void css_task_iter_start(cgroup_subsys_state *css, unsigned int flags, css_task_iter *it);
task_struct *css_task_iter_next(css_task_iter *it);
void css_task_iter_end(css_task_iter *it);

// /proc/PID/cgroup.
int proc_cgroup_show(seq_file *m, pid_namespace *ns, pid *pid, task_struct *tsk);

// ---- Interface files and statistics ----------------------------------------------

void cgroup_file_notify(cgroup_file *cfile);
[[nodiscard]] int cgroup_parse_float(const char *input, unsigned int dec_shift, s64 *v);

[[nodiscard]] int cgroup_rstat_init(cgroup *cgrp);
void cgroup_rstat_exit(cgroup *cgrp);
void cgroup_rstat_updated(cgroup *cgrp, int cpu);
void cgroup_rstat_flush(cgroup *cgrp);
void __cgroup_account_cputime(cgroup *cgrp, u64 delta_exec);
void __cgroup_account_cputime_field(cgroup *cgrp, int index, u64 delta_exec);
void cgroup_base_stat_cputime_show(seq_file *seq);
void root_cgroup_cputime(cgroup_cpu_sums *bstat);
void cgroup_rstat_boot(void);

// ---- Namespaces -----------------------------------------------------------------

cgroup_namespace *copy_cgroup_ns(unsigned long flags, user_namespace *user_ns, cgroup_namespace *old_ns);
void free_cgroup_ns(cgroup_namespace *ns);
static inline void get_cgroup_ns(cgroup_namespace *ns)
{
	if (ns)
		refcount_inc(&ns->count);
}
static inline void put_cgroup_ns(cgroup_namespace *ns)
{
	if (ns && refcount_dec_and_test(&ns->count))
		free_cgroup_ns(ns);
}
cgroup_namespace *cgroupns_get(task_struct *task);
// Makes ns the cgroup namespace of nsp: -EPERM without the administration
// capability both in cred_ns (the joiner's) and in ns's owner.
[[nodiscard]] int cgroupns_install(nsproxy *nsp, user_namespace *cred_ns, cgroup_namespace *ns);
user_namespace *cgroupns_owner(cgroup_namespace *ns);

// ---- Lookups ------------------------------------------------------------------------

// Each returns the cgroup with a reference, or an error pointer.
cgroup *cgroup_get_from_path(const char *path);
cgroup *cgroup_get_from_id(u64 id);
cgroup *cgroup_get_from_fd(int fd);
// The online state of ss (or `self`) of a cgroup directory, with a
// reference; -EBADF for a dentry that is no cgroup directory.
cgroup_subsys_state *css_tryget_online_from_dir(dentry *dentry, cgroup_subsys *ss);
