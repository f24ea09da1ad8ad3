// The control-group core: the default hierarchy, css sets and their hash,
// the populated bookkeeping, creation and removal of groups, and the tree
// walks every other part of the core uses.
#include "cgroup-internal.h"

#include <omvek/bitops.h>
#include <omvek/cred.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/kernfs.h>
#include <omvek/fs.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/rculist.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/slab.h>
#include <omvek/string.h>

DEFINE_MUTEX(cgroup_tree_mutex);
DEFINE_SPINLOCK(cset_lock);
percpu_rw_semaphore cgroup_tg_rwsem;

cgroup_root cgrp_dfl_root;
css_set boot_css_set;
bool cgrp_dfl_visible;
workqueue_struct *cgroup_release_wq;

#ifdef OMVEK_TEST_HOOKS
static cgroup_subsys test_cgrp_subsys = {
	.id = test_cgrp_id,
	.name = "test",
	.legacy_name = "test",
};
#endif

// No real controller is built into this kernel yet: their slots stay empty.
cgroup_subsys *const cgroup_subsys_table[CGROUP_SUBSYS_COUNT] = {
	nullptr, // cpuset
	nullptr, // cpu
	nullptr, // cpuacct
	nullptr, // io
	nullptr, // memory
	nullptr, // pids
	nullptr, // rdma
#ifdef OMVEK_TEST_HOOKS
	&test_cgrp_subsys,
#endif
};

u16 cgrp_dfl_inhibit_ss_mask;
u16 cgrp_dfl_implicit_ss_mask;
u16 cgrp_dfl_threaded_ss_mask;

static hlist_head css_set_table[1u << CSS_SET_HASH_BITS];
static int css_set_count = 1;
static LIST_HEAD(cgroup_roots);
static int cgroup_root_count;
static u64 css_serial_nr_next = 1;

// Controllers switched off by "cgroup_disable=".
static u16 cgroup_disabled_mask;

bool cgroup_ssid_enabled(int ssid)
{
	return ssid >= 0 && ssid < CGROUP_SUBSYS_COUNT && cgroup_subsys_table[ssid] &&
	       !(cgroup_disabled_mask & (1u << ssid));
}

// "cgroup_disable=name[,name...]": unknown names are ignored.
static int __init cgroup_disable(char *str)
{
	char *token;
	while ((token = strsep(&str, ","))) {
		if (!*token)
			continue;
		for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) {
			cgroup_subsys *ss = cgroup_subsys_table[ssid];
			if (!ss || (strcmp(token, ss->name) && strcmp(token, ss->legacy_name)))
				continue;
			cgroup_disabled_mask |= (u16)(1u << ssid);
			pr_info("cgroup: Disabling %s control group subsystem\n", ss->name);
		}
	}
	return 1;
}
__setup("cgroup_disable=", cgroup_disable);

// ---- References ---------------------------------------------------------------------

void cgroup_get(cgroup *cgrp)
{
	if (!(cgrp->self.flags & css_flag_no_ref))
		atomic_inc(&cgrp->self.refcnt);
}

static void css_release_work_fn(work_struct *work);

void cgroup_put(cgroup *cgrp)
{
	if (cgrp->self.flags & css_flag_no_ref)
		return;
	if (atomic_dec_and_test(&cgrp->self.refcnt)) {
		// The last put may come under cset_lock: release in a work item.
		INIT_WORK(&cgrp->self.destroy_work, css_release_work_fn);
		queue_work(cgroup_release_wq, &cgrp->self.destroy_work);
	}
}

void get_css_set(css_set *cset) { refcount_inc(&cset->refcount); }

// ---- Walks ---------------------------------------------------------------------------

cgroup_subsys_state *css_next_child(cgroup_subsys_state *pos, cgroup_subsys_state *parent)
{
	cgroup_subsys_state *next;
	if (!pos) {
		next = list_first_entry_or_null(&parent->children, cgroup_subsys_state, sibling);
	} else if (!(pos->flags & css_flag_released)) {
		next = list_is_last(&pos->sibling, &parent->children)
			       ? nullptr
			       : list_next_entry(pos, sibling);
	} else {
		// The position was unlinked while the walker slept: resume at the
		// first younger sibling.
		next = nullptr;
		cgroup_subsys_state *c;
		list_for_each_entry(c, &parent->children, sibling)
			if (c->serial_number > pos->serial_number) {
				next = c;
				break;
			}
	}
	return next;
}

cgroup_subsys_state *css_next_descendant_pre(cgroup_subsys_state *pos, cgroup_subsys_state *root)
{
	if (!pos)
		return root;
	cgroup_subsys_state *next = css_next_child(nullptr, pos);
	if (next)
		return next;
	while (pos != root) {
		next = css_next_child(pos, pos->parent);
		if (next)
			return next;
		pos = pos->parent;
	}
	return nullptr;
}

cgroup_subsys_state *css_rightmost_descendant(cgroup_subsys_state *pos)
{
	cgroup_subsys_state *last;
	do {
		last = pos;
		pos = nullptr;
		cgroup_subsys_state *c;
		list_for_each_entry(c, &last->children, sibling)
			pos = c;
	} while (pos);
	return last;
}

static cgroup_subsys_state *css_leftmost_descendant(cgroup_subsys_state *pos)
{
	cgroup_subsys_state *last;
	do {
		last = pos;
		pos = css_next_child(nullptr, pos);
	} while (pos);
	return last;
}

cgroup_subsys_state *css_next_descendant_post(cgroup_subsys_state *pos, cgroup_subsys_state *root)
{
	if (!pos)
		return css_leftmost_descendant(root);
	if (pos == root)
		return nullptr;
	cgroup_subsys_state *next = css_next_child(pos, pos->parent);
	if (next)
		return css_leftmost_descendant(next);
	return pos->parent;
}

bool css_has_online_children(cgroup_subsys_state *css)
{
	cgroup_subsys_state *child;
	list_for_each_entry(child, &css->children, sibling)
		if (child->flags & css_flag_online)
			return true;
	return false;
}

// ---- Masks ---------------------------------------------------------------------------

static bool cgroup_is_mixable(cgroup *cgrp) { return !cgroup_parent(cgrp); }

static bool cgroup_has_tasks(cgroup *cgrp) { return cgrp->nr_populated_csets; }

// Whether cgrp may hold tasks while its children are threaded.
bool cgroup_can_be_thread_root(cgroup *cgrp)
{
	if (cgroup_is_mixable(cgrp))
		return true;
	if (cgroup_is_threaded(cgrp))
		return false;
	if (cgrp->nr_populated_domain_children)
		return false;
	if (cgrp->subtree_control & ~cgrp_dfl_threaded_ss_mask)
		return false;
	return true;
}

bool cgroup_is_thread_root(cgroup *cgrp)
{
	if (cgroup_is_threaded(cgrp))
		return false;
	if (cgrp->nr_threaded_children)
		return true;
	if (cgroup_has_tasks(cgrp) && (cgrp->subtree_control & cgrp_dfl_threaded_ss_mask))
		return true;
	return false;
}

bool cgroup_is_valid_domain(cgroup *cgrp)
{
	if (cgroup_is_threaded(cgrp))
		return false;
	while ((cgrp = cgroup_parent(cgrp))) {
		if (!cgroup_is_mixable(cgrp) && cgroup_is_thread_root(cgrp))
			return false;
		if (cgroup_is_threaded(cgrp))
			return false;
	}
	return true;
}

u16 cgroup_control(cgroup *cgrp)
{
	cgroup *parent = cgroup_parent(cgrp);
	u16 root_ss_mask = (u16)cgrp->root->subsys_mask;
	if (parent) {
		u16 ss_mask = parent->subtree_control;
		if (cgroup_is_threaded(cgrp))
			ss_mask &= cgrp_dfl_threaded_ss_mask;
		return ss_mask;
	}
	if (cgroup_on_dfl(cgrp))
		root_ss_mask &= (u16)~(cgrp_dfl_inhibit_ss_mask | cgrp_dfl_implicit_ss_mask);
	return root_ss_mask;
}

u16 cgroup_ss_mask(cgroup *cgrp)
{
	cgroup *parent = cgroup_parent(cgrp);
	if (parent) {
		u16 ss_mask = parent->subtree_ss_mask;
		if (cgroup_is_threaded(cgrp))
			ss_mask &= cgrp_dfl_threaded_ss_mask;
		return ss_mask;
	}
	return (u16)cgrp->root->subsys_mask;
}

static u16 cgroup_calc_subtree_ss_mask(u16 subtree_control, u16 this_ss_mask)
{
	u16 cur = subtree_control | cgrp_dfl_implicit_ss_mask;
	for (;;) {
		u16 next = cur;
		for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++)
			if ((cur & (1u << ssid)) && cgroup_subsys_table[ssid])
				next |= cgroup_subsys_table[ssid]->depends_on;
		next &= this_ss_mask;
		if (next == cur)
			return cur;
		cur = next;
	}
}

void cgroup_propagate_control(cgroup *cgrp)
{
	for (cgroup_subsys_state *d = css_next_descendant_pre(nullptr, &cgrp->self); d;
	     d = css_next_descendant_pre(d, &cgrp->self)) {
		cgroup *dsct = d->cgroup;
		dsct->subtree_control &= cgroup_control(dsct);
		dsct->subtree_ss_mask = cgroup_calc_subtree_ss_mask(dsct->subtree_control, cgroup_ss_mask(dsct));
	}
}

void cgroup_save_control(cgroup *cgrp)
{
	for (cgroup_subsys_state *d = css_next_descendant_pre(nullptr, &cgrp->self); d;
	     d = css_next_descendant_pre(d, &cgrp->self)) {
		cgroup *dsct = d->cgroup;
		dsct->old_subtree_control = dsct->subtree_control;
		dsct->old_subtree_ss_mask = dsct->subtree_ss_mask;
		dsct->old_dom_cgrp = dsct->dom_cgrp;
	}
}

void cgroup_restore_control(cgroup *cgrp)
{
	for (cgroup_subsys_state *d = css_next_descendant_post(nullptr, &cgrp->self); d;
	     d = css_next_descendant_post(d, &cgrp->self)) {
		cgroup *dsct = d->cgroup;
		dsct->subtree_control = dsct->old_subtree_control;
		dsct->subtree_ss_mask = dsct->old_subtree_ss_mask;
		dsct->dom_cgrp = dsct->old_dom_cgrp;
	}
}

// ---- Effective states --------------------------------------------------------------

cgroup_subsys_state *cgroup_e_css(cgroup *cgrp, cgroup_subsys *ss)
{
	if (!ss)
		return &cgrp->self;
	for (; cgrp; cgrp = cgroup_parent(cgrp))
		if (cgrp->subsys[ss->id])
			return cgrp->subsys[ss->id];
	return boot_css_set.subsys[ss->id];
}

cgroup *task_cgroup_from_root(task_struct *task, cgroup_root *root)
{
	return task_cgroup_from_root_cset(task->cgroups, root);
}

cgroup *task_cgroup_from_root_cset(css_set *cset, cgroup_root *root)
{
	if (cset == &boot_css_set)
		return &root->cgrp;
	if (root == &cgrp_dfl_root)
		return cset->dfl_cgrp;
	cgrp_cset_link *link;
	list_for_each_entry(link, &cset->cgrp_links, cgrp_link)
		if (link->cgrp->root == root)
			return link->cgrp;
	return &root->cgrp;
}

int __cgroup_task_count(const cgroup *cgrp)
{
	int count = 0;
	cgrp_cset_link *link;
	list_for_each_entry(link, &cgrp->cset_links, cset_link)
		count += link->cset->nr_tasks;
	return count;
}

int cgroup_task_count(const cgroup *cgrp)
{
	spin_lock_irqsave_guard g(&cset_lock);
	return __cgroup_task_count(cgrp);
}

// ---- Populated bookkeeping -------------------------------------------------------------

void cgroup_update_populated(cgroup *cgrp, bool populated)
{
	cgroup *child = nullptr;
	int adj = populated ? 1 : -1;
	do {
		bool was_populated = cgroup_is_populated(cgrp);
		if (!child)
			cgrp->nr_populated_csets += adj;
		else if (cgroup_is_threaded(child))
			cgrp->nr_populated_threaded_children += adj;
		else
			cgrp->nr_populated_domain_children += adj;
		if (was_populated == cgroup_is_populated(cgrp))
			break;
		cgroup_file_notify(&cgrp->events_file);
		child = cgrp;
		cgrp = cgroup_parent(cgrp);
	} while (cgrp);
}

static void css_set_update_populated(css_set *cset, bool populated)
{
	cgrp_cset_link *link;
	list_for_each_entry(link, &cset->cgrp_links, cgrp_link)
		cgroup_update_populated(link->cgrp, populated);
}

static bool css_set_populated(css_set *cset) { return !list_empty(&cset->tasks) || !list_empty(&cset->mg_tasks); }

void css_set_move_task(task_struct *task, css_set *from, css_set *to, bool use_mg_tasks)
{
	if (to && !css_set_populated(to))
		css_set_update_populated(to, true);
	if (from) {
		WARN_ON_ONCE(list_empty(&task->cg_list));
		list_del_init(&task->cg_list);
		if (!css_set_populated(from))
			css_set_update_populated(from, false);
	}
	if (to) {
		WARN_ON_ONCE(task->flags & PF_EXITING);
		rcu_assign_pointer(task->cgroups, to);
		list_add_tail(&task->cg_list, use_mg_tasks ? &to->mg_tasks : &to->tasks);
	}
}

// ---- css sets ----------------------------------------------------------------------------

static unsigned int css_set_hash(cgroup_subsys_state **css)
{
	u32 key = 0;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		key += (u32)(unsigned long)css[i];
	key = key ^ (key >> 16);
	return (key * 0x61C88647u) >> (32 - CSS_SET_HASH_BITS);
}

void put_css_set_locked(css_set *cset)
{
	if (!refcount_dec_and_test(&cset->refcount))
		return;
	WARN_ON_ONCE(!list_empty(&cset->threaded_csets));
	for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++)
		if (!list_empty(&cset->e_cset_node[ssid]))
			list_del(&cset->e_cset_node[ssid]);
	if (cset->dom_cset != cset)
		list_del(&cset->threaded_csets_node);
	css_set_count--;
	hlist_del_init(&cset->hlist);
	cgrp_cset_link *link, *tmp;
	list_for_each_entry_safe(link, tmp, &cset->cgrp_links, cgrp_link) {
		list_del(&link->cset_link);
		list_del(&link->cgrp_link);
		cgroup_put(link->cgrp);
		kfree(link);
	}
	if (cset->dom_cset != cset)
		put_css_set_locked(cset->dom_cset);
	kfree_rcu(cset, rcu);
}

void put_css_set(css_set *cset)
{
	spin_lock_irqsave_guard g(&cset_lock);
	put_css_set_locked(cset);
}

static bool compare_css_sets(css_set *cset, css_set *old_cset, cgroup *new_cgrp,
			     cgroup_subsys_state **template_css)
{
	if (memcmp(template_css, cset->subsys, sizeof(cset->subsys)))
		return false;
	cgroup *new_dfl_cgrp = cgroup_on_dfl(new_cgrp) ? new_cgrp : old_cset->dfl_cgrp;
	if (new_dfl_cgrp->dom_cgrp != cset->dom_cset->dfl_cgrp)
		return false;
	list_head *l1 = &cset->cgrp_links, *l2 = &old_cset->cgrp_links;
	for (;;) {
		l1 = l1->next;
		l2 = l2->next;
		if (l1 == &cset->cgrp_links) {
			WARN_ON_ONCE(l2 != &old_cset->cgrp_links);
			break;
		}
		WARN_ON_ONCE(l2 == &old_cset->cgrp_links);
		cgrp_cset_link *link1 = list_entry(l1, cgrp_cset_link, cgrp_link);
		cgrp_cset_link *link2 = list_entry(l2, cgrp_cset_link, cgrp_link);
		cgroup *cgrp1 = link1->cgrp, *cgrp2 = link2->cgrp;
		WARN_ON_ONCE(cgrp1->root != cgrp2->root);
		if (cgrp1->root == new_cgrp->root) {
			if (cgrp1 != new_cgrp)
				return false;
		} else if (cgrp1 != cgrp2) {
			return false;
		}
	}
	return true;
}

static css_set *find_existing_css_set(css_set *old_cset, cgroup *cgrp, cgroup_subsys_state **template_css)
{
	cgroup_root *root = cgrp->root;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		if (root->subsys_mask & (1u << i)) {
			// The nearest cgroup at or above whose enabled mask has it.
			template_css[i] = cgroup_e_css(cgrp, cgroup_subsys_table[i]);
		} else {
			template_css[i] = old_cset->subsys[i];
		}
	}
	unsigned int key = css_set_hash(template_css);
	hlist_node *pos;
	hlist_for_each(pos, &css_set_table[key]) {
		css_set *cset = hlist_entry(pos, css_set, hlist);
		if (compare_css_sets(cset, old_cset, cgrp, template_css))
			return cset;
	}
	return nullptr;
}

static void free_cgrp_cset_links(list_head *links_to_free)
{
	cgrp_cset_link *link, *tmp;
	list_for_each_entry_safe(link, tmp, links_to_free, cset_link) {
		list_del(&link->cset_link);
		kfree(link);
	}
}

int allocate_cgrp_cset_links(int count, list_head *tmp_links)
{
	INIT_LIST_HEAD(tmp_links);
	for (int i = 0; i < count; i++) {
		cgrp_cset_link *link = (cgrp_cset_link *)kzalloc(sizeof(*link), GFP_KERNEL);
		if (!link) {
			free_cgrp_cset_links(tmp_links);
			return -ENOMEM;
		}
		list_add(&link->cset_link, tmp_links);
	}
	return 0;
}

void link_css_set(list_head *tmp_links, css_set *cset, cgroup *cgrp)
{
	BUG_ON(list_empty(tmp_links));
	if (cgroup_on_dfl(cgrp))
		cset->dfl_cgrp = cgrp;
	cgrp_cset_link *link = list_first_entry(tmp_links, cgrp_cset_link, cset_link);
	link->cset = cset;
	link->cgrp = cgrp;
	list_move_tail(&link->cset_link, &cgrp->cset_links);
	list_add_tail(&link->cgrp_link, &cset->cgrp_links);
	if (cgroup_parent(cgrp))
		cgroup_get(cgrp);
}

static void init_css_set_lists(css_set *cset)
{
	INIT_LIST_HEAD(&cset->tasks);
	INIT_LIST_HEAD(&cset->mg_tasks);
	INIT_LIST_HEAD(&cset->dying_tasks);
	INIT_LIST_HEAD(&cset->task_iters);
	INIT_LIST_HEAD(&cset->threaded_csets);
	INIT_LIST_HEAD(&cset->threaded_csets_node);
	INIT_HLIST_NODE(&cset->hlist);
	INIT_LIST_HEAD(&cset->cgrp_links);
	INIT_LIST_HEAD(&cset->mg_src_preload_node);
	INIT_LIST_HEAD(&cset->mg_dst_preload_node);
	INIT_LIST_HEAD(&cset->mg_node);
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		INIT_LIST_HEAD(&cset->e_cset_node[i]);
}

css_set *find_css_set(css_set *old_cset, cgroup *cgrp)
{
	cgroup_subsys_state *template_css[CGROUP_SUBSYS_COUNT] = {};
	{
		spin_lock_irqsave_guard g(&cset_lock);
		css_set *cset = find_existing_css_set(old_cset, cgrp, template_css);
		if (cset) {
			get_css_set(cset);
			return cset;
		}
	}

	css_set *cset = (css_set *)kzalloc(sizeof(*cset), GFP_KERNEL);
	if (!cset)
		return nullptr;
	list_head tmp_links;
	if (allocate_cgrp_cset_links(cgroup_root_count, &tmp_links) < 0) {
		kfree(cset);
		return nullptr;
	}
	refcount_set(&cset->refcount, 1);
	cset->dom_cset = cset;
	init_css_set_lists(cset);
	memcpy(cset->subsys, template_css, sizeof(cset->subsys));

	{
		spin_lock_irqsave_guard g(&cset_lock);
		cgrp_cset_link *link;
		list_for_each_entry(link, &old_cset->cgrp_links, cgrp_link) {
			cgroup *c = link->cgrp;
			link_css_set(&tmp_links, cset, c->root == cgrp->root ? cgrp : c);
		}
		BUG_ON(!list_empty(&tmp_links));
		css_set_count++;
		hlist_add_head(&cset->hlist, &css_set_table[css_set_hash(cset->subsys)]);
		for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) {
			cgroup_subsys_state *css = cset->subsys[ssid];
			if (!css)
				continue;
			list_add_tail(&cset->e_cset_node[ssid], &css->cgroup->e_csets[ssid]);
			if (!(css->flags & css_flag_no_ref))
				atomic_inc(&css->refcnt);
		}
	}

	// A threaded set hangs off the set of its domain.
	if (cgroup_is_threaded(cset->dfl_cgrp)) {
		css_set *dcset = find_css_set(cset, cset->dfl_cgrp->dom_cgrp);
		if (!dcset) {
			put_css_set(cset);
			return nullptr;
		}
		spin_lock_irqsave_guard g(&cset_lock);
		cset->dom_cset = dcset;
		list_add_tail(&cset->threaded_csets_node, &dcset->threaded_csets);
	}
	return cset;
}

// ---- Creating and removing cgroups --------------------------------------------------------

static void init_cgroup_housekeeping(cgroup *cgrp)
{
	INIT_LIST_HEAD(&cgrp->self.sibling);
	INIT_LIST_HEAD(&cgrp->self.children);
	INIT_LIST_HEAD(&cgrp->self.rstat_css_node);
	INIT_LIST_HEAD(&cgrp->cset_links);
	INIT_LIST_HEAD(&cgrp->rstat_css_list);
	for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++)
		INIT_LIST_HEAD(&cgrp->e_csets[ssid]);
	init_waitqueue_head(&cgrp->offline_waitq);
	cgrp->self.cgroup = cgrp;
	cgrp->self.flags |= css_flag_online;
	cgrp->dom_cgrp = cgrp;
	cgrp->max_descendants = INT_MAX;
	cgrp->max_depth = INT_MAX;
	cgrp->prev_utime = cgrp->prev_stime = 0;
}

static void css_free_rcu_fn(rcu_head *head)
{
	cgroup_subsys_state *css = container_of(head, cgroup_subsys_state, rcu);
	kfree(css->cgroup);
}

static void css_release_work_fn(work_struct *work)
{
	cgroup_subsys_state *css = container_of(work, cgroup_subsys_state, destroy_work);
	cgroup *cgrp = css->cgroup;
	cgroup *parent = cgroup_parent(cgrp);
	{
		mutex_guard g(&cgroup_tree_mutex);
		css->flags |= css_flag_released;
		list_del_rcu(&css->sibling);
		cgroup_rstat_flush(cgrp);
		{
			spin_lock_irqsave_guard lg(&cset_lock);
			for (cgroup *tcgrp = parent; tcgrp; tcgrp = cgroup_parent(tcgrp))
				tcgrp->nr_dying_descendants--;
		}
		// Lookups from the directory see the group gone from now on.
		if (cgrp->kn)
			WRITE_ONCE(cgrp->kn->priv, nullptr);
	}
	atomic_dec(&cgrp->root->nr_cgrps);
	if (cgrp->kn)
		kernfs_put(cgrp->kn);
	cgroup_rstat_exit(cgrp);
	if (parent)
		cgroup_put(parent);
	call_rcu(&css->rcu, css_free_rcu_fn);
}

[[nodiscard]] static int cgroup_kn_set_ugid(kernfs_node *kn)
{
	u32 uid = current_fsuid(), gid = current_fsgid();
	if (uid == 0 && gid == 0)
		return 0;
	iattr iattr = {};
	iattr.change_mask = CHANGE_UID | CHANGE_GID;
	iattr.new_uid = uid;
	iattr.new_gid = gid;
	return kernfs_setattr(kn, &iattr);
}

int cgroup_kn_set_ugid_of(kernfs_node *kn) { return cgroup_kn_set_ugid(kn); }

int cgroup_destroy_locked(cgroup *cgrp)
{
	lockdep_assert_held(&cgroup_tree_mutex);
	if (cgroup_is_populated(cgrp) || css_has_online_children(&cgrp->self))
		return -EBUSY;
	cgrp->self.flags &= ~css_flag_online;
	{
		spin_lock_irqsave_guard g(&cset_lock);
		cgrp_cset_link *link;
		list_for_each_entry(link, &cgrp->cset_links, cset_link)
			link->cset->dead = true;
	}
	cgrp->self.flags |= css_flag_dying;
	cgroup_clear_files(cgrp);
	kernfs_remove(cgrp->kn);
	cgroup *parent = cgroup_parent(cgrp);
	if (parent && cgroup_is_threaded(cgrp))
		parent->nr_threaded_children--;
	{
		spin_lock_irqsave_guard g(&cset_lock);
		for (cgroup *tcgrp = parent; tcgrp; tcgrp = cgroup_parent(tcgrp)) {
			tcgrp->nr_descendants--;
			tcgrp->nr_dying_descendants++;
			if (test_bit(cgroup_flag_frozen, &cgrp->flags))
				tcgrp->nr_frozen_descendants--;
		}
	}
	// Drop the base reference: the group goes when its sets are gone.
	cgroup_put(cgrp);
	return 0;
}

static cgroup *cgroup_create(cgroup *parent, const char *name, umode_t mode)
{
	cgroup_root *root = parent->root;
	int level = parent->level + 1;
	cgroup *cgrp = (cgroup *)kzalloc(sizeof(*cgrp) + (level + 1) * sizeof(cgroup *), GFP_KERNEL);
	if (!cgrp)
		return (cgroup *)ERR_PTR(-ENOMEM);
	cgrp->ancestors = (cgroup **)(cgrp + 1);
	atomic_set(&cgrp->self.refcnt, 1);
	if (cgroup_rstat_init(cgrp)) {
		kfree(cgrp);
		return (cgroup *)ERR_PTR(-ENOMEM);
	}
	kernfs_node *kn = kernfs_create_dir(parent->kn, name, mode, cgrp);
	if (IS_ERR(kn)) {
		cgroup_rstat_exit(cgrp);
		kfree(cgrp);
		return (cgroup *)kn;
	}
	cgrp->kn = kn;
	init_cgroup_housekeeping(cgrp);
	cgrp->self.parent = &parent->self;
	cgrp->root = root;
	cgrp->level = level;

	// A group made under a frozen parent starts frozen.
	if (parent->freezer_effective) {
		cgrp->freezer_requested = cgrp->freezer_effective = 1;
		set_bit(cgroup_flag_freeze, &cgrp->flags);
		set_bit(cgroup_flag_frozen, &cgrp->flags);
	}
	{
		spin_lock_irqsave_guard g(&cset_lock);
		for (cgroup *tcgrp = cgrp; tcgrp; tcgrp = cgroup_parent(tcgrp)) {
			cgrp->ancestors[tcgrp->level] = tcgrp;
			if (tcgrp != cgrp) {
				tcgrp->nr_descendants++;
				if (cgrp->freezer_effective)
					tcgrp->nr_frozen_descendants++;
			}
		}
	}
	if (test_bit(cgroup_flag_notify_on_release, &parent->flags))
		set_bit(cgroup_flag_notify_on_release, &cgrp->flags);
	if (test_bit(cgroup_flag_clone_children, &parent->flags))
		set_bit(cgroup_flag_clone_children, &cgrp->flags);
	cgrp->self.serial_number = css_serial_nr_next++;
	list_add_tail_rcu(&cgrp->self.sibling, &parent->self.children);
	atomic_inc(&root->nr_cgrps);
	cgroup_get(parent);
	if (!cgroup_on_dfl(cgrp))
		cgrp->subtree_control = cgroup_control(cgrp);
	cgroup_propagate_control(cgrp);
	return cgrp;
}

static bool cgroup_check_hierarchy_limits(cgroup *parent)
{
	int depth = 1;
	for (cgroup *cgrp = parent; cgrp; cgrp = cgroup_parent(cgrp)) {
		if (cgrp->nr_descendants >= cgrp->max_descendants)
			return false;
		if (depth > cgrp->max_depth)
			return false;
		depth++;
	}
	return true;
}

int cgroup_mkdir(kernfs_node *parent_kn, const char *name, umode_t mode)
{
	if (strchr(name, '\n'))
		return -EINVAL;
	cgroup *parent = cgroup_kn_lock_live(parent_kn, false);
	if (!parent)
		return -ENODEV;
	int ret;
	cgroup *cgrp;
	if (!cgroup_check_hierarchy_limits(parent)) {
		ret = -EAGAIN;
		goto out_unlock;
	}
	cgrp = cgroup_create(parent, name, mode);
	if (IS_ERR(cgrp)) {
		ret = (int)PTR_ERR(cgrp);
		goto out_unlock;
	}
	// The group keeps its directory node until it is freed.
	kernfs_get(cgrp->kn);
	ret = cgroup_kn_set_ugid(cgrp->kn);
	if (!ret)
		ret = cgroup_populate_files(cgrp);
	if (ret) {
		(void)cgroup_destroy_locked(cgrp);
		goto out_unlock;
	}
	kernfs_activate(cgrp->kn);
	ret = 0;
out_unlock:
	cgroup_kn_unlock(parent_kn);
	return ret;
}

int cgroup_rmdir(kernfs_node *kn)
{
	cgroup *cgrp = cgroup_kn_lock_live(kn, false);
	if (!cgrp)
		return 0;
	int ret = cgroup_destroy_locked(cgrp);
	cgroup_kn_unlock(kn);
	return ret;
}

// ---- Locking through a node ---------------------------------------------------------------

cgroup *cgroup_kn_lock_live(kernfs_node *kn, bool)
{
	cgroup *cgrp;
	if (kernfs_type(kn) == KERNFS_DIR)
		cgrp = (cgroup *)kn->priv;
	else
		cgrp = (cgroup *)kn->parent->priv;
	if (!cgrp)
		return nullptr;
	// Hold the group while the node's protection is broken: its removal
	// must not wait for this writer, and it must not be freed under it.
	{
		spin_lock_irqsave_guard g(&cset_lock);
		if (!(cgrp->self.flags & css_flag_no_ref) && !atomic_inc_not_zero(&cgrp->self.refcnt))
			return nullptr;
	}
	kernfs_break_active_protection(kn);
	mutex_lock(&cgroup_tree_mutex);
	if (cgrp->self.flags & css_flag_online)
		return cgrp;
	cgroup_kn_unlock(kn);
	return nullptr;
}

void cgroup_kn_unlock(kernfs_node *kn)
{
	cgroup *cgrp;
	if (kernfs_type(kn) == KERNFS_DIR)
		cgrp = (cgroup *)kn->priv;
	else
		cgrp = (cgroup *)kn->parent->priv;
	mutex_unlock(&cgroup_tree_mutex);
	kernfs_unbreak_active_protection(kn);
	if (cgrp)
		cgroup_put(cgrp);
}

// ---- Start-up -------------------------------------------------------------------------

void cgroup_init_early(void)
{
	cgroup_root *root = &cgrp_dfl_root;
	cgroup *cgrp = &root->cgrp;
	INIT_LIST_HEAD(&root->root_list);
	atomic_set(&root->nr_cgrps, 1);
	cgrp->root = root;
	cgrp->ancestors = root->cgrp_ancestor_storage;
	cgrp->ancestors[0] = cgrp;
	init_cgroup_housekeeping(cgrp);
	cgrp->self.flags |= css_flag_no_ref;
	cgrp->self.id = 1;
	cgrp->self.serial_number = css_serial_nr_next++;

	css_set *cset = &boot_css_set;
	refcount_set(&cset->refcount, 1);
	cset->dom_cset = cset;
	cset->dfl_cgrp = cgrp;
	init_css_set_lists(cset);

	init_task.cgroups = cset;
	INIT_LIST_HEAD(&init_task.cg_list);
}

void cgroup_init(void)
{
	cgroup_rstat_boot();
	BUG_ON(percpu_init_rwsem(&cgroup_tg_rwsem));
	cgroup_release_wq = alloc_ordered_workqueue("cgroup_release", 0);
	BUG_ON(!cgroup_release_wq);

	mutex_guard g(&cgroup_tree_mutex);
	cgroup_root *root = &cgrp_dfl_root;
	cgroup *cgrp = &root->cgrp;
	BUG_ON(cgroup_rstat_init(cgrp));
	// Every controller starts on the default hierarchy. The inhibited
	// mask stays empty: cpuacct, the one controller without files there,
	// is not built.
	for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++) {
		cgroup_subsys *ss = cgroup_subsys_table[ssid];
		if (!ss || !cgroup_ssid_enabled(ssid))
			continue;
		ss->root = root;
		root->subsys_mask |= 1u << ssid;
		if (ss->threaded)
			cgrp_dfl_threaded_ss_mask |= (u16)(1u << ssid);
		if (ss->implicit_on_dfl)
			cgrp_dfl_implicit_ss_mask |= (u16)(1u << ssid);
	}
	BUG_ON(cgroup_setup_kernfs_root(root));
	root->hierarchy_id = 0;
	list_add(&root->root_list, &cgroup_roots);
	cgroup_root_count++;
	{
		// Link every existing set to the new root.
		list_head tmp_links;
		BUG_ON(allocate_cgrp_cset_links(css_set_count, &tmp_links));
		spin_lock_irqsave_guard lg(&cset_lock);
		link_css_set(&tmp_links, &boot_css_set, cgrp);
		hlist_add_head(&boot_css_set.hlist, &css_set_table[css_set_hash(boot_css_set.subsys)]);
		if (css_set_populated(&boot_css_set))
			cgroup_update_populated(cgrp, true);
	}
	BUG_ON(cgroup_register_fs());
}
