// Identity system calls of the calling task, process groups and sessions,
// process control, the exit calls' entry, niceness, system names, resource
// limits and usage, and system statistics.
#include <omvek/tty.h>
#include <omvek/personality.h>
#include <omvek/random.h>
#include <omvek/cred.h>
#include <omvek/errno.h>
#include <omvek/security.h>
#include <omvek/uaccess.h>
#include <omvek/sched/signal.h>
#include <omvek/irqflags.h>
#include <omvek/mm_types.h>
#include <omvek/pid.h>
#include <omvek/rcupdate.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/syscalls.h>
#include <omvek/string.h>
#include <omvek/list.h>
#include <asm/ptrace.h>
#include <asm/tlbflush.h>
#include <omvek/capability.h>
#include <omvek/file.h>
#include <omvek/jiffies.h>
#include <omvek/mm.h>
#include <omvek/nsproxy.h>
#include <omvek/resource.h>
#include <omvek/posix-timers.h>
#include <omvek/sched/user.h>
#include <omvek/sprintf.h>
#include <omvek/timekeeping.h>
#include <omvek/utsname.h>
#include <omvek/vmstat.h>
// Last: its per-CPU variable kstat hides the struct of that name.
#include <omvek/kernel_stat.h>

long __ia32_sys_getpid(entry_register_frame *regs)
{
	(void)regs;
	return __task_pid_nr_ns(current, PIDTYPE_TGID, nullptr);
}

long __ia32_sys_gettid(entry_register_frame *regs)
{
	(void)regs;
	return __task_pid_nr_ns(current, PIDTYPE_PID, nullptr);
}

// The parent's process number as the caller's namespace sees it; the
// parent may change under us, so it is read under RCU.
long __ia32_sys_getppid(entry_register_frame *regs)
{
	(void)regs;
	rcu_read_lock();
	task_struct *parent = rcu_dereference(current->real_parent);
	pid_t nr = parent ? __task_pid_nr_ns(parent, PIDTYPE_TGID, nullptr) : 0;
	rcu_read_unlock();
	return nr;
}

// Exit statuses keep their low byte only: exit(300) is seen as 44.
long __ia32_sys_exit(entry_register_frame *regs)
{
	__ia32_sys_exit((int)regs->bx);
}

long __ia32_sys_exit_group(entry_register_frame *regs)
{
	__ia32_sys_exit_group((int)regs->bx);
}

// --- User and group ids -----------------------------------------------------
//
// Every change prepares a copy of the caller's credentials, edits it and
// commits it; permission is CAP_SETUID (CAP_SETGID) over the caller's own
// user namespace, ids are translated through that namespace.

static bool setid_privileged(int cap)
{
	return ns_capable_setid(current_user_ns(), cap);
}

// The real uid changed: the credentials follow with that user's record.
static int set_user(cred *new_cred)
{
	uid_record *u = alloc_uid(new_cred->real_uid);
	if (!u)
		return -EAGAIN;
	free_uid(new_cred->user_record);
	new_cred->user_record = u;
	return 0;
}

// Marks the caller when its new user is over the process limit, so that a
// following exec can refuse.
static void flag_nproc_exceeded(cred *new_cred)
{
	if (new_cred->counts == current_ucounts())
		return;
	if (is_rlimit_overlimit(new_cred->counts, UCOUNT_RLIMIT_NPROC, task_rlimit(current, RLIMIT_NPROC)) &&
	    new_cred->user_record != INIT_USER)
		current->flags |= PF_NPROC_EXCEEDED;
	else
		current->flags &= ~PF_NPROC_EXCEEDED;
}

// The common end of the uid calls.
static long finish_uid_change(cred *new_cred, const cred *old, int kind)
{
	long ret = cap_task_fix_setuid(new_cred, old, kind);
	if (!ret)
		ret = set_cred_ucounts(new_cred);
	if (ret) {
		abort_creds(new_cred);
		return ret;
	}
	flag_nproc_exceeded(new_cred);
	return commit_creds(new_cred);
}

long __sys_setuid(u32 uid)
{
	const cred *old = current_cred();
	kuid_t kuid = make_kuid(old->user_namespace, uid);
	if (!uid_valid(kuid))
		return -EINVAL;
	cred *c = prepare_creds();
	if (!c)
		return -ENOMEM;
	long ret;
	if (setid_privileged(CAP_SETUID)) {
		c->real_uid = c->saved_uid = kuid;
		if (kuid != old->real_uid && (ret = set_user(c)) != 0)
			goto error;
	} else if (kuid != old->real_uid && kuid != old->saved_uid) {
		ret = -EPERM;
		goto error;
	}
	c->effective_uid = c->fs_uid = kuid;
	return finish_uid_change(c, old, LSM_SETID_ID);
error:
	abort_creds(c);
	return ret;
}

long __sys_setreuid(u32 ruid, u32 euid)
{
	const cred *old = current_cred();
	kuid_t kruid = make_kuid(old->user_namespace, ruid), keuid = make_kuid(old->user_namespace, euid);
	if ((ruid != (u32)-1 && !uid_valid(kruid)) || (euid != (u32)-1 && !uid_valid(keuid)))
		return -EINVAL;
	cred *c = prepare_creds();
	if (!c)
		return -ENOMEM;
	long ret = -EPERM;
	if (ruid != (u32)-1) {
		c->real_uid = kruid;
		if (kruid != old->real_uid && kruid != old->effective_uid && !setid_privileged(CAP_SETUID))
			goto error;
	}
	if (euid != (u32)-1) {
		c->effective_uid = keuid;
		if (keuid != old->real_uid && keuid != old->effective_uid && keuid != old->saved_uid &&
		    !setid_privileged(CAP_SETUID))
			goto error;
	}
	if (c->real_uid != old->real_uid && (ret = set_user(c)) != 0)
		goto error;
	if (ruid != (u32)-1 || (euid != (u32)-1 && keuid != old->real_uid))
		c->saved_uid = c->effective_uid;
	c->fs_uid = c->effective_uid;
	return finish_uid_change(c, old, LSM_SETID_RE);
error:
	abort_creds(c);
	return ret;
}

long __sys_setresuid(u32 ruid, u32 euid, u32 suid)
{
	const cred *old = current_cred();
	user_namespace *ns = old->user_namespace;
	kuid_t kr = make_kuid(ns, ruid), ke = make_kuid(ns, euid), ks = make_kuid(ns, suid);
	bool rg = ruid != (u32)-1, eg = euid != (u32)-1, sg = suid != (u32)-1;
	if ((rg && !uid_valid(kr)) || (eg && !uid_valid(ke)) || (sg && !uid_valid(ks)))
		return -EINVAL;
	bool r_ok = !rg || kr == old->real_uid, e_ok = !eg || (ke == old->effective_uid && ke == old->fs_uid),
	     s_ok = !sg || ks == old->saved_uid;
	if (r_ok && e_ok && s_ok)
		return 0;
	auto known = [old](kuid_t id) {
		return id == old->real_uid || id == old->effective_uid || id == old->saved_uid;
	};
	if (((rg && !known(kr)) || (eg && !known(ke)) || (sg && !known(ks))) && !setid_privileged(CAP_SETUID))
		return -EPERM;
	cred *c = prepare_creds();
	if (!c)
		return -ENOMEM;
	if (rg) {
		c->real_uid = kr;
		if (kr != old->real_uid) {
			long ret = set_user(c);
			if (ret) {
				abort_creds(c);
				return ret;
			}
		}
	}
	if (eg)
		c->effective_uid = ke;
	if (sg)
		c->saved_uid = ks;
	c->fs_uid = c->effective_uid;
	return finish_uid_change(c, old, LSM_SETID_RES);
}

long __sys_setfsuid(u32 uid)
{
	const cred *old = current_cred();
	u32 old_fsuid = from_kuid_munged(old->user_namespace, old->fs_uid);
	kuid_t kuid = make_kuid(old->user_namespace, uid);
	if (!uid_valid(kuid))
		return old_fsuid;
	cred *c = prepare_creds();
	if (!c)
		return old_fsuid;
	if ((kuid == old->real_uid || kuid == old->effective_uid || kuid == old->saved_uid ||
	     kuid == old->fs_uid || setid_privileged(CAP_SETUID)) &&
	    kuid != old->fs_uid) {
		c->fs_uid = kuid;
		if (!cap_task_fix_setuid(c, old, LSM_SETID_FS)) {
			(void)commit_creds(c);
			return old_fsuid;
		}
	}
	abort_creds(c);
	return old_fsuid;
}

long __sys_setgid(u32 gid)
{
	const cred *old = current_cred();
	kgid_t kgid = make_kgid(old->user_namespace, gid);
	if (!gid_valid(kgid))
		return -EINVAL;
	cred *c = prepare_creds();
	if (!c)
		return -ENOMEM;
	if (setid_privileged(CAP_SETGID)) {
		c->real_gid = c->effective_gid = c->saved_gid = c->fs_gid = kgid;
	} else if (kgid == old->real_gid || kgid == old->saved_gid) {
		c->effective_gid = c->fs_gid = kgid;
	} else {
		abort_creds(c);
		return -EPERM;
	}
	return commit_creds(c);
}

long __sys_setregid(u32 rgid, u32 egid)
{
	const cred *old = current_cred();
	kgid_t kr = make_kgid(old->user_namespace, rgid), ke = make_kgid(old->user_namespace, egid);
	if ((rgid != (u32)-1 && !gid_valid(kr)) || (egid != (u32)-1 && !gid_valid(ke)))
		return -EINVAL;
	cred *c = prepare_creds();
	if (!c)
		return -ENOMEM;
	if (rgid != (u32)-1) {
		if (kr != old->real_gid && kr != old->effective_gid && !setid_privileged(CAP_SETGID))
			goto error;
		c->real_gid = kr;
	}
	if (egid != (u32)-1) {
		if (ke != old->real_gid && ke != old->effective_gid && ke != old->saved_gid &&
		    !setid_privileged(CAP_SETGID))
			goto error;
		c->effective_gid = ke;
	}
	if (rgid != (u32)-1 || (egid != (u32)-1 && ke != old->real_gid))
		c->saved_gid = c->effective_gid;
	c->fs_gid = c->effective_gid;
	return commit_creds(c);
error:
	abort_creds(c);
	return -EPERM;
}

long __sys_setresgid(u32 rgid, u32 egid, u32 sgid)
{
	const cred *old = current_cred();
	user_namespace *ns = old->user_namespace;
	kgid_t kr = make_kgid(ns, rgid), ke = make_kgid(ns, egid), ks = make_kgid(ns, sgid);
	bool rg = rgid != (u32)-1, eg = egid != (u32)-1, sg = sgid != (u32)-1;
	if ((rg && !gid_valid(kr)) || (eg && !gid_valid(ke)) || (sg && !gid_valid(ks)))
		return -EINVAL;
	if ((!rg || kr == old->real_gid) && (!eg || (ke == old->effective_gid && ke == old->fs_gid)) &&
	    (!sg || ks == old->saved_gid))
		return 0;
	auto known = [old](kgid_t id) {
		return id == old->real_gid || id == old->effective_gid || id == old->saved_gid;
	};
	if (((rg && !known(kr)) || (eg && !known(ke)) || (sg && !known(ks))) && !setid_privileged(CAP_SETGID))
		return -EPERM;
	cred *c = prepare_creds();
	if (!c)
		return -ENOMEM;
	if (rg)
		c->real_gid = kr;
	if (eg)
		c->effective_gid = ke;
	if (sg)
		c->saved_gid = ks;
	c->fs_gid = c->effective_gid;
	return commit_creds(c);
}

long __sys_setfsgid(u32 gid)
{
	const cred *old = current_cred();
	u32 old_fsgid = from_kgid_munged(old->user_namespace, old->fs_gid);
	kgid_t kgid = make_kgid(old->user_namespace, gid);
	if (!gid_valid(kgid))
		return old_fsgid;
	cred *c = prepare_creds();
	if (!c)
		return old_fsgid;
	if ((kgid == old->real_gid || kgid == old->effective_gid || kgid == old->saved_gid ||
	     kgid == old->fs_gid || setid_privileged(CAP_SETGID)) &&
	    kgid != old->fs_gid) {
		c->fs_gid = kgid;
		(void)commit_creds(c);
		return old_fsgid;
	}
	abort_creds(c);
	return old_fsgid;
}

static u32 uid_seen(kuid_t uid) { return from_kuid_munged(current_user_ns(), uid); }
static u32 gid_seen(kgid_t gid) { return from_kgid_munged(current_user_ns(), gid); }

long __ia32_sys_getuid(entry_register_frame *regs) { (void)regs; return uid_seen(current_cred()->real_uid); }
long __ia32_sys_geteuid(entry_register_frame *regs) { (void)regs; return uid_seen(current_cred()->effective_uid); }
long __ia32_sys_getgid(entry_register_frame *regs) { (void)regs; return gid_seen(current_cred()->real_gid); }
long __ia32_sys_getegid(entry_register_frame *regs) { (void)regs; return gid_seen(current_cred()->effective_gid); }

long __ia32_sys_setuid(entry_register_frame *regs) { return __sys_setuid((u32)regs->bx); }
long __ia32_sys_setgid(entry_register_frame *regs) { return __sys_setgid((u32)regs->bx); }
long __ia32_sys_setreuid(entry_register_frame *regs) { return __sys_setreuid((u32)regs->bx, (u32)regs->cx); }
long __ia32_sys_setregid(entry_register_frame *regs) { return __sys_setregid((u32)regs->bx, (u32)regs->cx); }
long __ia32_sys_setresuid(entry_register_frame *regs)
{
	return __sys_setresuid((u32)regs->bx, (u32)regs->cx, (u32)regs->dx);
}
long __ia32_sys_setresgid(entry_register_frame *regs)
{
	return __sys_setresgid((u32)regs->bx, (u32)regs->cx, (u32)regs->dx);
}
long __ia32_sys_setfsuid(entry_register_frame *regs) { return __sys_setfsuid((u32)regs->bx); }
long __ia32_sys_setfsgid(entry_register_frame *regs) { return __sys_setfsgid((u32)regs->bx); }

// Three ids to user memory in order, stopping at the first fault.
template <typename T>
static long put_three(entry_register_frame *regs, u32 a, u32 b, u32 c, T (*narrow)(u32))
{
	if (put_user(narrow(a), (T __user *)regs->bx) || put_user(narrow(b), (T __user *)regs->cx) ||
	    put_user(narrow(c), (T __user *)regs->dx))
		return -EFAULT;
	return 0;
}

static u32 as_is(u32 id) { return id; }
static u16 high2lowuid(u32 id) { return id > 0xffff ? (u16)overflowuid : (u16)id; }
static u16 high2lowgid(u32 id) { return id > 0xffff ? (u16)overflowgid : (u16)id; }
static u32 low2highid(u32 id) { return (u16)id == 0xffff ? (u32)-1 : (u16)id; }

long __ia32_sys_getresuid(entry_register_frame *regs)
{
	const cred *c = current_cred();
	return put_three<u32>(regs, uid_seen(c->real_uid), uid_seen(c->effective_uid), uid_seen(c->saved_uid), as_is);
}

long __ia32_sys_getresgid(entry_register_frame *regs)
{
	const cred *c = current_cred();
	return put_three<u32>(regs, gid_seen(c->real_gid), gid_seen(c->effective_gid), gid_seen(c->saved_gid), as_is);
}

long __ia32_sys_getresuid16(entry_register_frame *regs)
{
	const cred *c = current_cred();
	return put_three<u16>(regs, uid_seen(c->real_uid), uid_seen(c->effective_uid), uid_seen(c->saved_uid),
			      high2lowuid);
}

long __ia32_sys_getresgid16(entry_register_frame *regs)
{
	const cred *c = current_cred();
	return put_three<u16>(regs, gid_seen(c->real_gid), gid_seen(c->effective_gid), gid_seen(c->saved_gid),
			      high2lowgid);
}

long __ia32_sys_getuid16(entry_register_frame *regs) { return high2lowuid((u32)__ia32_sys_getuid(regs)); }
long __ia32_sys_geteuid16(entry_register_frame *regs) { return high2lowuid((u32)__ia32_sys_geteuid(regs)); }
long __ia32_sys_getgid16(entry_register_frame *regs) { return high2lowgid((u32)__ia32_sys_getgid(regs)); }
long __ia32_sys_getegid16(entry_register_frame *regs) { return high2lowgid((u32)__ia32_sys_getegid(regs)); }
long __ia32_sys_setuid16(entry_register_frame *regs) { return __sys_setuid(low2highid((u32)regs->bx)); }
long __ia32_sys_setgid16(entry_register_frame *regs) { return __sys_setgid(low2highid((u32)regs->bx)); }
long __ia32_sys_setreuid16(entry_register_frame *regs)
{
	return __sys_setreuid(low2highid((u32)regs->bx), low2highid((u32)regs->cx));
}
long __ia32_sys_setregid16(entry_register_frame *regs)
{
	return __sys_setregid(low2highid((u32)regs->bx), low2highid((u32)regs->cx));
}
long __ia32_sys_setresuid16(entry_register_frame *regs)
{
	return __sys_setresuid(low2highid((u32)regs->bx), low2highid((u32)regs->cx), low2highid((u32)regs->dx));
}
long __ia32_sys_setresgid16(entry_register_frame *regs)
{
	return __sys_setresgid(low2highid((u32)regs->bx), low2highid((u32)regs->cx), low2highid((u32)regs->dx));
}
long __ia32_sys_setfsuid16(entry_register_frame *regs)
{
	return high2lowuid((u32)__sys_setfsuid(low2highid((u32)regs->bx)));
}
long __ia32_sys_setfsgid16(entry_register_frame *regs)
{
	return high2lowgid((u32)__sys_setfsgid(low2highid((u32)regs->bx)));
}

// Supplementary groups, with entries of 4 (or 2) bytes.
template <typename T>
static long getgroups_common(int gidsetsize, T __user *list)
{
	const group_list *gl = current_cred()->groups;
	int count = gl ? gl->count : 0;
	if (gidsetsize < 0)
		return -EINVAL;
	if (!gidsetsize)
		return count;
	if (gidsetsize < count)
		return -EINVAL;
	for (int i = 0; i < count; i++) {
		u32 id = gid_seen(gl->gid[i]);
		T v = sizeof(T) == 2 ? (T)high2lowgid(id) : (T)id;
		if (put_user(v, list + i))
			return -EFAULT;
	}
	return count;
}

template <typename T>
static long setgroups_common(int gidsetsize, const T __user *list)
{
	if (!setid_privileged(CAP_SETGID) || !userns_may_setgroups(current_user_ns()))
		return -EPERM;
	if ((unsigned int)gidsetsize > 65536)
		return -EINVAL;
	group_list *gl = groups_alloc(gidsetsize);
	if (!gl)
		return -ENOMEM;
	for (int i = 0; i < gidsetsize; i++) {
		T v;
		if (get_user(v, list + i)) {
			put_group_info(gl);
			return -EFAULT;
		}
		u32 id = sizeof(T) == 2 ? low2highid((u32)v) : (u32)v;
		kgid_t kgid = make_kgid(current_user_ns(), id);
		if (!gid_valid(kgid)) {
			put_group_info(gl);
			return -EINVAL;
		}
		gl->gid[i] = kgid;
	}
	groups_sort(gl);
	long ret = set_current_groups(gl);
	put_group_info(gl);
	return ret;
}

long __ia32_sys_getgroups(entry_register_frame *regs)
{
	return getgroups_common<u32>((int)regs->bx, (u32 __user *)regs->cx);
}
long __ia32_sys_setgroups(entry_register_frame *regs)
{
	return setgroups_common<u32>((int)regs->bx, (const u32 __user *)regs->cx);
}
long __ia32_sys_getgroups16(entry_register_frame *regs)
{
	return getgroups_common<u16>((int)regs->bx, (u16 __user *)regs->cx);
}
long __ia32_sys_setgroups16(entry_register_frame *regs)
{
	return setgroups_common<u16>((int)regs->bx, (const u16 __user *)regs->cx);
}

// --- Process-group and session ids (setpgid, setsid) -----------------------
//
// Process-group and sid links change under tasklist_lock written, so a reader
// under the lock (or RCU) sees a process in exactly one group.

long ksys_setpgid(pid_t pid, pid_t pgid)
{
	task_struct *group_leader = current->group_leader;
	if (!pid)
		pid = __task_pid_nr_ns(group_leader, PIDTYPE_PID, nullptr);
	if (!pgid)
		pgid = pid;
	if (pgid < 0)
		return -EINVAL;
	rcu_read_lock();
	write_lock_irq(&tasklist_lock);
	long err = -ESRCH;
	task_struct *p = find_task_by_vpid(pid);
	struct pid *pgrp;
	if (!p)
		goto out;
	err = -EINVAL;
	if (!thread_group_leader(p))
		goto out;
	if (same_thread_group(p->real_parent, group_leader)) {
		err = -EPERM;
		if (task_session(p) != task_session(group_leader))
			goto out;
		err = -EACCES;
		if (!(p->flags & PF_FORKNOEXEC))
			goto out;
	} else {
		err = -ESRCH;
		if (p != group_leader)
			goto out;
	}
	err = -EPERM;
	if (p->signal->leader)
		goto out;
	pgrp = task_pid(p);
	if (pgid != pid) {
		pgrp = find_vpid(pgid);
		task_struct *g = pgrp ? pid_task(pgrp, PIDTYPE_PGID) : nullptr;
		if (!g || task_session(g) != task_session(group_leader))
			goto out;
	}
	if (task_pgrp(p) != pgrp)
		change_pid(p, PIDTYPE_PGID, pgrp);
	err = 0;
out:
	write_unlock_irq(&tasklist_lock);
	rcu_read_unlock();
	return err;
}

// The process-group id or sid of process pid (0: the caller).
static long pid_link_of(pid_t upid, enum pid_type type)
{
	long ret = -ESRCH;
	rcu_read_lock();
	task_struct *p = upid ? find_task_by_vpid(upid) : current;
	pid *link = p ? (type == PIDTYPE_PGID ? task_pgrp(p) : task_session(p)) : nullptr;
	if (link)
		ret = pid_vnr(link);
	rcu_read_unlock();
	return ret;
}

long ksys_setsid(void)
{
	task_struct *group_leader = current->group_leader;
	pid *sid = task_pid(group_leader);
	pid_t session = pid_vnr(sid);
	long err = -EPERM;
	write_lock_irq(&tasklist_lock);
	// A process group with the caller's id already exists: setsid may
	// not make that id a new sid.
	if (!group_leader->signal->leader && !pid_task(sid, PIDTYPE_PGID)) {
		group_leader->signal->leader = true;
		change_pid(group_leader, PIDTYPE_SID, sid);
		change_pid(group_leader, PIDTYPE_PGID, sid);
		proc_clear_tty(group_leader);
		err = session;
	}
	write_unlock_irq(&tasklist_lock);
	return err;
}

long __ia32_sys_setpgid(entry_register_frame *regs) { return ksys_setpgid((pid_t)regs->bx, (pid_t)regs->cx); }
long __ia32_sys_getpgid(entry_register_frame *regs) { return pid_link_of((pid_t)regs->bx, PIDTYPE_PGID); }
long __ia32_sys_getpgrp(entry_register_frame *regs)
{
	(void)regs;
	return pid_link_of(0, PIDTYPE_PGID);
}
long __ia32_sys_getsid(entry_register_frame *regs) { return pid_link_of((pid_t)regs->bx, PIDTYPE_SID); }
long __ia32_sys_setsid(entry_register_frame *regs)
{
	(void)regs;
	return ksys_setsid();
}

// --- Process control ----------------------------------------------------------

// Marks every process below top as having a child subreaper above it; a
// subtree already marked is left as it is.
static void mark_subreaper_descendants(task_struct *top)
{
	read_lock(&tasklist_lock);
	task_struct *parent = top;
	list_head *pos = top->children.next;
	for (;;) {
		if (pos != &parent->children) {
			task_struct *child = list_entry(pos, task_struct, sibling);
			group_signal_state *sig = child->signal;
			if (!sig->has_child_subreaper && !sig->is_child_subreaper) {
				sig->has_child_subreaper = true;
				parent = child;
				pos = child->children.next;
			} else {
				pos = pos->next;
			}
			continue;
		}
		if (parent == top)
			break;
		pos = parent->sibling.next;
		parent = parent->real_parent;
	}
	read_unlock(&tasklist_lock);
}

enum : int {
	PR_SET_PDEATHSIG = 1,
	PR_GET_PDEATHSIG = 2,
	PR_GET_DUMPABLE = 3,
	PR_SET_DUMPABLE = 4,
	PR_GET_TIMING = 13,
	PR_SET_TIMING = 14,
	PR_SET_NAME = 15,
	PR_GET_NAME = 16,
	PR_SET_TIMERSLACK = 29,
	PR_GET_TIMERSLACK = 30,
	PR_TASK_PERF_EVENTS_DISABLE = 31,
	PR_TASK_PERF_EVENTS_ENABLE = 32,
	PR_MCE_KILL = 33,
	PR_MCE_KILL_GET = 34,
	PR_SET_MM = 35,
	PR_SET_CHILD_SUBREAPER = 36,
	PR_GET_CHILD_SUBREAPER = 37,
	PR_SET_NO_NEW_PRIVS = 38,
	PR_GET_NO_NEW_PRIVS = 39,
	PR_SET_THP_DISABLE = 41,
	PR_GET_THP_DISABLE = 42,
	PR_SET_IO_FLUSHER = 57,
	PR_GET_IO_FLUSHER = 58,
	PR_SET_MDWE = 65,
	PR_GET_MDWE = 66,
	PR_GET_AUXV = 0x41555856,
};

// Task flags behind the machine-check kill policy and the I/O-flusher mode.
enum : unsigned int {
	PF_MCE_PROCESS = 0x00000080u,
	PF_MCE_EARLY = 0x08000000u,
	PF_IO_FLUSHER = PF_MEMALLOC_NOIO | PF_LOCAL_THROTTLE,
};

// The saved auxiliary vector as user programs see it: 52 words.
static constexpr size_t auxv_user_bytes = 52 * sizeof(unsigned long);

static long prctl_get_auxv(void __user *addr, unsigned long len)
{
	unsigned long auxv[52] = {};
	mm_struct *mm = current->mm;
	if (mm) {
		static_assert(sizeof(mm->saved_aux) <= sizeof(auxv));
		spin_lock_guard g(&current->alloc_lock);
		memcpy(auxv, mm->saved_aux, sizeof(mm->saved_aux));
	}
	size_t size = len < auxv_user_bytes ? len : auxv_user_bytes;
	if (size && copy_to_user(addr, auxv, size))
		return -EFAULT;
	return (long)auxv_user_bytes;
}

static bool mm_addr_ok(unsigned long addr)
{
	return addr < 0xc0000000ul && addr >= mmap_min_addr;
}

// The address-space layout fields PR_SET_MM may rewrite, in sub-option order.
struct mm_layout {
	unsigned long code_start, code_end, data_start, data_end, stack_start, heap_start, heap_end;
	unsigned long args_start, args_end, envs_start, envs_end;
};

static bool mm_layout_ok(const mm_layout &l)
{
	const unsigned long values[] = {l.code_start, l.code_end, l.data_start, l.data_end, l.stack_start,
					l.heap_start, l.heap_end, l.args_start, l.args_end, l.envs_start, l.envs_end};
	for (unsigned long v : values)
		if (!mm_addr_ok(v))
			return false;
	if (l.code_end <= l.code_start || l.data_end < l.data_start || l.heap_end < l.heap_start ||
	    l.args_end < l.args_start || l.envs_end < l.envs_start)
		return false;
	unsigned long limit = task_rlimit(current, RLIMIT_DATA);
	return limit == RLIM_INFINITY || (l.heap_end - l.heap_start) + (l.data_end - l.data_start) <= limit;
}

static long prctl_set_mm(int opt, unsigned long addr, unsigned long arg4, unsigned long arg5)
{
	enum { CODE_START = 1, CODE_END, DATA_START, DATA_END, STACK_START, HEAP_START, HEAP_END, ARG_START,
	       ARG_END, ENV_START, ENV_END, AUXV, EXE_FILE, MAP, MAP_SIZE };
	if (arg5 || (arg4 && opt != AUXV && opt != MAP && opt != MAP_SIZE))
		return -EINVAL;
	if (!capable(CAP_SYS_RESOURCE))
		return -EPERM;
	mm_struct *mm = current->mm;
	if (opt == EXE_FILE) {
		file *exe = fget((unsigned int)addr);
		if (!exe)
			return -EBADF;
		fput(exe);
		// stand-in(kernel): the executable-file checks and
		// replace_mm_exe_file are not built yet.
		return -EINVAL;
	}
	if (opt == AUXV) {
		if (arg4 > auxv_user_bytes)
			return -EINVAL;
		unsigned long user_auxv[52] = {};
		if (arg4 && copy_from_user(user_auxv, (const void __user *)addr, arg4))
			return -EFAULT;
		user_auxv[50] = user_auxv[51] = 0;
		spin_lock_guard g(&current->alloc_lock);
		// stand-in(mm): the saved vector holds fewer words than the
		// user form; the rest is dropped.
		memcpy(mm->saved_aux, user_auxv, sizeof(mm->saved_aux));
		mm->saved_aux[sizeof(mm->saved_aux) / sizeof(unsigned long) - 1] = 0;
		mm->saved_aux[sizeof(mm->saved_aux) / sizeof(unsigned long) - 2] = 0;
		return 0;
	}
	if (opt == MAP || opt == MAP_SIZE)
		return -EINVAL;
	if (opt < CODE_START || opt > ENV_END)
		return -EINVAL;
	if (!mm_addr_ok(addr))
		return -EINVAL;
	down_read(&mm->mmap_lock);
	vm_area_struct *vma = find_vma(mm, addr);
	long err = 0;
	{
		spin_lock_guard g(&mm->layout_lock);
		mm_layout l = {mm->code_start, mm->code_end, mm->data_start, mm->data_end, mm->stack_start,
			       mm->heap_start, mm->heap_end, mm->args_start, mm->args_end, mm->envs_start,
			       mm->envs_end};
		unsigned long *slot[] = {&l.code_start, &l.code_end, &l.data_start, &l.data_end, &l.stack_start,
					 &l.heap_start, &l.heap_end, &l.args_start, &l.args_end, &l.envs_start,
					 &l.envs_end};
		*slot[opt - 1] = addr;
		if (!mm_layout_ok(l))
			err = -EINVAL;
		else if ((opt == STACK_START || opt >= ARG_START) && !vma)
			err = -EFAULT;
		if (!err) {
			mm->code_start = l.code_start;
			mm->code_end = l.code_end;
			mm->data_start = l.data_start;
			mm->data_end = l.data_end;
			mm->stack_start = l.stack_start;
			mm->heap_start = l.heap_start;
			mm->heap_end = l.heap_end;
			mm->args_start = l.args_start;
			mm->args_end = l.args_end;
			mm->envs_start = l.envs_start;
			mm->envs_end = l.envs_end;
		}
	}
	up_read(&mm->mmap_lock);
	return err;
}

static long prctl_mdwe(bool set, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5)
{
	mm_struct *mm = current->mm;
	auto bits = [mm]() -> unsigned long {
		unsigned long f = READ_ONCE(mm->mm_flags);
		return ((f >> MMF_HAS_MDWE) & 1) | (((f >> MMF_HAS_MDWE_NO_INHERIT) & 1) << 1);
	};
	if (!set) {
		if (a2 || a3 || a4 || a5)
			return -EINVAL;
		return mm ? (long)bits() : 0;
	}
	if ((a2 != 0 && a2 != 1 && a2 != 3) || a3 || a4 || a5)
		return -EINVAL;
	if (!mm)
		return -EINVAL;
	unsigned long cur = bits();
	if (cur && cur != a2)
		return -EPERM;
	if (a2 & 2)
		set_bit(MMF_HAS_MDWE_NO_INHERIT, &mm->mm_flags);
	if (a2 & 1)
		set_bit(MMF_HAS_MDWE, &mm->mm_flags);
	return 0;
}

long __ia32_sys_prctl(entry_register_frame *regs)
{
	int option = (int)regs->bx;
	unsigned long a2 = regs->cx, a3 = regs->dx, a4 = regs->si, a5 = regs->di;
	long ret = cap_task_prctl(option, a2, a3, a4, a5);
	if (ret != -ENOSYS)
		return ret;
	switch (option) {
	case PR_SET_PDEATHSIG:
		if (a2 > _NSIG)
			return -EINVAL;
		current->pdeath_signal = (int)a2;
		return 0;
	case PR_GET_PDEATHSIG:
		return put_user(current->pdeath_signal, (int __user *)a2);
	case PR_SET_NAME: {
		char comm[TASK_COMM_LEN] = {};
		if (strncpy_from_user(comm, (const char __user *)a2, sizeof(comm) - 1) < 0)
			return -EFAULT;
		spin_lock_guard g(&current->alloc_lock);
		memcpy(current->comm, comm, sizeof(comm));
		return 0;
	}
	case PR_GET_NAME: {
		char comm[TASK_COMM_LEN];
		{
			spin_lock_guard g(&current->alloc_lock);
			memcpy(comm, current->comm, sizeof(comm));
		}
		comm[sizeof(comm) - 1] = 0;
		return copy_to_user((void __user *)a2, comm, sizeof(comm)) ? -EFAULT : 0;
	}
	case PR_SET_CHILD_SUBREAPER:
		current->signal->is_child_subreaper = a2 != 0;
		if (a2)
			mark_subreaper_descendants(current);
		return 0;
	case PR_GET_CHILD_SUBREAPER:
		return put_user((int)current->signal->is_child_subreaper, (int __user *)a2);
	case PR_SET_NO_NEW_PRIVS:
		if (a2 != 1 || a3 || a4 || a5)
			return -EINVAL;
		task_set_no_new_privs(current);
		return 0;
	case PR_GET_NO_NEW_PRIVS:
		if (a2 || a3 || a4 || a5)
			return -EINVAL;
		return task_no_new_privs(current) ? 1 : 0;
	case PR_GET_DUMPABLE:
		return current->mm ? (long)(current->mm->mm_flags & 3) : 0;
	case PR_SET_DUMPABLE:
		if (a2 != 0 && a2 != 1)
			return -EINVAL;
		if (current->mm) {
			// The dump mode lives in the low two bits of the flags word.
			unsigned long *flags = &current->mm->mm_flags, old = READ_ONCE(*flags), want;
			do {
				want = (old & ~3ul) | a2;
			} while (!__atomic_compare_exchange_n(flags, &old, want, false, __ATOMIC_SEQ_CST,
							      __ATOMIC_SEQ_CST));
		}
		return 0;
	case PR_GET_TIMING:
		return 0;
	case PR_SET_TIMING:
		return a2 ? -EINVAL : 0;
	case PR_SET_TIMERSLACK:
		if (current->policy == SCHED_FIFO || current->policy == SCHED_RR || current->policy == SCHED_DEADLINE)
			return 0;
		current->timer_slack_ns = a2 ? a2 : current->default_timer_slack_ns;
		return 0;
	case PR_GET_TIMERSLACK:
		return (long)current->timer_slack_ns;
	case PR_TASK_PERF_EVENTS_DISABLE:
	case PR_TASK_PERF_EVENTS_ENABLE:
		// stand-in(kernel/events): no task has performance events yet.
		return 0;
	case PR_MCE_KILL:
		if (a4 || a5)
			return -EINVAL;
		if (a2 == 0) {
			if (a3)
				return -EINVAL;
			current->flags &= ~PF_MCE_PROCESS;
			return 0;
		}
		if (a2 != 1)
			return -EINVAL;
		current->flags |= PF_MCE_PROCESS;
		if (a3 == 1)
			current->flags |= PF_MCE_EARLY;
		else if (a3 == 0)
			current->flags &= ~PF_MCE_EARLY;
		else if (a3 == 2)
			current->flags &= ~(PF_MCE_EARLY | PF_MCE_PROCESS);
		else
			return -EINVAL;
		return 0;
	case PR_MCE_KILL_GET:
		if (a2 || a3 || a4 || a5)
			return -EINVAL;
		if (current->flags & PF_MCE_PROCESS)
			return (current->flags & PF_MCE_EARLY) ? 1 : 0;
		return 2;
	case PR_SET_MM:
		return prctl_set_mm((int)a2, a3, a4, a5);
	case PR_SET_THP_DISABLE: {
		if (a3 || a4 || a5)
			return -EINVAL;
		mm_struct *mm = current->mm;
		if (!mm)
			return -EINVAL;
		if (down_write_killable(&mm->mmap_lock))
			return -EINTR;
		if (a2)
			set_bit(MMF_DISABLE_THP, &mm->mm_flags);
		else
			clear_bit(MMF_DISABLE_THP, &mm->mm_flags);
		up_write(&mm->mmap_lock);
		return 0;
	}
	case PR_GET_THP_DISABLE:
		if (a2 || a3 || a4 || a5)
			return -EINVAL;
		return current->mm ? (long)((current->mm->mm_flags >> MMF_DISABLE_THP) & 1) : 0;
	case PR_SET_IO_FLUSHER:
		if (!capable(CAP_SYS_RESOURCE))
			return -EPERM;
		if (a3 || a4 || a5)
			return -EINVAL;
		if (a2 == 1)
			current->flags |= PF_IO_FLUSHER;
		else if (a2 == 0)
			current->flags &= ~PF_IO_FLUSHER;
		else
			return -EINVAL;
		return 0;
	case PR_GET_IO_FLUSHER:
		if (!capable(CAP_SYS_RESOURCE))
			return -EPERM;
		if (a2 || a3 || a4 || a5)
			return -EINVAL;
		return (current->flags & PF_IO_FLUSHER) == PF_IO_FLUSHER;
	case PR_SET_MDWE:
		return prctl_mdwe(true, a2, a3, a4, a5);
	case PR_GET_MDWE:
		return prctl_mdwe(false, a2, a3, a4, a5);
	case PR_GET_AUXV:
		if (a4 || a5)
			return -EINVAL;
		return prctl_get_auxv((void __user *)a2, a3);
	// stand-in(kernel): seccomp (21, 22), the time-stamp counter mode (25,
	// 26), speculation control (52, 53) and system-call user dispatch (59)
	// answer -EINVAL until their owners exist.
	default:
		return -EINVAL;
	}
}

// --- Niceness of processes, groups and users ----------------------------------

enum : int { PRIO_PROCESS = 0, PRIO_PGRP = 1, PRIO_USER = 2 };

// One target of setpriority: the caller must own it (effective uid equal
// to its real or effective uid) or hold CAP_SYS_NICE over its namespace;
// lowering the niceness also needs the target's nice limit.
static int set_one_prio(task_struct *p, int niceval, int error)
{
	const cred *c = current_cred(), *pc = p->objective_cred;
	if (!(pc->real_uid == c->effective_uid) && !(pc->effective_uid == c->effective_uid) &&
	    !ns_capable(pc->user_namespace, CAP_SYS_NICE))
		return -EPERM;
	if (niceval < task_nice(p) && !can_nice(p, niceval))
		return -EACCES;
	int no_nice = cap_task_setnice(p, niceval);
	if (no_nice)
		return no_nice;
	if (error == -ESRCH)
		error = 0;
	set_user_nice(p, niceval);
	return error;
}

// Calls fn on every target of (which, who); returns the folded result,
// starting from -ESRCH. fn(p, acc) returns the new accumulator.
template <typename Fn>
static long for_each_prio_target(int which, int who, long acc, Fn fn)
{
	if (which < PRIO_PROCESS || which > PRIO_USER)
		return -EINVAL;
	rcu_read_lock();
	read_lock(&tasklist_lock);
	switch (which) {
	case PRIO_PROCESS: {
		task_struct *p = who ? find_task_by_vpid(who) : current;
		if (p)
			acc = fn(p, acc);
		break;
	}
	case PRIO_PGRP: {
		pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
		task_struct *p;
		for_each_pid_task(pgrp, PIDTYPE_PGID, p) {
			task_struct *t;
			for_each_thread(p, t)
				acc = fn(t, acc);
		}
		break;
	}
	case PRIO_USER: {
		kuid_t uid = current_cred()->real_uid;
		if (who)
			uid = make_kuid(current_user_ns(), (u32)who);
		uid_record *user = nullptr;
		if (uid != current_cred()->real_uid) {
			user = find_user(uid);
			if (!user)
				break;
		}
		task_struct *g;
		list_for_each_entry(g, &init_task.tasks, tasks) {
			task_struct *t;
			for_each_thread(g, t) {
				if ((t->objective_cred->real_uid == uid) && __task_pid_nr_ns(t, PIDTYPE_PID, nullptr))
					acc = fn(t, acc);
			}
		}
		if (user)
			free_uid(user);
		break;
	}
	}
	read_unlock(&tasklist_lock);
	rcu_read_unlock();
	return acc;
}

long __ia32_sys_setpriority(entry_register_frame *regs)
{
	int which = (int)regs->bx, who = (int)regs->cx, niceval = (int)regs->dx;
	if (niceval < -20)
		niceval = -20;
	if (niceval > 19)
		niceval = 19;
	// A later success does not clear an earlier failure.
	return for_each_prio_target(which, who, -ESRCH,
				    [niceval](task_struct *p, long acc) { return (long)set_one_prio(p, niceval, (int)acc); });
}

long __ia32_sys_getpriority(entry_register_frame *regs)
{
	// 20 - niceness (1..40), so that no result looks like an error.
	return for_each_prio_target((int)regs->bx, (int)regs->cx, -ESRCH, [](task_struct *p, long acc) {
		long v = 20 - task_nice(p);
		return v > acc ? v : acc;
	});
}

long __ia32_sys_nice(entry_register_frame *regs)
{
	long increment = (long)regs->bx;
	if (increment < -40)
		increment = -40;
	if (increment > 40)
		increment = 40;
	long nice = task_nice(current) + increment;
	if (nice < -20)
		nice = -20;
	if (nice > 19)
		nice = 19;
	if (increment < 0 && !can_nice(current, (int)nice))
		return -EPERM;
	int ret = cap_task_setnice(current, (int)nice);
	if (ret)
		return ret;
	set_user_nice(current, nice);
	return 0;
}

// --- System names -------------------------------------------------------------

static unsigned int current_personality(void)
{
	return current->personality;
}

enum : unsigned int { PER_LINUX32 = 8u };

// With UNAME26 the release reads as 2.6.(60 + minor) followed by whatever
// comes after the third number of the real release.
static int override_release(char __user *release, size_t len)
{
	if (!(current_personality() & UNAME26))
		return 0;
	const char *rest = UTS_RELEASE;
	char buf[65];
	unsigned int v = 0;
	int ndots = 0;
	for (size_t i = 0; i < sizeof(UTS_RELEASE); i++) {
		char c = UTS_RELEASE[i];
		if (c >= '0' && c <= '9' && ndots == 1)
			v = v * 10 + (unsigned int)(c - '0');
		if (c == '.') {
			ndots++;
			if (ndots == 3) {
				rest = &UTS_RELEASE[i];
				break;
			}
		} else if (c < '0' || c > '9') {
			rest = &UTS_RELEASE[i];
			break;
		}
	}
	v = 60 + v;
	if (len < 1)
		len = 1;
	if (len > sizeof(buf))
		len = sizeof(buf);
	int n = snprintf(buf, len, "2.6.%u%s", v, rest);
	size_t copy = (size_t)n + 1 < len ? (size_t)n + 1 : len;
	return copy_to_user(release, buf, copy) ? -EFAULT : 0;
}

static int override_architecture(char __user *machine)
{
	if (current_personality() != PER_LINUX32)
		return 0;
	static const char i686[7] = "i686";
	return copy_to_user(machine, i686, sizeof(i686)) ? -EFAULT : 0;
}

static void read_utsname(new_utsname *tmp)
{
	down_read(&uts_sem);
	memcpy(tmp, utsname(), sizeof(*tmp));
	up_read(&uts_sem);
}

long __ia32_sys_newuname(entry_register_frame *regs)
{
	auto *name = (new_utsname __user *)regs->bx;
	new_utsname tmp;
	read_utsname(&tmp);
	if (copy_to_user(name, &tmp, sizeof(tmp)))
		return -EFAULT;
	if (override_release(name->release, sizeof(name->release)) || override_architecture(name->machine))
		return -EFAULT;
	return 0;
}

long __ia32_sys_uname(entry_register_frame *regs)
{
	auto *name = (old_utsname __user *)regs->bx;
	if (!name)
		return -EFAULT;
	new_utsname tmp;
	read_utsname(&tmp);
	if (copy_to_user(name, &tmp, sizeof(*name)))
		return -EFAULT;
	if (override_release(name->release, sizeof(name->release)) || override_architecture(name->machine))
		return -EFAULT;
	return 0;
}

long __ia32_sys_olduname(entry_register_frame *regs)
{
	auto *name = (oldold_utsname __user *)regs->bx;
	if (!name)
		return -EFAULT;
	new_utsname tmp;
	read_utsname(&tmp);
	oldold_utsname tmp9;
	memset(&tmp9, 0, sizeof(tmp9));
	memcpy(tmp9.sysname, tmp.sysname, 8);
	memcpy(tmp9.nodename, tmp.nodename, 8);
	memcpy(tmp9.release, tmp.release, 8);
	memcpy(tmp9.version, tmp.version, 8);
	memcpy(tmp9.machine, tmp.machine, 8);
	if (copy_to_user(name, &tmp9, sizeof(tmp9)))
		return -EFAULT;
	if (override_architecture(name->machine) || override_release(name->release, sizeof(name->release)))
		return -EFAULT;
	return 0;
}

// Host name (entry 4) or domain name (entry 5) of the caller's namespace.
static long set_uts_field(const char __user *name, int len, bool host)
{
	if (!ns_capable(current->nsproxy->uts->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (len < 0 || len > __NEW_UTS_LEN)
		return -EINVAL;
	char tmp[__NEW_UTS_LEN];
	if (copy_from_user(tmp, name, (size_t)len))
		return -EFAULT;
	add_device_randomness(tmp, (size_t)len);
	down_write(&uts_sem);
	char *field = host ? utsname()->nodename : utsname()->domainname;
	memcpy(field, tmp, (size_t)len);
	memset(field + len, 0, __NEW_UTS_LEN + 1 - (size_t)len);
	up_write(&uts_sem);
	uts_proc_notify(host ? 4 : 5);
	return 0;
}

long __ia32_sys_sethostname(entry_register_frame *regs)
{
	return set_uts_field((const char __user *)regs->bx, (int)regs->cx, true);
}

long __ia32_sys_setdomainname(entry_register_frame *regs)
{
	return set_uts_field((const char __user *)regs->bx, (int)regs->cx, false);
}

// --- Processor, system statistics and process times ---------------------------

long __ia32_sys_getcpu(entry_register_frame *regs)
{
	auto *cpup = (unsigned int __user *)regs->bx, *nodep = (unsigned int __user *)regs->cx;
	unsigned int cpu = raw_smp_processor_id();
	if (cpup && put_user(cpu, cpup))
		return -EFAULT;
	if (nodep && put_user(0u, nodep))
		return -EFAULT;
	return 0;
}

struct sysinfo_record {
	s32 uptime;
	u32 loads[3];
	u32 totalram, freeram, sharedram, bufferram;
	u32 totalswap, freeswap;
	u16 procs;
	u16 pad;
	u32 totalhigh, freehigh;
	u32 mem_unit;
	char _f[8];
};
static_assert(sizeof(sysinfo_record) == 64);
static_assert(__builtin_offsetof(sysinfo_record, procs) == 40 && __builtin_offsetof(sysinfo_record, mem_unit) == 52);

static void do_sysinfo(sysinfo_record *info)
{
	memset(info, 0, sizeof(*info));
	u64 boot_ns = (u64)ktime_get_boottime();
	u64 secs = boot_ns / 1000000000ull;
	if (boot_ns % 1000000000ull)
		secs++;
	info->uptime = (s32)secs;
	// Loads in 16 fraction bits, from the scheduler's 11.
	unsigned long loads[3];
	get_avenrun(loads, 0, 16 - 11);
	for (int i = 0; i < 3; i++)
		info->loads[i] = (u32)loads[i];
	info->procs = (u16)nr_threads;
	info->totalram = (u32)totalram_pages();
	info->freeram = (u32)global_zone_page_state(NR_FREE_PAGES);
	info->totalhigh = (u32)totalhigh_pages();
	// stand-in(mm): shared, buffer, free high memory and swap amounts.
	info->mem_unit = PAGE_SIZE;

	// In bytes when the totals still fit in 32 bits after scaling.
	u32 mem_total = info->totalram + info->totalswap;
	if (mem_total < info->totalram || mem_total < info->totalswap)
		return;
	unsigned int bitcount = 0;
	for (u32 unit = info->mem_unit; unit > 1; unit >>= 1) {
		bitcount++;
		u32 prev = mem_total;
		mem_total <<= 1;
		if (mem_total < prev)
			return;
	}
	info->mem_unit = 1;
	info->totalram <<= bitcount;
	info->freeram <<= bitcount;
	info->sharedram <<= bitcount;
	info->bufferram <<= bitcount;
	info->totalswap <<= bitcount;
	info->freeswap <<= bitcount;
	info->totalhigh <<= bitcount;
	info->freehigh <<= bitcount;
}

long __ia32_sys_sysinfo(entry_register_frame *regs)
{
	sysinfo_record val;
	do_sysinfo(&val);
	return copy_to_user((void __user *)regs->bx, &val, sizeof(val)) ? -EFAULT : 0;
}

// User and system time of one thread from its run time. The tick's split
// between the two is scaled to the precise run time; without any split
// everything counts as user time.
static void split_runtime(u64 utime, u64 stime, u64 rtime, u64 *ut, u64 *st)
{
	if (!stime) {
		*ut = rtime;
		*st = 0;
		return;
	}
	if (!utime) {
		*ut = 0;
		*st = rtime;
		return;
	}
	u64 total = utime + stime;
	// Scale in reduced precision: rtime * stime / total without overflow.
	while (rtime > 0xffffffffull || stime > 0xffffffffull) {
		rtime >>= 1;
		stime >>= 1;
		total >>= 1;
	}
	u64 s = total ? rtime * stime / total : 0;
	*st = s;
	*ut = rtime - s;
}

void task_cputime_adjusted(task_struct *t, u64 *ut, u64 *st)
{
	split_runtime(t->utime, t->stime, t->se.sum_exec_runtime, ut, st);
}

// The process's times: exited threads' totals plus every live thread.
void thread_group_cputime_adjusted(task_struct *p, u64 *ut, u64 *st)
{
	group_signal_state *sig = p->signal;
	u64 utime = sig->utime, stime = sig->stime, rtime = sig->sum_sched_runtime;
	rcu_read_lock();
	task_struct *t;
	for_each_thread(p, t) {
		utime += t->utime;
		stime += t->stime;
		rtime += t->se.sum_exec_runtime;
	}
	rcu_read_unlock();
	split_runtime(utime, stime, rtime, ut, st);
}

struct tms_record {
	s32 tms_utime, tms_stime, tms_cutime, tms_cstime;
};

long __ia32_sys_times(entry_register_frame *regs)
{
	auto *tbuf = (tms_record __user *)regs->bx;
	if (tbuf) {
		u64 ut, st;
		thread_group_cputime_adjusted(current, &ut, &st);
		tms_record tmp;
		unsigned long flags;
		spin_lock_irqsave(&current->sighand->siglock, flags);
		u64 cut = current->signal->cutime, cst = current->signal->cstime;
		spin_unlock_irqrestore(&current->sighand->siglock, flags);
		tmp.tms_utime = (s32)nsec_to_clock_t(ut);
		tmp.tms_stime = (s32)nsec_to_clock_t(st);
		tmp.tms_cutime = (s32)nsec_to_clock_t(cut);
		tmp.tms_cstime = (s32)nsec_to_clock_t(cst);
		if (copy_to_user(tbuf, &tmp, sizeof(tmp)))
			return -EFAULT;
	}
	return (long)jiffies_64_to_clock_t(get_jiffies_64());
}

// --- Resource limits ----------------------------------------------------------

int do_prlimit(task_struct *tsk, unsigned int resource, rlimit *new_rlim, rlimit *old_rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	if (new_rlim) {
		if (new_rlim->rlim_cur > new_rlim->rlim_max)
			return -EINVAL;
		if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > sysctl_nr_open)
			return -EPERM;
	}
	task_struct *leader = tsk->group_leader;
	rlimit *rlim = &tsk->signal->rlim[resource];
	int ret = 0;
	{
		spin_lock_guard g(&leader->alloc_lock);
		if (new_rlim && new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE))
			ret = -EPERM;
		if (!ret) {
			if (old_rlim)
				*old_rlim = *rlim;
			if (new_rlim) {
				WRITE_ONCE(rlim->rlim_cur, new_rlim->rlim_cur);
				WRITE_ONCE(rlim->rlim_max, new_rlim->rlim_max);
			}
		}
	}
	// A finite CPU limit arms the process CPU-time timer.
	if (!ret && new_rlim && resource == RLIMIT_CPU && new_rlim->rlim_cur != RLIM_INFINITY)
		(void)update_rlimit_cpu(leader, new_rlim->rlim_cur);
	return ret;
}

static long getrlimit_common(unsigned int resource, rlimit __user *dst, bool clip)
{
	rlimit value;
	int ret = do_prlimit(current, resource, nullptr, &value);
	if (ret)
		return ret;
	if (clip) {
		// The first ABI's limits are signed: infinity reads as 0x7fffffff.
		if (value.rlim_cur > 0x7fffffff)
			value.rlim_cur = 0x7fffffff;
		if (value.rlim_max > 0x7fffffff)
			value.rlim_max = 0x7fffffff;
	}
	return copy_to_user(dst, &value, sizeof(value)) ? -EFAULT : 0;
}

long __ia32_sys_getrlimit(entry_register_frame *regs)
{
	return getrlimit_common((unsigned int)regs->bx, (rlimit __user *)regs->cx, false);
}

long __ia32_sys_old_getrlimit(entry_register_frame *regs)
{
	return getrlimit_common((unsigned int)regs->bx, (rlimit __user *)regs->cx, true);
}

long __ia32_sys_setrlimit(entry_register_frame *regs)
{
	rlimit value;
	if (copy_from_user(&value, (const rlimit __user *)regs->cx, sizeof(value)))
		return -EFAULT;
	return do_prlimit(current, (unsigned int)regs->bx, &value, nullptr);
}

// Another process's limits: the caller's real ids must be all of the
// target's, or it needs CAP_SYS_RESOURCE over the target's namespace.
static bool check_prlimit_permission(task_struct *task)
{
	const cred *c = current_cred(), *tc = task->objective_cred;
	if (current == task)
		return true;
	if ((c->real_uid == tc->effective_uid) && (c->real_uid == tc->saved_uid) &&
	    (c->real_uid == tc->real_uid) && (c->real_gid == tc->effective_gid) &&
	    (c->real_gid == tc->saved_gid) && (c->real_gid == tc->real_gid))
		return true;
	return ns_capable(tc->user_namespace, CAP_SYS_RESOURCE);
}

long __ia32_sys_prlimit64(entry_register_frame *regs)
{
	pid_t upid = (pid_t)regs->bx;
	unsigned int resource = (unsigned int)regs->cx;
	auto *new_rlim = (const rlimit64 __user *)regs->dx;
	auto *old_rlim = (rlimit64 __user *)regs->si;
	rlimit new_value, old_value;
	if (new_rlim) {
		rlimit64 v;
		if (copy_from_user(&v, new_rlim, sizeof(v)))
			return -EFAULT;
		new_value.rlim_cur = v.rlim_cur >= RLIM_INFINITY ? RLIM_INFINITY : (unsigned long)v.rlim_cur;
		new_value.rlim_max = v.rlim_max >= RLIM_INFINITY ? RLIM_INFINITY : (unsigned long)v.rlim_max;
	}
	rcu_read_lock();
	task_struct *tsk = upid ? find_task_by_vpid(upid) : current;
	if (!tsk) {
		rcu_read_unlock();
		return -ESRCH;
	}
	if (!check_prlimit_permission(tsk)) {
		rcu_read_unlock();
		return -EPERM;
	}
	get_task_struct(tsk);
	rcu_read_unlock();
	bool other = !same_thread_group(tsk, current);
	int ret = 0;
	if (other) {
		read_lock(&tasklist_lock);
		if (!tsk->sighand)
			ret = -ESRCH;
	}
	if (!ret)
		ret = do_prlimit(tsk, resource, new_rlim ? &new_value : nullptr, old_rlim ? &old_value : nullptr);
	if (other)
		read_unlock(&tasklist_lock);
	put_task_struct(tsk);
	if (!ret && old_rlim) {
		rlimit64 out;
		out.rlim_cur = old_value.rlim_cur == RLIM_INFINITY ? RLIM64_INFINITY : old_value.rlim_cur;
		out.rlim_max = old_value.rlim_max == RLIM_INFINITY ? RLIM64_INFINITY : old_value.rlim_max;
		if (copy_to_user(old_rlim, &out, sizeof(out)))
			ret = -EFAULT;
	}
	return ret;
}

// --- Resource usage -----------------------------------------------------------

static unsigned long mm_resident_pages(mm_struct *mm)
{
	long total = 0;
	static constexpr int counted[] = {MM_FILEPAGES, MM_ANONPAGES, MM_SHMEMPAGES};
	for (int m : counted) {
		long v = mm_counter_read(mm, m);
		if (v > 0)
			total += v;
	}
	return (unsigned long)total;
}

static void ns_to_timeval(u64 ns, old_timeval32 *tv)
{
	tv->tv_sec = (s32)(ns / 1000000000ull);
	tv->tv_usec = (s32)((ns % 1000000000ull) / 1000);
}

// stand-in(mm): fault counters per task, and the largest resident set of
// the process and of its reaped children, are not kept yet; faults read 0
// and the resident set comes from the live address space only.
void getrusage(task_struct *p, int who, rusage *out)
{
	static_assert(sizeof(rusage) == sizeof(rusage_fields));
	rusage_fields fields, *r = &fields;
	memset(r, 0, sizeof(*r));
	u64 utime = 0, stime = 0;
	unsigned long maxrss = 0;
	long nvcsw = 0, nivcsw = 0;
	if (who == RUSAGE_THREAD) {
		task_cputime_adjusted(p, &utime, &stime);
		nvcsw = (long)p->nvcsw;
		nivcsw = (long)p->nivcsw;
	} else {
		group_signal_state *sig = p->signal;
		unsigned long flags;
		spin_lock_irqsave(&p->sighand->siglock, flags);
		if (who == RUSAGE_CHILDREN || who == RUSAGE_BOTH) {
			utime = sig->cutime;
			stime = sig->cstime;
			nvcsw = (long)sig->cnvcsw;
			nivcsw = (long)sig->cnivcsw;
		}
		if (who != RUSAGE_CHILDREN) {
			nvcsw += (long)sig->nvcsw;
			nivcsw += (long)sig->nivcsw;
			task_struct *t;
			for_each_thread(p, t) {
				nvcsw += (long)t->nvcsw;
				nivcsw += (long)t->nivcsw;
			}
		}
		spin_unlock_irqrestore(&p->sighand->siglock, flags);
		if (who == RUSAGE_CHILDREN)
			goto out;
		u64 ut, st;
		thread_group_cputime_adjusted(p, &ut, &st);
		utime += ut;
		stime += st;
	}
	if (p->mm) {
		mm_struct *mm = p->mm;
		unsigned long rss = mm_resident_pages(mm);
		maxrss = mm->rss_high_water > rss ? mm->rss_high_water : rss;
	}
out:
	ns_to_timeval(utime, &r->ru_utime);
	ns_to_timeval(stime, &r->ru_stime);
	r->ru_maxrss = (s32)(maxrss * (PAGE_SIZE / 1024));
	r->ru_nvcsw = (s32)nvcsw;
	r->ru_nivcsw = (s32)nivcsw;
	memcpy(out, r, sizeof(*out));
}

long __ia32_sys_getrusage(entry_register_frame *regs)
{
	int who = (int)regs->bx;
	if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
		return -EINVAL;
	rusage r;
	getrusage(current, who, &r);
	return copy_to_user((void __user *)regs->cx, &r, sizeof(r)) ? -EFAULT : 0;
}
