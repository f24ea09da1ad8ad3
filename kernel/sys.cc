// Identity system calls of the calling task, process groups and sessions,
// process control, and the exit calls' entry.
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

// --- Process groups and session ids (setsid) --------------------------------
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
		// stand-in(drivers/tty): dropping the controlling terminal.
		group_leader->signal->tty = nullptr;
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
	PR_SET_NAME = 15,
	PR_GET_NAME = 16,
	PR_SET_CHILD_SUBREAPER = 36,
	PR_GET_CHILD_SUBREAPER = 37,
	PR_SET_NO_NEW_PRIVS = 38,
	PR_GET_NO_NEW_PRIVS = 39,
};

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
	default:
		return -EINVAL;
	}
}
