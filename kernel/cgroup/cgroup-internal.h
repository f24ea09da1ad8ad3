// Shared between the files of the cgroup core.
#pragma once

#include <omvek/cgroup.h>
#include <omvek/mutex.h>
#include <omvek/percpu-rwsem.h>
#include <omvek/spinlock.h>

struct superblock;

extern mutex cgroup_tree_mutex;
extern spinlock_t cset_lock;
extern percpu_rw_semaphore cgroup_tg_rwsem;
extern bool cgrp_dfl_visible;
extern workqueue_struct *cgroup_release_wq;
extern u16 cgrp_dfl_inhibit_ss_mask;
extern u16 cgrp_dfl_implicit_ss_mask;
extern u16 cgrp_dfl_threaded_ss_mask;

// Masks and thread mode.
u16 cgroup_control(cgroup *cgrp);
u16 cgroup_ss_mask(cgroup *cgrp);
bool cgroup_can_be_thread_root(cgroup *cgrp);
bool cgroup_is_thread_root(cgroup *cgrp);
void cgroup_propagate_control(cgroup *cgrp);
void cgroup_save_control(cgroup *cgrp);
void cgroup_restore_control(cgroup *cgrp);

// css sets; the _locked forms expect cset_lock held.
void put_css_set_locked(css_set *cset);
void css_set_move_task(task_struct *task, css_set *from, css_set *to, bool use_mg_tasks);
void cgroup_update_populated(cgroup *cgrp, bool populated);
[[nodiscard]] int allocate_cgrp_cset_links(int count, list_head *tmp_links);
void link_css_set(list_head *tmp_links, css_set *cset, cgroup *cgrp);

// The group of a directory or file node, locked and referenced; null when
// it was removed.
cgroup *cgroup_kn_lock_live(kernfs_node *kn, bool drain_offline);
void cgroup_kn_unlock(kernfs_node *kn);
int cgroup_mkdir(kernfs_node *parent_kn, const char *name, umode_t mode);
int cgroup_rmdir(kernfs_node *kn);
[[nodiscard]] int cgroup_destroy_locked(cgroup *cgrp);

// Files and the file system.
[[nodiscard]] int cgroup_setup_kernfs_root(cgroup_root *root);
[[nodiscard]] int cgroup_populate_files(cgroup *cgrp);
void cgroup_clear_files(cgroup *cgrp);
[[nodiscard]] int cgroup_register_fs(void);

// Migration.
[[nodiscard]] int cgroup_attach_permissions(cgroup *src_cgrp, cgroup *dst_cgrp, superblock *sb,
					    bool threadgroup, cgroup_namespace *ns);
[[nodiscard]] int cgroup_migrate_vet_dst(cgroup *dst_cgrp);
ssize_t cgroup_procs_write_common(kernfs_open_file *of, char *buf, size_t nbytes, bool threadgroup);

// The per-open context of every cgroup file.
struct cgroup_file_ctx {
	cgroup_namespace *ns;
	struct {
		css_task_iter iter;
		bool started;
	} procs;
};

// The root cgroup of ns in the default hierarchy; cset_lock held.
static inline cgroup *current_cgns_cgroup_dfl_locked(cgroup_namespace *ns)
{
	return ns->root_cset->dfl_cgrp;
}

[[nodiscard]] int cgroup_kn_set_ugid_of(kernfs_node *kn);
// Kills every process of cgrp's subtree; cgroup_tree_mutex held.
void cgroup_kill(cgroup *cgrp);

// The cgroup of cset in root's hierarchy; cset_lock or cgroup_tree_mutex held.
cgroup *task_cgroup_from_root_cset(css_set *cset, cgroup_root *root);
int cgroup_path_ns_locked(cgroup *cgrp, char *buf, size_t buflen, cgroup_namespace *ns);
