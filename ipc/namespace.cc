// IPC namespaces: creation on clone and unshare, reference counting, and
// the deferred freeing that removes every object still in a dying one.
#include <omvek/ipc_namespace.h>
#include <omvek/capability.h>
#include <omvek/cred.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/mount.h>
#include <omvek/mqueue.h>
#include <omvek/nsproxy.h>
#include <omvek/proc_fs.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/user_namespace.h>
#include <omvek/workqueue.h>

ipc_namespace init_ipc_ns = {
	.user_ns = &init_user_ns,
	.inum = 0xefffffffu,
	.ns_count = REFCOUNT_INIT(1),
};

// Guards the transition of a namespace's count to zero against the
// message-queue file system, which finds namespaces through its superblocks.
DEFINE_SPINLOCK(mq_lock);

static llist_anchor free_ipc_list;
static work_struct free_ipc_work;

ipc_namespace *current_ipc_ns(void) { return current->nsproxy->ipc; }

static void free_ipc_ns(ipc_namespace *ns)
{
	mq_put_mnt(ns);
	sem_exit_ns(ns);
	msg_exit_ns(ns);
	shm_exit_ns(ns);
	dec_ucount(ns->counts, UCOUNT_IPC_NAMESPACES);
	put_user_ns(ns->user_ns);
	proc_free_inum(ns->inum);
	kfree(ns);
}

static void free_ipc(work_struct *)
{
	llist_link *list = llist_del_all(&free_ipc_list);
	for (llist_link *l = list; l; l = l->older) {
		ipc_namespace *ns = llist_entry(l, ipc_namespace, mnt_llist);
		if (ns->mq_mnt)
			mnt_make_shortterm(ns->mq_mnt);
	}
	// Readers that found a namespace under RCU finish before it goes.
	synchronize_rcu();
	while (list) {
		ipc_namespace *ns = llist_entry(list, ipc_namespace, mnt_llist);
		list = list->older;
		free_ipc_ns(ns);
	}
}

static ipc_namespace *create_ipc_ns(user_namespace *user_ns, ipc_namespace *old_ns)
{
	(void)old_ns;
	ucounts *uc;
	for (;;) {
		uc = inc_ucount(user_ns, current_euid(), UCOUNT_IPC_NAMESPACES);
		if (uc)
			break;
		// A namespace waiting to be freed still holds its charge.
		if (!flush_work(&free_ipc_work))
			return (ipc_namespace *)ERR_PTR(-ENOSPC);
	}
	long err = -ENOMEM;
	ipc_namespace *ns = (ipc_namespace *)kzalloc(sizeof(*ns), GFP_KERNEL_ACCOUNT);
	if (!ns)
		goto fail_dec;
	err = proc_alloc_inum(&ns->inum);
	if (err)
		goto fail_free;
	refcount_set(&ns->ns_count, 1);
	ns->user_ns = get_user_ns(user_ns);
	ns->counts = uc;
	err = mq_init_ns(ns);
	if (err)
		goto fail_put;
	err = msg_init_ns(ns);
	if (err)
		goto fail_mq;
	sem_init_ns(ns);
	shm_init_ns(ns);
	return ns;

fail_mq:
	mq_put_mnt(ns);
fail_put:
	put_user_ns(ns->user_ns);
	proc_free_inum(ns->inum);
fail_free:
	kfree(ns);
fail_dec:
	dec_ucount(uc, UCOUNT_IPC_NAMESPACES);
	return (ipc_namespace *)ERR_PTR(err);
}

ipc_namespace *copy_ipcs(unsigned long flags, user_namespace *user_ns, ipc_namespace *ns)
{
	if (!(flags & CLONE_NEWIPC_FLAG))
		return get_ipc_ns(ns);
	return create_ipc_ns(user_ns, ns);
}

void free_ipcs(ipc_namespace *ns, ipc_id_set *ids, void (*free)(ipc_namespace *, ipc_object_head *))
{
	down_write(&ids->rwsem);
	int in_use = ids->in_use;
	for (int total = 0, next_id = 0; total < in_use; next_id++) {
		ipc_object_head *perm = (ipc_object_head *)idr_find(&ids->ipcs_idr, (unsigned long)next_id);
		if (!perm)
			continue;
		rcu_read_lock();
		ipc_lock_object(perm);
		free(ns, perm);
		total++;
	}
	up_write(&ids->rwsem);
}

void put_ipc_ns(ipc_namespace *ns)
{
	if (!ns || ns == &init_ipc_ns) {
		if (ns)
			refcount_dec(&ns->ns_count);
		return;
	}
	if (refcount_dec_and_lock(&ns->ns_count, &mq_lock)) {
		mq_clear_sbinfo(ns);
		spin_unlock(&mq_lock);
		if (llist_add(&ns->mnt_llist, &free_ipc_list))
			schedule_work(&free_ipc_work);
	}
}

int ipcns_install(nsproxy *nsp, user_namespace *installing_ns, ipc_namespace *ns)
{
	if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(installing_ns, CAP_SYS_ADMIN))
		return -EPERM;
	put_ipc_ns(nsp->ipc);
	nsp->ipc = get_ipc_ns(ns);
	return 0;
}

void ipc_ns_init(void)
{
	INIT_WORK(&free_ipc_work, free_ipc);
	if (msg_init_ns(&init_ipc_ns))
		panic("ipc: no memory for the initial namespace\n");
	sem_init_ns(&init_ipc_ns);
	shm_init_ns(&init_ipc_ns);
}

static int __init ipc_init(void)
{
	ipc_ns_init();
	return 0;
}
core_initcall(ipc_init);
