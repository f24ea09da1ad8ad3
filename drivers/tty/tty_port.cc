// Terminal ports: the per-line state that outlives the terminal records
// opened on it (input buffers, open counts, carrier waits, close timing),
// and the generic open, close and hangup sequences that start and stop the
// hardware once per first open and last close.
#include <omvek/tty.h>
#include <omvek/bitops.h>
#include <omvek/bug.h>
#include <omvek/delay.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/fs.h>
#include <omvek/jiffies.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/kernel.h>
#include <omvek/kernel.h>

namespace {

size_t default_receive_buf(tty_port *port, const u8 *p, const u8 *f, size_t count)
{
	tty_struct *tty = READ_ONCE(port->back_terminal);
	if (!tty)
		return 0;
	tty_ldisc *disc = tty_ldisc_ref(tty);
	if (!disc)
		return 0;
	size_t ret = tty_ldisc_receive_buf(disc, p, f, count);
	tty_ldisc_deref(disc);
	return ret;
}

void default_lookahead_buf(tty_port *port, const u8 *p, const u8 *f, size_t count)
{
	tty_struct *tty = READ_ONCE(port->back_terminal);
	if (!tty)
		return;
	tty_ldisc *disc = tty_ldisc_ref(tty);
	if (!disc)
		return;
	if (disc->ops->lookahead_buf)
		disc->ops->lookahead_buf(disc->tty, p, f, count);
	tty_ldisc_deref(disc);
}

void default_wakeup(tty_port *port)
{
	tty_struct *tty = tty_port_tty_get(port);
	if (tty) {
		tty_wakeup(tty);
		tty_kref_put(tty);
	}
}

void tty_port_shutdown(tty_port *port, tty_struct *tty)
{
	mutex_lock(&port->port_mutex);
	if (!port->is_console && test_bit(PORTF_INITIALIZED, &port->state_flags)) {
		clear_bit(PORTF_INITIALIZED, &port->state_flags);
		if (tty && C_FLAG(tty, HUPCL))
			tty_port_lower_dtr_rts(port);
		if (port->ops && port->ops->shutdown)
			port->ops->shutdown(port);
	}
	mutex_unlock(&port->port_mutex);
}

} // namespace

const tty_port_client_ops tty_port_default_client_ops = {
	.receive_buf = default_receive_buf,
	.lookahead_buf = default_lookahead_buf,
	.write_wakeup = default_wakeup,
};

void tty_port_init(tty_port *port)
{
	memset(port, 0, sizeof(*port));
	tty_buffer_init(port);
	init_waitqueue_head(&port->open_wait);
	init_waitqueue_head(&port->delta_msr_wait);
	mutex_init(&port->port_mutex);
	mutex_init(&port->buf_mutex);
	spin_lock_init(&port->port_lock);
	port->close_delay = 50;
	port->closing_wait = 3000;
	port->client_ops = &tty_port_default_client_ops;
	refcount_set(&port->refcount, 1);
}

void tty_port_link_device(tty_port *port, tty_driver *driver, unsigned int index)
{
	if (WARN_ON(index >= driver->lines))
		return;
	driver->ports[index] = port;
}

int tty_port_register_device(tty_port *port, tty_driver *driver, unsigned int index, device *parent)
{
	tty_port_link_device(port, driver, index);
	return tty_register_device(driver, index, parent);
}

void tty_port_unregister_device(tty_port *port, tty_driver *driver, unsigned int index)
{
	(void)port;
	tty_unregister_device(driver, index);
}

int tty_port_alloc_xmit_buf(tty_port *port)
{
	mutex_lock(&port->buf_mutex);
	if (!port->xmit_page) {
		port->xmit_page = (u8 *)get_zeroed_page(GFP_KERNEL);
		port->xmit_head = port->xmit_tail = 0;
	}
	mutex_unlock(&port->buf_mutex);
	return port->xmit_page ? 0 : -ENOMEM;
}

void tty_port_free_xmit_buf(tty_port *port)
{
	mutex_lock(&port->buf_mutex);
	free_page((unsigned long)port->xmit_page);
	port->xmit_page = nullptr;
	port->xmit_head = port->xmit_tail = 0;
	mutex_unlock(&port->buf_mutex);
}

void tty_port_destroy(tty_port *port)
{
	tty_buffer_cancel_work(port);
	tty_buffer_free_all(port);
}

// Drops a reference; the last frees the port unless a terminal still
// points at it.
void tty_port_put(tty_port *port)
{
	if (!port || !refcount_dec_and_test(&port->refcount))
		return;
	if (WARN_ON(port->back_terminal))
		return;
	tty_port_free_xmit_buf(port);
	tty_port_destroy(port);
	if (port->ops && port->ops->destruct)
		port->ops->destruct(port);
	else
		kfree(port);
}

tty_struct *tty_port_tty_get(tty_port *port)
{
	unsigned long flags;
	spin_lock_irqsave(&port->port_lock, flags);
	tty_struct *tty = tty_kref_get(port->terminal);
	spin_unlock_irqrestore(&port->port_lock, flags);
	return tty;
}

void tty_port_tty_set(tty_port *port, tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&port->port_lock, flags);
	tty_struct *old = port->terminal;
	port->terminal = tty_kref_get(tty);
	spin_unlock_irqrestore(&port->port_lock, flags);
	if (old)
		tty_kref_put(old);
}

int tty_port_install(tty_port *port, tty_driver *driver, tty_struct *tty)
{
	tty->port = port;
	return tty_standard_install(driver, tty);
}

void tty_port_hangup(tty_port *port)
{
	unsigned long flags;
	spin_lock_irqsave(&port->port_lock, flags);
	port->open_count = 0;
	tty_struct *tty = port->terminal;
	if (tty)
		set_bit(TTYF_IO_ERROR, &tty->flags);
	port->terminal = nullptr;
	spin_unlock_irqrestore(&port->port_lock, flags);
	clear_bit(PORTF_ACTIVE, &port->state_flags);
	tty_port_shutdown(port, tty);
	if (tty)
		tty_kref_put(tty);
	wake_up_interruptible(&port->open_wait);
	wake_up_interruptible(&port->delta_msr_wait);
}

void __tty_port_tty_hangup(tty_port *port, bool check_clocal, bool async)
{
	tty_struct *tty = tty_port_tty_get(port);
	if (tty && (!check_clocal || !C_FLAG(tty, CLOCAL))) {
		if (async)
			tty_hangup(tty);
		else
			tty_vhangup(tty);
	}
	if (tty)
		tty_kref_put(tty);
}

bool tty_port_carrier_raised(tty_port *port)
{
	if (!port->ops || !port->ops->carrier_raised)
		return true;
	return port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(tty_port *port)
{
	if (port->ops && port->ops->dtr_rts)
		port->ops->dtr_rts(port, true);
}

void tty_port_lower_dtr_rts(tty_port *port)
{
	if (port->ops && port->ops->dtr_rts)
		port->ops->dtr_rts(port, false);
}

void tty_port_tty_wakeup(tty_port *port)
{
	port->client_ops->write_wakeup(port);
}

// Waits for carrier unless the open is non-blocking, CLOCAL is set or the
// line already errs; the terminal lock is dropped while sleeping.
int tty_port_block_til_ready(tty_port *port, tty_struct *tty, file *filp)
{
	if (test_bit(TTYF_IO_ERROR, &tty->flags)) {
		set_bit(PORTF_ACTIVE, &port->state_flags);
		return 0;
	}
	if (!filp || (filp->status_flags & O_NONBLOCK)) {
		if (C_FLAG(tty, CSPEED))
			tty_port_raise_dtr_rts(port);
		set_bit(PORTF_ACTIVE, &port->state_flags);
		return 0;
	}
	bool do_clocal = C_FLAG(tty, CLOCAL);
	unsigned long flags;
	spin_lock_irqsave(&port->port_lock, flags);
	port->open_count--;
	port->blocked_opens++;
	spin_unlock_irqrestore(&port->port_lock, flags);
	int retval = 0;
	wait_entry wait;
	init_wait_entry(&wait, 0);
	for (;;) {
		if (C_FLAG(tty, CSPEED) && test_bit(PORTF_INITIALIZED, &port->state_flags))
			tty_port_raise_dtr_rts(port);
		prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
		if (tty_hung_up_p(filp) || !test_bit(PORTF_INITIALIZED, &port->state_flags)) {
			retval = port->user_flags & PORT_HUP_NOTIFY ? -EAGAIN : -ERESTARTSYS;
			break;
		}
		if (do_clocal || tty_port_carrier_raised(port))
			break;
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		tty_unlock(tty);
		schedule();
		tty_lock(tty);
	}
	finish_wait(&port->open_wait, &wait);
	spin_lock_irqsave(&port->port_lock, flags);
	if (!tty_hung_up_p(filp))
		port->open_count++;
	port->blocked_opens--;
	spin_unlock_irqrestore(&port->port_lock, flags);
	if (retval == 0)
		set_bit(PORTF_ACTIVE, &port->state_flags);
	return retval;
}

int tty_port_close_start(tty_port *port, tty_struct *tty, file *filp)
{
	if (tty_hung_up_p(filp))
		return 0;
	unsigned long flags;
	spin_lock_irqsave(&port->port_lock, flags);
	if (tty->count == 1 && port->open_count != 1) {
		printk(KERN_WARNING "%s %s: %s: tty->count = 1 port count = %d\n", tty_driver_name(tty),
		       tty_name(tty), "tty_port_close_start", port->open_count);
		port->open_count = 1;
	}
	if (--port->open_count < 0) {
		printk(KERN_WARNING "%s %s: %s: bad port count (%d)\n", tty_driver_name(tty), tty_name(tty),
		       "tty_port_close_start", port->open_count);
		port->open_count = 0;
	}
	if (port->open_count) {
		spin_unlock_irqrestore(&port->port_lock, flags);
		return 0;
	}
	spin_unlock_irqrestore(&port->port_lock, flags);
	tty->closing = true;
	if (test_bit(PORTF_INITIALIZED, &port->state_flags)) {
		if (tty->stopped_by_request)
			tty_driver_flush_buffer(tty);
		if (port->closing_wait != TTY_PORT_CLOSING_WAIT_NONE)
			tty_wait_until_sent(tty, port->closing_wait);
		if (port->drain_delay) {
			u32 bps = tty_termios_baud_rate(&tty->termios);
			long timeout = bps > 1200 ? max(1000L * port->drain_delay / (long)bps, (long)HZ / 10)
						  : 2 * HZ;
			schedule_timeout_interruptible(timeout);
		}
	}
	tty_ldisc_flush(tty);
	return 1;
}

void tty_port_close_end(tty_port *port, tty_struct *tty)
{
	tty_ldisc_flush(tty);
	tty->closing = false;
	unsigned long flags;
	spin_lock_irqsave(&port->port_lock, flags);
	if (port->blocked_opens) {
		spin_unlock_irqrestore(&port->port_lock, flags);
		if (port->close_delay)
			msleep_interruptible(jiffies_to_msecs(port->close_delay));
		spin_lock_irqsave(&port->port_lock, flags);
		wake_up_interruptible(&port->open_wait);
	}
	spin_unlock_irqrestore(&port->port_lock, flags);
	clear_bit(PORTF_ACTIVE, &port->state_flags);
}

void tty_port_close(tty_port *port, tty_struct *tty, file *filp)
{
	if (tty_port_close_start(port, tty, filp) == 0)
		return;
	tty_port_shutdown(port, tty);
	if (!port->is_console)
		set_bit(TTYF_IO_ERROR, &tty->flags);
	tty_port_close_end(port, tty);
	tty_port_tty_set(port, nullptr);
}

int tty_port_open(tty_port *port, tty_struct *tty, file *filp)
{
	unsigned long flags;
	spin_lock_irqsave(&port->port_lock, flags);
	++port->open_count;
	spin_unlock_irqrestore(&port->port_lock, flags);
	tty_port_tty_set(port, tty);
	mutex_lock(&port->port_mutex);
	if (!test_bit(PORTF_INITIALIZED, &port->state_flags)) {
		clear_bit(TTYF_IO_ERROR, &tty->flags);
		if (port->ops && port->ops->activate) {
			int retval = port->ops->activate(port, tty);
			if (retval) {
				mutex_unlock(&port->port_mutex);
				return retval;
			}
		}
		set_bit(PORTF_INITIALIZED, &port->state_flags);
	}
	mutex_unlock(&port->port_mutex);
	return tty_port_block_til_ready(port, tty, filp);
}
