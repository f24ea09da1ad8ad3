// Capability checks for the current task, another task, an open file or a
// tracer, and the capget/capset system calls.
#include <omvek/capability.h>
#include <omvek/security.h>
#include <omvek/cred.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/pid.h>
#include <omvek/printk.h>
#include <omvek/bug.h>
#include <omvek/rcupdate.h>
#include <omvek/syscalls.h>
#include <omvek/uaccess.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <asm/ptrace.h>

static bool ns_capable_common(user_namespace *ns, int cap, unsigned int opts)
{
	if (unlikely(!cap_valid(cap))) {
		pr_crit("capability: capable() called with invalid cap=%u\n", (unsigned int)cap);
		BUG();
	}
	if (cap_capable(current_cred(), ns, cap, opts) != 0)
		return false;
	current->flags |= PF_SUPERPRIV;
	return true;
}

bool capable(int cap) { return ns_capable_common(&init_user_ns, cap, CAP_OPT_NONE); }
bool ns_capable(user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NONE); }
bool ns_capable_noaudit(user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NOAUDIT); }
bool ns_capable_setid(user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_INSETID); }

bool file_ns_capable(const file *file, user_namespace *ns, int cap)
{
	if (WARN_ON_ONCE(!cap_valid(cap)))
		return false;
	return cap_capable(file->opener_cred, ns, cap, CAP_OPT_NONE) == 0;
}

static bool has_ns_capability_opts(task_struct *t, user_namespace *ns, int cap, unsigned int opts)
{
	rcu_read_lock();
	bool ret = cap_capable(__task_cred(t), ns, cap, opts) == 0;
	rcu_read_unlock();
	return ret;
}

bool has_ns_capability(task_struct *t, user_namespace *ns, int cap)
{
	return has_ns_capability_opts(t, ns, cap, CAP_OPT_NONE);
}

bool has_ns_capability_noaudit(task_struct *t, user_namespace *ns, int cap)
{
	return has_ns_capability_opts(t, ns, cap, CAP_OPT_NOAUDIT);
}

bool has_capability(task_struct *t, int cap) { return has_ns_capability(t, &init_user_ns, cap); }
bool has_capability_noaudit(task_struct *t, int cap) { return has_ns_capability_noaudit(t, &init_user_ns, cap); }

bool privileged_wrt_inode_uidgid(user_namespace *ns, mnt_idmap *idmap, const inode *inode)
{
	// stand-in(fs): id-mapped mounts; every mount maps ids to themselves.
	(void)idmap;
	return kuid_has_mapping(ns, inode->owner_uid) && kgid_has_mapping(ns, inode->owner_gid);
}

bool capable_wrt_inode_uidgid(mnt_idmap *idmap, const inode *inode, int cap)
{
	user_namespace *ns = current_user_ns();
	return ns_capable(ns, cap) && privileged_wrt_inode_uidgid(ns, idmap, inode);
}

bool ptracer_capable(task_struct *tsk, user_namespace *ns)
{
	rcu_read_lock();
	const cred *tracer = rcu_dereference(tsk->tracer_cred);
	bool ret = !tracer || cap_capable(tracer, ns, CAP_SYS_PTRACE, CAP_OPT_NOAUDIT) == 0;
	rcu_read_unlock();
	return ret;
}

// The header's version: the number of data records, or an error (an
// unknown version is answered with the preferred one).
static int cap_validate_magic(user_cap_header __user *header, unsigned int *records)
{
	static bool warned_legacy, warned_v2;
	u32 version;
	if (get_user(version, &header->version))
		return -EFAULT;
	switch (version) {
	case _LINUX_CAPABILITY_VERSION_1:
		if (!warned_legacy) {
			warned_legacy = true;
			pr_info("capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
				current->comm);
		}
		*records = 1;
		return 0;
	case _LINUX_CAPABILITY_VERSION_2:
		if (!warned_v2) {
			warned_v2 = true;
			pr_info("capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
				current->comm);
		}
		*records = 2;
		return 0;
	case _LINUX_CAPABILITY_VERSION_3:
		*records = 2;
		return 0;
	default:
		if (put_user(_LINUX_CAPABILITY_VERSION_3, &header->version))
			return -EFAULT;
		return -EINVAL;
	}
}

long __ia32_sys_capget(entry_register_frame *regs)
{
	auto *header = (user_cap_header __user *)regs->bx;
	auto *dataptr = (user_cap_data __user *)regs->cx;
	unsigned int records = 0;
	int ret = cap_validate_magic(header, &records);
	if (!dataptr)
		return ret == -EINVAL ? 0 : ret;
	if (ret)
		return ret;
	int pid;
	if (get_user(pid, &header->pid))
		return -EFAULT;
	if (pid < 0)
		return -EINVAL;
	kernel_cap_t e, i, p;
	if (pid && pid != __task_pid_nr_ns(current, PIDTYPE_PID, nullptr)) {
		rcu_read_lock();
		task_struct *target = find_task_by_vpid(pid);
		if (!target) {
			rcu_read_unlock();
			return -ESRCH;
		}
		cap_capget(target, &e, &i, &p);
		rcu_read_unlock();
	} else {
		cap_capget(current, &e, &i, &p);
	}
	user_cap_data kdata[2] = {
		{(u32)e, (u32)p, (u32)i},
		{(u32)(e >> 32), (u32)(p >> 32), (u32)(i >> 32)},
	};
	if (copy_to_user(dataptr, kdata, records * sizeof(kdata[0])))
		return -EFAULT;
	return 0;
}

long __ia32_sys_capset(entry_register_frame *regs)
{
	auto *header = (user_cap_header __user *)regs->bx;
	auto *data = (const user_cap_data __user *)regs->cx;
	unsigned int records = 0;
	int ret = cap_validate_magic(header, &records);
	if (ret)
		return ret;
	int pid;
	if (get_user(pid, &header->pid))
		return -EFAULT;
	if (pid && pid != __task_pid_nr_ns(current, PIDTYPE_PID, nullptr))
		return -EPERM;
	user_cap_data kdata[2] = {};
	if (copy_from_user(kdata, data, records * sizeof(kdata[0])))
		return -EFAULT;
	auto join = [&](u32 user_cap_data::*f) {
		return ((u64)(kdata[1].*f & 0x1ff) << 32 | kdata[0].*f) & CAP_VALID_MASK;
	};
	kernel_cap_t effective = join(&user_cap_data::effective);
	kernel_cap_t permitted = join(&user_cap_data::permitted);
	kernel_cap_t inheritable = join(&user_cap_data::inheritable);
	cred *c = prepare_creds();
	if (!c)
		return -ENOMEM;
	ret = cap_capset(c, current_cred(), effective, inheritable, permitted);
	if (ret) {
		abort_creds(c);
		return ret;
	}
	return commit_creds(c);
}
