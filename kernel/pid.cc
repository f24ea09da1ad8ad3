// Process ids: allocation of pid records and their numbers in each PID
// namespace, the links from tasks to pids, lookups, and pidfds.
#include <omvek/pid.h>
#include <omvek/user_namespace.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/sched/signal.h>
#include <omvek/cred.h>
#include <omvek/slab.h>
#include <omvek/errno.h>
#include <omvek/err.h>
#include <omvek/bug.h>
#include <omvek/init.h>
#include <omvek/printk.h>
#include <omvek/kernel.h>
#include <omvek/fs.h>
#include <omvek/fdtable.h>
#include <omvek/anon_inodes.h>

int pid_max = PID_MAX_DEFAULT;
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = PID_MAX_LIMIT;

DEFINE_SPINLOCK(pidmap_lock);

// The boot task's pid: number 0, never in an allocator, never freed.
pid init_struct_pid = {
	.count = REFCOUNT_INIT(1),
	.level = 0,
	.lock = __SPIN_LOCK_UNLOCKED(init_struct_pid.lock),
	// The boot task uses it for every type.
	.tasks = {{&init_task.pid_links[PIDTYPE_PID]}, {&init_task.pid_links[PIDTYPE_TGID]},
		  {&init_task.pid_links[PIDTYPE_PGID]}, {&init_task.pid_links[PIDTYPE_SID]}},
	.inodes = {},
	.wait_pidfd = {{0}, {&init_struct_pid.wait_pidfd.head, &init_struct_pid.wait_pidfd.head}},
	.rcu = {},
	.numbers = {{0, &init_pid_ns}},
};

pid_namespace init_pid_ns = {
	.idr = IDR_INIT(init_pid_ns.idr),
	.rcu = {},
	.pid_allocated = PIDNS_ADDING,
	.child_reaper = &init_task,
	.pid_cachep = nullptr,
	.level = 0,
	.parent = nullptr,
	.user_ns = &init_user_ns,
	.counts = nullptr,
	.reboot = 0,
	.inum = 0xeffffffcu,
	.ns_count = REFCOUNT_INIT(2),
	.memfd_noexec_scope = 0,
};

void put_pid(pid *pid)
{
	if (!pid)
		return;
	pid_namespace *ns = pid->numbers[pid->level].ns;
	if (refcount_dec_and_test(&pid->count)) {
		kmem_cache_free(ns->pid_cachep, pid);
		put_pid_ns(ns);
	}
}

static void delayed_put_pid(rcu_head *rhp)
{
	put_pid(container_of(rhp, pid, rcu));
}

void free_pid(pid *pid)
{
	{
		spin_lock_irqsave_guard g(&pidmap_lock);
		for (unsigned int i = 0; i <= pid->level; i++) {
			upid *upid = pid->numbers + i;
			pid_namespace *ns = upid->ns;
			switch (--ns->pid_allocated) {
			case 2:
			case 1:
				// Only the reaper's pid may be left: it may be
				// waiting for the others to go.
				if (ns->child_reaper)
					wake_up_process(ns->child_reaper);
				break;
			case PIDNS_ADDING:
				// The namespace's first process failed to fork.
				WARN_ON(ns->child_reaper);
				ns->child_reaper = nullptr;
				break;
			}
			idr_remove(&ns->idr, upid->nr);
		}
	}
	call_rcu(&pid->rcu, delayed_put_pid);
}

static bool may_set_tid(pid_namespace *ns)
{
	return ns_capable(ns->user_ns, CAP_CHECKPOINT_RESTORE) || ns_capable(ns->user_ns, CAP_SYS_ADMIN);
}

pid *alloc_pid(pid_namespace *ns, const pid_t *set_tid, size_t set_tid_size)
{
	if (set_tid_size > ns->level + 1)
		return (pid *)ERR_PTR(-EINVAL);
	pid *pid = (struct pid *)kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL);
	if (!pid)
		return (struct pid *)ERR_PTR(-ENOMEM);

	int retval = -EINVAL;
	int i;
	pid_namespace *tmp = ns;
	pid->level = ns->level;
	for (i = (int)ns->level; i >= 0; i--) {
		int tid = 0;
		if (set_tid_size) {
			tid = set_tid[ns->level - i];
			retval = -EINVAL;
			if (tid < 1 || tid >= pid_max)
				goto out_free;
			// Only the namespace's init may be asked for before
			// the namespace has one.
			if (tid != 1 && !tmp->child_reaper)
				goto out_free;
			retval = -EPERM;
			if (!may_set_tid(tmp))
				goto out_free;
			set_tid_size--;
		}

		int nr;
		idr_preload(GFP_KERNEL);
		{
			spin_lock_irqsave_guard g(&pidmap_lock);
			if (tid) {
				nr = idr_alloc(&tmp->idr, nullptr, tid, tid + 1, GFP_ATOMIC);
				if (nr == -ENOSPC)
					nr = -EEXIST;
			} else {
				int pid_min = 1;
				// Once past the reserved numbers, a wrap
				// starts again above them.
				if (idr_get_cursor(&tmp->idr) > RESERVED_PIDS)
					pid_min = RESERVED_PIDS;
				nr = idr_alloc_cyclic(&tmp->idr, nullptr, pid_min, pid_max, GFP_ATOMIC);
			}
		}
		idr_preload_end();
		if (nr < 0) {
			retval = (nr == -ENOSPC) ? -EAGAIN : nr;
			goto out_free;
		}
		pid->numbers[i].nr = nr;
		pid->numbers[i].ns = tmp;
		tmp = tmp->parent;
	}

	(void)get_pid_ns(ns);
	refcount_set(&pid->count, 1);
	spin_lock_init(&pid->lock);
	for (auto &head : pid->tasks)
		INIT_HLIST_HEAD(&head);
	init_waitqueue_head(&pid->wait_pidfd);
	INIT_HLIST_HEAD(&pid->inodes);

	{
		spin_lock_irqsave_guard g(&pidmap_lock);
		if (ns->pid_allocated & PIDNS_ADDING) {
			// Published from the deepest level up: a lookup finds
			// only complete records.
			for (upid *u = pid->numbers + ns->level; u >= pid->numbers; --u) {
				idr_replace(&u->ns->idr, pid, u->nr);
				u->ns->pid_allocated++;
			}
			return pid;
		}
	}
	put_pid_ns(ns);
	retval = -ENOMEM;

out_free:
	{
		spin_lock_irqsave_guard g(&pidmap_lock);
		while (++i <= (int)ns->level) {
			upid *u = pid->numbers + i;
			idr_remove(&u->ns->idr, u->nr);
		}
		// A failed first process leaves the namespace to start at 1.
		if (ns->pid_allocated == PIDNS_ADDING)
			idr_set_cursor(&ns->idr, 0);
	}
	kmem_cache_free(ns->pid_cachep, pid);
	return (struct pid *)ERR_PTR(retval);
}

void disable_pid_allocation(pid_namespace *ns)
{
	spin_lock_irqsave_guard g(&pidmap_lock);
	ns->pid_allocated &= ~PIDNS_ADDING;
}

pid *find_pid_ns(int nr, pid_namespace *ns)
{
	return (pid *)idr_find(&ns->idr, nr);
}

pid *find_vpid(int nr)
{
	return find_pid_ns(nr, task_active_pid_ns(current));
}

pid *find_get_pid(int nr)
{
	rcu_read_lock();
	pid *pid = get_pid(find_vpid(nr));
	rcu_read_unlock();
	return pid;
}

pid *find_ge_pid(int nr, pid_namespace *ns)
{
	return (pid *)idr_get_next(&ns->idr, &nr);
}

static pid **task_pid_ptr(task_struct *task, enum pid_type type)
{
	return type == PIDTYPE_PID ? &task->thread_pid : &task->signal->pids[type];
}

void attach_pid(task_struct *task, enum pid_type type)
{
	pid *pid = *task_pid_ptr(task, type);
	hlist_add_head(&task->pid_links[type], &pid->tasks[type]);
}

static void __change_pid(task_struct *task, enum pid_type type, pid *new_pid)
{
	pid **pid_ptr = task_pid_ptr(task, type);
	pid *pid = *pid_ptr;

	hlist_del_init(&task->pid_links[type]);
	*pid_ptr = new_pid;

	if (type == PIDTYPE_PID) {
		WARN_ON_ONCE(pid_has_task(pid, PIDTYPE_PID));
		wake_up_all(&pid->wait_pidfd);
	}
	for (int tmp = PIDTYPE_MAX; --tmp >= 0;)
		if (pid_has_task(pid, (enum pid_type)tmp))
			return;
	free_pid(pid);
}

void detach_pid(task_struct *task, enum pid_type type)
{
	__change_pid(task, type, nullptr);
}

void change_pid(task_struct *task, enum pid_type type, pid *pid)
{
	__change_pid(task, type, pid);
	attach_pid(task, type);
}

static void hlist_replace(hlist_node *old, hlist_node *n)
{
	n->next = old->next;
	n->pprev = old->pprev;
	WRITE_ONCE(*n->pprev, n);
	if (n->next)
		n->next->pprev = &n->next;
	INIT_HLIST_NODE(old);
}

void transfer_pid(task_struct *old_task, task_struct *new_task, enum pid_type type)
{
	if (WARN_ON_ONCE(type == PIDTYPE_PID))
		return;
	hlist_replace(&old_task->pid_links[type], &new_task->pid_links[type]);
}

void exchange_tids(task_struct *left, task_struct *right)
{
	pid *pid1 = left->thread_pid, *pid2 = right->thread_pid;
	hlist_node *n1 = &left->pid_links[PIDTYPE_PID], *n2 = &right->pid_links[PIDTYPE_PID];

	hlist_del_init(n1);
	hlist_del_init(n2);
	hlist_add_head(n1, &pid2->tasks[PIDTYPE_PID]);
	hlist_add_head(n2, &pid1->tasks[PIDTYPE_PID]);
	left->thread_pid = pid2;
	right->thread_pid = pid1;
	pid_t tmp = left->pid;
	left->pid = right->pid;
	right->pid = tmp;
}

task_struct *pid_task(pid *pid, enum pid_type type)
{
	if (!pid)
		return nullptr;
	hlist_node *first = READ_ONCE(pid->tasks[type].first);
	if (!first)
		return nullptr;
	hlist_node *links = first - type;
	return container_of(links, task_struct, pid_links[0]);
}

task_struct *find_task_by_pid_ns(pid_t nr, pid_namespace *ns)
{
	return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}

task_struct *find_task_by_vpid(pid_t vnr)
{
	return find_task_by_pid_ns(vnr, task_active_pid_ns(current));
}

task_struct *find_get_task_by_vpid(pid_t nr)
{
	rcu_read_lock();
	task_struct *task = find_task_by_vpid(nr);
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	return task;
}

pid *get_task_pid(task_struct *task, enum pid_type type)
{
	rcu_read_lock();
	pid *pid = get_pid(rcu_dereference(*task_pid_ptr(task, type)));
	rcu_read_unlock();
	return pid;
}

task_struct *get_pid_task(pid *pid, enum pid_type type)
{
	rcu_read_lock();
	task_struct *result = pid_task(pid, type);
	if (result)
		get_task_struct(result);
	rcu_read_unlock();
	return result;
}

pid_t pid_nr_ns(pid *pid, pid_namespace *ns)
{
	if (pid && ns->level <= pid->level) {
		upid *upid = &pid->numbers[ns->level];
		if (upid->ns == ns)
			return upid->nr;
	}
	return 0;
}

pid_namespace *task_active_pid_ns(task_struct *tsk)
{
	pid *pid = tsk->thread_pid;
	return pid ? pid->numbers[pid->level].ns : nullptr;
}

pid_t pid_vnr(pid *pid)
{
	return pid_nr_ns(pid, task_active_pid_ns(current));
}

pid_t __task_pid_nr_ns(task_struct *task, enum pid_type type, pid_namespace *ns)
{
	pid_t nr = 0;
	rcu_read_lock();
	if (!ns)
		ns = task_active_pid_ns(current);
	// A released task has neither its thread pid nor its process record.
	if (task->thread_pid && (type == PIDTYPE_PID || task->signal))
		nr = pid_nr_ns(rcu_dereference(*task_pid_ptr(task, type)), ns);
	rcu_read_unlock();
	return nr;
}

void __init pid_idr_init(void)
{
	int cpus = (int)num_possible_cpus();
	pid_max = min(pid_max_max, max(pid_max, PIDS_PER_CPU_DEFAULT * cpus));
	pid_max_min = max(pid_max_min, PIDS_PER_CPU_MIN * cpus);
	pr_info("pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);

	init_pid_ns.pid_cachep = kmem_cache_create("pid", sizeof(pid), __alignof__(pid),
						   SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
						   nullptr);
}

// ---------------------------------------------------------------------------
// pidfds.

static int pidfd_release(inode *inode, file *file)
{
	pid *pid = (struct pid *)file->private_data;
	file->private_data = nullptr;
	put_pid(pid);
	return 0;
}

// stand-in(fs): polling for the process's exit waits for poll tables, and
// fdinfo (the "Pid:" and "NSpid:" lines) for seq_file output.
static const file_ops_table pidfd_fops = {
	.release = pidfd_release,
	.show_fdinfo = nullptr,
};

pid *pidfd_pid(const file *file)
{
	if (file->ops == &pidfd_fops)
		return (pid *)file->private_data;
	return (pid *)ERR_PTR(-EBADF);
}

int __pidfd_prepare(pid *pid, unsigned int flags, file **ret)
{
	if (flags & ~(O_NONBLOCK | O_RDWR | O_CLOEXEC))
		return -EINVAL;
	int fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0)
		return fd;
	file *f = anon_inode_getfile("[pidfd]", &pidfd_fops, pid, (int)(flags | O_RDWR));
	if (IS_ERR(f)) {
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(f);
	}
	get_pid(pid);
	*ret = f;
	return fd;
}

int pidfd_prepare(pid *pid, unsigned int flags, file **ret)
{
	if (!pid || !pid_has_task(pid, PIDTYPE_TGID))
		return -EINVAL;
	return __pidfd_prepare(pid, flags, ret);
}

int pidfd_create(pid *pid, unsigned int flags)
{
	file *f;
	int fd = pidfd_prepare(pid, flags, &f);
	if (fd < 0)
		return fd;
	fd_install((unsigned int)fd, f);
	return fd;
}

pid *pidfd_get_pid(unsigned int fd, unsigned int *flags)
{
	file *f = fget(fd);
	if (!f)
		return (pid *)ERR_PTR(-EBADF);
	pid *pid = pidfd_pid(f);
	if (!IS_ERR(pid)) {
		get_pid(pid);
		*flags = f->status_flags;
	}
	fput(f);
	return pid;
}

task_struct *pidfd_get_task(int pidfd, unsigned int *flags)
{
	pid *pid = pidfd_get_pid((unsigned int)pidfd, flags);
	if (IS_ERR(pid))
		return (task_struct *)pid;
	task_struct *task = get_pid_task(pid, PIDTYPE_TGID);
	put_pid(pid);
	return task ? task : (task_struct *)ERR_PTR(-ESRCH);
}

long __ia32_sys_pidfd_open(pid_t upid, unsigned int flags)
{
	if (flags & ~O_NONBLOCK)
		return -EINVAL;
	if (upid <= 0)
		return -EINVAL;
	pid *p = find_get_pid(upid);
	if (!p)
		return -ESRCH;
	int fd = pidfd_create(p, flags);
	put_pid(p);
	return fd;
}
