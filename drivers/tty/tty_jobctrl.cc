// Job control: sessions and process groups owning terminals, the
// background checks that stop readers and writers with SIGTTIN and
// SIGTTOU, and the binding of a controlling terminal to a session.
#include <omvek/tty.h>
#include <omvek/bitops.h>
#include <omvek/capability.h>
#include <omvek/errno.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/uaccess.h>

namespace {

bool is_ignored(int sig)
{
	return sig_in(sig, current->blocked) || current->sighand->action[sig - 1].handler == SIG_IGN;
}

// Makes tty the caller's controlling terminal; siglock held.
void __proc_set_tty(tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	put_pid(tty->session);
	put_pid(tty->process_group);
	tty->process_group = get_pid(task_pgrp(current));
	tty->session = get_pid(task_session(current));
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	if (current->signal->tty)
		tty_kref_put(current->signal->tty);
	put_pid(current->signal->tty_old_pgrp);
	current->signal->tty_old_pgrp = nullptr;
	current->signal->tty = tty_kref_get(tty);
}

void proc_set_tty(tty_struct *tty)
{
	spin_lock_irq(&current->sighand->siglock);
	__proc_set_tty(tty);
	spin_unlock_irq(&current->sighand->siglock);
}

int tiocsctty(tty_struct *tty, file *filp, int arg)
{
	int ret = 0;
	tty_lock(tty);
	read_lock(&tasklist_lock);
	if (current->signal->leader && task_session(current) == tty->session)
		goto unlock;
	if (!current->signal->leader || current->signal->tty) {
		ret = -EPERM;
		goto unlock;
	}
	if (tty->session) {
		// Stealing another session's terminal takes the privilege and
		// the explicit request.
		if (arg == 1 && capable(CAP_SYS_ADMIN)) {
			session_clear_tty(tty->session);
		} else {
			ret = -EPERM;
			goto unlock;
		}
	}
	if (!(filp->mode_bits & FILE_MODE_READ) && !capable(CAP_SYS_ADMIN)) {
		ret = -EPERM;
		goto unlock;
	}
	proc_set_tty(tty);
unlock:
	read_unlock(&tasklist_lock);
	tty_unlock(tty);
	return ret;
}

bool is_current_ctty(tty_struct *tty, tty_struct *real_tty)
{
	return real_tty == current->signal->tty && real_tty->session == task_session(current);
}

int tiocgpgrp(tty_struct *tty, tty_struct *real_tty, unsigned long arg)
{
	if (tty == real_tty && current->signal->tty != real_tty)
		return -ENOTTY;
	pid *p = tty_get_pgrp(real_tty);
	u32 nr = p ? (u32)pid_vnr(p) : 0;
	put_pid(p);
	return copy_to_user((void *)arg, &nr, 4) ? -EFAULT : 0;
}

int tiocspgrp(tty_struct *tty, tty_struct *real_tty, unsigned long arg)
{
	int retval = tty_check_change(real_tty);
	if (retval == -EIO)
		return -ENOTTY;
	if (retval)
		return retval;
	s32 pgrp_nr;
	if (copy_from_user(&pgrp_nr, (const void *)arg, 4))
		return -EFAULT;
	if (pgrp_nr < 0)
		return -EINVAL;
	spin_lock_irq(&real_tty->ctrl_lock);
	if (!is_current_ctty(tty, real_tty)) {
		retval = -ENOTTY;
		goto out_unlock;
	}
	{
		pid *pgrp = find_vpid(pgrp_nr);
		if (!pgrp) {
			retval = -ESRCH;
			goto out_unlock;
		}
		task_struct *p = pid_task(pgrp, PIDTYPE_PGID);
		if (!p)
			p = pid_task(pgrp, PIDTYPE_PID);
		if (!p || task_session(p) != task_session(current)) {
			retval = -EPERM;
			goto out_unlock;
		}
		put_pid(real_tty->process_group);
		real_tty->process_group = get_pid(pgrp);
	}
out_unlock:
	spin_unlock_irq(&real_tty->ctrl_lock);
	return retval;
}

int tiocgsid(tty_struct *tty, tty_struct *real_tty, unsigned long arg)
{
	if (tty == real_tty && current->signal->tty != real_tty)
		return -ENOTTY;
	unsigned long flags;
	spin_lock_irqsave(&real_tty->ctrl_lock, flags);
	pid *s = real_tty->session;
	u32 nr = s ? (u32)pid_vnr(s) : 0;
	spin_unlock_irqrestore(&real_tty->ctrl_lock, flags);
	if (!s)
		return -ENOTTY;
	return copy_to_user((void *)arg, &nr, 4) ? -EFAULT : 0;
}

} // namespace

// Stops a background caller of its own controlling terminal with sig:
// -ERESTARTSYS after signalling its group, -EIO for an orphaned group or an
// ignored SIGTTIN, 0 when it may go ahead.
int __tty_check_change(tty_struct *tty, int sig)
{
	if (current->signal->tty != tty)
		return 0;
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	pid *tty_pgrp = get_pid(tty->process_group);
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	int ret = 0;
	pid *pgrp = task_pgrp(current);
	if (tty_pgrp && pgrp != tty_pgrp) {
		if (is_ignored(sig)) {
			if (sig == SIGTTIN)
				ret = -EIO;
		} else if (is_current_pgrp_orphaned()) {
			ret = -EIO;
		} else {
			kill_pgrp(pgrp, sig, 1);
			ret = -ERESTARTSYS;
		}
	}
	put_pid(tty_pgrp);
	if (!tty_pgrp)
		printk(KERN_WARNING "%s %s: sig=%d, tty->pgrp == NULL!\n", tty_driver_name(tty), tty_name(tty), sig);
	return ret;
}

int tty_check_change(tty_struct *tty)
{
	return __tty_check_change(tty, SIGTTOU);
}

pid *tty_get_pgrp(tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&tty->ctrl_lock, flags);
	pid *p = get_pid(tty->process_group);
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	return p;
}

tty_struct *get_current_tty(void)
{
	unsigned long flags;
	spin_lock_irqsave(&current->sighand->siglock, flags);
	tty_struct *tty = tty_kref_get(current->signal->tty);
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
	return tty;
}

void tty_open_proc_set_tty(file *filp, tty_struct *tty)
{
	read_lock(&tasklist_lock);
	spin_lock_irq(&current->sighand->siglock);
	if (current->signal->leader && !current->signal->tty && tty->session == nullptr &&
	    (filp->mode_bits & FILE_MODE_READ))
		__proc_set_tty(tty);
	spin_unlock_irq(&current->sighand->siglock);
	read_unlock(&tasklist_lock);
}

void proc_clear_tty(task_struct *p)
{
	unsigned long flags;
	spin_lock_irqsave(&p->sighand->siglock, flags);
	tty_struct *tty = p->signal->tty;
	p->signal->tty = nullptr;
	spin_unlock_irqrestore(&p->sighand->siglock, flags);
	tty_kref_put(tty);
}

// Clears the controlling terminal of every task of session; tasklist_lock
// held for reading.
void session_clear_tty(pid *session)
{
	if (!session)
		return;
	task_struct *p;
	for_each_pid_task(session, PIDTYPE_SID, p)
		proc_clear_tty(p);
}

int tty_signal_session_leader(tty_struct *tty, int exit_session)
{
	int refs = 0;
	pid *tty_pgrp = nullptr;
	read_lock(&tasklist_lock);
	if (tty->session) {
		task_struct *p;
		for_each_pid_task(tty->session, PIDTYPE_SID, p) {
			spin_lock_irq(&p->sighand->siglock);
			if (p->signal->tty == tty) {
				p->signal->tty = nullptr;
				refs++;
			}
			if (!p->signal->leader) {
				spin_unlock_irq(&p->sighand->siglock);
				continue;
			}
			spin_unlock_irq(&p->sighand->siglock);
			group_send_sig_info(SIGHUP, SEND_SIG_PRIV, p, PIDTYPE_TGID);
			group_send_sig_info(SIGCONT, SEND_SIG_PRIV, p, PIDTYPE_TGID);
			spin_lock_irq(&p->sighand->siglock);
			put_pid(p->signal->tty_old_pgrp);
			spin_lock(&tty->ctrl_lock);
			tty_pgrp = get_pid(tty->process_group);
			if (tty->process_group)
				p->signal->tty_old_pgrp = get_pid(tty->process_group);
			else
				p->signal->tty_old_pgrp = nullptr;
			spin_unlock(&tty->ctrl_lock);
			spin_unlock_irq(&p->sighand->siglock);
		}
	}
	read_unlock(&tasklist_lock);
	if (tty_pgrp) {
		if (exit_session)
			kill_pgrp(tty_pgrp, SIGHUP, exit_session);
		put_pid(tty_pgrp);
	}
	return refs;
}

// A session leader leaving its terminal, on exit or by request.
void disassociate_ctty(int on_exit)
{
	if (!current->signal->leader)
		return;
	tty_struct *tty = get_current_tty();
	if (tty) {
		if (on_exit && tty->driver->type != TTY_DRIVER_TYPE_PTY) {
			tty_vhangup_session(tty);
		} else {
			pid *tty_pgrp = tty_get_pgrp(tty);
			if (tty_pgrp) {
				kill_pgrp(tty_pgrp, SIGHUP, on_exit);
				if (!on_exit)
					kill_pgrp(tty_pgrp, SIGCONT, on_exit);
				put_pid(tty_pgrp);
			}
		}
		tty_kref_put(tty);
	} else if (on_exit) {
		spin_lock_irq(&current->sighand->siglock);
		pid *old_pgrp = current->signal->tty_old_pgrp;
		current->signal->tty_old_pgrp = nullptr;
		spin_unlock_irq(&current->sighand->siglock);
		if (old_pgrp) {
			kill_pgrp(old_pgrp, SIGHUP, on_exit);
			kill_pgrp(old_pgrp, SIGCONT, on_exit);
			put_pid(old_pgrp);
		}
		return;
	}
	tty = get_current_tty();
	if (tty) {
		tty_lock(tty);
		unsigned long flags;
		spin_lock_irqsave(&tty->ctrl_lock, flags);
		put_pid(tty->session);
		put_pid(tty->process_group);
		tty->session = nullptr;
		tty->process_group = nullptr;
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		tty_unlock(tty);
		tty_kref_put(tty);
	}
	spin_lock_irq(&current->sighand->siglock);
	put_pid(current->signal->tty_old_pgrp);
	current->signal->tty_old_pgrp = nullptr;
	spin_unlock_irq(&current->sighand->siglock);
	read_lock(&tasklist_lock);
	session_clear_tty(task_session(current));
	read_unlock(&tasklist_lock);
}

void no_tty(void)
{
	if (current->signal->leader)
		disassociate_ctty(0);
	proc_clear_tty(current);
}

long tty_jobctrl_ioctl(tty_struct *tty, tty_struct *real_tty, file *file, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case TIOCNOTTY:
		if (current->signal->tty != tty)
			return -ENOTTY;
		no_tty();
		return 0;
	case TIOCSCTTY:
		return tiocsctty(real_tty, file, (int)arg);
	case TIOCGPGRP:
		return tiocgpgrp(tty, real_tty, arg);
	case TIOCSPGRP:
		return tiocspgrp(tty, real_tty, arg);
	case TIOCGSID:
		return tiocgsid(tty, real_tty, arg);
	}
	return -ENOIOCTLCMD;
}
