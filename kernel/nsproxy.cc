// Namespace sets: creating, copying, switching and releasing the bundle a
// task lives in, for clone, unshare, setns and exit.
#include <omvek/cgroup.h>
#include <omvek/nsproxy.h>
#include <omvek/mount.h>
#include <omvek/utsname.h>
#include <omvek/ipc_namespace.h>
#include <omvek/user_namespace.h>
#include <omvek/capability.h>
#include <omvek/cred.h>
#include <omvek/errno.h>
#include <omvek/err.h>
#include <omvek/fdtable.h>
#include <omvek/file.h>
#include <omvek/fs_struct.h>
#include <omvek/mm_types.h>
#include <omvek/pid.h>
#include <omvek/proc_ns.h>
#include <omvek/rcupdate.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/slab.h>
#include <omvek/spinlock.h>
#include <omvek/syscalls.h>
#include <asm/ptrace.h>
#include <omvek/ptrace.h>

nsproxy init_nsproxy = {
	.count = REFCOUNT_INIT(1),
	.uts = &init_uts_ns,
	.ipc = &init_ipc_ns,
	.mount = &init_mnt_ns,
	.pid_for_children = &init_pid_ns,
	.net_ns = nullptr,
	.time = nullptr,
	.time_for_children = nullptr,
	.cgroup = &init_cgroup_ns,
};

static kmem_cache *nsproxy_cachep;

void nsproxy_cache_init(void)
{
	nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(nsproxy), alignof(nsproxy), SLAB_PANIC | SLAB_ACCOUNT,
					   nullptr);
}

// Namespace kinds that exist only as the initial one here; asking for a new
// one of them is refused.
// stand-in(kernel): new network namespaces.
static constexpr unsigned long unbuilt_ns_flags = CLONE_NEWNET;

static nsproxy *alloc_nsproxy(void)
{
	nsproxy *ns = nsproxy_cachep ? (nsproxy *)kmem_cache_zalloc(nsproxy_cachep, GFP_KERNEL) : nullptr;
	if (ns)
		refcount_set(&ns->count, 1);
	return ns;
}

nsproxy *create_new_namespaces(unsigned long flags, task_struct *tsk, user_namespace *user_ns, fs_struct *new_fs)
{
	nsproxy *ns = alloc_nsproxy();
	if (!ns)
		return (nsproxy *)ERR_PTR(-ENOMEM);
	nsproxy *cur = tsk->nsproxy;
	long err = 0;
	if (flags & unbuilt_ns_flags)
		err = -EINVAL;
	if (!err) {
		mount_namespace *mnt_ns = copy_mnt_ns(flags, cur->mount, user_ns, new_fs);
		if (IS_ERR(mnt_ns))
			err = PTR_ERR(mnt_ns);
		else
			ns->mount = mnt_ns;
	}
	if (!err) {
		uts_namespace *uts = copy_utsname(flags, user_ns, cur->uts);
		if (IS_ERR(uts))
			err = PTR_ERR(uts);
		else
			ns->uts = uts;
	}
	if (!err) {
		ipc_namespace *ipc = copy_ipcs(flags, user_ns, cur->ipc);
		if (IS_ERR(ipc))
			err = PTR_ERR(ipc);
		else
			ns->ipc = ipc;
	}
	if (!err) {
		pid_namespace *pidns = copy_pid_ns(flags, user_ns, cur->pid_for_children);
		if (IS_ERR(pidns))
			err = PTR_ERR(pidns);
		else
			ns->pid_for_children = pidns;
	}
	if (!err) {
		cgroup_namespace *cgns = copy_cgroup_ns(flags, user_ns, cur->cgroup);
		if (IS_ERR(cgns))
			err = PTR_ERR(cgns);
		else
			ns->cgroup = cgns;
	}
	if (!err) {
		ns->net_ns = cur->net_ns;
		// No time namespaces: the flag fails after everything else was
		// obtained, which is then released again.
		if (flags & CLONE_NEWTIME)
			err = -EINVAL;
	}
	if (err) {
		if (ns->cgroup)
			put_cgroup_ns(ns->cgroup);
		if (ns->pid_for_children)
			put_pid_ns(ns->pid_for_children);
		if (ns->ipc)
			put_ipc_ns(ns->ipc);
		if (ns->uts)
			put_uts_ns(ns->uts);
		if (ns->mount)
			put_mnt_ns(ns->mount);
		kmem_cache_free(nsproxy_cachep, ns);
		return (nsproxy *)ERR_PTR(err);
	}
	return ns;
}

int copy_namespaces(unsigned long flags, task_struct *tsk)
{
	nsproxy *old = tsk->nsproxy;
	if (!(flags & CLONE_NEWNS_BITS)) {
		get_nsproxy(old);
		return 0;
	}
	if (!ns_capable(tsk->subjective_cred->user_namespace, CAP_SYS_ADMIN))
		return -EPERM;
	if ((flags & (CLONE_NEWIPC | CLONE_SYSVSEM)) == (CLONE_NEWIPC | CLONE_SYSVSEM))
		return -EINVAL;
	nsproxy *ns = create_new_namespaces(flags, tsk, tsk->subjective_cred->user_namespace, tsk->fs);
	if (IS_ERR(ns))
		return (int)PTR_ERR(ns);
	tsk->nsproxy = ns;
	return 0;
}

int unshare_nsproxy_namespaces(unsigned long flags, nsproxy **new_nsp, cred *new_cred, fs_struct *new_fs)
{
	if (!(flags & CLONE_NEWNS_BITS))
		return 0;
	user_namespace *user_ns = new_cred ? new_cred->user_namespace : current_user_ns();
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	nsproxy *ns = create_new_namespaces(flags, current, user_ns, new_fs ? new_fs : current->fs);
	if (IS_ERR(ns)) {
		*new_nsp = nullptr;
		return (int)PTR_ERR(ns);
	}
	*new_nsp = ns;
	return 0;
}

void free_nsproxy(nsproxy *ns)
{
	if (ns == &init_nsproxy)
		return;
	if (ns->uts)
		put_uts_ns(ns->uts);
	if (ns->ipc)
		put_ipc_ns(ns->ipc);
	if (ns->pid_for_children)
		put_pid_ns(ns->pid_for_children);
	if (ns->mount)
		put_mnt_ns(ns->mount);
	if (ns->cgroup)
		put_cgroup_ns(ns->cgroup);
	kmem_cache_free(nsproxy_cachep, ns);
}

void switch_task_namespaces(task_struct *p, nsproxy *ns)
{
	nsproxy *old;
	{
		spin_lock_guard g(&p->alloc_lock);
		old = p->nsproxy;
		p->nsproxy = ns;
	}
	if (old)
		put_nsproxy(old);
}

void exit_task_namespaces(task_struct *p)
{
	switch_task_namespaces(p, nullptr);
}

int exec_task_namespaces(void)
{
	// Both time pointers are always null, so there is nothing to switch.
	return 0;
}

// --- unshare ----------------------------------------------------------------

static constexpr unsigned long unshare_known =
	CLONE_NEWTIME | CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_NEWNS |
	CLONE_SYSVSEM | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID |
	CLONE_NEWNET;
static_assert((~unshare_known & 0xfffffffful) == 0x81f8f07ful);

static int check_unshare_flags(unsigned long flags)
{
	if (flags & ~unshare_known)
		return -EINVAL;
	task_struct *me = current;
	if ((flags & (CLONE_THREAD | CLONE_SIGHAND | CLONE_VM)) && !thread_group_empty(me))
		return -EINVAL;
	if ((flags & (CLONE_SIGHAND | CLONE_VM)) && refcount_read(&me->sighand->count) > 1)
		return -EINVAL;
	// stand-in(kernel): current_is_single_threaded; the address space's
	// user count says whether another process shares it.
	if ((flags & CLONE_VM) && me->mm && atomic_read(&me->mm->user_count) > 1)
		return -EINVAL;
	return 0;
}

static int unshare_fs(unsigned long flags, fs_struct **new_fsp)
{
	fs_struct *fs = current->fs;
	if (!(flags & CLONE_FS) || !fs)
		return 0;
	if (fs->users == 1 && !(flags & CLONE_NEWNS))
		return 0;
	*new_fsp = copy_fs_struct(fs);
	return *new_fsp ? 0 : -ENOMEM;
}

static int unshare_fd(unsigned long flags, files_struct **new_fdp)
{
	files_struct *fd = current->files;
	if (!(flags & CLONE_FILES) || !fd || atomic_read(&fd->users) < 2)
		return 0;
	files_struct *copy = dup_fd(fd, nullptr);
	if (IS_ERR(copy))
		return (int)PTR_ERR(copy);
	*new_fdp = copy;
	return 0;
}

static int unshare_userns(unsigned long flags, cred **new_credp)
{
	if (!(flags & CLONE_NEWUSER))
		return 0;
	cred *c = prepare_creds();
	if (!c)
		return -ENOMEM;
	int err = create_user_ns(c);
	if (err) {
		abort_creds(c);
		return err;
	}
	*new_credp = c;
	return 0;
}

static void drop_fs(fs_struct *fs)
{
	bool last;
	{
		spin_lock_guard g(&fs->lock);
		last = !--fs->users;
	}
	if (last)
		free_fs_struct(fs);
}

long ksys_unshare(unsigned long flags)
{
	if (flags & CLONE_NEWUSER)
		flags |= CLONE_THREAD | CLONE_FS;
	if (flags & CLONE_VM)
		flags |= CLONE_SIGHAND;
	if (flags & CLONE_SIGHAND)
		flags |= CLONE_THREAD;
	if (flags & CLONE_NEWNS)
		flags |= CLONE_FS;

	int err = check_unshare_flags(flags);
	if (err)
		return err;
	fs_struct *new_fs = nullptr;
	files_struct *new_fd = nullptr;
	cred *new_cred = nullptr;
	nsproxy *new_nsproxy = nullptr;
	task_struct *me = current;
	if ((err = unshare_fs(flags, &new_fs)) != 0)
		goto out;
	if ((err = unshare_fd(flags, &new_fd)) != 0)
		goto out;
	if ((err = unshare_userns(flags, &new_cred)) != 0)
		goto out;
	if ((err = unshare_nsproxy_namespaces(flags, &new_nsproxy, new_cred, new_fs)) != 0)
		goto out;
	if (new_cred && (err = set_cred_ucounts(new_cred)) != 0)
		goto out;
	if (new_fs || new_fd || new_cred || new_nsproxy || (flags & (CLONE_SYSVSEM | CLONE_NEWIPC))) {
		// Undo adjustments belong to the old namespace's arrays, and the
		// old namespace's forced removal applies to the segments made so
		// far.
		if (flags & (CLONE_SYSVSEM | CLONE_NEWIPC))
			exit_sem(me);
		if (flags & CLONE_NEWIPC)
			exit_shm(me);
		if (new_nsproxy) {
			switch_task_namespaces(me, new_nsproxy);
			new_nsproxy = nullptr;
		}
		{
			spin_lock_guard g(&me->alloc_lock);
			if (new_fs) {
				fs_struct *fs = me->fs;
				me->fs = new_fs;
				new_fs = fs;	// loses this user below
			}
			if (new_fd) {
				files_struct *fd = me->files;
				me->files = new_fd;
				new_fd = fd;
			}
		}
		if (new_cred) {
			(void)commit_creds(new_cred);
			new_cred = nullptr;
		}
	}
out:
	if (new_nsproxy)
		put_nsproxy(new_nsproxy);
	if (new_cred)
		abort_creds(new_cred);
	if (new_fd)
		put_files_struct(new_fd);
	if (new_fs)
		drop_fs(new_fs);
	return err;
}

long __ia32_sys_unshare(entry_register_frame *regs)
{
	return ksys_unshare((unsigned long)regs->bx);
}

// --- namespace kinds as files -------------------------------------------------

namespace {

// The task's bundle with a reference, or null once it has exited.
nsproxy *task_nsproxy_get(task_struct *task)
{
	spin_lock_guard g(&task->alloc_lock);
	nsproxy *nsp = task->nsproxy;
	if (nsp)
		get_nsproxy(nsp);
	return nsp;
}

void *utsns_get(task_struct *task)
{
	nsproxy *nsp = task_nsproxy_get(task);
	if (!nsp)
		return nullptr;
	uts_namespace *ns = nsp->uts;
	get_uts_ns(ns);
	put_nsproxy(nsp);
	return ns;
}
void utsns_put(void *ns) { put_uts_ns((uts_namespace *)ns); }
unsigned int utsns_inum(const void *ns) { return ((const uts_namespace *)ns)->inum; }
user_namespace *utsns_owner(const void *ns) { return ((const uts_namespace *)ns)->user_ns; }

void *ipcns_get(task_struct *task)
{
	nsproxy *nsp = task_nsproxy_get(task);
	if (!nsp)
		return nullptr;
	ipc_namespace *ns = get_ipc_ns(nsp->ipc);
	put_nsproxy(nsp);
	return ns;
}
void ipcns_put(void *ns) { put_ipc_ns((ipc_namespace *)ns); }
unsigned int ipcns_inum(const void *ns) { return ((const ipc_namespace *)ns)->inum; }
user_namespace *ipcns_owner(const void *ns) { return ((const ipc_namespace *)ns)->user_ns; }

void *pidns_get(task_struct *task)
{
	rcu_read_lock();
	pid_namespace *ns = task_active_pid_ns(task);
	if (ns)
		get_pid_ns(ns);
	rcu_read_unlock();
	return ns;
}
void *pidns_for_children_get(task_struct *task)
{
	nsproxy *nsp = task_nsproxy_get(task);
	if (!nsp)
		return nullptr;
	pid_namespace *ns = nsp->pid_for_children;
	if (ns)
		get_pid_ns(ns);
	put_nsproxy(nsp);
	return ns;
}
void pidns_put(void *ns) { put_pid_ns((pid_namespace *)ns); }
unsigned int pidns_inum(const void *ns) { return ((const pid_namespace *)ns)->inum; }
user_namespace *pidns_owner(const void *ns) { return ((const pid_namespace *)ns)->user_ns; }

void *userns_get(task_struct *task)
{
	rcu_read_lock();
	user_namespace *ns = get_user_ns(__task_cred(task)->user_namespace);
	rcu_read_unlock();
	return ns;
}
void userns_put(void *ns) { put_user_ns((user_namespace *)ns); }
unsigned int userns_inum(const void *ns) { return ((const user_namespace *)ns)->inum; }
user_namespace *userns_owner(const void *ns)
{
	const user_namespace *u = (const user_namespace *)ns;
	return u->parent ? u->parent : &init_user_ns;
}

void *cgroupns_get(task_struct *task)
{
	nsproxy *nsp = task_nsproxy_get(task);
	if (!nsp)
		return nullptr;
	cgroup_namespace *ns = nsp->cgroup;
	get_cgroup_ns(ns);
	put_nsproxy(nsp);
	return ns;
}
void cgroupns_put(void *ns) { put_cgroup_ns((cgroup_namespace *)ns); }
unsigned int cgroupns_inum(const void *ns) { return ((const cgroup_namespace *)ns)->inum; }
user_namespace *cgroupns_owner(const void *ns) { return ((const cgroup_namespace *)ns)->user_ns; }

} // namespace

const ns_kind_ops utsns_operations = {
	.name = "uts", .real_ns_name = nullptr, .type = CLONE_NEWUTS,
	.get = utsns_get, .put = utsns_put, .inum = utsns_inum, .owner = utsns_owner,
};
const ns_kind_ops ipcns_operations = {
	.name = "ipc", .real_ns_name = nullptr, .type = CLONE_NEWIPC,
	.get = ipcns_get, .put = ipcns_put, .inum = ipcns_inum, .owner = ipcns_owner,
};
const ns_kind_ops pidns_operations = {
	.name = "pid", .real_ns_name = nullptr, .type = CLONE_NEWPID,
	.get = pidns_get, .put = pidns_put, .inum = pidns_inum, .owner = pidns_owner,
};
const ns_kind_ops pidns_for_children_operations = {
	.name = "pid_for_children", .real_ns_name = "pid", .type = CLONE_NEWPID,
	.get = pidns_for_children_get, .put = pidns_put, .inum = pidns_inum, .owner = pidns_owner,
};
const ns_kind_ops userns_operations = {
	.name = "user", .real_ns_name = nullptr, .type = CLONE_NEWUSER,
	.get = userns_get, .put = userns_put, .inum = userns_inum, .owner = userns_owner,
};
const ns_kind_ops cgroupns_operations = {
	.name = "cgroup", .real_ns_name = nullptr, .type = CLONE_NEWCGROUP,
	.get = cgroupns_get, .put = cgroupns_put, .inum = cgroupns_inum, .owner = cgroupns_owner,
};

// --- setns --------------------------------------------------------------------

// What a setns attempt assembles before it commits.
struct nsset {
	unsigned long flags;
	nsproxy *nsp;
	cred *new_cred;		// prepared when the user namespace changes
	fs_struct *fs;		// private copy when mount changes with others
	bool own_fs;		// fs is the caller's own context
};

static constexpr unsigned long setns_pidfd_kinds = 0x7e020000ul;

static void put_nsset(nsset *set)
{
	if (set->new_cred)
		abort_creds(set->new_cred);
	if (set->fs && !set->own_fs)
		drop_fs(set->fs);
	if (set->nsp)
		put_nsproxy(set->nsp);
}

static int prepare_nsset(unsigned long flags, nsset *set)
{
	set->flags = flags;
	nsproxy *nsp = create_new_namespaces(0, current, current_user_ns(), current->fs);
	if (IS_ERR(nsp))
		return (int)PTR_ERR(nsp);
	set->nsp = nsp;
	if (flags & CLONE_NEWUSER) {
		set->new_cred = prepare_creds();
		if (!set->new_cred)
			return -ENOMEM;
	}
	if (flags == CLONE_NEWNS) {
		set->fs = current->fs;
		set->own_fs = true;
	} else if (flags & CLONE_NEWNS) {
		set->fs = copy_fs_struct(current->fs);
		if (!set->fs)
			return -ENOMEM;
	}
	return 0;
}

static const cred *nsset_cred(const nsset *set)
{
	return set->new_cred ? set->new_cred : current_cred();
}

// Joining the target's UTS namespace needs administration over it and
// over the credentials the set will run with.
static int utsns_install(nsset *set, uts_namespace *ns)
{
	if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(nsset_cred(set)->user_namespace, CAP_SYS_ADMIN))
		return -EPERM;
	get_uts_ns(ns);
	put_uts_ns(set->nsp->uts);
	set->nsp->uts = ns;
	return 0;
}

// Joining the target's PID namespace sets the namespace of the caller's
// future children; it must be the caller's own or one below it.
static int pidns_install(nsset *set, pid_namespace *new_ns)
{
	if (!ns_capable(new_ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(nsset_cred(set)->user_namespace, CAP_SYS_ADMIN))
		return -EPERM;
	pid_namespace *active = task_active_pid_ns(current);
	if (new_ns->level < active->level)
		return -EINVAL;
	pid_namespace *ancestor = new_ns;
	while (ancestor->level > active->level)
		ancestor = ancestor->parent;
	if (ancestor != active)
		return -EINVAL;
	put_pid_ns(set->nsp->pid_for_children);
	set->nsp->pid_for_children = get_pid_ns(new_ns);
	return 0;
}

// Joining a user namespace: the caller must be alone in its process and in
// its file-system context, and hold administration over the target; the
// credentials then get every capability there, as its creator did.
static int userns_install(nsset *set, user_namespace *user_ns)
{
	task_struct *me = current;
	if (user_ns == current_user_ns())
		return -EINVAL;
	if (!thread_group_empty(me))
		return -EINVAL;
	if (me->fs && me->fs->users > 1)
		return -EINVAL;
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	cred *c = set->new_cred;
	if (!c)
		return -EINVAL;
	put_user_ns(c->user_namespace);
	c->user_namespace = get_user_ns(user_ns);
	c->secure_flags = 0;
	c->inheritable_caps = CAP_EMPTY_SET;
	c->permitted_caps = CAP_FULL_SET;
	c->effective_caps = CAP_FULL_SET;
	c->ambient_caps = CAP_EMPTY_SET;
	c->bounding_caps = CAP_FULL_SET;
	c->request_key_default = 0;
	return set_cred_ucounts(c) ? -EINVAL : 0;
}

// A namespace file names one namespace; its kind's install joins it.
static int validate_ns(nsset *set, const ns_kind_ops *ops, void *ns)
{
	switch (ops->type) {
	case CLONE_NEWUTS:
		return utsns_install(set, (uts_namespace *)ns);
	case CLONE_NEWIPC:
		return ipcns_install(set->nsp, nsset_cred(set)->user_namespace, (ipc_namespace *)ns);
	case CLONE_NEWPID:
		return pidns_install(set, (pid_namespace *)ns);
	case CLONE_NEWUSER:
		return userns_install(set, (user_namespace *)ns);
	case CLONE_NEWCGROUP:
		return cgroupns_install(set->nsp, nsset_cred(set)->user_namespace, (cgroup_namespace *)ns);
	default:
		// Mount namespaces are joined only through the mount code's own
		// install, which does not exist yet.
		return -EINVAL;
	}
}

static int validate_pidfd_set(pid *p, nsset *set)
{
	unsigned long flags = set->flags;
	rcu_read_lock();
	task_struct *t = pid_task(p, PIDTYPE_PID);
	if (t)
		get_task_struct(t);
	rcu_read_unlock();
	if (!t)
		return -ESRCH;
	int err = 0;
	nsproxy *tns = nullptr;
	if (!ptrace_may_access(t, PTRACE_MODE_READ_REALCREDS)) {
		err = -EPERM;
		goto out;
	}
	{
		spin_lock_guard g(&t->alloc_lock);
		tns = t->nsproxy;
		if (tns)
			get_nsproxy(tns);
	}
	if (!tns) {
		err = -ESRCH;
		goto out;
	}
	// In the installation order: user, mount, uts, ipc, pid, cgroup, net.
	if (flags & CLONE_NEWUSER) {
		user_namespace *user_ns;
		rcu_read_lock();
		user_ns = get_user_ns(__task_cred(t)->user_namespace);
		rcu_read_unlock();
		err = userns_install(set, user_ns);
		put_user_ns(user_ns);
		if (err)
			goto out;
	}
	if ((flags & (CLONE_NEWNS | CLONE_NEWNET)) &&
	    !ns_capable(nsset_cred(set)->user_namespace, CAP_SYS_ADMIN)) {
		// Only the initial mount and network namespaces exist: joining
		// them keeps what the set has.
		err = -EPERM;
		goto out;
	}
	if (flags & CLONE_NEWUTS)
		err = utsns_install(set, tns->uts);
	if (!err && (flags & CLONE_NEWIPC))
		err = ipcns_install(set->nsp, nsset_cred(set)->user_namespace, tns->ipc);
	if (!err && (flags & CLONE_NEWPID)) {
		pid_namespace *pidns = task_active_pid_ns(t);
		err = pidns ? pidns_install(set, pidns) : -ESRCH;
	}
	if (!err && (flags & CLONE_NEWCGROUP))
		err = cgroupns_install(set->nsp, nsset_cred(set)->user_namespace, tns->cgroup);
out:
	if (tns)
		put_nsproxy(tns);
	put_task_struct(t);
	return err;
}

static void commit_nsset(nsset *set)
{
	task_struct *me = current;
	if (set->new_cred) {
		(void)commit_creds(set->new_cred);
		set->new_cred = nullptr;
	}
	if (set->fs && !set->own_fs) {
		path root, pwd;
		get_fs_root(set->fs, &root);
		get_fs_pwd(set->fs, &pwd);
		set_fs_root(me->fs, &root);
		set_fs_pwd(me->fs, &pwd);
		path_put(&root);
		path_put(&pwd);
	}
	// Undo adjustments name arrays of the namespace being left.
	if (set->flags & CLONE_NEWIPC)
		exit_sem(me);
	switch_task_namespaces(me, set->nsp);
	set->nsp = nullptr;
}

// setns on a namespace file: flags, if given, must name the file's kind.
static long setns_ns_file(file *f, unsigned long flags)
{
	const ns_kind_ops *ops;
	void *ns = ns_file_namespace(f, &ops);
	if (flags && flags != ops->type)
		return -EINVAL;
	nsset set = {};
	long err = prepare_nsset(ops->type, &set);
	if (!err)
		err = validate_ns(&set, ops, ns);
	if (!err)
		commit_nsset(&set);
	put_nsset(&set);
	return err;
}

long __ia32_sys_setns(entry_register_frame *regs)
{
	int fd = (int)regs->bx;
	unsigned long flags = (unsigned long)regs->cx;
	file *f = fget((unsigned int)fd);
	if (!f)
		return -EBADF;
	long err;
	nsset set = {};
	if (proc_ns_file(f)) {
		err = setns_ns_file(f, flags);
		fput(f);
		return err;
	}
	pid *p = pidfd_pid(f);
	if (!p || IS_ERR(p)) {
		err = -EINVAL;
		goto out;
	}
	if (!flags || (flags & ~setns_pidfd_kinds)) {
		err = -EINVAL;
		goto out;
	}
	err = prepare_nsset(flags, &set);
	if (!err)
		err = validate_pidfd_set(p, &set);
	if (!err)
		commit_nsset(&set);
	put_nsset(&set);
out:
	fput(f);
	return err;
}
