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
#include <omvek/random.h>
#include <omvek/sysctl.h>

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

// --- The UTS strings under /proc/sys/kernel ---------------------------------

static sysctl_poll_record hostname_poll = {ATOMIC_INIT(0), __WAIT_QUEUE_HEAD_INITIALIZER(hostname_poll.wait)};
static sysctl_poll_record domainname_poll = {ATOMIC_INIT(0), __WAIT_QUEUE_HEAD_INITIALIZER(domainname_poll.wait)};

// Each entry names a string of the initial namespace; it is served from the
// same string of the caller's namespace. The semaphore is never held while
// user memory is touched, so the string goes through a local copy.
static int proc_do_uts_string(const sysctl_entry *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	char tmp_data[__NEW_UTS_LEN + 1];
	sysctl_entry uts_table = *table;
	uts_table.data = tmp_data;
	char *which = (char *)utsname() + ((char *)table->data - (char *)&init_uts_ns.name);
	down_read(&uts_sem);
	memcpy(tmp_data, which, sizeof(tmp_data));
	up_read(&uts_sem);
	int r = proc_dostring(&uts_table, write, buffer, lenp, ppos);
	if (write) {
		add_device_randomness(tmp_data, sizeof(tmp_data));
		down_write(&uts_sem);
		memcpy(which, tmp_data, sizeof(tmp_data));
		up_write(&uts_sem);
		proc_sys_poll_notify((sysctl_poll_record *)table->poll_record);
	}
	return r;
}

static sysctl_entry uts_kern_table[] = {
	{"arch", init_uts_ns.name.machine, sizeof(init_uts_ns.name.machine), 0444, 0, proc_do_uts_string,
	 nullptr, nullptr, nullptr},
	{"ostype", init_uts_ns.name.sysname, sizeof(init_uts_ns.name.sysname), 0444, 0, proc_do_uts_string,
	 nullptr, nullptr, nullptr},
	{"osrelease", init_uts_ns.name.release, sizeof(init_uts_ns.name.release), 0444, 0, proc_do_uts_string,
	 nullptr, nullptr, nullptr},
	{"version", init_uts_ns.name.version, sizeof(init_uts_ns.name.version), 0444, 0, proc_do_uts_string,
	 nullptr, nullptr, nullptr},
	{"hostname", init_uts_ns.name.nodename, sizeof(init_uts_ns.name.nodename), 0644, 0, proc_do_uts_string,
	 &hostname_poll, nullptr, nullptr},
	{"domainname", init_uts_ns.name.domainname, sizeof(init_uts_ns.name.domainname), 0644, 0,
	 proc_do_uts_string, &domainname_poll, nullptr, nullptr},
};

void uts_proc_notify(int entry)
{
	sysctl_entry *table = &uts_kern_table[entry];
	proc_sys_poll_notify((sysctl_poll_record *)table->poll_record);
}

static int __init utsname_sysctl_init(void)
{
	register_sysctl("kernel", uts_kern_table);
	return 0;
}
device_initcall(utsname_sysctl_init);
