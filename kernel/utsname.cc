// UTS namespaces: creation by copy on clone and unshare, release at the
// last reference, and the strings of the initial namespace.
#include <omvek/proc_fs.h>
#include <omvek/utsname.h>
#include <omvek/nsproxy.h>
#include <omvek/user_namespace.h>
#include <omvek/cred.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/errno.h>
#include <omvek/err.h>
#include <omvek/init.h>

uts_namespace init_uts_ns = {
	.name = {
		.sysname = "Omvek",
		.nodename = "(none)",
		.release = UTS_RELEASE,
		.version = "#0 SMP Fri Oct 30 02:45:30 2026",
		.machine = "i386",
		.domainname = "(none)",
	},
	.user_ns = &init_user_ns,
	.counts = nullptr,
	.inum = 0xeffffffeu,
	.count = REFCOUNT_INIT(2),
};

DECLARE_RWSEM(uts_sem);

static kmem_cache *uts_ns_cache;


static int __init uts_ns_cache_init(void)
{
	uts_ns_cache = kmem_cache_create("uts_namespace", sizeof(uts_namespace), alignof(uts_namespace),
					 SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	nsproxy_cache_init();
	return 0;
}
core_initcall(uts_ns_cache_init);

new_utsname *utsname(void)
{
	return &current->nsproxy->uts->name;
}

uts_namespace *copy_utsname(unsigned long flags, user_namespace *user_ns, uts_namespace *old)
{
	get_uts_ns(old);
	if (!(flags & 0x04000000ul))
		return old;
	uts_namespace *ns = nullptr;
	long err = -ENOSPC;
	ucounts *uc = inc_ucount(user_ns, current_euid(), UCOUNT_UTS_NAMESPACES);
	if (!uc)
		goto fail;
	err = -ENOMEM;
	ns = uts_ns_cache ? (uts_namespace *)kmem_cache_zalloc(uts_ns_cache, GFP_KERNEL) : nullptr;
	if (!ns) {
		dec_ucount(uc, UCOUNT_UTS_NAMESPACES);
		goto fail;
	}
	err = proc_alloc_inum(&ns->inum);
	if (err) {
		kmem_cache_free(uts_ns_cache, ns);
		dec_ucount(uc, UCOUNT_UTS_NAMESPACES);
		goto fail;
	}
	refcount_set(&ns->count, 1);
	ns->counts = uc;
	down_read(&uts_sem);
	memcpy(&ns->name, &old->name, sizeof(ns->name));
	ns->user_ns = get_user_ns(user_ns);
	up_read(&uts_sem);
	put_uts_ns(old);
	return ns;
fail:
	put_uts_ns(old);
	return (uts_namespace *)ERR_PTR(err);
}

void free_uts_ns(uts_namespace *ns)
{
	if (ns == &init_uts_ns)
		return;
	dec_ucount(ns->counts, UCOUNT_UTS_NAMESPACES);
	put_user_ns(ns->user_ns);
	proc_free_inum(ns->inum);
	kmem_cache_free(uts_ns_cache, ns);
}

void uts_proc_notify(int entry)
{
	// stand-in(kernel): the kernel.hostname and kernel.domainname entries
	// (the UTS sysctl table with its poll records) do not exist yet, so
	// there is nobody to wake through proc_sys_poll_notify.
	(void)entry;
}
