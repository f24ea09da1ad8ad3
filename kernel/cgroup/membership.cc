// Task membership: migration of processes and threads between groups, the
// fork and exit hooks, task iteration, cgroup.kill and /proc/PID/cgroup.
#include "cgroup-internal.h"

#include <omvek/cred.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fdtable.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/kernfs.h>
#include <omvek/kstrtox.h>
#include <omvek/mnt_idmapping.h>
#include <omvek/namei.h>
#include <omvek/nsproxy.h>
#include <omvek/pid.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/string_helpers.h>

// ---- Migration -----------------------------------------------------------------------

static void cgroup_mgctx_init(cgroup_mgctx *mgctx)
{
	INIT_LIST_HEAD(&mgctx->preloaded_src_csets);
	INIT_LIST_HEAD(&mgctx->preloaded_dst_csets);
	INIT_LIST_HEAD(&mgctx->tset.src_csets);
	INIT_LIST_HEAD(&mgctx->tset.dst_csets);
	mgctx->tset.nr_tasks = 0;
	mgctx->tset.csets = &mgctx->tset.src_csets;
	mgctx->tset.cur_cset = nullptr;
	mgctx->tset.cur_task = nullptr;
	mgctx->ss_mask = 0;
}

int cgroup_migrate_vet_dst(cgroup *dst_cgrp)
{
	if (!cgroup_on_dfl(dst_cgrp))
		return 0;
	if (!cgroup_is_valid_domain(dst_cgrp->dom_cgrp))
		return -EOPNOTSUPP;
	if (!cgroup_parent(dst_cgrp) || cgroup_is_threaded(dst_cgrp) || cgroup_can_be_thread_root(dst_cgrp))
		return 0;
	// A domain that hands controllers to its children holds no tasks.
	if (dst_cgrp->subtree_control)
		return -EBUSY;
	return 0;
}

static void cgroup_migrate_add_src(css_set *src_cset, cgroup *dst_cgrp, cgroup_mgctx *mgctx)
{
	if (src_cset->dead || !list_empty(&src_cset->mg_src_preload_node))
		return;
	src_cset->mg_src_cgrp = src_cset->dfl_cgrp;
	src_cset->mg_dst_cgrp = dst_cgrp;
	get_css_set(src_cset);
	list_add_tail(&src_cset->mg_src_preload_node, &mgctx->preloaded_src_csets);
}

static void cgroup_migrate_finish(cgroup_mgctx *mgctx)
{
	spin_lock_irqsave_guard g(&cset_lock);
	css_set *cset, *tmp;
	list_for_each_entry_safe(cset, tmp, &mgctx->preloaded_src_csets, mg_src_preload_node) {
		cset->mg_src_cgrp = cset->mg_dst_cgrp = nullptr;
		cset->mg_dst_cset = nullptr;
		list_del_init(&cset->mg_src_preload_node);
		put_css_set_locked(cset);
	}
	list_for_each_entry_safe(cset, tmp, &mgctx->preloaded_dst_csets, mg_dst_preload_node) {
		cset->mg_src_cgrp = cset->mg_dst_cgrp = nullptr;
		cset->mg_dst_cset = nullptr;
		list_del_init(&cset->mg_dst_preload_node);
		put_css_set_locked(cset);
	}
}

[[nodiscard]] static int cgroup_migrate_prepare_dst(cgroup_mgctx *mgctx)
{
	css_set *src_cset, *tmp;
	list_for_each_entry_safe(src_cset, tmp, &mgctx->preloaded_src_csets, mg_src_preload_node) {
		css_set *dst_cset = find_css_set(src_cset, src_cset->mg_dst_cgrp);
		if (!dst_cset)
			return -ENOMEM;
		if (src_cset == dst_cset) {
			// Already where it is going: nothing to move.
			src_cset->mg_src_cgrp = src_cset->mg_dst_cgrp = nullptr;
			list_del_init(&src_cset->mg_src_preload_node);
			put_css_set(src_cset);
			put_css_set(dst_cset);
			continue;
		}
		src_cset->mg_dst_cset = dst_cset;
		if (list_empty(&dst_cset->mg_dst_preload_node))
			list_add_tail(&dst_cset->mg_dst_preload_node, &mgctx->preloaded_dst_csets);
		else
			put_css_set(dst_cset);
		for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++)
			if (src_cset->subsys[ssid] != dst_cset->subsys[ssid])
				mgctx->ss_mask |= (u16)(1u << ssid);
	}
	return 0;
}

static void cgroup_migrate_add_task(task_struct *task, cgroup_mgctx *mgctx)
{
	if (task->flags & PF_EXITING)
		return;
	// A task forked after the preload is not linked yet.
	if (list_empty(&task->cg_list))
		return;
	css_set *cset = task->cgroups;
	if (!cset->mg_src_cgrp)
		return;
	mgctx->tset.nr_tasks++;
	list_move_tail(&task->cg_list, &cset->mg_tasks);
	if (list_empty(&cset->mg_node))
		list_add_tail(&cset->mg_node, &mgctx->tset.src_csets);
	if (list_empty(&cset->mg_dst_cset->mg_node))
		list_add_tail(&cset->mg_dst_cset->mg_node, &mgctx->tset.dst_csets);
}

task_struct *cgroup_taskset_next(cgroup_taskset *tset, cgroup_subsys_state **dst_cssp)
{
	css_set *cset = tset->cur_cset;
	task_struct *task = tset->cur_task;
	while (cset && &cset->mg_node != tset->csets) {
		if (!task)
			task = list_first_entry(&cset->mg_tasks, task_struct, cg_list);
		else
			task = list_next_entry(task, cg_list);
		if (&task->cg_list != &cset->mg_tasks) {
			tset->cur_cset = cset;
			tset->cur_task = task;
			if (dst_cssp)
				*dst_cssp = cset->mg_dst_cset ? cset->mg_dst_cset->subsys[tset->ssid]
							     : cset->subsys[tset->ssid];
			return task;
		}
		cset = list_next_entry(cset, mg_node);
		task = nullptr;
	}
	return nullptr;
}

task_struct *cgroup_taskset_first(cgroup_taskset *tset, cgroup_subsys_state **dst_cssp)
{
	tset->cur_cset = list_first_entry(tset->csets, css_set, mg_node);
	tset->cur_task = nullptr;
	return cgroup_taskset_next(tset, dst_cssp);
}

[[nodiscard]] static int cgroup_migrate_execute(cgroup_mgctx *mgctx)
{
	cgroup_taskset *tset = &mgctx->tset;
	int ret = 0, failed_ssid = CGROUP_SUBSYS_COUNT;
	if (tset->nr_tasks) {
		for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) {
			cgroup_subsys *ss = cgroup_subsys_table[ssid];
			if (!(mgctx->ss_mask & (1u << ssid)) || !ss || !ss->can_attach)
				continue;
			tset->ssid = ssid;
			ret = ss->can_attach(tset);
			if (ret) {
				failed_ssid = ssid;
				goto out_cancel;
			}
		}
	}
	{
		spin_lock_irqsave_guard g(&cset_lock);
		css_set *cset;
		list_for_each_entry(cset, &tset->src_csets, mg_node) {
			task_struct *task, *tmp;
			list_for_each_entry_safe(task, tmp, &cset->mg_tasks, cg_list) {
				css_set *from = task->cgroups;
				css_set *to = cset->mg_dst_cset;
				get_css_set(to);
				to->nr_tasks++;
				css_set_move_task(task, from, to, true);
				from->nr_tasks--;
				put_css_set_locked(from);
			}
		}
	}
	tset->csets = &tset->dst_csets;
	if (tset->nr_tasks) {
		for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) {
			cgroup_subsys *ss = cgroup_subsys_table[ssid];
			if (!(mgctx->ss_mask & (1u << ssid)) || !ss || !ss->attach)
				continue;
			tset->ssid = ssid;
			ss->attach(tset);
		}
	}
	goto out_release;
out_cancel:
	for (int ssid = 0; ssid < failed_ssid; ssid++) {
		cgroup_subsys *ss = cgroup_subsys_table[ssid];
		if (!(mgctx->ss_mask & (1u << ssid)) || !ss || !ss->cancel_attach)
			continue;
		tset->ssid = ssid;
		ss->cancel_attach(tset);
	}
out_release:
	{
		spin_lock_irqsave_guard g(&cset_lock);
		list_splice_init(&tset->dst_csets, &tset->src_csets);
		css_set *cset, *tmp;
		list_for_each_entry_safe(cset, tmp, &tset->src_csets, mg_node) {
			list_splice_tail_init(&cset->mg_tasks, &cset->tasks);
			list_del_init(&cset->mg_node);
		}
	}
	tset->nr_tasks = 0;
	tset->csets = &tset->src_csets;
	return ret;
}

int cgroup_attach_task(cgroup *dst_cgrp, task_struct *leader, bool threadgroup)
{
	cgroup_mgctx mgctx;
	cgroup_mgctx_init(&mgctx);
	{
		spin_lock_irqsave_guard g(&cset_lock);
		rcu_read_lock();
		task_struct *task = leader;
		do {
			cgroup_migrate_add_src(task->cgroups, dst_cgrp, &mgctx);
			if (!threadgroup)
				break;
			task = next_thread_in(task);
		} while (task != leader);
		rcu_read_unlock();
	}
	int ret = cgroup_migrate_prepare_dst(&mgctx);
	if (!ret) {
		{
			spin_lock_irqsave_guard g(&cset_lock);
			rcu_read_lock();
			task_struct *task = leader;
			do {
				cgroup_migrate_add_task(task, &mgctx);
				if (!threadgroup)
					break;
				task = next_thread_in(task);
			} while (task != leader);
			rcu_read_unlock();
		}
		ret = cgroup_migrate_execute(&mgctx);
	}
	cgroup_migrate_finish(&mgctx);
	return ret;
}

int cgroup_attach_permissions(cgroup *src_cgrp, cgroup *dst_cgrp, superblock *sb, bool threadgroup,
			      cgroup_namespace *ns)
{
	cgroup *com_cgrp = src_cgrp;
	while (!cgroup_is_descendant(dst_cgrp, com_cgrp))
		com_cgrp = cgroup_parent(com_cgrp);

	// Write permission on the common ancestor's cgroup.procs decides.
	kernfs_node *kn = kernfs_find_and_get(com_cgrp->kn, "cgroup.procs");
	if (!kn)
		return -ENOMEM;
	inode *ino = sb ? kernfs_get_inode(sb, kn) : nullptr;
	kernfs_put(kn);
	if (!ino)
		return -ENOMEM;
	int ret = inode_permission(&nop_mnt_idmap, ino, PERM_WRITE);
	iput(ino);
	if (ret)
		return ret;

	if (cgrp_dfl_root.flags & root_flag_nsdelegate) {
		cgroup *ns_root;
		{
			spin_lock_irqsave_guard g(&cset_lock);
			ns_root = ns->root_cset->dfl_cgrp;
		}
		if (!cgroup_is_descendant(src_cgrp, ns_root) || !cgroup_is_descendant(dst_cgrp, ns_root))
			return -ENOENT;
	}
	ret = cgroup_migrate_vet_dst(dst_cgrp);
	if (ret)
		return ret;
	if (!threadgroup && src_cgrp->dom_cgrp != dst_cgrp->dom_cgrp)
		return -EOPNOTSUPP;
	return 0;
}

static void cgroup_attach_lock(bool lock_threadgroup)
{
	if (lock_threadgroup)
		percpu_down_write(&cgroup_tg_rwsem);
}

static void cgroup_attach_unlock(bool lock_threadgroup)
{
	if (lock_threadgroup)
		percpu_up_write(&cgroup_tg_rwsem);
}

static task_struct *cgroup_procs_write_start(char *buf, bool threadgroup, bool *locked)
{
	int pid;
	if (kstrtoint(strim(buf), 0, &pid) || pid < 0)
		return (task_struct *)ERR_PTR(-EINVAL);
	// The writer moving only itself cannot exit or exec meanwhile.
	*locked = !(pid == 0 && !threadgroup);
	cgroup_attach_lock(*locked);
	task_struct *tsk;
	rcu_read_lock();
	if (pid) {
		tsk = find_task_by_vpid(pid);
		if (!tsk) {
			tsk = (task_struct *)ERR_PTR(-ESRCH);
			goto out_unlock;
		}
	} else {
		tsk = current;
	}
	if (threadgroup)
		tsk = tsk->group_leader;
	if (tsk->flags & PF_NO_SETAFFINITY) {
		tsk = (task_struct *)ERR_PTR(-EINVAL);
		goto out_unlock;
	}
	get_task_struct(tsk);
	rcu_read_unlock();
	return tsk;
out_unlock:
	rcu_read_unlock();
	cgroup_attach_unlock(*locked);
	return tsk;
}

static void cgroup_procs_write_finish(task_struct *task, bool locked)
{
	put_task_struct(task);
	cgroup_attach_unlock(locked);
	for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) {
		cgroup_subsys *ss = cgroup_subsys_table[ssid];
		if (ss && ss->post_attach)
			ss->post_attach();
	}
}

ssize_t cgroup_procs_write_common(kernfs_open_file *of, char *buf, size_t nbytes, bool threadgroup)
{
	cgroup_file_ctx *ctx = (cgroup_file_ctx *)of->priv;
	cgroup *dst_cgrp = cgroup_kn_lock_live(of->kn, false);
	if (!dst_cgrp)
		return -ENODEV;
	bool locked;
	int ret;
	task_struct *task = cgroup_procs_write_start(buf, threadgroup, &locked);
	if (IS_ERR(task)) {
		ret = (int)PTR_ERR(task);
		goto out_unlock;
	}
	{
		cgroup *src_cgrp;
		{
			spin_lock_irqsave_guard g(&cset_lock);
			src_cgrp = task_cgroup_from_root(task, &cgrp_dfl_root);
		}
		// The opener's credentials decide, not the writer's.
		const cred *saved = override_creds(of->file->opener_cred);
		ret = cgroup_attach_permissions(src_cgrp, dst_cgrp, of->file->inode->sb, threadgroup, ctx->ns);
		revert_creds(saved);
		if (!ret)
			ret = cgroup_attach_task(dst_cgrp, task, threadgroup);
	}
	cgroup_procs_write_finish(task, locked);
out_unlock:
	cgroup_kn_unlock(of->kn);
	return ret ? ret : (ssize_t)nbytes;
}

// ---- Task iteration -----------------------------------------------------------------------

static bool css_task_iter_wants(const css_task_iter *it, task_struct *task, bool dying)
{
	if (it->flags & iter_flag_procs) {
		if (!thread_group_leader(task))
			return false;
		// A dead leader still stands for its process while threads live.
		if (dying && !atomic_read(&task->signal->live))
			return false;
		return true;
	}
	return !dying;
}

static int css_task_iter_collect_cset(css_task_iter *it, css_set *cset, int n)
{
	list_head *heads[3] = {&cset->tasks, &cset->mg_tasks, &cset->dying_tasks};
	for (int h = 0; h < 3; h++) {
		task_struct *task;
		list_for_each_entry(task, heads[h], cg_list) {
			if (!css_task_iter_wants(it, task, h == 2))
				continue;
			if (it->tasks && n < it->nr_tasks)
				it->tasks[n] = get_task_struct(task);
			n++;
		}
	}
	return n;
}

// Counts (tasks null) or fills the snapshot; cset_lock held.
static int css_task_iter_collect(css_task_iter *it, cgroup *cgrp)
{
	int n = 0;
	cgrp_cset_link *link;
	list_for_each_entry(link, &cgrp->cset_links, cset_link) {
		css_set *cset = link->cset;
		n = css_task_iter_collect_cset(it, cset, n);
		if (it->flags & iter_flag_threaded) {
			css_set *tcset;
			list_for_each_entry(tcset, &cset->threaded_csets, threaded_csets_node)
				n = css_task_iter_collect_cset(it, tcset, n);
		}
	}
	return n;
}

void css_task_iter_start(cgroup_subsys_state *css, unsigned int flags, css_task_iter *it)
{
	memset(it, 0, sizeof(*it));
	it->ss = css->ss;
	it->flags = flags;
	cgroup *cgrp = css->cgroup;
	for (;;) {
		int want;
		{
			spin_lock_irqsave_guard g(&cset_lock);
			want = css_task_iter_collect(it, cgrp);
			if (it->tasks && want <= it->nr_tasks) {
				it->nr_tasks = css_task_iter_collect(it, cgrp);
				return;
			}
		}
		kfree(it->tasks);
		it->nr_tasks = want + 8;
		it->tasks = (task_struct **)kmalloc_array(it->nr_tasks, sizeof(task_struct *), GFP_KERNEL);
		if (!it->tasks) {
			// Without memory the walk sees no task.
			it->nr_tasks = 0;
			return;
		}
	}
}

task_struct *css_task_iter_next(css_task_iter *it)
{
	it->cur_task = it->pos < it->nr_tasks ? it->tasks[it->pos++] : nullptr;
	return it->cur_task;
}

void css_task_iter_end(css_task_iter *it)
{
	for (int i = 0; i < it->nr_tasks; i++)
		put_task_struct(it->tasks[i]);
	kfree(it->tasks);
	it->tasks = nullptr;
	it->nr_tasks = it->pos = 0;
	it->cur_task = nullptr;
}

// ---- cgroup.kill ---------------------------------------------------------------------------

static void __cgroup_kill(cgroup *cgrp)
{
	{
		spin_lock_irqsave_guard g(&cset_lock);
		cgrp->kill_generation++;
	}
	css_task_iter it;
	css_task_iter_start(&cgrp->self, iter_flag_procs | iter_flag_threaded, &it);
	task_struct *task;
	while ((task = css_task_iter_next(&it))) {
		if (task->flags & PF_KTHREAD)
			continue;
		if (__fatal_signal_pending(task))
			continue;
		send_sig(SIGKILL, task, 0);
	}
	css_task_iter_end(&it);
}

void cgroup_kill(cgroup *cgrp)
{
	lockdep_assert_held(&cgroup_tree_mutex);
	for (cgroup_subsys_state *d = css_next_descendant_pre(nullptr, &cgrp->self); d;
	     d = css_next_descendant_pre(d, &cgrp->self))
		if (d->flags & css_flag_online)
			__cgroup_kill(d->cgroup);
}

// ---- Fork and exit -------------------------------------------------------------------------

void cgroup_threadgroup_change_begin(task_struct *) { percpu_down_read(&cgroup_tg_rwsem); }

void cgroup_threadgroup_change_end(task_struct *) { percpu_up_read(&cgroup_tg_rwsem); }

void cgroup_fork(task_struct *child)
{
	RCU_INIT_POINTER(child->cgroups, &boot_css_set);
	INIT_LIST_HEAD(&child->cg_list);
}

static void cgroup_css_set_put_fork(clone_request *kargs)
{
	percpu_up_read(&cgroup_tg_rwsem);
	if (kargs->cset) {
		put_css_set(kargs->cset);
		kargs->cset = nullptr;
	}
	if (kargs->flags & CLONE_INTO_CGROUP) {
		mutex_unlock(&cgroup_tree_mutex);
		if (kargs->cgrp) {
			cgroup_put(kargs->cgrp);
			kargs->cgrp = nullptr;
		}
	}
}

// Resolves the CLONE_INTO_CGROUP descriptor to the child's set.
static int cgroup_css_set_fork(clone_request *kargs)
{
	if (kargs->flags & CLONE_INTO_CGROUP)
		mutex_lock(&cgroup_tree_mutex);
	percpu_down_read(&cgroup_tg_rwsem);
	css_set *cset;
	{
		spin_lock_irqsave_guard g(&cset_lock);
		cset = current->cgroups;
		get_css_set(cset);
		kargs->kill_seq = cset->dfl_cgrp->kill_generation;
	}
	if (!(kargs->flags & CLONE_INTO_CGROUP)) {
		kargs->cset = cset;
		return 0;
	}

	int ret;
	cgroup *dst_cgrp = nullptr;
	fd_ref f = fdget_raw((unsigned int)kargs->cgroup);
	if (fd_empty(f)) {
		ret = -EBADF;
		goto err;
	}
	{
		cgroup_subsys_state *css = css_tryget_online_from_dir(fd_file(f)->path.dentry, nullptr);
		if (IS_ERR(css)) {
			ret = (int)PTR_ERR(css);
			fdput(f);
			goto err;
		}
		dst_cgrp = css->cgroup;
		if (!cgroup_on_dfl(dst_cgrp)) {
			ret = -EBADF;
			fdput(f);
			goto err;
		}
		ret = cgroup_attach_permissions(cset->dfl_cgrp, dst_cgrp, fd_file(f)->inode->sb,
						!(kargs->flags & CLONE_THREAD), current->nsproxy->cgroup);
		fdput(f);
		if (ret)
			goto err;
	}
	kargs->cset = find_css_set(cset, dst_cgrp);
	if (!kargs->cset) {
		ret = -ENOMEM;
		goto err;
	}
	put_css_set(cset);
	kargs->cgrp = dst_cgrp;
	kargs->kill_seq = dst_cgrp->kill_generation;
	return 0;
err:
	percpu_up_read(&cgroup_tg_rwsem);
	mutex_unlock(&cgroup_tree_mutex);
	if (dst_cgrp)
		cgroup_put(dst_cgrp);
	put_css_set(cset);
	kargs->cset = nullptr;
	return ret;
}

int cgroup_can_fork(task_struct *child, clone_request *kargs)
{
	int ret = cgroup_css_set_fork(kargs);
	if (ret)
		return ret;
	int ssid;
	for (ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) {
		cgroup_subsys *ss = cgroup_subsys_table[ssid];
		if (!ss || !ss->can_fork)
			continue;
		ret = ss->can_fork(child, kargs->cset);
		if (ret)
			break;
	}
	if (!ret)
		return 0;
	for (int i = 0; i < ssid; i++) {
		cgroup_subsys *ss = cgroup_subsys_table[i];
		if (ss && ss->cancel_fork)
			ss->cancel_fork(child, kargs->cset);
	}
	cgroup_css_set_put_fork(kargs);
	return ret;
}

void cgroup_cancel_fork(task_struct *child, clone_request *kargs)
{
	for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) {
		cgroup_subsys *ss = cgroup_subsys_table[ssid];
		if (ss && ss->cancel_fork)
			ss->cancel_fork(child, kargs->cset);
	}
	cgroup_css_set_put_fork(kargs);
}

void cgroup_post_fork(task_struct *child, clone_request *kargs)
{
	css_set *cset = kargs->cset;
	kargs->cset = nullptr;
	bool kill = false;
	{
		spin_lock_irqsave_guard g(&cset_lock);
		if (child->pid) {
			cgroup *cgrp = kargs->cgrp ? kargs->cgrp : cset->dfl_cgrp;
			// A kill that ran since the snapshot may have missed the child.
			kill = kargs->kill_seq != cgrp->kill_generation;
			cset->nr_tasks++;
			css_set_move_task(child, nullptr, cset, false);
		} else {
			put_css_set_locked(cset);
			cset = nullptr;
		}
		if (cset && (child->flags & PF_KTHREAD))
			kill = false;
	}
	for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) {
		cgroup_subsys *ss = cgroup_subsys_table[ssid];
		if (ss && ss->fork)
			ss->fork(child);
	}
	// The child's new namespace is rooted at the child's own set.
	if ((kargs->flags & CLONE_NEWCGROUP) && cset) {
		cgroup_namespace *ns = child->nsproxy->cgroup;
		get_css_set(cset);
		css_set *old = ns->root_cset;
		ns->root_cset = cset;
		put_css_set(old);
	}
	if (kill)
		(void)do_send_sig_info(SIGKILL, SEND_SIG_NOINFO, child, PIDTYPE_TGID);
	cgroup_css_set_put_fork(kargs);
}

void cgroup_exit(task_struct *tsk)
{
	{
		spin_lock_irqsave_guard g(&cset_lock);
		css_set *cset = tsk->cgroups;
		if (list_empty(&tsk->cg_list))
			goto out;
		css_set_move_task(tsk, cset, nullptr, false);
		list_add_tail(&tsk->cg_list, &cset->dying_tasks);
		cset->nr_tasks--;
	}
out:
	for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) {
		cgroup_subsys *ss = cgroup_subsys_table[ssid];
		if (ss && ss->exit)
			ss->exit(tsk);
	}
}

void cgroup_release(task_struct *task)
{
	for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) {
		cgroup_subsys *ss = cgroup_subsys_table[ssid];
		if (ss && ss->release)
			ss->release(task);
	}
	spin_lock_irqsave_guard g(&cset_lock);
	list_del_init(&task->cg_list);
}

void cgroup_free(task_struct *task)
{
	css_set *cset = task->cgroups;
	if (cset)
		put_css_set(cset);
}

// ---- /proc/PID/cgroup ------------------------------------------------------------------------

int cgroup_path_ns_locked(cgroup *cgrp, char *buf, size_t buflen, cgroup_namespace *ns)
{
	cgroup *root = task_cgroup_from_root_cset(ns->root_cset, cgrp->root);
	return kernfs_path_from_node(cgrp->kn, root->kn, buf, buflen);
}

int cgroup_path_ns(cgroup *cgrp, char *buf, size_t buflen, cgroup_namespace *ns)
{
	mutex_guard m(&cgroup_tree_mutex);
	spin_lock_irqsave_guard g(&cset_lock);
	return cgroup_path_ns_locked(cgrp, buf, buflen, ns);
}

int proc_cgroup_show(seq_file *m, pid_namespace *, pid *, task_struct *tsk)
{
	char *buf = (char *)kmalloc(4096, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	cgroup_namespace *ns = current->nsproxy->cgroup;
	int ret = 0;
	{
		mutex_guard mg(&cgroup_tree_mutex);
		spin_lock_irqsave_guard g(&cset_lock);
		// The default hierarchy shows once a cgroup2 file system was mounted.
		if (cgrp_dfl_visible) {
			cgroup *cgrp = task_cgroup_from_root(tsk, &cgrp_dfl_root);
			int len = cgroup_path_ns_locked(cgrp, buf, 4096, ns);
			if (len == -E2BIG || len >= 4096)
				ret = -ENAMETOOLONG;
			else if (len < 0)
				ret = len;
			else
				seq_printf(m, "0::%s%s\n", buf,
					   (cgrp->self.flags & css_flag_online) ? "" : " (deleted)");
		}
	}
	kfree(buf);
	return ret;
}
