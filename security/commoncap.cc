// The capability rules: who holds a capability in which user namespace,
// what capset may set, how the sets follow uid changes and program
// execution, the capability options of prctl, and the rules for tracing,
// priorities, low mappings and the clock.
#include <omvek/security.h>
#include <omvek/cred.h>
#include <omvek/errno.h>
#include <omvek/printk.h>
#include <omvek/bug.h>
#include <omvek/rcupdate.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/init.h>
#include <omvek/mm.h>

bool file_caps_enabled = true;

int cap_capable(const cred *c, user_namespace *targ_ns, int cap, unsigned int opts)
{
	(void)opts;
	user_namespace *ns = targ_ns;
	const user_namespace *cred_ns = c->user_namespace;
	for (;;) {
		if (ns == cred_ns)
			return cap_raised(c->effective_caps, cap) ? 0 : -EPERM;
		if (ns->level <= cred_ns->level)
			return -EPERM;
		// The owner of a child namespace holds every capability in it.
		if (ns->parent == cred_ns && ns->owner == c->effective_uid)
			return 0;
		ns = ns->parent;
	}
}

int cap_settime(const void *ts, const void *tz)
{
	(void)ts;
	(void)tz;
	return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}

int cap_ptrace_access_check(task_struct *child, unsigned int mode)
{
	rcu_read_lock();
	const cred *c = current_cred(), *ch = __task_cred(child);
	kernel_cap_t caller_caps = (mode & PTRACE_MODE_FSCREDS) ? c->effective_caps : c->permitted_caps;
	int ret = 0;
	if (!(c->user_namespace == ch->user_namespace && cap_issubset(ch->permitted_caps, caller_caps)) &&
	    !ns_capable(ch->user_namespace, CAP_SYS_PTRACE))
		ret = -EPERM;
	rcu_read_unlock();
	return ret;
}

int cap_ptrace_traceme(task_struct *parent)
{
	rcu_read_lock();
	const cred *c = current_cred(), *pc = __task_cred(parent);
	int ret = 0;
	if (!(c->user_namespace == pc->user_namespace && cap_issubset(c->permitted_caps, pc->permitted_caps)) &&
	    !has_ns_capability(parent, c->user_namespace, CAP_SYS_PTRACE))
		ret = -EPERM;
	rcu_read_unlock();
	return ret;
}

int cap_capget(task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable, kernel_cap_t *permitted)
{
	rcu_read_lock();
	const cred *c = __task_cred(target);
	*effective = c->effective_caps;
	*inheritable = c->inheritable_caps;
	*permitted = c->permitted_caps;
	rcu_read_unlock();
	return 0;
}

cap_state cred_cap_state(const cred *c)
{
	cap_state s = {};
	s.uid = c->real_uid;
	s.euid = c->effective_uid;
	s.suid = c->saved_uid;
	s.fsuid = c->fs_uid;
	s.gid = c->real_gid;
	s.egid = c->effective_gid;
	s.sgid = c->saved_gid;
	s.fsgid = c->fs_gid;
	s.securebits = c->secure_flags;
	s.inheritable = c->inheritable_caps;
	s.permitted = c->permitted_caps;
	s.effective = c->effective_caps;
	s.bounding = c->bounding_caps;
	s.ambient = c->ambient_caps;
	return s;
}

void cred_set_cap_state(cred *c, const cap_state &s)
{
	c->real_uid = s.uid;
	c->effective_uid = s.euid;
	c->saved_uid = s.suid;
	c->fs_uid = s.fsuid;
	c->real_gid = s.gid;
	c->effective_gid = s.egid;
	c->saved_gid = s.sgid;
	c->fs_gid = s.fsgid;
	c->secure_flags = s.securebits;
	c->inheritable_caps = s.inheritable;
	c->permitted_caps = s.permitted;
	c->effective_caps = s.effective;
	c->bounding_caps = s.bounding;
	c->ambient_caps = s.ambient;
}

int cap_capset(cred *new_cred, const cred *old, kernel_cap_t effective, kernel_cap_t inheritable,
	       kernel_cap_t permitted)
{
	cap_state next = cred_cap_state(new_cred);
	int ret = cap_capset_sets(next, cred_cap_state(old), effective, inheritable, permitted);
	if (ret == -EINVAL)
		WARN_ON_ONCE(1);
	if (!ret)
		cred_set_cap_state(new_cred, next);
	return ret;
}

int cap_task_fix_setuid(cred *new_cred, const cred *old, int kind)
{
	cap_state next = cred_cap_state(new_cred);
	kuid_t root = make_kuid(old->user_namespace, 0);
	int ret = cap_fix_setuid_sets(next, cred_cap_state(old), kind, root);
	if (!ret)
		cred_set_cap_state(new_cred, next);
	return ret;
}

int cap_creds_from_file(cred *new_cred, const cred *old, const cap_exec_input *in, cap_exec_result *out,
			const char *comm)
{
	static bool warned_setuid_fcaps;
	if (in->fcaps_result == -EINVAL)
		pr_notice("Invalid argument reading file caps for %s\n", comm);
	cap_state next = cred_cap_state(new_cred);
	int ret = cap_exec_transform(next, cred_cap_state(old), *in, *out);
	if (ret == -EPERM && !cap_ambient_invariant_ok(next))
		WARN_ON_ONCE(1);
	if (out->setuid_fcaps_warning && !warned_setuid_fcaps) {
		warned_setuid_fcaps = true;
		pr_info("warning: `%s' has both setuid-root and effective capabilities. Therefore not raising all capabilities.\n",
			comm);
	}
	if (ret) {
		new_cred->permitted_caps = 0;
		return ret;
	}
	cred_set_cap_state(new_cred, next);
	return 0;
}

// A task whose permitted set lies within the caller's, or the caller holds
// CAP_SYS_NICE over the task's namespace.
static int cap_safe_nice(task_struct *p)
{
	rcu_read_lock();
	const cred *pc = __task_cred(p);
	bool ok = cap_issubset(pc->permitted_caps, current_cred()->permitted_caps) ||
		  ns_capable(pc->user_namespace, CAP_SYS_NICE);
	rcu_read_unlock();
	return ok ? 0 : -EPERM;
}

int cap_task_setscheduler(task_struct *p) { return cap_safe_nice(p); }

int cap_task_setioprio(task_struct *p, int ioprio)
{
	(void)ioprio;
	return cap_safe_nice(p);
}

int cap_task_setnice(task_struct *p, int nice)
{
	(void)nice;
	return cap_safe_nice(p);
}

// Prctl options.
#define PR_GET_KEEPCAPS 7
#define PR_SET_KEEPCAPS 8
#define PR_CAPBSET_READ 23
#define PR_CAPBSET_DROP 24
#define PR_GET_SECUREBITS 27
#define PR_SET_SECUREBITS 28
#define PR_CAP_AMBIENT 47
#define PR_CAP_AMBIENT_IS_SET 1
#define PR_CAP_AMBIENT_RAISE 2
#define PR_CAP_AMBIENT_LOWER 3
#define PR_CAP_AMBIENT_CLEAR_ALL 4

// Commits a copy of the caller's credentials with f applied.
template <typename F>
static long change_creds(F f)
{
	cred *c = prepare_creds();
	if (!c)
		return -ENOMEM;
	f(c);
	return commit_creds(c);
}

long cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	const cred *old = current_cred();
	switch (option) {
	case PR_GET_KEEPCAPS:
		return !!(old->secure_flags & SECBIT_KEEP_CAPS);
	case PR_SET_KEEPCAPS:
		if (arg2 > 1)
			return -EINVAL;
		if (old->secure_flags & SECBIT_KEEP_CAPS_LOCKED)
			return -EPERM;
		return change_creds([&](cred *c) {
			if (arg2)
				c->secure_flags |= SECBIT_KEEP_CAPS;
			else
				c->secure_flags &= ~SECBIT_KEEP_CAPS;
		});
	case PR_CAPBSET_READ:
		if (!cap_valid((int)arg2) || arg2 > CAP_LAST_CAP)
			return -EINVAL;
		return cap_raised(old->bounding_caps, (int)arg2);
	case PR_CAPBSET_DROP:
		if (!ns_capable(old->user_namespace, CAP_SETPCAP))
			return -EPERM;
		if (arg2 > CAP_LAST_CAP)
			return -EINVAL;
		return change_creds([&](cred *c) { c->bounding_caps &= ~cap_bit((int)arg2); });
	case PR_GET_SECUREBITS:
		return old->secure_flags;
	case PR_SET_SECUREBITS: {
		u32 cur = old->secure_flags;
		// Locked bits may not change, set locks may not clear.
		if ((((cur & SECURE_ALL_LOCKS) >> 1) & (cur ^ arg2)) || ((cur & SECURE_ALL_LOCKS) & ~arg2) ||
		    (arg2 & ~(unsigned long)(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) ||
		    cap_capable(old, old->user_namespace, CAP_SETPCAP, CAP_OPT_NONE))
			return -EPERM;
		return change_creds([&](cred *c) { c->secure_flags = (u32)arg2; });
	}
	case PR_CAP_AMBIENT:
		if (arg2 == PR_CAP_AMBIENT_CLEAR_ALL) {
			if (arg3 | arg4 | arg5)
				return -EINVAL;
			return change_creds([](cred *c) { c->ambient_caps = 0; });
		}
		if (arg3 > CAP_LAST_CAP || arg4 || arg5)
			return -EINVAL;
		if (arg2 == PR_CAP_AMBIENT_IS_SET)
			return cap_raised(old->ambient_caps, (int)arg3);
		if (arg2 == PR_CAP_AMBIENT_RAISE) {
			if (!cap_raised(old->permitted_caps, (int)arg3) ||
			    !cap_raised(old->inheritable_caps, (int)arg3) ||
			    (old->secure_flags & SECBIT_NO_CAP_AMBIENT_RAISE))
				return -EPERM;
			return change_creds([&](cred *c) { c->ambient_caps |= cap_bit((int)arg3); });
		}
		if (arg2 == PR_CAP_AMBIENT_LOWER)
			return change_creds([&](cred *c) { c->ambient_caps &= ~cap_bit((int)arg3); });
		return -EINVAL;
	default:
		return -ENOSYS;
	}
}

int cap_vm_enough_memory(mm_struct *mm, long pages)
{
	(void)mm;
	(void)pages;
	return cap_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NOAUDIT) == 0;
}

int cap_mmap_addr(unsigned long addr)
{
	if (addr >= READ_ONCE(mmap_min_addr))
		return 0;
	if (cap_capable(current_cred(), &init_user_ns, CAP_SYS_RAWIO, CAP_OPT_NONE))
		return -EPERM;
	current->flags |= PF_SUPERPRIV;
	return 0;
}

int cap_mmap_file(file *file, unsigned long reqprot, unsigned long prot, unsigned long flags)
{
	(void)file;
	(void)reqprot;
	(void)prot;
	(void)flags;
	return 0;
}

static int __init file_caps_disable(char *value)
{
	(void)value;
	file_caps_enabled = false;
	return 0;
}
__setup("no_file_caps", file_caps_disable);
