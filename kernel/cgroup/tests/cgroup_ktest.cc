// The cgroup core's pieces on small fixtures: css sets shared through the
// hash, sibling walks that resume after a removal, populated counts up a
// tree, the per-CPU updated trees of the statistics, and fractions.
#include "../cgroup-internal.h"

#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/kernfs.h>
#include <omvek/ktest.h>
#include <omvek/slab.h>
#include <omvek/smp.h>
#include <omvek/string.h>

namespace {

// A detached tree of groups: enough of each record for the walks, the
// populated counts and the statistics, linked to no file system.
struct fixture {
	cgroup *g[8] = {};
	int n = 0;
	cgroup *add(cgroup *parent)
	{
		cgroup *c = (cgroup *)kzalloc(sizeof(cgroup), GFP_KERNEL);
		if (!c)
			return nullptr;
		c->self.cgroup = c;
		c->self.parent = parent ? &parent->self : nullptr;
		c->self.serial_number = (u64)n + 1;
		c->dom_cgrp = c;
		c->root = &cgrp_dfl_root;
		c->level = parent ? parent->level + 1 : 0;
		INIT_LIST_HEAD(&c->self.sibling);
		INIT_LIST_HEAD(&c->self.children);
		INIT_LIST_HEAD(&c->rstat_css_list);
		if (parent)
			list_add_tail(&c->self.sibling, &parent->self.children);
		if (cgroup_rstat_init(c)) {
			kfree(c);
			return nullptr;
		}
		g[n++] = c;
		return c;
	}
	~fixture()
	{
		for (int i = n - 1; i >= 0; i--) {
			cgroup_rstat_exit(g[i]);
			kfree(g[i]);
		}
	}
};

void walks_resume_after_a_removed_sibling(ktest *t)
{
	fixture f;
	cgroup *root = f.add(nullptr), *a = f.add(root), *b = f.add(root), *c = f.add(root);
	KASSERT_TRUE(t, root && a && b && c);
	cgroup *aa = f.add(a);
	KASSERT_TRUE(t, aa);
	// Pre-order visits a node before its children, post-order after.
	cgroup_subsys_state *pre[5], *post[5];
	int i = 0;
	for (cgroup_subsys_state *p = css_next_descendant_pre(nullptr, &root->self); p && i < 5;
	     p = css_next_descendant_pre(p, &root->self))
		pre[i++] = p;
	KEXPECT_EQ(t, i, 5);
	KEXPECT_TRUE(t, pre[0] == &root->self && pre[1] == &a->self && pre[2] == &aa->self && pre[3] == &b->self);
	i = 0;
	for (cgroup_subsys_state *p = css_next_descendant_post(nullptr, &root->self); p && i < 5;
	     p = css_next_descendant_post(p, &root->self))
		post[i++] = p;
	KEXPECT_EQ(t, i, 5);
	KEXPECT_TRUE(t, post[0] == &aa->self && post[1] == &a->self && post[4] == &root->self);
	KEXPECT_TRUE(t, css_rightmost_descendant(&root->self) == &c->self);

	// b goes while a walker stands on it: the walk goes on with c.
	list_del(&b->self.sibling);
	b->self.flags |= css_flag_released;
	KEXPECT_TRUE(t, css_next_child(&b->self, &root->self) == &c->self);
	KEXPECT_TRUE(t, css_next_child(&c->self, &root->self) == nullptr);
	// a removed last child resumes at nothing.
	list_del(&c->self.sibling);
	c->self.flags |= css_flag_released;
	KEXPECT_TRUE(t, css_next_child(&c->self, &root->self) == nullptr);
}

void populated_stops_at_the_first_populated_ancestor(ktest *t)
{
	fixture f;
	cgroup *root = f.add(nullptr), *a = f.add(root), *b = f.add(a), *c = f.add(b), *s = f.add(a);
	KASSERT_TRUE(t, root && a && b && c && s);
	unsigned long flags;
	spin_lock_irqsave(&cset_lock, flags);
	cgroup_update_populated(c, true);
	cgroup_update_populated(s, true);
	bool all = cgroup_is_populated(c) && cgroup_is_populated(b) && cgroup_is_populated(a) &&
		   cgroup_is_populated(root);
	int a_children = a->nr_populated_domain_children;
	cgroup_update_populated(c, false);
	bool after = !cgroup_is_populated(c) && !cgroup_is_populated(b) && cgroup_is_populated(a);
	int a_after = a->nr_populated_domain_children, root_after = root->nr_populated_domain_children;
	cgroup_update_populated(s, false);
	bool none = !cgroup_is_populated(a) && !cgroup_is_populated(root);
	spin_unlock_irqrestore(&cset_lock, flags);
	KEXPECT_TRUE(t, all);
	KEXPECT_EQ(t, a_children, 2);
	// a stays populated through s, so root's count did not change.
	KEXPECT_TRUE(t, after);
	KEXPECT_EQ(t, a_after, 1);
	KEXPECT_EQ(t, root_after, 1);
	KEXPECT_TRUE(t, none);
}

void moving_to_the_same_group_shares_one_set(ktest *t)
{
	cgroup *root = &cgrp_dfl_root.cgrp;
	mutex_lock(&cgroup_tree_mutex);
	// The root resolves to the boot set itself.
	css_set *same = find_css_set(&boot_css_set, root);
	mutex_unlock(&cgroup_tree_mutex);
	KEXPECT_TRUE(t, same == &boot_css_set);
	if (same)
		put_css_set(same);

	// As the VFS does, hold the directory active around mkdir and rmdir.
	KASSERT_TRUE(t, kernfs_get_active(root->kn));
	int made = cgroup_mkdir(root->kn, "ktest-share", 0755);
	kernfs_put_active(root->kn);
	KASSERT_EQ(t, made, 0);
	kernfs_node *kn = kernfs_find_and_get(root->kn, "ktest-share");
	KASSERT_TRUE(t, kn);
	cgroup *cgrp = (cgroup *)kn->priv;
	mutex_lock(&cgroup_tree_mutex);
	css_set *one = find_css_set(&boot_css_set, cgrp);
	css_set *two = find_css_set(&boot_css_set, cgrp);
	css_set *back = one ? find_css_set(one, root) : nullptr;
	mutex_unlock(&cgroup_tree_mutex);
	KEXPECT_TRUE(t, one && one == two);
	KEXPECT_TRUE(t, one && one->dfl_cgrp == cgrp);
	KEXPECT_TRUE(t, back == &boot_css_set);
	KEXPECT_EQ(t, one ? refcount_read(&one->refcount) : 0, 2);
	// Lookups by path find directories only.
	cgroup *found = cgroup_get_from_path("/ktest-share");
	KEXPECT_TRUE(t, found == cgrp);
	if (!IS_ERR(found))
		cgroup_put(found);
	KEXPECT_EQ(t, PTR_ERR(cgroup_get_from_path("/ktest-share/cgroup.procs")), -ENOTDIR);
	KEXPECT_EQ(t, PTR_ERR(cgroup_get_from_path("/ktest-none")), -ENOENT);
	found = cgroup_get_from_id(kn->id);
	KEXPECT_TRUE(t, found == cgrp);
	if (!IS_ERR(found))
		cgroup_put(found);
	if (back)
		put_css_set(back);
	if (two)
		put_css_set(two);
	if (one)
		put_css_set(one);
	KASSERT_TRUE(t, kernfs_get_active(kn));
	KEXPECT_EQ(t, cgroup_rmdir(kn), 0);
	kernfs_put_active(kn);
	kernfs_put(kn);
}

void updated_trees_flush_children_first(ktest *t)
{
	fixture f;
	cgroup *root = f.add(nullptr), *a = f.add(root), *b = f.add(a), *s = f.add(a);
	KASSERT_TRUE(t, root && a && b && s);
	int cpu = smp_processor_id();
	rstat_cpu_record *rr = &root->rstat_cpu[cpu], *ra = &a->rstat_cpu[cpu], *rb = &b->rstat_cpu[cpu],
			 *rs = &s->rstat_cpu[cpu];
	cgroup_rstat_updated(b, cpu);
	KEXPECT_TRUE(t, rr->updated_sibling == root);
	KEXPECT_TRUE(t, rr->updated_child_list == a && ra->updated_child_list == b);
	KEXPECT_TRUE(t, rb->updated_sibling == a && rb->updated_child_list == b);
	// The sibling joins a's list alone.
	cgroup_rstat_updated(s, cpu);
	KEXPECT_TRUE(t, ra->updated_child_list == s && rs->updated_sibling == b);
	KEXPECT_TRUE(t, rr->updated_child_list == a);

	// Time charged to b reaches a through the flush of the whole tree;
	// the root's totals come from the system-wide counters instead.
	__cgroup_account_cputime(b, 5000);
	__cgroup_account_cputime_field(b, 0, 2000);
	cgroup_rstat_flush(root);
	KEXPECT_EQ(t, b->cpu_sums.sum_exec_runtime, 5000);
	KEXPECT_EQ(t, b->cpu_sums.utime, 2000);
	KEXPECT_EQ(t, a->cpu_sums.sum_exec_runtime, 5000);
	KEXPECT_TRUE(t, !ra->updated_sibling && !rb->updated_sibling && !rs->updated_sibling);
	KEXPECT_TRUE(t, ra->updated_child_list == a && rr->updated_child_list == root);
	// Flushing with nothing pending changes nothing.
	cgroup_rstat_flush(a);
	KEXPECT_EQ(t, a->cpu_sums.sum_exec_runtime, 5000);
}

void fractions_round_to_the_shift(ktest *t)
{
	struct {
		const char *text;
		unsigned int shift;
		int ret;
		s64 value;
	} const cases[] = {
		{"1.5", 2, 0, 150}, {"0.125", 2, 0, 13}, {"3", 2, 0, 300}, {"2.", 1, 0, 20},
		{"0.004", 2, 0, 0}, {"abc", 2, -EINVAL, 0}, {"1.-5", 2, -EINVAL, 0},
	};
	for (const auto &c : cases) {
		s64 v = 0;
		KEXPECT_EQ(t, cgroup_parse_float(c.text, c.shift, &v), c.ret);
		if (!c.ret)
			KEXPECT_EQ(t, v, c.value);
	}
}

void disabled_controllers_are_not_bound(ktest *t)
{
	if (cgroup_ssid_enabled(test_cgrp_id))
		KTEST_SKIP(t, "no cgroup_disable= on the command line");
	KEXPECT_EQ(t, cgrp_dfl_root.subsys_mask & (1u << test_cgrp_id), 0);
	KEXPECT_EQ(t, cgroup_control(&cgrp_dfl_root.cgrp), 0);
}

} // namespace

KTEST_SUITE(cgroup,
	KTEST_CASE(walks_resume_after_a_removed_sibling),
	KTEST_CASE(populated_stops_at_the_first_populated_ancestor),
	KTEST_CASE(moving_to_the_same_group_shares_one_set),
	KTEST_CASE(updated_trees_flush_children_first),
	KTEST_CASE(fractions_round_to_the_shift),
	KTEST_CASE(disabled_controllers_are_not_bound));
