// PID namespaces: nesting, the per-level caches of pid records, and the
// shutdown of a namespace when its first process exits.
#include <omvek/pid.h>
#include <omvek/cred.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/mutex.h>
#include <omvek/proc_fs.h>
#include <omvek/rcupdate.h>
#include <omvek/refcount.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/user_namespace.h>

static kmem_cache *pid_ns_cachep;
// Caches of pid records with level + 1 numbers, for levels 1 .. 32.
static kmem_cache *pid_cache[MAX_PID_NS_LEVEL];
static DEFINE_MUTEX(pid_caches_mutex);

static kmem_cache *create_pid_cachep(unsigned int level)
{
	kmem_cache **pkc = &pid_cache[level - 1];
	kmem_cache *kc = READ_ONCE(*pkc);
	if (kc)
		return kc;
	mutex_guard g(&pid_caches_mutex);
	if (*pkc)
		return *pkc;
	// The cache's name lives as long as the cache.
	char *name = (char *)kmalloc(16, GFP_KERNEL);
	if (!name)
		return nullptr;
	snprintf(name, 16, "pid_%u", level + 1);
	size_t len = sizeof(pid) + level * sizeof(upid);
	kc = kmem_cache_create(name, len, __alignof__(pid), SLAB_HWCACHE_ALIGN | SLAB_ACCOUNT, nullptr);
	if (!kc) {
		kfree(name);
		return nullptr;
	}
	WRITE_ONCE(*pkc, kc);
	return kc;
}

static pid_namespace *create_pid_namespace(user_namespace *user_ns, pid_namespace *parent_pid_ns)
{
	unsigned int level = parent_pid_ns->level + 1;
	if (!in_userns(parent_pid_ns->user_ns, user_ns))
		return (pid_namespace *)ERR_PTR(-EINVAL);
	if (level > MAX_PID_NS_LEVEL)
		return (pid_namespace *)ERR_PTR(-ENOSPC);
	ucounts *uc = inc_ucount(user_ns, current_euid(), UCOUNT_PID_NAMESPACES);
	if (!uc)
		return (pid_namespace *)ERR_PTR(-ENOSPC);
	long err = -ENOMEM;
	pid_namespace *ns = pid_ns_cachep ? (pid_namespace *)kmem_cache_zalloc(pid_ns_cachep, GFP_KERNEL) : nullptr;
	if (!ns)
		goto out_dec;
	idr_init(&ns->idr);
	ns->pid_cachep = create_pid_cachep(level);
	if (!ns->pid_cachep)
		goto out_free;
	err = proc_alloc_inum(&ns->inum);
	if (err)
		goto out_free;
	refcount_set(&ns->ns_count, 1);
	ns->level = level;
	ns->parent = get_pid_ns(parent_pid_ns);
	ns->user_ns = get_user_ns(user_ns);
	ns->counts = uc;
	ns->pid_allocated = PIDNS_ADDING;
	// A namespace is at least as strict as its ancestors.
	ns->memfd_noexec_scope = 0;
	for (pid_namespace *p = parent_pid_ns; p; p = p->parent)
		ns->memfd_noexec_scope = max(ns->memfd_noexec_scope, p->memfd_noexec_scope);
	return ns;

out_free:
	idr_destroy(&ns->idr);
	kmem_cache_free(pid_ns_cachep, ns);
out_dec:
	dec_ucount(uc, UCOUNT_PID_NAMESPACES);
	return (pid_namespace *)ERR_PTR(err);
}

pid_namespace *copy_pid_ns(unsigned long flags, user_namespace *user_ns, pid_namespace *old)
{
	if (!(flags & CLONE_NEWPID))
		return get_pid_ns(old);
	if (task_active_pid_ns(current) != old)
		return (pid_namespace *)ERR_PTR(-EINVAL);
	return create_pid_namespace(user_ns, old);
}

static void delayed_free_pidns(rcu_head *p)
{
	pid_namespace *ns = container_of(p, pid_namespace, rcu);
	dec_ucount(ns->counts, UCOUNT_PID_NAMESPACES);
	put_user_ns(ns->user_ns);
	kmem_cache_free(pid_ns_cachep, ns);
}

void put_pid_ns(pid_namespace *ns)
{
	while (ns && ns != &init_pid_ns) {
		pid_namespace *parent = ns->parent;
		if (!refcount_dec_and_test(&ns->ns_count))
			break;
		proc_free_inum(ns->inum);
		idr_destroy(&ns->idr);
		call_rcu(&ns->rcu, delayed_free_pidns);
		ns = parent;
	}
}

void zap_pid_ns_processes(pid_namespace *pid_ns)
{
	task_struct *me = current;
	disable_pid_allocation(pid_ns);
	// Children that exit from now on are reaped at once.
	{
		spin_lock_irqsave_guard g(&me->sighand->siglock);
		me->sighand->action[SIGCHLD - 1].handler = SIG_IGN;
	}
	rcu_read_lock();
	read_lock(&tasklist_lock);
	int nr = 2;
	for (pid *p; (p = (pid *)idr_get_next(&pid_ns->idr, &nr)) != nullptr; nr++) {
		task_struct *task = pid_task(p, PIDTYPE_PID);
		if (task && !__fatal_signal_pending(task))
			group_send_sig_info(SIGKILL, SEND_SIG_PRIV, task, PIDTYPE_TGID);
	}
	read_unlock(&tasklist_lock);
	rcu_read_unlock();

	// Wait for every child, of any kind; the kill pending for this task
	// must not end the waits early.
	long rc;
	do {
		clear_tsk_thread_flag(me, TIF_SIGPENDING);
		clear_tsk_thread_flag(me, TIF_NOTIFY_SIGNAL);
		rc = kernel_wait4(-1, nullptr, __WALL, nullptr);
	} while (rc != -ECHILD);

	// Children of other threads of this group, and processes that were
	// reparented here, leave through free_pid, which wakes us.
	unsigned int init_pids = thread_group_leader(me) ? 1 : 2;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (READ_ONCE(pid_ns->pid_allocated) == init_pids)
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	if (pid_ns->reboot)
		me->signal->group_exit_code = pid_ns->reboot;
}

int reboot_pid_ns(pid_namespace *pid_ns, int cmd)
{
	if (pid_ns == &init_pid_ns)
		return 0;
	switch ((u32)cmd) {
	case 0x01234567u:	// restart
	case 0xa1b2c3d4u:	// restart with a command
		pid_ns->reboot = SIGHUP;
		break;
	case 0x4321fedcu:	// power off
	case 0xcdef0123u:	// halt
		pid_ns->reboot = SIGINT;
		break;
	default:
		return -EINVAL;
	}
	{
		read_lock(&tasklist_lock);
		send_sig(SIGKILL, pid_ns->child_reaper, 1);
		read_unlock(&tasklist_lock);
	}
	do_exit(0);
}

static int __init pid_namespaces_init(void)
{
	pid_ns_cachep = kmem_cache_create("pid_namespace", sizeof(pid_namespace), alignof(pid_namespace),
					  SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	return 0;
}
core_initcall(pid_namespaces_init);
