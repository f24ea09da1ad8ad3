// Terminal settings and the commands of the discipline layer: reading and
// changing termios in its three user layouts, locked bits, flow control,
// flushing, the throttle protocol between disciplines and drivers, and the
// drain wait.
#include <omvek/tty.h>
#include <omvek/bitops.h>
#include <omvek/capability.h>
#include <omvek/errno.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>
#include <omvek/bug.h>

const ktermios tty_std_termios = {
	.c_iflag = ICRNL | IXON,
	.c_oflag = OPOST | ONLCR,
	.c_cflag = B38400 | CS8 | CREAD | HUPCL,
	.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCARET | ECHOKILLLINE | IEXTEN,
	.c_line = N_TTY,
	.c_cc = {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0, 0, 0},
	.c_ispeed = 38400,
	.c_ospeed = 38400,
};

unsigned int tty_chars_in_buffer(tty_struct *tty)
{
	return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}

unsigned int tty_write_room(tty_struct *tty)
{
	return tty->ops->write_room ? tty->ops->write_room(tty) : 2048;
}

void tty_driver_flush_buffer(tty_struct *tty)
{
	if (tty->ops->flush_buffer)
		tty->ops->flush_buffer(tty);
}

// Unconditional unthrottle, at open and after an input flush.
void tty_unthrottle(tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	if (test_and_clear_bit(TTYF_THROTTLED, &tty->flags) && tty->ops->unthrottle)
		tty->ops->unthrottle(tty);
	tty->flow_request = TTY_FLOW_NONE;
	up_write(&tty->termios_rwsem);
}

// Throttles the sender unless a later unthrottle request superseded this
// one; true asks the discipline to look again.
bool tty_throttle_safe(tty_struct *tty)
{
	mutex_lock(&tty->throttle_mutex);
	bool retry = false;
	if (!test_bit(TTYF_THROTTLED, &tty->flags)) {
		if (tty->flow_request != TTY_FLOW_THROTTLE) {
			retry = true;
		} else {
			set_bit(TTYF_THROTTLED, &tty->flags);
			if (tty->ops->throttle)
				tty->ops->throttle(tty);
		}
	}
	mutex_unlock(&tty->throttle_mutex);
	return retry;
}

bool tty_unthrottle_safe(tty_struct *tty)
{
	mutex_lock(&tty->throttle_mutex);
	bool retry = false;
	if (test_bit(TTYF_THROTTLED, &tty->flags)) {
		if (tty->flow_request != TTY_FLOW_UNTHROTTLE) {
			retry = true;
		} else {
			clear_bit(TTYF_THROTTLED, &tty->flags);
			if (tty->ops->unthrottle)
				tty->ops->unthrottle(tty);
		}
	}
	mutex_unlock(&tty->throttle_mutex);
	return retry;
}

// Waits until the driver has sent its queued output, at most timeout ticks
// (0: no limit).
void tty_wait_until_sent(tty_struct *tty, long timeout)
{
	if (!timeout)
		timeout = MAX_SCHEDULE_TIMEOUT;
	wait_entry wait;
	init_wait_entry(&wait, 0);
	wait.func = woken_wake_function;
	add_wait_queue(&tty->write_wait, &wait);
	while (tty_chars_in_buffer(tty)) {
		if (signal_pending(current) || timeout <= 0)
			break;
		timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);
	}
	remove_wait_queue(&tty->write_wait, &wait);
	if (tty_chars_in_buffer(tty) || signal_pending(current))
		return;
	if (tty->ops->wait_until_sent)
		tty->ops->wait_until_sent(tty, timeout == MAX_SCHEDULE_TIMEOUT ? 0 : (int)timeout);
}

// Keeps the hardware fields of old: a driver without set_termios cannot
// change speeds or the character format.
void tty_termios_copy_hw(ktermios *new_termios, const ktermios *old)
{
	new_termios->c_cflag &= HUPCL | CREAD | CLOCAL;
	new_termios->c_cflag |= old->c_cflag & ~(HUPCL | CREAD | CLOCAL);
	new_termios->c_ispeed = old->c_ispeed;
	new_termios->c_ospeed = old->c_ospeed;
}

bool tty_termios_hw_change(const ktermios *a, const ktermios *b)
{
	if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
		return true;
	return ((a->c_cflag ^ b->c_cflag) & ~(HUPCL | CREAD | CLOCAL)) != 0;
}

namespace {

// Locked bits keep their old values.
void unset_locked_termios(tty_struct *tty, const ktermios *old)
{
	ktermios *t = &tty->termios;
	const ktermios *locked = &tty->locked_termios;
	t->c_iflag = (t->c_iflag & ~locked->c_iflag) | (old->c_iflag & locked->c_iflag);
	t->c_oflag = (t->c_oflag & ~locked->c_oflag) | (old->c_oflag & locked->c_oflag);
	t->c_cflag = (t->c_cflag & ~locked->c_cflag) | (old->c_cflag & locked->c_cflag);
	t->c_lflag = (t->c_lflag & ~locked->c_lflag) | (old->c_lflag & locked->c_lflag);
	t->c_line = locked->c_line ? old->c_line : t->c_line;
	for (unsigned int i = 0; i < NCCS; i++)
		t->c_cc[i] = locked->c_cc[i] ? old->c_cc[i] : t->c_cc[i];
}

constexpr int TERMIOS_FLUSH = 1, TERMIOS_WAIT = 2, TERMIOS_TERMIO = 4, TERMIOS_OLD = 8;

int get_u32(unsigned long arg, u32 *v)
{
	return copy_from_user(v, (const void *)arg, sizeof(*v)) ? -EFAULT : 0;
}

int put_u32(unsigned long arg, u32 v)
{
	return copy_to_user((void *)arg, &v, sizeof(v)) ? -EFAULT : 0;
}

void termios_to_termio(const ktermios *k, termio *t)
{
	*t = {};
	t->c_iflag = (u16)k->c_iflag;
	t->c_oflag = (u16)k->c_oflag;
	t->c_cflag = (u16)k->c_cflag;
	t->c_lflag = (u16)k->c_lflag;
	t->c_line = k->c_line;
	memcpy(t->c_cc, k->c_cc, NCC);
}

int user_to_termios(ktermios *k, unsigned long arg, int opt)
{
	if (opt & TERMIOS_TERMIO) {
		termio t;
		if (copy_from_user(&t, (const void *)arg, sizeof(t)))
			return -EFAULT;
		k->c_iflag = (k->c_iflag & 0xffff0000u) | t.c_iflag;
		k->c_oflag = (k->c_oflag & 0xffff0000u) | t.c_oflag;
		k->c_cflag = (k->c_cflag & 0xffff0000u) | t.c_cflag;
		k->c_lflag = (k->c_lflag & 0xffff0000u) | t.c_lflag;
		k->c_line = t.c_line;
		memcpy(k->c_cc, t.c_cc, NCC);
		return 0;
	}
	size_t n = opt & TERMIOS_OLD ? sizeof(termios) : sizeof(ktermios);
	return copy_from_user(k, (const void *)arg, n) ? -EFAULT : 0;
}

int set_termios(tty_struct *tty, unsigned long arg, int opt)
{
	int ret = tty_check_change(tty);
	if (ret)
		return ret;
	down_read(&tty->termios_rwsem);
	ktermios tmp = tty->termios;
	up_read(&tty->termios_rwsem);
	ret = user_to_termios(&tmp, arg, opt);
	if (ret)
		return ret;
	tmp.c_ispeed = tty_termios_input_baud_rate(&tmp);
	tmp.c_ospeed = tty_termios_baud_rate(&tmp);
	if (opt & (TERMIOS_FLUSH | TERMIOS_WAIT)) {
		for (;;) {
			if (wait_event_interruptible(tty->write_wait, !tty_chars_in_buffer(tty)))
				return -ERESTARTSYS;
			if (tty_write_lock(tty, false) < 0)
				continue;
			if (tty_chars_in_buffer(tty)) {
				tty_write_unlock(tty);
				continue;
			}
			break;
		}
		if (opt & TERMIOS_FLUSH) {
			tty_ldisc *ld = tty_ldisc_ref(tty);
			if (ld) {
				if (ld->ops->flush_buffer)
					ld->ops->flush_buffer(tty);
				tty_ldisc_deref(ld);
			}
		}
		if ((opt & TERMIOS_WAIT) && tty->ops->wait_until_sent) {
			tty->ops->wait_until_sent(tty, 0);
			if (signal_pending(current)) {
				tty_write_unlock(tty);
				return -ERESTARTSYS;
			}
		}
		(void)tty_set_termios(tty, &tmp);
		tty_write_unlock(tty);
	} else {
		(void)tty_set_termios(tty, &tmp);
	}
	return 0;
}

int get_termios_out(tty_struct *tty, unsigned long arg, size_t n)
{
	down_read(&tty->termios_rwsem);
	ktermios k = tty->termios;
	up_read(&tty->termios_rwsem);
	return copy_to_user((void *)arg, &k, n) ? -EFAULT : 0;
}

int set_locked_termios(tty_struct *tty, unsigned long arg)
{
	if (!capable(CAP_CHECKPOINT_RESTORE) && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	ktermios k = tty->locked_termios;
	if (copy_from_user(&k, (const void *)arg, sizeof(termios)))
		return -EFAULT;
	down_write(&tty->termios_rwsem);
	tty->locked_termios = k;
	up_write(&tty->termios_rwsem);
	return 0;
}

int set_soft_carrier(tty_struct *tty, unsigned long arg)
{
	u32 v;
	if (get_u32(arg, &v))
		return -EFAULT;
	down_write(&tty->termios_rwsem);
	ktermios old = tty->termios;
	if (v)
		tty->termios.c_cflag |= CLOCAL;
	else
		tty->termios.c_cflag &= ~CLOCAL;
	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old);
	bool on = tty->termios.c_cflag & CLOCAL;
	up_write(&tty->termios_rwsem);
	return on != (v != 0) ? -EINVAL : 0;
}

} // namespace

// Installs new settings: locked bits and the address bit keep their old
// values; the driver and then the discipline are told.
int tty_set_termios(tty_struct *tty, ktermios *new_termios)
{
	WARN_ON(tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER);
	down_write(&tty->termios_rwsem);
	ktermios old = tty->termios;
	tty->termios = *new_termios;
	unset_locked_termios(tty, &old);
	tty->termios.c_cflag = (tty->termios.c_cflag & ~CADDRBIT) | (old.c_cflag & CADDRBIT);
	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old);
	else
		tty_termios_copy_hw(&tty->termios, &old);
	tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->set_termios)
			ld->ops->set_termios(tty, &old);
		tty_ldisc_deref(ld);
	}
	up_write(&tty->termios_rwsem);
	return 0;
}

// The mode commands, on the slave for a pseudo-terminal master;
// -ENOIOCTLCMD for the others.
int tty_mode_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	tty_struct *real = tty;
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
		real = tty->link;
	switch (cmd) {
	case TCGETS:
		return get_termios_out(real, arg, sizeof(termios));
	case TCGETS2:
		return get_termios_out(real, arg, sizeof(ktermios));
	case TCGETA: {
		down_read(&real->termios_rwsem);
		termio t;
		termios_to_termio(&real->termios, &t);
		up_read(&real->termios_rwsem);
		return copy_to_user((void *)arg, &t, sizeof(t)) ? -EFAULT : 0;
	}
	case TCSETS:
		return set_termios(real, arg, TERMIOS_OLD);
	case TCSETSW:
		return set_termios(real, arg, TERMIOS_WAIT | TERMIOS_OLD);
	case TCSETSF:
		return set_termios(real, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
	case TCSETS2:
		return set_termios(real, arg, 0);
	case TCSETSW2:
		return set_termios(real, arg, TERMIOS_WAIT);
	case TCSETSF2:
		return set_termios(real, arg, TERMIOS_FLUSH | TERMIOS_WAIT);
	case TCSETA:
		return set_termios(real, arg, TERMIOS_TERMIO);
	case TCSETAW:
		return set_termios(real, arg, TERMIOS_WAIT | TERMIOS_TERMIO);
	case TCSETAF:
		return set_termios(real, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
	case TIOCGLCKTRMIOS: {
		down_read(&real->termios_rwsem);
		ktermios k = real->locked_termios;
		up_read(&real->termios_rwsem);
		return copy_to_user((void *)arg, &k, sizeof(termios)) ? -EFAULT : 0;
	}
	case TIOCSLCKTRMIOS:
		return set_locked_termios(real, arg);
	case TIOCGSOFTCAR:
		return put_u32(arg, C_FLAG(real, CLOCAL) ? 1 : 0);
	case TIOCSSOFTCAR:
		return set_soft_carrier(real, arg);
	default:
		return -ENOIOCTLCMD;
	}
}

// Flushes input (0), output (1) or both (2).
int __tty_perform_flush(tty_struct *tty, unsigned long arg)
{
	if (arg > 2)
		return -EINVAL;
	if (arg == 0 || arg == 2) {
		tty_ldisc *ld = tty->discipline;
		if (ld && ld->ops->flush_buffer) {
			ld->ops->flush_buffer(tty);
			tty_unthrottle(tty);
		}
	}
	if (arg == 1 || arg == 2)
		tty_driver_flush_buffer(tty);
	return 0;
}

int tty_perform_flush(tty_struct *tty, unsigned long arg)
{
	int ret = tty_check_change(tty);
	if (ret)
		return ret;
	tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	ret = __tty_perform_flush(tty, arg);
	if (ld)
		tty_ldisc_deref(ld);
	return ret;
}

// The commands a discipline leaves to the core: flow control, flush and
// the mode commands.
int n_tty_ioctl_helper(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	int ret;
	switch (cmd) {
	case TCXONC:
		ret = tty_check_change(tty);
		if (ret)
			return ret;
		switch (arg) {
		case 0: {
			unsigned long flags;
			spin_lock_irqsave(&tty->flow_lock, flags);
			if (!tty->stopped_by_request) {
				tty->stopped_by_request = true;
				__stop_tty(tty);
			}
			spin_unlock_irqrestore(&tty->flow_lock, flags);
			return 0;
		}
		case 1: {
			unsigned long flags;
			spin_lock_irqsave(&tty->flow_lock, flags);
			if (tty->stopped_by_request) {
				tty->stopped_by_request = false;
				__start_tty(tty);
			}
			spin_unlock_irqrestore(&tty->flow_lock, flags);
			return 0;
		}
		case 2:
			if (TTY_CC(tty, VSTOP))
				return tty_send_xchar(tty, TTY_CC(tty, VSTOP));
			return 0;
		case 3:
			if (TTY_CC(tty, VSTART))
				return tty_send_xchar(tty, TTY_CC(tty, VSTART));
			return 0;
		default:
			return -EINVAL;
		}
	case TCFLSH:
		ret = tty_check_change(tty);
		if (ret)
			return ret;
		return __tty_perform_flush(tty, arg);
	default:
		return tty_mode_ioctl(tty, cmd, arg);
	}
}
