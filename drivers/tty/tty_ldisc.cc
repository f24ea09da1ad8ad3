// The line-discipline registry and the switching of a terminal's
// discipline under its ldisc semaphore, with N_NULL as the last fallback.
#include <omvek/tty.h>
#include <omvek/bitops.h>
#include <omvek/capability.h>
#include <omvek/errno.h>
#include <omvek/jiffies.h>
#include <omvek/kmod.h>
#include <omvek/module.h>
#include <omvek/panic.h>
#include <omvek/poll.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/bug.h>
#include <omvek/err.h>
#include <omvek/kernel.h>
#include <omvek/seq_file.h>

// Off by default: an unprivileged TIOCSETD must not be able to load a
// discipline module into the kernel.
int tty_ldisc_autoload = 0;

namespace {

DEFINE_SPINLOCK(tty_ldiscs_lock);
const line_discipline_ops *tty_ldiscs[NR_LDISCS];

const line_discipline_ops *get_ldops(int disc)
{
	unsigned long flags;
	const line_discipline_ops *ldops;
	spin_lock_irqsave(&tty_ldiscs_lock, flags);
	ldops = tty_ldiscs[disc];
	if (!ldops)
		ldops = (const line_discipline_ops *)ERR_PTR(-EINVAL);
	else if (!try_module_get(ldops->owner))
		ldops = (const line_discipline_ops *)ERR_PTR(-EAGAIN);
	spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
	return ldops;
}

void put_ldops(const line_discipline_ops *ldops)
{
	unsigned long flags;
	spin_lock_irqsave(&tty_ldiscs_lock, flags);
	module_put(ldops->owner);
	spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
}

tty_ldisc *tty_ldisc_get(tty_struct *tty, int disc)
{
	if (disc < 0 || disc >= NR_LDISCS)
		return (tty_ldisc *)ERR_PTR(-EINVAL);
	const line_discipline_ops *ldops = get_ldops(disc);
	if (IS_ERR(ldops)) {
		if (!capable(CAP_SYS_MODULE) && !tty_ldisc_autoload)
			return (tty_ldisc *)ERR_PTR(-EPERM);
		(void)request_module("tty-ldisc-%d", disc);
		ldops = get_ldops(disc);
		if (IS_ERR(ldops))
			return (tty_ldisc *)ERR_CAST(ldops);
	}
	tty_ldisc *ld = (tty_ldisc *)kmalloc(sizeof(*ld), GFP_KERNEL | __GFP_NOFAIL);
	ld->ops = ldops;
	ld->tty = tty;
	return ld;
}

void tty_ldisc_put(tty_ldisc *ld)
{
	if (WARN_ON_ONCE(!ld))
		return;
	put_ldops(ld->ops);
	kfree(ld);
}

void tty_set_termios_ldisc(tty_struct *tty, int disc)
{
	down_write(&tty->termios_rwsem);
	tty->termios.c_line = (u8)disc;
	up_write(&tty->termios_rwsem);
	tty->discipline_data = nullptr;
	tty->input_room = 0;
}

int tty_ldisc_open(tty_struct *tty, tty_ldisc *ld)
{
	WARN_ON(test_and_set_bit(TTYF_LDISC_OPEN, &tty->flags));
	if (ld->ops->open) {
		int ret = ld->ops->open(tty);
		if (ret)
			clear_bit(TTYF_LDISC_OPEN, &tty->flags);
		return ret;
	}
	return 0;
}

void tty_ldisc_close(tty_struct *tty, tty_ldisc *ld)
{
	WARN_ON(!test_bit(TTYF_LDISC_OPEN, &tty->flags));
	clear_bit(TTYF_LDISC_OPEN, &tty->flags);
	if (ld->ops->close)
		ld->ops->close(tty);
}

int tty_ldisc_failto(tty_struct *tty, int ld)
{
	tty_ldisc *disc = tty_ldisc_get(tty, ld);
	if (IS_ERR(disc))
		return (int)PTR_ERR(disc);
	tty->discipline = disc;
	tty_set_termios_ldisc(tty, ld);
	int r = tty_ldisc_open(tty, disc);
	if (r < 0)
		tty_ldisc_put(disc);
	return r;
}

void tty_ldisc_restore(tty_struct *tty, const tty_ldisc *old)
{
	if (tty_ldisc_failto(tty, old->ops->num) < 0) {
		printk(KERN_WARNING "Falling back ldisc for %s.\n", tty_name(tty));
		if (tty_ldisc_failto(tty, N_TTY) < 0 && tty_ldisc_failto(tty, N_NULL) < 0)
			panic("Couldn't open N_NULL ldisc for %s.", tty_name(tty));
	}
}

void tty_ldisc_kill(tty_struct *tty)
{
	if (!tty->discipline)
		return;
	tty_ldisc_close(tty, tty->discipline);
	tty_ldisc_put(tty->discipline);
	tty->discipline = nullptr;
}

// Both writing holds of a pair, the lower address first.
void tty_ldisc_lock_pair(tty_struct *tty, tty_struct *tty2)
{
	if (tty2 && tty2 < tty) {
		tty_struct *t = tty;
		tty = tty2;
		tty2 = t;
	}
	(void)ldsem_down_write(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
	if (tty2)
		(void)ldsem_down_write(&tty2->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
	set_bit(TTYF_LDISC_HALTED, &tty->flags);
	if (tty2)
		set_bit(TTYF_LDISC_HALTED, &tty2->flags);
}

ssize_t n_null_read(tty_struct *, file *, u8 *, size_t, void **, unsigned long)
{
	return -EOPNOTSUPP;
}

ssize_t n_null_write(tty_struct *, file *, const u8 *, size_t)
{
	return -EOPNOTSUPP;
}

const line_discipline_ops null_ldisc = {
	.name = "n_null",
	.num = N_NULL,
	.read = n_null_read,
	.write = n_null_write,
};

} // namespace

// Registers a discipline kind; a later one under the same number replaces
// the earlier. -EINVAL for a number above 30.
namespace {

void *tty_ldiscs_seq_start(seq_file *, loff_t *pos)
{
	return *pos < NR_LDISCS ? pos : nullptr;
}

void *tty_ldiscs_seq_next(seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	return *pos < NR_LDISCS ? pos : nullptr;
}

void tty_ldiscs_seq_stop(seq_file *, void *) {}

// An empty slot or a discipline whose module is leaving prints nothing.
int tty_ldiscs_seq_show(seq_file *m, void *v)
{
	int i = (int)*(loff_t *)v;
	const line_discipline_ops *ldops = get_ldops(i);
	if (IS_ERR(ldops))
		return 0;
	seq_printf(m, "%-10s %2d\n", ldops->name ? ldops->name : "???", i);
	put_ldops(ldops);
	return 0;
}

} // namespace

const seq_ops_table tty_ldiscs_seq_ops = {
	.start = tty_ldiscs_seq_start,
	.stop = tty_ldiscs_seq_stop,
	.next = tty_ldiscs_seq_next,
	.show = tty_ldiscs_seq_show,
};

int tty_register_ldisc(const line_discipline_ops *new_ldisc)
{
	if (new_ldisc->num < 0 || new_ldisc->num >= NR_LDISCS)
		return -EINVAL;
	unsigned long flags;
	spin_lock_irqsave(&tty_ldiscs_lock, flags);
	tty_ldiscs[new_ldisc->num] = new_ldisc;
	spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
	return 0;
}

void tty_unregister_ldisc(const line_discipline_ops *ldisc)
{
	unsigned long flags;
	spin_lock_irqsave(&tty_ldiscs_lock, flags);
	tty_ldiscs[ldisc->num] = nullptr;
	spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
}

tty_ldisc *tty_ldisc_ref_wait(tty_struct *tty)
{
	(void)ldsem_down_read(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
	tty_ldisc *ld = tty->discipline;
	if (!ld)
		ldsem_up_read(&tty->ldisc_sem);
	return ld;
}

tty_ldisc *tty_ldisc_ref(tty_struct *tty)
{
	if (!ldsem_down_read_trylock(&tty->ldisc_sem))
		return nullptr;
	tty_ldisc *ld = tty->discipline;
	if (!ld)
		ldsem_up_read(&tty->ldisc_sem);
	return ld;
}

void tty_ldisc_deref(tty_ldisc *ld)
{
	ldsem_up_read(&ld->tty->ldisc_sem);
}

// Takes the changing lock within timeout ticks. On -EBUSY the changing
// flag is cleared again: left set it would make every later blocking read
// and write of the terminal fail with -EAGAIN.
int tty_ldisc_lock(tty_struct *tty, unsigned long timeout)
{
	set_bit(TTYF_LDISC_CHANGING, &tty->flags);
	wake_up_interruptible_all(&tty->read_wait);
	wake_up_interruptible_all(&tty->write_wait);
	if (!ldsem_down_write(&tty->ldisc_sem, (long)timeout)) {
		clear_bit(TTYF_LDISC_CHANGING, &tty->flags);
		return -EBUSY;
	}
	set_bit(TTYF_LDISC_HALTED, &tty->flags);
	return 0;
}

void tty_ldisc_unlock(tty_struct *tty)
{
	clear_bit(TTYF_LDISC_HALTED, &tty->flags);
	clear_bit(TTYF_LDISC_CHANGING, &tty->flags);
	ldsem_up_write(&tty->ldisc_sem);
}

void tty_ldisc_flush(tty_struct *tty)
{
	tty_ldisc *ld = tty_ldisc_ref(tty);
	tty_buffer_flush(tty, ld);
	if (ld)
		tty_ldisc_deref(ld);
}

// Switches the discipline (TIOCSETD); a failed open falls back to the old
// one, then N_TTY, then N_NULL.
int tty_set_ldisc(tty_struct *tty, int disc)
{
	tty_ldisc *new_ldisc = tty_ldisc_get(tty, disc);
	if (IS_ERR(new_ldisc))
		return (int)PTR_ERR(new_ldisc);
	tty_lock(tty);
	int retval = tty_ldisc_lock(tty, 5 * HZ);
	if (retval)
		goto err;
	tty_ldisc *old_ldisc;
	if (!tty->discipline) {
		retval = -EIO;
		goto out;
	}
	if (tty->discipline->ops->num == disc)
		goto out;
	if (test_bit(TTYF_HUNG_UP, &tty->flags)) {
		retval = -EIO;
		goto out;
	}
	if (tty->ops->ldisc_ok) {
		retval = tty->ops->ldisc_ok(tty, disc);
		if (retval)
			goto out;
	}
	old_ldisc = tty->discipline;
	tty_ldisc_close(tty, old_ldisc);
	tty->discipline = new_ldisc;
	tty_set_termios_ldisc(tty, disc);
	retval = tty_ldisc_open(tty, new_ldisc);
	if (retval < 0) {
		tty_ldisc_put(new_ldisc);
		tty_ldisc_restore(tty, old_ldisc);
	}
	if (tty->discipline->ops->num != old_ldisc->ops->num && tty->ops->set_ldisc) {
		down_read(&tty->termios_rwsem);
		tty->ops->set_ldisc(tty);
		up_read(&tty->termios_rwsem);
	}
	new_ldisc = old_ldisc;
out:
	tty_ldisc_unlock(tty);
	tty_buffer_restart_work(tty->port);
err:
	tty_ldisc_put(new_ldisc);
	tty_unlock(tty);
	return retval;
}

// Replaces the discipline with disc; writing hold required. On failure the
// terminal is left without one.
int tty_ldisc_reinit(tty_struct *tty, int disc)
{
	tty_ldisc *ld = tty_ldisc_get(tty, disc);
	if (IS_ERR(ld))
		return (int)PTR_ERR(ld);
	if (tty->discipline) {
		tty_ldisc_close(tty, tty->discipline);
		tty_ldisc_put(tty->discipline);
	}
	tty->discipline = ld;
	tty_set_termios_ldisc(tty, disc);
	int r = tty_ldisc_open(tty, tty->discipline);
	if (r) {
		tty_ldisc_put(tty->discipline);
		tty->discipline = nullptr;
	}
	return r;
}

void tty_ldisc_hangup(tty_struct *tty, bool reinit)
{
	tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_driver_flush_buffer(tty);
		if (test_bit(TTYF_WRITE_WAKEUP, &tty->flags) && ld->ops->write_wakeup)
			ld->ops->write_wakeup(tty);
		if (ld->ops->hangup)
			ld->ops->hangup(tty);
		tty_ldisc_deref(ld);
	}
	tty_wake_poll(&tty->write_wait, POLLOUT);
	tty_wake_poll(&tty->read_wait, POLLIN);
	(void)tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT);
	if (tty->driver->flags & TTYDRV_RESET_TERMIOS) {
		down_write(&tty->termios_rwsem);
		tty->termios = tty->driver->initial_termios;
		tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
		tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
		up_write(&tty->termios_rwsem);
	}
	if (tty->discipline) {
		if (reinit) {
			if (tty_ldisc_reinit(tty, tty->termios.c_line) < 0 && tty_ldisc_reinit(tty, N_TTY) < 0)
				WARN_ON(tty_ldisc_reinit(tty, N_NULL) < 0);
		} else {
			tty_ldisc_kill(tty);
		}
	}
	tty_ldisc_unlock(tty);
}

int tty_ldisc_setup(tty_struct *tty, tty_struct *o_tty)
{
	int retval = tty_ldisc_open(tty, tty->discipline);
	if (retval)
		return retval;
	if (o_tty) {
		retval = tty_ldisc_open(o_tty, o_tty->discipline);
		if (retval) {
			tty_ldisc_close(tty, tty->discipline);
			return retval;
		}
	}
	return 0;
}

void tty_ldisc_release(tty_struct *tty)
{
	tty_struct *o_tty = tty->link;
	WARN_ON(o_tty == tty);
	tty_ldisc_lock_pair(tty, o_tty == tty ? nullptr : o_tty);
	tty_ldisc_kill(tty);
	if (o_tty && o_tty != tty)
		tty_ldisc_kill(o_tty);
	ldsem_up_write(&tty->ldisc_sem);
	if (o_tty && o_tty != tty)
		ldsem_up_write(&o_tty->ldisc_sem);
}

int tty_ldisc_init(tty_struct *tty)
{
	tty_ldisc *ld = tty_ldisc_get(tty, N_TTY);
	if (IS_ERR(ld))
		return (int)PTR_ERR(ld);
	tty->discipline = ld;
	return 0;
}

void tty_ldisc_deinit(tty_struct *tty)
{
	if (tty->discipline)
		tty_ldisc_put(tty->discipline);
	tty->discipline = nullptr;
}

void tty_ldisc_begin(void)
{
	(void)tty_register_ldisc(&null_ldisc);
}
