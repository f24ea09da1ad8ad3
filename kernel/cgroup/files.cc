// The interface files of every cgroup: the core file table, the common
// open, read, write and poll dispatch over kernfs, change notification, and
// the handlers of the core files.
#include "cgroup-internal.h"

#include <omvek/bitops.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/kernfs.h>
#include <omvek/kstrtox.h>
#include <omvek/nsproxy.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/string_helpers.h>
#include <omvek/timer.h>

static DEFINE_SPINLOCK(cgroup_file_node_lock);

static cftype *of_cft(kernfs_open_file *of) { return (cftype *)of->kn->priv; }

cgroup_subsys_state *of_css(kernfs_open_file *of)
{
	cgroup *cgrp = (cgroup *)of->kn->parent->priv;
	cftype *cft = of_cft(of);
	if (cft->ss)
		return cgrp->subsys[cft->ss->id];
	return &cgrp->self;
}

static cgroup_subsys_state *seq_css(seq_file *sf) { return of_css((kernfs_open_file *)sf->private_data); }

// ---- Notification ------------------------------------------------------------------

static void cgroup_file_notify_timer(timer_list *timer)
{
	cgroup_file_notify(container_of(timer, cgroup_file, notify_timer));
}

void cgroup_file_notify(cgroup_file *cfile)
{
	unsigned long flags;
	spin_lock_irqsave(&cgroup_file_node_lock, flags);
	if (cfile->kn) {
		unsigned long last = cfile->notified_at;
		unsigned long next = last + 1;
		// At most one notification a jiffy: a burst ends with one
		// delayed notification.
		if (time_in_range(jiffies, last, next)) {
			if (!timer_pending(&cfile->notify_timer) || time_before(next, cfile->notify_timer.expires))
				mod_timer(&cfile->notify_timer, next);
		} else {
			kernfs_notify(cfile->kn);
			cfile->notified_at = jiffies;
		}
	}
	spin_unlock_irqrestore(&cgroup_file_node_lock, flags);
}

// ---- Handlers -------------------------------------------------------------------------

static void cgroup_print_ss_mask(seq_file *sf, u16 ss_mask)
{
	bool printed = false;
	for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) {
		if (!(ss_mask & (1u << ssid)) || !cgroup_subsys_table[ssid])
			continue;
		if (printed)
			seq_puts(sf, " ");
		seq_puts(sf, cgroup_subsys_table[ssid]->name);
		printed = true;
	}
	if (printed)
		seq_puts(sf, "\n");
}

static int cgroup_controllers_show(seq_file *sf, void *)
{
	cgroup_print_ss_mask(sf, cgroup_control(seq_css(sf)->cgroup));
	return 0;
}

static int cgroup_subtree_control_show(seq_file *sf, void *)
{
	cgroup_print_ss_mask(sf, seq_css(sf)->cgroup->subtree_control);
	return 0;
}

// Controllers change no state here yet: the masks are recomputed and the
// tasks of the subtree stay in their sets, which hold no controller state.
static int cgroup_apply_control(cgroup *cgrp)
{
	cgroup_propagate_control(cgrp);
	return 0;
}

static ssize_t cgroup_subtree_control_write(kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	u16 enable = 0, disable = 0;
	buf = strim(buf);
	char *tok;
	while ((tok = strsep(&buf, " "))) {
		if (!*tok)
			continue;
		int ssid;
		for (ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) {
			cgroup_subsys *ss = cgroup_subsys_table[ssid];
			if (!ss || (cgrp_dfl_inhibit_ss_mask & (1u << ssid)) || strcmp(tok + 1, ss->name))
				continue;
			if (*tok == '+') {
				enable |= (u16)(1u << ssid);
				disable &= (u16)~(1u << ssid);
			} else if (*tok == '-') {
				disable |= (u16)(1u << ssid);
				enable &= (u16)~(1u << ssid);
			} else {
				return -EINVAL;
			}
			break;
		}
		if (ssid == CGROUP_SUBSYS_COUNT)
			return -EINVAL;
	}

	cgroup *cgrp = cgroup_kn_lock_live(of->kn, true);
	if (!cgrp)
		return -ENODEV;
	int ret = 0;
	for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) {
		u16 bit = (u16)(1u << ssid);
		if (enable & bit) {
			if (cgrp->subtree_control & bit) {
				enable &= (u16)~bit;
				continue;
			}
			if (!(cgroup_control(cgrp) & bit)) {
				ret = -ENOENT;
				goto out_unlock;
			}
		} else if (disable & bit) {
			if (!(cgrp->subtree_control & bit)) {
				disable &= (u16)~bit;
				continue;
			}
			for (cgroup_subsys_state *c = css_next_child(nullptr, &cgrp->self); c;
			     c = css_next_child(c, &cgrp->self)) {
				if ((c->flags & css_flag_online) && (c->cgroup->subtree_control & bit)) {
					ret = -EBUSY;
					goto out_unlock;
				}
			}
		}
	}
	if (!enable && !disable)
		goto out_unlock;
	if (enable) {
		if (!cgroup_is_valid_domain(cgrp->dom_cgrp)) {
			ret = -EOPNOTSUPP;
			goto out_unlock;
		}
		if (cgroup_parent(cgrp)) {
			if (enable & ~cgrp_dfl_threaded_ss_mask) {
				if (cgroup_is_threaded(cgrp) || cgroup_is_thread_root(cgrp)) {
					ret = -EOPNOTSUPP;
					goto out_unlock;
				}
				if (cgrp->nr_populated_csets) {
					ret = -EBUSY;
					goto out_unlock;
				}
			} else if (!cgroup_is_threaded(cgrp) && !cgroup_can_be_thread_root(cgrp) &&
				   cgrp->nr_populated_csets) {
				ret = -EBUSY;
				goto out_unlock;
			}
		}
	}
	cgroup_save_control(cgrp);
	cgrp->subtree_control = (u16)((cgrp->subtree_control | enable) & ~disable);
	ret = cgroup_apply_control(cgrp);
	if (ret) {
		cgroup_restore_control(cgrp);
		cgroup_propagate_control(cgrp);
	}
out_unlock:
	cgroup_kn_unlock(of->kn);
	return ret ? ret : (ssize_t)nbytes;
}

static int cgroup_type_show(seq_file *sf, void *)
{
	cgroup *cgrp = seq_css(sf)->cgroup;
	if (cgroup_is_threaded(cgrp))
		seq_puts(sf, "threaded\n");
	else if (!cgroup_is_valid_domain(cgrp))
		seq_puts(sf, "domain invalid\n");
	else if (cgroup_is_thread_root(cgrp))
		seq_puts(sf, "domain threaded\n");
	else
		seq_puts(sf, "domain\n");
	return 0;
}

static ssize_t cgroup_type_write(kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	if (strcmp(strim(buf), "threaded"))
		return -EINVAL;
	cgroup *cgrp = cgroup_kn_lock_live(of->kn, true);
	if (!cgrp)
		return -ENOENT;
	int ret = 0;
	cgroup *parent = cgroup_parent(cgrp);
	cgroup *dom_cgrp = parent->dom_cgrp;
	if (cgroup_is_threaded(cgrp))
		goto out;
	if (cgroup_is_populated(cgrp) || (cgrp->subtree_control & ~cgrp_dfl_threaded_ss_mask)) {
		ret = -EOPNOTSUPP;
		goto out;
	}
	if (!cgroup_is_valid_domain(dom_cgrp) || !cgroup_can_be_thread_root(dom_cgrp)) {
		ret = -EOPNOTSUPP;
		goto out;
	}
	cgroup_save_control(cgrp);
	for (cgroup_subsys_state *d = css_next_descendant_pre(nullptr, &cgrp->self); d;
	     d = css_next_descendant_pre(d, &cgrp->self))
		if (d->cgroup == cgrp || cgroup_is_threaded(d->cgroup))
			d->cgroup->dom_cgrp = dom_cgrp;
	ret = cgroup_apply_control(cgrp);
	if (!ret)
		parent->nr_threaded_children++;
	else {
		cgroup_restore_control(cgrp);
		cgroup_propagate_control(cgrp);
	}
out:
	cgroup_kn_unlock(of->kn);
	return ret ? ret : (ssize_t)nbytes;
}

static int cgroup_events_show(seq_file *sf, void *)
{
	cgroup *cgrp = seq_css(sf)->cgroup;
	seq_printf(sf, "populated %d\n", cgroup_is_populated(cgrp) ? 1 : 0);
	seq_printf(sf, "frozen %d\n", test_bit(cgroup_flag_frozen, &cgrp->flags) ? 1 : 0);
	return 0;
}

static int cgroup_limit_show(seq_file *sf, int value)
{
	if (value == INT_MAX)
		seq_puts(sf, "max\n");
	else
		seq_printf(sf, "%d\n", value);
	return 0;
}

static int cgroup_max_descendants_show(seq_file *sf, void *)
{
	return cgroup_limit_show(sf, READ_ONCE(seq_css(sf)->cgroup->max_descendants));
}

static int cgroup_max_depth_show(seq_file *sf, void *)
{
	return cgroup_limit_show(sf, READ_ONCE(seq_css(sf)->cgroup->max_depth));
}

static ssize_t cgroup_limit_write(kernfs_open_file *of, char *buf, size_t nbytes, bool depth)
{
	int value;
	buf = strim(buf);
	if (!strcmp(buf, "max")) {
		value = INT_MAX;
	} else {
		int ret = kstrtoint(buf, 0, &value);
		if (ret)
			return ret;
		if (value < 0)
			return -ERANGE;
	}
	cgroup *cgrp = cgroup_kn_lock_live(of->kn, false);
	if (!cgrp)
		return -ENOENT;
	if (depth)
		cgrp->max_depth = value;
	else
		cgrp->max_descendants = value;
	cgroup_kn_unlock(of->kn);
	return (ssize_t)nbytes;
}

static ssize_t cgroup_max_descendants_write(kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	return cgroup_limit_write(of, buf, nbytes, false);
}

static ssize_t cgroup_max_depth_write(kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	return cgroup_limit_write(of, buf, nbytes, true);
}

static int cgroup_stat_show(seq_file *sf, void *)
{
	cgroup *cgrp = seq_css(sf)->cgroup;
	seq_printf(sf, "nr_descendants %d\n", cgrp->nr_descendants);
	seq_printf(sf, "nr_dying_descendants %d\n", cgrp->nr_dying_descendants);
	return 0;
}

static int cgroup_freeze_show(seq_file *sf, void *)
{
	seq_printf(sf, "%d\n", seq_css(sf)->cgroup->freezer_requested);
	return 0;
}

static ssize_t cgroup_freeze_write(kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	int freeze;
	int ret = kstrtoint(strim(buf), 0, &freeze);
	if (ret)
		return ret;
	if (freeze < 0 || freeze > 1)
		return -ERANGE;
	cgroup *cgrp = cgroup_kn_lock_live(of->kn, false);
	if (!cgrp)
		return -ENOENT;
	// stand-in(kernel/cgroup): the version-2 freezer; the request is
	// recorded and shown, tasks are not stopped yet.
	cgrp->freezer_requested = freeze;
	cgroup_kn_unlock(of->kn);
	return (ssize_t)nbytes;
}

static int cpu_stat_show(seq_file *sf, void *)
{
	cgroup_base_stat_cputime_show(sf);
	return 0;
}

static int cpu_local_stat_show(seq_file *, void *) { return 0; }

// cgroup.procs and cgroup.threads: the open file keeps a task iterator;
// position 0 starts or restarts it, later positions continue it.

static void *cgroup_procs_next(seq_file *sf, void *, loff_t *pos)
{
	kernfs_open_file *of = (kernfs_open_file *)sf->private_data;
	cgroup_file_ctx *ctx = (cgroup_file_ctx *)of->priv;
	if (pos)
		(*pos)++;
	return css_task_iter_next(&ctx->procs.iter);
}

static void *cgroup_procs_start_common(seq_file *sf, loff_t *pos, unsigned int iter_flags)
{
	kernfs_open_file *of = (kernfs_open_file *)sf->private_data;
	cgroup *cgrp = seq_css(sf)->cgroup;
	cgroup_file_ctx *ctx = (cgroup_file_ctx *)of->priv;
	css_task_iter *it = &ctx->procs.iter;
	if (!ctx->procs.started) {
		if (*pos)
			return nullptr;
		css_task_iter_start(&cgrp->self, iter_flags, it);
		ctx->procs.started = true;
	} else if (!*pos) {
		css_task_iter_end(it);
		css_task_iter_start(&cgrp->self, iter_flags, it);
	} else {
		return it->cur_task;
	}
	return cgroup_procs_next(sf, nullptr, nullptr);
}

static void *cgroup_procs_start(seq_file *sf, loff_t *pos)
{
	cgroup *cgrp = seq_css(sf)->cgroup;
	// A threaded group's processes are listed at its domain.
	if (cgroup_is_threaded(cgrp))
		return ERR_PTR(-EOPNOTSUPP);
	return cgroup_procs_start_common(sf, pos, iter_flag_procs | iter_flag_threaded);
}

static void *cgroup_threads_start(seq_file *sf, loff_t *pos) { return cgroup_procs_start_common(sf, pos, 0); }

static int cgroup_procs_show(seq_file *sf, void *v)
{
	seq_printf(sf, "%d\n", task_pid_nr_ns((task_struct *)v, task_active_pid_ns(current)));
	return 0;
}

static void cgroup_procs_release(kernfs_open_file *of)
{
	cgroup_file_ctx *ctx = (cgroup_file_ctx *)of->priv;
	if (ctx->procs.started)
		css_task_iter_end(&ctx->procs.iter);
}

static ssize_t cgroup_procs_write(kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	return cgroup_procs_write_common(of, buf, nbytes, true);
}

static ssize_t cgroup_threads_write(kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	return cgroup_procs_write_common(of, buf, nbytes, false);
}

static ssize_t cgroup_kill_write(kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	int kill;
	int ret = kstrtoint(strim(buf), 0, &kill);
	if (ret)
		return ret;
	if (kill != 1)
		return -ERANGE;
	cgroup *cgrp = cgroup_kn_lock_live(of->kn, false);
	if (!cgrp)
		return -ENOENT;
	if (cgroup_is_threaded(cgrp))
		ret = -EOPNOTSUPP;
	else
		cgroup_kill(cgrp);
	cgroup_kn_unlock(of->kn);
	return ret ? ret : (ssize_t)nbytes;
}

// The core files of the default hierarchy, in creation order.
static cftype cgroup_base_files[] = {
	{.name = "cgroup.type", .flags = cft_not_on_root, .seq_show = cgroup_type_show, .write = cgroup_type_write},
	{.name = "cgroup.procs",
	 .flags = cft_ns_delegatable,
	 .file_offset = offsetof(cgroup, procs_file),
	 .release = cgroup_procs_release,
	 .seq_show = cgroup_procs_show,
	 .seq_start = cgroup_procs_start,
	 .seq_next = cgroup_procs_next,
	 .write = cgroup_procs_write},
	{.name = "cgroup.threads",
	 .flags = cft_ns_delegatable,
	 .release = cgroup_procs_release,
	 .seq_show = cgroup_procs_show,
	 .seq_start = cgroup_threads_start,
	 .seq_next = cgroup_procs_next,
	 .write = cgroup_threads_write},
	{.name = "cgroup.controllers", .seq_show = cgroup_controllers_show},
	{.name = "cgroup.subtree_control",
	 .flags = cft_ns_delegatable,
	 .seq_show = cgroup_subtree_control_show,
	 .write = cgroup_subtree_control_write},
	{.name = "cgroup.events",
	 .flags = cft_not_on_root,
	 .file_offset = offsetof(cgroup, events_file),
	 .seq_show = cgroup_events_show},
	{.name = "cgroup.max.descendants", .seq_show = cgroup_max_descendants_show, .write = cgroup_max_descendants_write},
	{.name = "cgroup.max.depth", .seq_show = cgroup_max_depth_show, .write = cgroup_max_depth_write},
	{.name = "cgroup.stat", .seq_show = cgroup_stat_show},
	{.name = "cgroup.freeze", .flags = cft_not_on_root, .seq_show = cgroup_freeze_show, .write = cgroup_freeze_write},
	{.name = "cgroup.kill", .flags = cft_not_on_root, .write = cgroup_kill_write},
	{.name = "cpu.stat", .seq_show = cpu_stat_show},
	{.name = "cpu.stat.local", .seq_show = cpu_local_stat_show},
	{},
};

// ---- kernfs dispatch -------------------------------------------------------------------

static int cgroup_file_open(kernfs_open_file *of)
{
	cftype *cft = of_cft(of);
	cgroup_file_ctx *ctx = (cgroup_file_ctx *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	ctx->ns = current->nsproxy->cgroup;
	get_cgroup_ns(ctx->ns);
	of->priv = ctx;
	if (!cft->open)
		return 0;
	int ret = cft->open(of);
	if (ret) {
		put_cgroup_ns(ctx->ns);
		kfree(ctx);
	}
	return ret;
}

static void cgroup_file_release(kernfs_open_file *of)
{
	cftype *cft = of_cft(of);
	cgroup_file_ctx *ctx = (cgroup_file_ctx *)of->priv;
	if (cft->release)
		cft->release(of);
	put_cgroup_ns(ctx->ns);
	kfree(ctx);
}

static ssize_t cgroup_file_write(kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	cgroup_file_ctx *ctx = (cgroup_file_ctx *)of->priv;
	cgroup *cgrp = (cgroup *)of->kn->parent->priv;
	cftype *cft = of_cft(of);
	if (!nbytes)
		return 0;
	if (!cgrp)
		return -ENODEV;
	// A delegated subtree's root files stay under the delegator's control.
	if ((cgrp->root->flags & root_flag_nsdelegate) && !(cft->flags & cft_ns_delegatable) &&
	    ctx->ns != &init_cgroup_ns && ctx->ns->root_cset->dfl_cgrp == cgrp)
		return -EPERM;
	if (cft->write)
		return cft->write(of, buf, nbytes, off);
	cgroup_subsys_state *css = of_css(of);
	int ret;
	if (cft->write_u64) {
		unsigned long long v;
		ret = kstrtoull(buf, 0, &v);
		if (!ret)
			ret = cft->write_u64(css, cft, v);
	} else if (cft->write_s64) {
		long long v;
		ret = kstrtoll(buf, 0, &v);
		if (!ret)
			ret = cft->write_s64(css, cft, v);
	} else {
		ret = -EINVAL;
	}
	return ret ? ret : (ssize_t)nbytes;
}

static unsigned int cgroup_file_poll(kernfs_open_file *of, poll_wait_table *pt)
{
	cftype *cft = of_cft(of);
	if (cft->poll)
		return cft->poll(of, pt);
	return kernfs_generic_poll(of, pt);
}

static void *cgroup_seqfile_start(seq_file *seq, loff_t *ppos)
{
	return of_cft((kernfs_open_file *)seq->private_data)->seq_start(seq, ppos);
}

static void *cgroup_seqfile_next(seq_file *seq, void *v, loff_t *ppos)
{
	return of_cft((kernfs_open_file *)seq->private_data)->seq_next(seq, v, ppos);
}

static void cgroup_seqfile_stop(seq_file *seq, void *v)
{
	cftype *cft = of_cft((kernfs_open_file *)seq->private_data);
	if (cft->seq_stop)
		cft->seq_stop(seq, v);
}

static int cgroup_seqfile_show(seq_file *m, void *arg)
{
	cftype *cft = of_cft((kernfs_open_file *)m->private_data);
	cgroup_subsys_state *css = seq_css(m);
	if (cft->seq_show)
		return cft->seq_show(m, arg);
	if (cft->read_u64)
		seq_printf(m, "%llu\n", (unsigned long long)cft->read_u64(css, cft));
	else if (cft->read_s64)
		seq_printf(m, "%lld\n", (long long)cft->read_s64(css, cft));
	else
		return -EINVAL;
	return 0;
}

static const kernfs_ops_table cgroup_kf_single_ops = {
	.open = cgroup_file_open,
	.release = cgroup_file_release,
	.seq_show = cgroup_seqfile_show,
	.write = cgroup_file_write,
	.poll = cgroup_file_poll,
};

static const kernfs_ops_table cgroup_kf_ops = {
	.open = cgroup_file_open,
	.release = cgroup_file_release,
	.seq_show = cgroup_seqfile_show,
	.seq_start = cgroup_seqfile_start,
	.seq_next = cgroup_seqfile_next,
	.seq_stop = cgroup_seqfile_stop,
	.write = cgroup_file_write,
	.poll = cgroup_file_poll,
};

static void cgroup_init_cftypes(cftype *cfts)
{
	for (cftype *cft = cfts; cft->name[0]; cft++) {
		if (cft->flags & cft_added)
			continue;
		cft->kf_ops = cft->seq_start ? &cgroup_kf_ops : &cgroup_kf_single_ops;
		cft->flags |= cft_added | cft_only_on_default;
	}
}

static bool cgroup_skip_file(cgroup *cgrp, const cftype *cft)
{
	if ((cft->flags & cft_only_on_default) && !cgroup_on_dfl(cgrp))
		return true;
	if ((cft->flags & cft_not_on_default) && cgroup_on_dfl(cgrp))
		return true;
	if ((cft->flags & cft_not_on_root) && !cgroup_parent(cgrp))
		return true;
	if ((cft->flags & cft_only_on_root) && cgroup_parent(cgrp))
		return true;
	if (cft->flags & cft_debug_only)
		return true;
	return false;
}

static void cgroup_rm_file(cgroup *cgrp, cftype *cft)
{
	if (cft->file_offset) {
		cgroup_file *cfile = (cgroup_file *)((char *)cgrp + cft->file_offset);
		{
			spin_lock_irqsave_guard g(&cgroup_file_node_lock);
			cfile->kn = nullptr;
		}
		timer_delete_sync(&cfile->notify_timer);
	}
	(void)kernfs_remove_by_name(cgrp->kn, cft->name);
}

static int cgroup_add_file(cgroup *cgrp, cftype *cft)
{
	umode_t mode = 0;
	if (cft->read_u64 || cft->read_s64 || cft->seq_show)
		mode |= 0444;
	if (cft->write_u64 || cft->write_s64 || cft->write)
		mode |= (cft->flags & cft_world_writable) ? 0222 : 0200;
	kernfs_node *kn = __kernfs_create_file(cgrp->kn, cft->name, (umode_t)(S_IFREG | mode), 0, 0, 0,
					       cft->kf_ops, cft, nullptr, nullptr);
	if (IS_ERR(kn))
		return (int)PTR_ERR(kn);
	int ret = cgroup_kn_set_ugid_of(kn);
	if (ret) {
		kernfs_remove(kn);
		return ret;
	}
	if (cft->file_offset) {
		cgroup_file *cfile = (cgroup_file *)((char *)cgrp + cft->file_offset);
		timer_setup(&cfile->notify_timer, cgroup_file_notify_timer, 0);
		spin_lock_irqsave_guard g(&cgroup_file_node_lock);
		cfile->kn = kn;
	}
	return 0;
}

int cgroup_populate_files(cgroup *cgrp)
{
	for (cftype *cft = cgroup_base_files; cft->name[0]; cft++) {
		if (cgroup_skip_file(cgrp, cft))
			continue;
		int ret = cgroup_add_file(cgrp, cft);
		if (ret) {
			pr_warn("cgroup: %s: failed to add %s, err=%d\n", "cgroup_addrm_files", cft->name, ret);
			for (cftype *c = cgroup_base_files; c != cft; c++)
				if (!cgroup_skip_file(cgrp, c))
					cgroup_rm_file(cgrp, c);
			return ret;
		}
	}
	cgrp->self.flags |= css_flag_visible;
	return 0;
}

void cgroup_clear_files(cgroup *cgrp)
{
	if (!(cgrp->self.flags & css_flag_visible))
		return;
	for (cftype *cft = cgroup_base_files; cft->name[0]; cft++)
		if (!cgroup_skip_file(cgrp, cft))
			cgroup_rm_file(cgrp, cft);
	cgrp->self.flags &= ~css_flag_visible;
}

// ---- Fractions -----------------------------------------------------------------------------

int cgroup_parse_float(const char *input, unsigned int dec_shift, s64 *v)
{
	// "%lld.%n%lld%n": a whole part, optionally a point and a fraction.
	const char *p = input;
	bool neg = *p == '-';
	if (*p == '-' || *p == '+')
		p++;
	if (*p < '0' || *p > '9')
		return -EINVAL;
	s64 whole = 0;
	while (*p >= '0' && *p <= '9')
		whole = whole * 10 + (*p++ - '0');
	if (neg)
		whole = -whole;
	s64 frac = 0;
	unsigned int fdigits = 0;
	if (*p == '.') {
		p++;
		if (*p == '-')
			return -EINVAL;
		while (*p >= '0' && *p <= '9') {
			frac = frac * 10 + (*p++ - '0');
			fdigits++;
		}
	}
	s64 pow = 1;
	if (fdigits < dec_shift) {
		for (unsigned int i = fdigits; i < dec_shift; i++)
			pow *= 10;
		frac *= pow;
	} else {
		for (unsigned int i = dec_shift; i < fdigits; i++)
			pow *= 10;
		frac = (frac + pow / 2) / pow;
	}
	s64 scale = 1;
	for (unsigned int i = 0; i < dec_shift; i++)
		scale *= 10;
	*v = whole * scale + frac;
	return 0;
}

// ---- The hierarchy's kernfs root -----------------------------------------------------------

static int cgroup_show_options(seq_file *seq, kernfs_root *)
{
	unsigned int flags = cgrp_dfl_root.flags;
	if (flags & root_flag_nsdelegate)
		seq_puts(seq, ",nsdelegate");
	if (flags & root_flag_favordynmods)
		seq_puts(seq, ",favordynmods");
	if (flags & root_flag_memory_localevents)
		seq_puts(seq, ",memory_localevents");
	if (flags & root_flag_memory_recursiveprot)
		seq_puts(seq, ",memory_recursiveprot");
	return 0;
}

static const kernfs_syscall_ops_table cgroup_kf_syscall_ops = {
	.show_options = cgroup_show_options,
	.mkdir = cgroup_mkdir,
	.rmdir = cgroup_rmdir,
};

int cgroup_setup_kernfs_root(cgroup_root *root)
{
	cgroup_init_cftypes(cgroup_base_files);
	root->kf_root = kernfs_create_root(&cgroup_kf_syscall_ops,
					   KERNFS_ROOT_CREATE_DEACTIVATED | KERNFS_ROOT_SUPPORT_EXPORTOP |
						   KERNFS_ROOT_SUPPORT_USER_XATTR,
					   &root->cgrp);
	if (IS_ERR(root->kf_root))
		return (int)PTR_ERR(root->kf_root);
	root->cgrp.kn = kernfs_root_to_node(root->kf_root);
	int ret = cgroup_populate_files(&root->cgrp);
	if (ret) {
		kernfs_destroy_root(root->kf_root);
		return ret;
	}
	kernfs_activate(root->cgrp.kn);
	return 0;
}
