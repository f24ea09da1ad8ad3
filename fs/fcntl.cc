// fcntl and fcntl64: duplicating descriptors, descriptor and status flags,
// the lock commands, the per-inode write hint, and signal-driven I/O: the
// file's signal owner and the notification lists event sources keep.
#include <omvek/fsnotify.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/shmem_fs.h>
#include <omvek/fdtable.h>
#include <omvek/file.h>
#include <omvek/filelock.h>
#include <omvek/fs.h>
#include "internal.h"
#include <omvek/mount.h>
#include <omvek/namei.h>
#include <omvek/pid.h>
#include <omvek/pipe_fs_i.h>
#include <omvek/cred.h>
#include <omvek/init.h>
#include <omvek/printk.h>
#include <omvek/rcupdate.h>
#include <omvek/slab.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/syscalls.h>
#include <omvek/uaccess.h>
#include <asm/ptrace.h>

#define F_DUPFD		0
#define F_GETFD		1
#define F_SETFD		2
#define F_GETFL		3
#define F_SETFL		4
#define F_SETOWN	8
#define F_GETOWN	9
#define F_SETSIG	10
#define F_GETSIG	11
#define F_SETOWN_EX	15
#define F_GETOWN_EX	16
#define F_NOTIFY	1026
#define F_DUPFD_CLOEXEC	1030
#define F_GET_RW_HINT	1035
#define F_SET_RW_HINT	1036
#define FD_CLOEXEC	1

// ---- Signal owners ------------------------------------------------------------

namespace {

enum pid_type owner_pid_type(int kind)
{
	switch (kind) {
	case F_OWNER_TID:
		return PIDTYPE_PID;
	case F_OWNER_PGRP:
		return PIDTYPE_PGID;
	default:
		return PIDTYPE_TGID;
	}
}

} // namespace

void __f_setown(file *filp, pid *who, int kind, bool force)
{
	fown_struct *fown = &filp->sig_owner;
	write_lock_irq(&fown->owner_lock);
	if (force || !fown->owner_pid) {
		put_pid(fown->owner_pid);
		fown->owner_pid = who ? get_pid(who) : nullptr;
		fown->owner_pid_kind = kind;
		if (who) {
			const cred *c = current_cred();
			fown->owner_uid = c->real_uid;
			fown->owner_euid = c->effective_uid;
		}
	}
	write_unlock_irq(&fown->owner_lock);
}

int f_setown(file *filp, int who, bool force)
{
	int kind = F_OWNER_PID;
	if (who < 0) {
		// The most negative value has no group to name.
		if (who == (int)0x80000000)
			return -EINVAL;
		kind = F_OWNER_PGRP;
		who = -who;
	}
	int ret = 0;
	rcu_read_lock();
	pid *p = nullptr;
	if (who) {
		p = find_vpid(who);
		if (!p)
			ret = -ESRCH;
	}
	if (!ret)
		__f_setown(filp, p, kind, force);
	rcu_read_unlock();
	return ret;
}

void f_delown(file *filp) { __f_setown(filp, nullptr, F_OWNER_PID, true); }

pid_t f_getown(file *filp)
{
	fown_struct *fown = &filp->sig_owner;
	pid_t nr = 0;
	read_lock_irq(&fown->owner_lock);
	rcu_read_lock();
	pid *p = fown->owner_pid;
	if (p && pid_task(p, owner_pid_type(fown->owner_pid_kind))) {
		nr = pid_vnr(p);
		if (fown->owner_pid_kind == F_OWNER_PGRP)
			nr = -nr;
	}
	rcu_read_unlock();
	read_unlock_irq(&fown->owner_lock);
	return nr;
}

namespace {

struct owner_request {
	int kind;
	pid_t pid;
};
static_assert(sizeof(owner_request) == 8);

int f_setown_ex(file *filp, unsigned long arg)
{
	owner_request owner;
	if (copy_from_user(&owner, (const void __user *)arg, sizeof(owner)))
		return -EFAULT;
	if ((unsigned int)owner.kind > F_OWNER_PGRP)
		return -EINVAL;
	int ret = 0;
	rcu_read_lock();
	pid *p = find_vpid(owner.pid);
	if (owner.pid && !p)
		ret = -ESRCH;
	else
		__f_setown(filp, p, owner.kind, true);
	rcu_read_unlock();
	return ret;
}

int f_getown_ex(file *filp, unsigned long arg)
{
	fown_struct *fown = &filp->sig_owner;
	owner_request owner = {};
	read_lock_irq(&fown->owner_lock);
	rcu_read_lock();
	pid *p = fown->owner_pid;
	if (p && pid_task(p, owner_pid_type(fown->owner_pid_kind)))
		owner.pid = pid_vnr(p);
	rcu_read_unlock();
	owner.kind = fown->owner_pid_kind;
	read_unlock_irq(&fown->owner_lock);
	if (copy_to_user((void __user *)arg, &owner, sizeof(owner)))
		return -EFAULT;
	return 0;
}

// The poll bits each reason reports in the signal's band.
constexpr long band_table[6] = {0x41, 0x304, 0x441, 0x8, 0x82, 0x18};
// Signals whose codes mean something of their own.
constexpr u64 own_code_signals = (1ull << 4) | (1ull << 5) | (1ull << 7) | (1ull << 8) |
				 (1ull << 11) | (1ull << 17) | (1ull << 31);
constexpr int SI_SIGIO = -5;

// The owner may signal p when either of its ids matches p's real or saved
// user, or it acted as root.
bool sigio_perm(task_struct *p, const fown_struct *fown)
{
	rcu_read_lock();
	const cred *c = __task_cred(p);
	bool ok = fown->owner_euid == 0 || fown->owner_euid == c->saved_uid ||
		  fown->owner_euid == c->real_uid || fown->owner_uid == c->saved_uid ||
		  fown->owner_uid == c->real_uid;
	rcu_read_unlock();
	return ok;
}

void send_sigio_to_task(task_struct *p, fown_struct *fown, int fd, int reason, enum pid_type type)
{
	if (!sigio_perm(p, fown))
		return;
	int signum = READ_ONCE(fown->sig_number);
	if (signum) {
		signal_info_record si = {};
		si.si_signo = signum;
		si.si_errno = 0;
		si.si_code = reason;
		if ((u64)signum < 64 && (own_code_signals & (1ull << signum)))
			si.si_code = SI_SIGIO;
		BUG_ON(reason < POLL_IN || reason > POLL_HUP);
		si.raw[0] = (u32)(band_table[reason - POLL_IN] & 0x27ff);
		si.raw[1] = (u32)fd;
		if (!do_send_sig_info(signum, &si, p, type))
			return;
		// Could not be queued: plain SIGIO tells the owner to look.
	}
	(void)do_send_sig_info(SIGIO, SEND_SIG_PRIV, p, type);
}

void send_sigurg_to_task(task_struct *p, fown_struct *fown, enum pid_type type)
{
	if (sigio_perm(p, fown))
		(void)do_send_sig_info(SIGURG, SEND_SIG_PRIV, p, type);
}

} // namespace

void send_sigio(fown_struct *fown, int fd, int band)
{
	unsigned long flags;
	read_lock_irqsave(&fown->owner_lock, flags);
	pid *p = fown->owner_pid;
	if (p) {
		int kind = fown->owner_pid_kind;
		enum pid_type type = owner_pid_type(kind);
		if (kind != F_OWNER_PGRP) {
			rcu_read_lock();
			task_struct *t = pid_task(p, type);
			if (t)
				send_sigio_to_task(t, fown, fd, band, type);
			rcu_read_unlock();
		} else {
			read_lock(&tasklist_lock);
			task_struct *t;
			for_each_pid_task(p, PIDTYPE_PGID, t)
				send_sigio_to_task(t, fown, fd, band, type);
			read_unlock(&tasklist_lock);
		}
	}
	read_unlock_irqrestore(&fown->owner_lock, flags);
}

int send_sigurg(fown_struct *fown)
{
	unsigned long flags;
	int ret = 0;
	read_lock_irqsave(&fown->owner_lock, flags);
	pid *p = fown->owner_pid;
	if (p) {
		ret = 1;
		int kind = fown->owner_pid_kind;
		enum pid_type type = owner_pid_type(kind);
		if (kind != F_OWNER_PGRP) {
			rcu_read_lock();
			task_struct *t = pid_task(p, type);
			if (t)
				send_sigurg_to_task(t, fown, type);
			rcu_read_unlock();
		} else {
			read_lock(&tasklist_lock);
			task_struct *t;
			for_each_pid_task(p, PIDTYPE_PGID, t)
				send_sigurg_to_task(t, fown, type);
			read_unlock(&tasklist_lock);
		}
	}
	read_unlock_irqrestore(&fown->owner_lock, flags);
	return ret;
}

// ---- Notification lists ------------------------------------------------------

namespace {

DEFINE_SPINLOCK(fasync_lock);
kmem_cache *fasync_cache;

void fasync_free_rcu(rcu_head *head)
{
	kmem_cache_free(fasync_cache, container_of(head, notify_entry, rcu));
}

int fasync_remove_entry(file *filp, notify_entry **fapp)
{
	int result = 0;
	spin_lock(&filp->state_lock);
	spin_lock(&fasync_lock);
	for (notify_entry *fa; (fa = *fapp) != nullptr; fapp = &fa->next) {
		if (fa->filp != filp)
			continue;
		write_lock_irq(&fa->entry_lock);
		fa->filp = nullptr;
		write_unlock_irq(&fa->entry_lock);
		WRITE_ONCE(*fapp, fa->next);
		call_rcu(&fa->rcu, fasync_free_rcu);
		filp->status_flags &= ~OPEN_ASYNC_NOTIFY;
		result = 1;
		break;
	}
	spin_unlock(&fasync_lock);
	spin_unlock(&filp->state_lock);
	return result;
}

// The existing entry of filp (its descriptor updated), or null when
// new_entry was published.
notify_entry *fasync_insert_entry(int fd, file *filp, notify_entry **fapp, notify_entry *new_entry)
{
	notify_entry *fa, **fp;
	spin_lock(&filp->state_lock);
	spin_lock(&fasync_lock);
	for (fp = fapp; (fa = *fp) != nullptr; fp = &fa->next) {
		if (fa->filp != filp)
			continue;
		write_lock_irq(&fa->entry_lock);
		fa->fd = fd;
		write_unlock_irq(&fa->entry_lock);
		goto out;
	}
	rwlock_init(&new_entry->entry_lock);
	new_entry->magic = notify_entry_magic;
	new_entry->filp = filp;
	new_entry->fd = fd;
	new_entry->next = *fapp;
	__atomic_store_n(fapp, new_entry, __ATOMIC_RELEASE);
	filp->status_flags |= OPEN_ASYNC_NOTIFY;
out:
	spin_unlock(&fasync_lock);
	spin_unlock(&filp->state_lock);
	return fa;
}

int fasync_add_entry(int fd, file *filp, notify_entry **fapp)
{
	notify_entry *n = (notify_entry *)kmem_cache_alloc(fasync_cache, GFP_KERNEL);
	if (!n)
		return -ENOMEM;
	if (fasync_insert_entry(fd, filp, fapp, n)) {
		kmem_cache_free(fasync_cache, n);
		return 0;
	}
	return 1;
}

int fasync_init(void)
{
	fasync_cache = kmem_cache_create("fasync_cache", sizeof(notify_entry), 0,
					 SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	return 0;
}

} // namespace

int fasync_helper(int fd, file *filp, int on, notify_entry **list)
{
	if (!on)
		return fasync_remove_entry(filp, list);
	return fasync_add_entry(fd, filp, list);
}

void kill_fasync(notify_entry **list, int sig, int band)
{
	// Most sources have nobody listening.
	if (!__atomic_load_n(list, __ATOMIC_ACQUIRE))
		return;
	rcu_read_lock();
	for (notify_entry *fa = __atomic_load_n(list, __ATOMIC_ACQUIRE); fa;
	     fa = __atomic_load_n(&fa->next, __ATOMIC_ACQUIRE)) {
		if (fa->magic != notify_entry_magic) {
			pr_err("kill_fasync: bad magic number in fasync_struct!\n");
			break;
		}
		unsigned long flags;
		read_lock_irqsave(&fa->entry_lock, flags);
		if (fa->filp) {
			fown_struct *fown = &fa->filp->sig_owner;
			// An urgent-data signal only goes to owners that asked for a
			// signal of their own.
			if (!(sig == SIGURG && fown->sig_number == 0))
				send_sigio(fown, fa->fd, band);
		}
		read_unlock_irqrestore(&fa->entry_lock, flags);
	}
	rcu_read_unlock();
}

core_initcall(fasync_init);

namespace {

// The status bits F_SETFL may change.
constexpr unsigned int SETFL_MASK = O_APPEND | O_NONBLOCK | OPEN_DIRECT_IO | OPEN_NO_ATIME;
static_assert(SETFL_MASK == 0x44c00u);

int setfl(int fd, file *filp, unsigned int arg)
{
	inode *ino = file_inode(filp);

	if (((arg ^ filp->status_flags) & O_APPEND) && (ino->attr_flags & S_APPEND))
		return -EPERM;
	if ((arg & OPEN_NO_ATIME) && !(filp->status_flags & OPEN_NO_ATIME))
		if (!inode_owner_or_capable(filp->path.mnt ? filp->path.mnt->idmap : nullptr, ino))
			return -EPERM;
	// On a FIFO the bit selects packet mode instead.
	if ((arg & OPEN_DIRECT_IO) && !S_ISFIFO(ino->i_mode) &&
	    !(filp->mode_bits & FILE_MODE_CAN_ODIRECT))
		return -EINVAL;
	if (filp->ops && filp->ops->check_flags) {
		int err = filp->ops->check_flags((int)arg);
		if (err)
			return err;
	}
	if (((arg ^ filp->status_flags) & OPEN_ASYNC_NOTIFY) && filp->ops && filp->ops->fasync) {
		int err = filp->ops->fasync(fd, filp, (arg & OPEN_ASYNC_NOTIFY) != 0);
		if (err < 0)
			return err;
	}
	spin_lock_guard g(&filp->state_lock);
	filp->status_flags = (arg & SETFL_MASK) | (filp->status_flags & ~SETFL_MASK);
	filp->io_defaults = io_defaults_of(filp->status_flags);
	return 0;
}

long copy_lock_cmd(unsigned int fd, unsigned int cmd, unsigned long arg, file *filp)
{
	flock rec;
	if (copy_from_user(&rec, (const void __user *)arg, sizeof(rec)))
		return -EFAULT;
	if (cmd == F_GETLK) {
		int err = fcntl_getlk(filp, cmd, &rec);
		if (!err && copy_to_user((void __user *)arg, &rec, sizeof(rec)))
			return -EFAULT;
		return err;
	}
	return fcntl_setlk(fd, filp, cmd, &rec);
}

long copy_lock64_cmd(unsigned int fd, unsigned int cmd, unsigned long arg, file *filp)
{
	flock64 rec;
	if (copy_from_user(&rec, (const void __user *)arg, sizeof(rec)))
		return -EFAULT;
	if (cmd == F_GETLK64 || cmd == F_OFD_GETLK) {
		int err = fcntl_getlk64(filp, cmd == F_GETLK64 ? F_GETLK : cmd, &rec);
		if (!err && copy_to_user((void __user *)arg, &rec, sizeof(rec)))
			return -EFAULT;
		return err;
	}
	return fcntl_setlk64(fd, filp, cmd, &rec);
}

bool path_only_allows(unsigned int cmd)
{
	return cmd == F_DUPFD || cmd == F_GETFD || cmd == F_SETFD || cmd == F_GETFL ||
	       cmd == F_DUPFD_CLOEXEC;
}

long do_fcntl(int fd, unsigned int cmd, unsigned long arg, file *filp)
{
	switch (cmd) {
	case F_DUPFD:
		return f_dupfd((unsigned int)arg, filp, 0);
	case F_DUPFD_CLOEXEC:
		return f_dupfd((unsigned int)arg, filp, O_CLOEXEC);
	case F_GETFD:
		return get_close_on_exec((unsigned int)fd) ? FD_CLOEXEC : 0;
	case F_SETFD:
		set_close_on_exec((unsigned int)fd, arg & FD_CLOEXEC);
		return 0;
	case F_GETFL:
		return (long)filp->status_flags;
	case F_SETFL:
		return setfl(fd, filp, (unsigned int)arg);
	case F_GETLK:
	case F_SETLK:
	case F_SETLKW:
		return copy_lock_cmd((unsigned int)fd, cmd, arg, filp);
	case F_SETLEASE:
		return fcntl_setlease((unsigned int)fd, filp, (int)arg);
	case F_GETLEASE:
		return fcntl_getlease(filp);
	case F_SETOWN:
		return f_setown(filp, (int)arg, true);
	case F_GETOWN:
		return f_getown(filp);
	case F_SETOWN_EX:
		return f_setown_ex(filp, arg);
	case F_GETOWN_EX:
		return f_getown_ex(filp, arg);
	case F_SETPIPE_SZ:
	case F_GETPIPE_SZ:
		return pipe_fcntl(filp, cmd, arg);
	case F_SETSIG:
		if (arg > 64)
			return -EINVAL;
		filp->sig_owner.sig_number = (int)arg;
		return 0;
	case F_GETSIG:
		return filp->sig_owner.sig_number;
	case F_GET_RW_HINT: {
		u64 h = file_inode(filp)->write_hint;
		if (copy_to_user((void __user *)arg, &h, sizeof(h)))
			return -EFAULT;
		return 0;
	}
	case F_SET_RW_HINT: {
		u64 h;
		if (copy_from_user(&h, (const void __user *)arg, sizeof(h)))
			return -EFAULT;
		if (h > 5)
			return -EINVAL;
		inode *ino = file_inode(filp);
		inode_lock(ino);
		ino->write_hint = (u8)h;
		inode_unlock(ino);
		return 0;
	}
	case FCNTL_ADD_SEALS:
	case FCNTL_GET_SEALS:
		return memfd_fcntl(filp, cmd, (unsigned int)arg);
	case F_NOTIFY:
		return fcntl_dirnotify(fd, filp, (unsigned int)arg);
	default:
		return -EINVAL;
	}
}

long fcntl_common(unsigned int fd, unsigned int cmd, unsigned long arg, bool wide)
{
	fd_ref f = fdget_raw(fd);
	if (fd_empty(f))
		return -EBADF;
	file *filp = fd_file(f);
	long err;
	if ((filp->mode_bits & FILE_MODE_PATH) && !path_only_allows(cmd)) {
		err = -EBADF;
	} else if (wide) {
		switch (cmd) {
		case F_GETLK64:
		case F_OFD_GETLK:
		case F_SETLK64:
		case F_SETLKW64:
		case F_OFD_SETLK:
		case F_OFD_SETLKW:
			err = copy_lock64_cmd(fd, cmd, arg, filp);
			break;
		default:
			err = do_fcntl((int)fd, cmd, arg, filp);
			break;
		}
	} else {
		err = do_fcntl((int)fd, cmd, arg, filp);
	}
	fdput(f);
	return err;
}

} // namespace

long __ia32_sys_fcntl(entry_register_frame *regs)
{
	return fcntl_common((unsigned int)regs->bx, (unsigned int)regs->cx, regs->dx, false);
}

long __ia32_sys_fcntl64(entry_register_frame *regs)
{
	return fcntl_common((unsigned int)regs->bx, (unsigned int)regs->cx, regs->dx, true);
}
