// Cgroup namespaces: a view of the hierarchies rooted at the groups of the
// creator's css set.
#include "cgroup-internal.h"

#include <omvek/capability.h>
#include <omvek/cred.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/nsproxy.h>
#include <omvek/proc_fs.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/slab.h>
#include <omvek/user_namespace.h>

cgroup_namespace init_cgroup_ns = {
	.stashed = nullptr,
	.ops = nullptr,
	.inum = 0xeffffffbu,
	.count = REFCOUNT_INIT(2),
	.user_ns = &init_user_ns,
	.counts = nullptr,
	.root_cset = &boot_css_set,
};

cgroup_namespace *copy_cgroup_ns(unsigned long flags, user_namespace *user_ns, cgroup_namespace *old_ns)
{
	BUG_ON(!old_ns);
	if (!(flags & CLONE_NEWCGROUP)) {
		get_cgroup_ns(old_ns);
		return old_ns;
	}
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return (cgroup_namespace *)ERR_PTR(-EPERM);
	ucounts *uc = inc_ucount(user_ns, current_euid(), UCOUNT_CGROUP_NAMESPACES);
	if (!uc)
		return (cgroup_namespace *)ERR_PTR(-ENOSPC);
	css_set *cset;
	{
		spin_lock_irqsave_guard g(&cset_lock);
		cset = current->cgroups;
		get_css_set(cset);
	}
	int err = -ENOMEM;
	cgroup_namespace *ns = (cgroup_namespace *)kzalloc(sizeof(*ns), GFP_KERNEL_ACCOUNT);
	if (ns) {
		err = proc_alloc_inum(&ns->inum);
		if (err) {
			kfree(ns);
			ns = nullptr;
		}
	}
	if (!ns) {
		put_css_set(cset);
		dec_ucount(uc, UCOUNT_CGROUP_NAMESPACES);
		return (cgroup_namespace *)ERR_PTR(err);
	}
	refcount_set(&ns->count, 1);
	ns->user_ns = get_user_ns(user_ns);
	ns->counts = uc;
	ns->root_cset = cset;
	return ns;
}

void free_cgroup_ns(cgroup_namespace *ns)
{
	if (ns == &init_cgroup_ns)
		return;
	put_css_set(ns->root_cset);
	dec_ucount(ns->counts, UCOUNT_CGROUP_NAMESPACES);
	put_user_ns(ns->user_ns);
	proc_free_inum(ns->inum);
	kfree(ns);
}

cgroup_namespace *cgroupns_get(task_struct *task)
{
	spin_lock_guard g(&task->alloc_lock);
	nsproxy *nsp = task->nsproxy;
	if (!nsp)
		return nullptr;
	get_cgroup_ns(nsp->cgroup);
	return nsp->cgroup;
}

int cgroupns_install(nsproxy *nsp, user_namespace *cred_ns, cgroup_namespace *ns)
{
	if (!ns_capable(cred_ns, CAP_SYS_ADMIN) || !ns_capable(ns->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (nsp->cgroup == ns)
		return 0;
	get_cgroup_ns(ns);
	put_cgroup_ns(nsp->cgroup);
	nsp->cgroup = ns;
	return 0;
}

user_namespace *cgroupns_owner(cgroup_namespace *ns) { return ns->user_ns; }
