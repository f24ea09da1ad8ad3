// Task credentials.
//
// stand-in(kernel): credentials carry ids, the effective capabilities and
// the user's process count; user namespaces, keys and the security hooks
// come with the credential code.
#include <omvek/cred.h>
#include <omvek/errno.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/test_hooks.h>
#include <omvek/sched/task.h>

user_struct root_user = {
	.__count = REFCOUNT_INIT(1),
	.processes = ATOMIC_INIT(1),
	.uid = GLOBAL_ROOT_UID,
};

cred init_cred = {
	.usage = REFCOUNT_INIT(4),
	.uid = GLOBAL_ROOT_UID,
	.gid = 0,
	.euid = GLOBAL_ROOT_UID,
	.egid = 0,
	.cap_effective = ~0ull,
	.user = &root_user,
};

// stand-in(kernel): without credential-based checks no task is known to be
// privileged, so %pK with kptr_restrict 1 prints zeros.
bool kptr_restrict_may_show_raw(void)
{
	return false;
}

int copy_creds(task_struct *p, unsigned long clone_flags)
{
	const cred *old = p->cred;
	if (clone_flags & CLONE_THREAD) {
		p->real_cred = get_cred(old);
		get_cred(old);
		atomic_inc(&old->user->processes);
		return 0;
	}
	if constexpr (test_hooks)
		if (fork_alloc_fault())
			return -ENOMEM;
	cred *c = (cred *)kmalloc(sizeof(*c), GFP_KERNEL);
	if (!c)
		return -ENOMEM;
	*c = *old;
	refcount_set(&c->usage, 2);
	refcount_inc(&c->user->__count);
	atomic_inc(&c->user->processes);
	p->cred = p->real_cred = c;
	return 0;
}

void exit_creds(task_struct *tsk)
{
	const cred *real = tsk->real_cred, *c = tsk->cred;
	atomic_dec(&real->user->processes);
	tsk->real_cred = tsk->cred = nullptr;
	put_cred(c);
	put_cred(real);
}

void __put_cred(cred *c)
{
	if (c == &init_cred)
		return;
	refcount_dec(&c->user->__count);
	kfree(c);
}

bool capable(int cap)
{
	const cred *c = current->cred;
	if (!(c->cap_effective & (1ull << cap)))
		return false;
	current->flags |= PF_SUPERPRIV;
	return true;
}
