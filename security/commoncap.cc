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
#include <omvek/binfmts.h>
#include <omvek/dcache.h>
#include <omvek/fs.h>
#include <omvek/mount.h>
#include <omvek/spinlock.h>
#include <omvek/string.h>
#include <omvek/user_namespace.h>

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

// --- File capabilities ------------------------------------------------------

// stand-in(fs): extended attributes. Until inodes carry them, the
// "security.capability" values live here, one per inode, attached with
// cap_attach_file_caps; the entry must be detached before the inode goes.
namespace {

struct file_caps_value {
	const inode *owner;
	u8 bytes[XATTR_CAPS_SZ_3 + 4];
	int size;
};

constexpr int max_file_caps_values = 8;
file_caps_value file_caps_values[max_file_caps_values];
DEFINE_SPINLOCK(file_caps_lock);

// Up to len bytes of the value; its size, or -ENODATA.
int read_file_caps_value(const inode *ino, u8 *buf, int len)
{
	spin_lock_guard g(&file_caps_lock);
	for (const file_caps_value &v : file_caps_values) {
		if (v.owner != ino)
			continue;
		int n = v.size < len ? v.size : len;
		memcpy(buf, v.bytes, (size_t)n);
		return n;
	}
	return -ENODATA;
}

} // namespace

int cap_attach_file_caps(const inode *ino, const void *value, int size)
{
	if (size < 0 || size > (int)sizeof(file_caps_value::bytes))
		return -E2BIG;
	spin_lock_guard g(&file_caps_lock);
	file_caps_value *free_slot = nullptr;
	for (file_caps_value &v : file_caps_values) {
		if (v.owner == ino) {
			free_slot = &v;
			break;
		}
		if (!v.owner && !free_slot)
			free_slot = &v;
	}
	if (!value) {
		if (free_slot && free_slot->owner == ino)
			*free_slot = {};
		return 0;
	}
	if (!free_slot)
		return -ENOSPC;
	free_slot->owner = ino;
	memcpy(free_slot->bytes, value, (size_t)size);
	free_slot->size = size;
	return 0;
}

// Whether rootid is uid 0 of the caller's user namespace or of one of its
// ancestors: only such a root's capabilities apply to the caller.
static bool rootid_owns_currentns(kuid_t rootid)
{
	if (!uid_valid(rootid))
		return false;
	for (const user_namespace *ns = current_user_ns(); ns; ns = ns->parent)
		if (from_kuid(ns, rootid) == 0)
			return true;
	return false;
}

int get_vfs_caps_from_disk(mnt_idmap *idmap, const dentry *d, file_caps_record *caps)
{
	// stand-in(fs): id-mapped mounts; every mount maps ids to themselves.
	(void)idmap;
	*caps = {};
	const inode *ino = d ? d_inode(d) : nullptr;
	if (!ino)
		return -ENODATA;
	u8 value[XATTR_CAPS_SZ_3];
	int size = read_file_caps_value(ino, value, sizeof(value));
	if (size < 0)
		return size == -EOPNOTSUPP ? -ENODATA : size;
	int ret = decode_file_caps(value, size, caps);
	if (ret)
		return ret;
	// The stored root is a uid of the file system's namespace, the
	// initial one for every file system here.
	kuid_t root = make_kuid(&init_user_ns, caps->rootid);
	if (!uid_valid(root) || !rootid_owns_currentns(root)) {
		*caps = {};
		return -ENODATA;
	}
	caps->rootid = root;
	return 0;
}

int cap_bprm_creds_from_file(bprm *b, const file *f)
{
	cred *new_cred = b->new_cred;
	const cred *old = current_cred();
	cap_exec_input in = {};
	in.fcaps_result = -ENODATA;
	if (file_caps_enabled && f && !(f->path.mnt && (f->path.mnt->flags & MOUNT_NOSUID)) &&
	    in_userns(&init_user_ns, current_user_ns()))
		in.fcaps_result = get_vfs_caps_from_disk(f->path.mnt ? f->path.mnt->idmap : nullptr, f->path.dentry,
							 &in.fcaps);
	in.root = make_kuid(new_cred->user_namespace, 0);
	in.unsafe = (unsigned int)b->unsafe_mask | (task_no_new_privs(current) ? LSM_UNSAFE_NO_NEW_PRIVS : 0);
	in.tracer_may_ptrace = !(in.unsafe & LSM_UNSAFE_PTRACE) || ptracer_capable(current, new_cred->user_namespace);
	in.caller_may_setuid = ns_capable(new_cred->user_namespace, CAP_SETUID);
	cap_exec_result out;
	int ret = cap_creds_from_file(new_cred, old, &in, &out, b->file_name ? b->file_name : current->comm);
	if (ret)
		return ret;
	if (out.clear_personality)
		b->personality_clear |= PER_CLEAR_ON_SETID;
	if (out.secureexec)
		b->flags |= BPRM_SECURE_MODE;
	return 0;
}
