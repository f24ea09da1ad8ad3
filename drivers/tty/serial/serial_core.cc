// The serial core: turns the lines of a UART driver into terminals. Each
// line keeps a 4096-byte transmit ring that writers fill without blocking
// and the driver drains from its interrupt handler.
#include <omvek/serial_core.h>
#include <omvek/console.h>
#include <omvek/capability.h>
#include <omvek/delay.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/gfp.h>
#include <omvek/interrupt.h>
#include <omvek/irqnr.h>
#include <omvek/bitops.h>
#include <omvek/mutex.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/rwsem.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>

namespace {

uart_line_state *line_state(tty_struct *tty)
{
	return reinterpret_cast<uart_line_state *>(tty->port);
}

uart_line_state *port_state(tty_port *port)
{
	return reinterpret_cast<uart_line_state *>(port);
}

void uart_change_pm(uart_line_state *state, uart_pm_state pm_state)
{
	uart_port *port = state->uart_port;
	if (state->pm_state != pm_state) {
		if (port && port->ops->pm)
			port->ops->pm(port, pm_state, state->pm_state);
		state->pm_state = pm_state;
	}
}

// Start transmission, port lock held.
void __uart_start(uart_line_state *state)
{
	uart_port *port = state->uart_port;
	if (!port || (port->flags & UARTF_DEAD) || uart_tx_stopped(port))
		return;
	// stand-in(drivers/base): runtime power management of the port device;
	// until it exists the port device is always active.
	port->ops->start_tx(port);
}

void uart_start(tty_struct *tty)
{
	uart_line_state *state = line_state(tty);
	uart_port *port = state->uart_port;
	if (!port) {
		__uart_start(state);
		return;
	}
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	__uart_start(state);
	spin_unlock_irqrestore(&port->lock, flags);
}

void uart_update_mctrl(uart_port *port, unsigned int set, unsigned int clear)
{
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	unsigned int old = port->mctrl;
	port->mctrl = (old & ~clear) | set;
	if (old != port->mctrl)
		port->ops->set_mctrl(port, port->mctrl);
	spin_unlock_irqrestore(&port->lock, flags);
}

void uart_change_line_settings(tty_struct *tty, uart_line_state *state, const ktermios *old)
{
	uart_port *port = state->uart_port;
	ktermios *termios = &tty->termios;
	if (!port || (port->flags & UARTF_DEAD))
		return;
	port->ops->set_termios(port, termios, old);

	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	if (termios->c_cflag & CHWFLOW)
		port->status |= UARTS_CTS_ENABLE;
	else
		port->status &= ~UARTS_CTS_ENABLE;
	if (termios->c_cflag & CLOCAL)
		port->status &= ~UARTS_DCD_ENABLE;
	else
		port->status |= UARTS_DCD_ENABLE;
	bool sw_cts = (port->status & (UARTS_CTS_ENABLE | UARTS_AUTOCTS)) == UARTS_CTS_ENABLE;
	bool was_stopped = port->hw_stopped;
	if (sw_cts)
		port->hw_stopped = !(port->ops->get_mctrl(port) & TIOCM_CTS);
	else
		port->hw_stopped = false;
	if (was_stopped && !port->hw_stopped)
		__uart_start(state);
	spin_unlock_irqrestore(&port->lock, flags);
}

// First open of a line: the ring, the hardware, the line settings and the
// modem lines. Port mutex held.
int uart_port_startup(tty_struct *tty, uart_line_state *state, bool init_hw)
{
	uart_port *port = state->uart_port;
	if (port->type == 0)
		return 1;
	uart_change_pm(state, UART_PM_STATE_ON);
	unsigned long page = get_zeroed_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	if (!state->xmit.buf) {
		state->xmit.buf = (u8 *)page;
		state->xmit.head = state->xmit.tail = 0;
		page = 0;
	}
	spin_unlock_irqrestore(&port->lock, flags);
	if (page)
		free_page(page);

	int ret = port->ops->startup(port);
	// The console's line keeps the settings the console was set up with
	// ("console=ttyS0,115200") rather than the driver's 9600 default; they
	// are taken once, later opens find them saved with the terminal's.
	console *co = port->cons;
	if (ret == 0 && tty && co && co->index == (int)port->line && co->cflag) {
		tty->termios.c_cflag = (u32)co->cflag;
		tty->termios.c_ispeed = co->ispeed;
		tty->termios.c_ospeed = co->ospeed;
		co->cflag = 0;
		co->ispeed = co->ospeed = 0;
	}
	if (ret == 0 && init_hw) {
		uart_change_line_settings(tty, state, nullptr);
		if (tty && (tty->termios.c_cflag & CSPEED))
			uart_update_mctrl(port, TIOCM_DTR | TIOCM_RTS, 0);
	}
	if (ret && capable(CAP_SYS_ADMIN))
		return 1;	// administrators may still open it to fix it with set_serial
	return ret;
}

int uart_startup(tty_struct *tty, uart_line_state *state, bool init_hw)
{
	if (test_bit(PORTF_INITIALIZED, &state->port.state_flags))
		return 0;
	int ret = uart_port_startup(tty, state, init_hw);
	if (ret == 0)
		set_bit(PORTF_INITIALIZED, &state->port.state_flags);
	if (ret > 0)
		ret = 0;
	return ret;
}

void uart_port_shutdown(uart_port *port)
{
	wake_up_interruptible(&port->state->port.delta_msr_wait);
	port->ops->shutdown(port);
	synchronize_irq(port->irq);
}

void uart_free_xmit(uart_line_state *state, uart_port *port)
{
	unsigned long flags = 0;
	if (port)
		spin_lock_irqsave(&port->lock, flags);
	u8 *buf = state->xmit.buf;
	state->xmit.buf = nullptr;
	state->xmit.head = state->xmit.tail = 0;
	if (port)
		spin_unlock_irqrestore(&port->lock, flags);
	if (buf)
		free_page((unsigned long)buf);
}

void uart_shutdown(tty_struct *tty, uart_line_state *state)
{
	uart_port *port = state->uart_port;
	if (tty)
		set_bit(TTYF_IO_ERROR, &tty->flags);
	if (test_bit(PORTF_INITIALIZED, &state->port.state_flags)) {
		clear_bit(PORTF_INITIALIZED, &state->port.state_flags);
		if (port && port->cons && port->cons->index == (int)port->line && tty) {
			port->cons->cflag = (int)tty->termios.c_cflag;
			port->cons->ispeed = tty->termios.c_ispeed;
			port->cons->ospeed = tty->termios.c_ospeed;
		}
		if (port && (!tty || (tty->termios.c_cflag & HUPCL)))
			uart_update_mctrl(port, 0, TIOCM_DTR | TIOCM_RTS);
		if (port)
			uart_port_shutdown(port);
	}
	clear_bit(PORTF_SUSPENDED, &state->port.state_flags);
	uart_free_xmit(state, port);
}

// tty_port hooks.

bool uart_carrier_raised(tty_port *tport)
{
	uart_port *port = port_state(tport)->uart_port;
	if (!port) {
		pr_warn("serial: carrier query on a detached port\n");
		return true;
	}
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	if (port->ops->enable_ms)
		port->ops->enable_ms(port);
	unsigned int mctrl = port->ops->get_mctrl(port);
	spin_unlock_irqrestore(&port->lock, flags);
	return mctrl & TIOCM_CAR;
}

void uart_dtr_rts(tty_port *tport, bool raise)
{
	uart_port *port = port_state(tport)->uart_port;
	if (!port)
		return;
	if (raise)
		uart_update_mctrl(port, TIOCM_DTR | TIOCM_RTS, 0);
	else
		uart_update_mctrl(port, 0, TIOCM_DTR | TIOCM_RTS);
}

void uart_tty_port_shutdown(tty_port *tport)
{
	uart_line_state *state = port_state(tport);
	uart_port *port = state->uart_port;
	if (!port) {
		pr_warn("detached port still initialized!\n");
		return;
	}
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	port->ops->stop_rx(port);
	spin_unlock_irqrestore(&port->lock, flags);
	uart_port_shutdown(port);
	port->suspended = 0;
	uart_free_xmit(state, port);
	if (!(port->cons && port->cons->index == (int)port->line))
		uart_change_pm(state, UART_PM_STATE_OFF);
}

int uart_port_activate(tty_port *tport, tty_struct *tty)
{
	uart_line_state *state = port_state(tport);
	uart_port *port = state->uart_port;
	if (!port || (port->flags & UARTF_DEAD))
		return -ENXIO;
	return uart_startup(tty, state, true);
}

const tty_port_ops uart_port_ops = {
	.carrier_raised = uart_carrier_raised,
	.dtr_rts = uart_dtr_rts,
	.shutdown = uart_tty_port_shutdown,
	.activate = uart_port_activate,
};

// Terminal-driver operations.

int uart_install(tty_driver *driver, tty_struct *tty)
{
	uart_driver *drv = static_cast<uart_driver *>(driver->driver_private);
	uart_line_state *state = drv->state + tty->index;
	return tty_port_install(&state->port, driver, tty);
}

int uart_open(tty_struct *tty, file *filp)
{
	uart_line_state *state = line_state(tty);
	int ret = tty_port_open(&state->port, tty, filp);
	if (ret > 0)
		ret = 0;
	return ret;
}

void uart_close(tty_struct *tty, file *filp)
{
	uart_line_state *state = line_state(tty);
	if (!state) {
		uart_driver *drv = static_cast<uart_driver *>(tty->driver->driver_private);
		tty_port *tport = &drv->state[tty->index].port;
		unsigned long flags;
		spin_lock_irqsave(&tport->port_lock, flags);
		tport->open_count--;
		spin_unlock_irqrestore(&tport->port_lock, flags);
		return;
	}
	tty_port_close(&state->port, tty, filp);
}

ssize_t uart_write(tty_struct *tty, const u8 *buf, size_t count)
{
	uart_line_state *state = line_state(tty);
	if (!state) {
		pr_warn("serial: write on a line without state\n");
		return -EL3HLT;
	}
	uart_port *port = state->uart_port;
	if (!port)
		return 0;
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	int ret = 0;
	if (state->xmit.buf) {
		while (count) {
			int c = uart_circ_space_to_end(state->xmit.head, state->xmit.tail);
			if ((size_t)c > count)
				c = (int)count;
			if (c <= 0)
				break;
			memcpy(state->xmit.buf + state->xmit.head, buf, c);
			state->xmit.head = (state->xmit.head + c) & (UART_XMIT_SIZE - 1);
			buf += c;
			count -= c;
			ret += c;
		}
		__uart_start(state);
	}
	spin_unlock_irqrestore(&port->lock, flags);
	return ret;
}

int uart_put_char(tty_struct *tty, u8 ch)
{
	uart_line_state *state = line_state(tty);
	uart_port *port = state->uart_port;
	if (!port)
		return 0;
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	int ret = 0;
	if (state->xmit.buf && uart_circ_space(state->xmit.head, state->xmit.tail)) {
		state->xmit.buf[state->xmit.head] = ch;
		state->xmit.head = (state->xmit.head + 1) & (UART_XMIT_SIZE - 1);
		ret = 1;
	}
	spin_unlock_irqrestore(&port->lock, flags);
	return ret;
}

void uart_flush_chars(tty_struct *tty)
{
	uart_start(tty);
}

unsigned int uart_write_room(tty_struct *tty)
{
	uart_line_state *state = line_state(tty);
	uart_port *port = state->uart_port;
	if (!port)
		return 0;
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	unsigned int n = uart_circ_space(state->xmit.head, state->xmit.tail);
	spin_unlock_irqrestore(&port->lock, flags);
	return n;
}

unsigned int uart_chars_in_buffer(tty_struct *tty)
{
	uart_line_state *state = line_state(tty);
	uart_port *port = state->uart_port;
	if (!port)
		return 0;
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	unsigned int n = uart_circ_chars_pending(state->xmit.head, state->xmit.tail);
	spin_unlock_irqrestore(&port->lock, flags);
	return n;
}

void uart_flush_buffer(tty_struct *tty)
{
	uart_line_state *state = line_state(tty);
	if (!state) {
		pr_warn("serial: flush on a line without state\n");
		return;
	}
	uart_port *port = state->uart_port;
	if (!port)
		return;
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	state->xmit.head = state->xmit.tail = 0;
	if (port->ops->flush_buffer)
		port->ops->flush_buffer(port);
	spin_unlock_irqrestore(&port->lock, flags);
	tty_port_tty_wakeup(&state->port);
}

void uart_send_xchar(tty_struct *tty, u8 ch)
{
	uart_port *port = line_state(tty)->uart_port;
	if (!port)
		return;
	if (port->ops->send_xchar) {
		port->ops->send_xchar(port, ch);
		return;
	}
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	port->x_char = ch;
	if (ch)
		port->ops->start_tx(port);
	spin_unlock_irqrestore(&port->lock, flags);
}

void uart_throttle_common(tty_struct *tty, bool throttle)
{
	uart_port *port = line_state(tty)->uart_port;
	if (!port)
		return;
	u32 mask = UARTS_SYNC_FIFO;
	if (tty->termios.c_iflag & IXOFF)
		mask |= UARTS_AUTOXOFF;
	if (tty->termios.c_cflag & CHWFLOW)
		mask |= UARTS_AUTORTS;
	if (port->status & mask) {
		if (throttle)
			port->ops->throttle(port);
		else
			port->ops->unthrottle(port);
		mask &= ~port->status;
	}
	if (mask & UARTS_AUTORTS) {
		if (throttle)
			uart_update_mctrl(port, 0, TIOCM_RTS);
		else
			uart_update_mctrl(port, TIOCM_RTS, 0);
	}
	if (mask & UARTS_AUTOXOFF)
		uart_send_xchar(tty, throttle ? TTY_CC(tty, VSTOP) : TTY_CC(tty, VSTART));
}

void uart_throttle(tty_struct *tty) { uart_throttle_common(tty, true); }
void uart_unthrottle(tty_struct *tty) { uart_throttle_common(tty, false); }

void uart_stop(tty_struct *tty)
{
	uart_port *port = line_state(tty)->uart_port;
	if (!port)
		return;
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	port->ops->stop_tx(port);
	spin_unlock_irqrestore(&port->lock, flags);
}

void uart_set_termios(tty_struct *tty, const ktermios *old)
{
	uart_line_state *state = line_state(tty);
	uart_port *port = state->uart_port;
	mutex_lock(&state->port.port_mutex);
	if (!port) {
		mutex_unlock(&state->port.port_mutex);
		return;
	}
	u32 iflag_mask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
	bool sw_changed = false;
	if (port->flags & UARTF_SOFT_FLOW) {
		iflag_mask |= IXON | IXANY | IXOFF;
		sw_changed = tty->termios.c_cc[VSTART] != old->c_cc[VSTART] ||
			     tty->termios.c_cc[VSTOP] != old->c_cc[VSTOP];
	}
	u32 cflag = tty->termios.c_cflag;
	if (cflag == old->c_cflag && tty->termios.c_ispeed == old->c_ispeed &&
	    tty->termios.c_ospeed == old->c_ospeed && !sw_changed &&
	    !((tty->termios.c_iflag ^ old->c_iflag) & iflag_mask)) {
		mutex_unlock(&state->port.port_mutex);
		return;
	}
	uart_change_line_settings(tty, state, old);
	cflag = tty->termios.c_cflag;
	if ((old->c_cflag & CSPEED) && !(cflag & CSPEED)) {
		uart_update_mctrl(port, 0, TIOCM_RTS | TIOCM_DTR);
	} else if (!(old->c_cflag & CSPEED) && (cflag & CSPEED)) {
		unsigned int mask = TIOCM_DTR;
		if (!(cflag & CHWFLOW) || !test_bit(TTYF_THROTTLED, &tty->flags))
			mask |= TIOCM_RTS;
		uart_update_mctrl(port, mask, 0);
	}
	mutex_unlock(&state->port.port_mutex);
}

void uart_hangup(tty_struct *tty)
{
	uart_line_state *state = line_state(tty);
	tty_port *tport = &state->port;
	uart_port *port = state->uart_port;
	mutex_lock(&tport->port_mutex);
	if (!port)
		pr_warn("hangup of detached port!\n");
	if (test_bit(PORTF_ACTIVE, &tport->state_flags)) {
		uart_flush_buffer(tty);
		uart_shutdown(tty, state);
		unsigned long flags;
		spin_lock_irqsave(&tport->port_lock, flags);
		tport->open_count = 0;
		spin_unlock_irqrestore(&tport->port_lock, flags);
		clear_bit(PORTF_ACTIVE, &tport->state_flags);
		tty_port_tty_set(tport, nullptr);
		if (port && !(port->cons && port->cons->index == (int)port->line))
			uart_change_pm(state, UART_PM_STATE_OFF);
		wake_up_interruptible(&tport->open_wait);
		wake_up_interruptible(&tport->delta_msr_wait);
	}
	mutex_unlock(&tport->port_mutex);
}

int uart_break_ctl(tty_struct *tty, int on)
{
	uart_line_state *state = line_state(tty);
	mutex_lock(&state->port.port_mutex);
	uart_port *port = state->uart_port;
	int ret = -EIO;
	if (port) {
		if (port->type)
			port->ops->break_ctl(port, on);
		ret = 0;
	}
	mutex_unlock(&state->port.port_mutex);
	return ret;
}

void uart_set_ldisc(tty_struct *tty)
{
	uart_line_state *state = line_state(tty);
	if (!test_bit(PORTF_INITIALIZED, &state->port.state_flags))
		return;
	mutex_lock(&state->port.port_mutex);
	uart_port *port = state->uart_port;
	if (port && port->ops->set_ldisc)
		port->ops->set_ldisc(port, &tty->termios);
	mutex_unlock(&state->port.port_mutex);
}

void uart_wait_until_sent(tty_struct *tty, int timeout)
{
	uart_port *port = line_state(tty)->uart_port;
	if (!port || port->type == 0 || port->fifosize == 0)
		return;
	unsigned long interval = nsecs_to_jiffies(port->frame_time / 5);
	if (!interval)
		interval = 1;
	if (timeout && (unsigned long)timeout < interval)
		interval = timeout;
	if (!(port->status & UARTS_CTS_ENABLE)) {
		unsigned long fifo = nsecs_to_jiffies((u64)port->frame_time * port->fifosize + 20000000);
		if (!fifo)
			fifo = 1;
		if (timeout == 0 || (unsigned long)timeout > 2 * fifo)
			timeout = (int)(2 * fifo);
	}
	unsigned long expire = jiffies + timeout;
	while (!port->ops->tx_empty(port)) {
		msleep_interruptible(jiffies_to_msecs(interval));
		if (signal_pending(current))
			break;
		if (timeout && time_after(jiffies, expire))
			break;
	}
}

int uart_tiocmget(tty_struct *tty)
{
	uart_line_state *state = line_state(tty);
	mutex_lock(&state->port.port_mutex);
	uart_port *port = state->uart_port;
	int ret = -EIO;
	if (port && !test_bit(TTYF_IO_ERROR, &tty->flags)) {
		unsigned long flags;
		spin_lock_irqsave(&port->lock, flags);
		ret = (int)(port->mctrl | port->ops->get_mctrl(port));
		spin_unlock_irqrestore(&port->lock, flags);
	}
	mutex_unlock(&state->port.port_mutex);
	return ret;
}

int uart_tiocmset(tty_struct *tty, unsigned int set, unsigned int clear)
{
	uart_line_state *state = line_state(tty);
	mutex_lock(&state->port.port_mutex);
	uart_port *port = state->uart_port;
	int ret = -EIO;
	if (port && !test_bit(TTYF_IO_ERROR, &tty->flags)) {
		uart_update_mctrl(port, set, clear);
		ret = 0;
	}
	mutex_unlock(&state->port.port_mutex);
	return ret;
}

int uart_get_icount(tty_struct *tty, serial_icounter_struct *out)
{
	uart_port *port = line_state(tty)->uart_port;
	if (!port)
		return -EIO;
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	uart_counters c = port->icount;
	spin_unlock_irqrestore(&port->lock, flags);
	out->cts = c.cts;
	out->dsr = c.dsr;
	out->rng = c.rng;
	out->dcd = c.dcd;
	out->rx = c.rx;
	out->tx = c.tx;
	out->frame = c.frame;
	out->overrun = c.overrun;
	out->parity = c.parity;
	out->brk = c.brk;
	out->buf_overrun = c.buf_overrun;
	return 0;
}

unsigned int ticks_to_10ms(unsigned int ticks)
{
	return jiffies_to_msecs(ticks) / 10;
}

int uart_get_info_user(tty_struct *tty, serial_struct *ss)
{
	uart_line_state *state = line_state(tty);
	tty_port *tport = &state->port;
	memset(ss, 0, sizeof(*ss));
	mutex_lock(&tport->port_mutex);
	uart_port *port = state->uart_port;
	if (!port) {
		mutex_unlock(&tport->port_mutex);
		return -EIO;
	}
	ss->type = (s32)port->type;
	ss->line = (s32)port->line;
	ss->port = port->iobase;
	ss->irq = (s32)port->irq;
	ss->flags = (s32)(u32)port->flags;
	ss->xmit_fifo_size = (s32)port->fifosize;
	ss->baud_base = (s32)(port->uartclk / 16);
	ss->close_delay = (u16)ticks_to_10ms(tport->close_delay);
	ss->closing_wait = tport->closing_wait == TTY_PORT_CLOSING_WAIT_NONE
				   ? (u16)TTY_PORT_CLOSING_WAIT_NONE
				   : (u16)ticks_to_10ms(tport->closing_wait);
	ss->custom_divisor = (s32)port->custom_divisor;
	ss->hub6 = port->hub6;
	ss->io_type = port->iotype;
	ss->iomem_reg_shift = port->regshift;
	ss->iomem_base = (u32)port->mapbase;
	mutex_unlock(&tport->port_mutex);
	return 0;
}

int uart_set_info(tty_struct *tty, tty_port *tport, uart_line_state *state, serial_struct *ss)
{
	uart_port *port = state->uart_port;
	if (!port)
		return -EIO;
	int irq = ss->irq == 2 ? 9 : ss->irq;
	unsigned int close_delay = msecs_to_jiffies(ss->close_delay * 10);
	unsigned int closing_wait = ss->closing_wait == TTY_PORT_CLOSING_WAIT_NONE
					    ? TTY_PORT_CLOSING_WAIT_NONE
					    : msecs_to_jiffies(ss->closing_wait * 10);
	bool fixed = port->flags & UARTF_FIXED_PORT;
	bool change_irq = !fixed && (u32)irq != port->irq;
	bool change_port = !fixed && (ss->port != port->iobase || (u64)ss->iomem_base != port->mapbase ||
				      (u32)ss->hub6 != port->hub6 || ss->io_type != port->iotype ||
				      ss->iomem_reg_shift != port->regshift || (u32)ss->type != port->type);
	if (!fixed && (u32)ss->baud_base * 16 == 0)
		return -EINVAL;
	u64 new_flags = (u64)(s64)ss->flags;
	u64 old_flags = port->flags;
	u32 old_custom = port->custom_divisor;
	if (!capable(CAP_SYS_ADMIN)) {
		if (change_irq || change_port || (u32)ss->baud_base != port->uartclk / 16 ||
		    close_delay != tport->close_delay || closing_wait != tport->closing_wait ||
		    (ss->xmit_fifo_size && (u32)ss->xmit_fifo_size != port->fifosize) ||
		    ((new_flags ^ old_flags) & ~UARTF_USR_MASK))
			return -EPERM;
		port->flags = (port->flags & ~UARTF_USR_MASK) | (new_flags & UARTF_USR_MASK);
		port->custom_divisor = (u32)ss->custom_divisor;
	} else {
		int ret = port->ops->verify_port ? port->ops->verify_port(port, ss) : 0;
		if (irq < 0 || irq >= (int)nr_irqs || ss->baud_base < 9600)
			ret = -EINVAL;
		if (ret)
			return ret;
		if (change_port || change_irq) {
			if (tport->open_count + tport->blocked_opens > 1)
				return -EBUSY;
			uart_shutdown(tty, state);
		}
		if (change_port) {
			u32 old_type = port->type, old_iobase = port->iobase, old_hub6 = port->hub6;
			u8 old_iotype = port->iotype, old_shift = port->regshift;
			u64 old_mapbase = port->mapbase;
			if (old_type)
				port->ops->release_port(port);
			port->iobase = ss->port;
			port->type = (u32)ss->type;
			port->hub6 = (u8)ss->hub6;
			port->iotype = ss->io_type;
			port->regshift = (u8)ss->iomem_reg_shift;
			port->mapbase = ss->iomem_base;
			int err = port->type ? port->ops->request_port(port) : 0;
			if (err) {
				port->iobase = old_iobase;
				port->type = old_type;
				port->hub6 = (u8)old_hub6;
				port->iotype = old_iotype;
				port->regshift = old_shift;
				port->mapbase = old_mapbase;
				if (old_type) {
					if (port->ops->request_port(port))
						port->type = 0;
					return -EBUSY;
				}
				return err;
			}
		}
		if (change_irq)
			port->irq = (u32)irq;
		if (!fixed)
			port->uartclk = (u32)ss->baud_base * 16;
		port->flags = (port->flags & ~UARTF_CHANGE_MASK) | (new_flags & UARTF_CHANGE_MASK);
		port->custom_divisor = (u32)ss->custom_divisor;
		tport->close_delay = close_delay;
		tport->closing_wait = closing_wait;
		if (ss->xmit_fifo_size)
			port->fifosize = (u32)ss->xmit_fifo_size;
	}
	if (port->type == 0)
		return 0;
	if (test_bit(PORTF_INITIALIZED, &tport->state_flags)) {
		if (((old_flags ^ port->flags) & UARTF_SPD_MASK) || old_custom != port->custom_divisor) {
			if (port->flags & UARTF_SPD_MASK)
				pr_notice("%s sets custom speed on %s. This is deprecated.\n", current->comm,
					  tty_name(tty));
			uart_change_line_settings(tty, state, nullptr);
		}
		return 0;
	}
	return uart_startup(tty, state, true);
}

int uart_set_info_user(tty_struct *tty, serial_struct *ss)
{
	uart_line_state *state = line_state(tty);
	tty_port *tport = &state->port;
	down_write(&tty->termios_rwsem);
	mutex_lock(&tport->port_mutex);
	int ret = uart_set_info(tty, tport, state, ss);
	mutex_unlock(&tport->port_mutex);
	up_write(&tty->termios_rwsem);
	return ret;
}

// Applies the port's RS485 settings at attach and resume; a driver that
// refuses them leaves RS485 off.
static void uart_rs485_config(uart_port *port)
{
	if (!(port->rs485.flags & SER_RS485_ENABLED) || !port->rs485_config)
		return;
	uart_sanitize_serial_rs485(port, &port->rs485);
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	int ret = port->rs485_config(port, nullptr, &port->rs485);
	spin_unlock_irqrestore(&port->lock, flags);
	if (ret)
		port->rs485 = {};
}

// Whether the line has sent everything: the transmitter is empty and
// nothing waits in the ring that could still go out.
static int uart_get_lsr_info(tty_struct *tty, uart_line_state *state, u32 __user *value)
{
	uart_port *port = state->uart_port;
	u32 result = port->ops->tx_empty(port);
	if (port->x_char ||
	    (uart_circ_chars_pending(state->xmit.head, state->xmit.tail) && !tty->stopped && !port->hw_stopped))
		result &= ~TIOCSER_TEMT;
	return copy_to_user(value, &result, sizeof(result)) ? -EFAULT : 0;
}

static int uart_get_rs485_config(uart_port *port, serial_rs485 __user *rs485)
{
	serial_rs485 aux;
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	aux = port->rs485;
	spin_unlock_irqrestore(&port->lock, flags);
	return copy_to_user(rs485, &aux, sizeof(aux)) ? -EFAULT : 0;
}

static int uart_set_rs485_config(tty_struct *tty, uart_port *port, serial_rs485 __user *rs485_user)
{
	serial_rs485 rs485;
	if (!(port->rs485_supported.flags & SER_RS485_ENABLED) || !port->rs485_config)
		return -ENOTTY;
	if (copy_from_user(&rs485, rs485_user, sizeof(rs485)))
		return -EFAULT;
	int ret = uart_check_rs485_flags(port, &rs485);
	if (ret)
		return ret;
	uart_sanitize_serial_rs485(port, &rs485);
	// stand-in(drivers/gpio): the bus-termination and receive-during-
	// transmit outputs a board may wire to the port.
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	ret = port->rs485_config(port, &tty->termios, &rs485);
	if (!ret) {
		port->rs485 = rs485;
		// Leaving RS485 gives RTS and the other outputs back to the line.
		if (!(rs485.flags & SER_RS485_ENABLED))
			port->ops->set_mctrl(port, port->mctrl);
	}
	spin_unlock_irqrestore(&port->lock, flags);
	if (ret)
		return ret;
	return copy_to_user(rs485_user, &port->rs485, sizeof(port->rs485)) ? -EFAULT : 0;
}

// The serial core's own ioctls; the rest go to the driver's ioctl slot.
static int uart_core_ioctl(tty_struct *tty, uart_line_state *state, unsigned int cmd, unsigned long arg)
{
	tty_port *tport = &state->port;
	if (cmd == TIOCSRS485)
		down_write(&tty->termios_rwsem);
	mutex_lock(&tport->port_mutex);
	uart_port *port = state->uart_port;
	int ret;
	if (!port || test_bit(TTYF_IO_ERROR, &tty->flags))
		ret = -EIO;
	else if (cmd == TIOCSERGETLSR)
		ret = uart_get_lsr_info(tty, state, (u32 __user *)arg);
	else if (cmd == TIOCGRS485)
		ret = uart_get_rs485_config(port, (serial_rs485 __user *)arg);
	else
		ret = uart_set_rs485_config(tty, port, (serial_rs485 __user *)arg);
	mutex_unlock(&tport->port_mutex);
	if (cmd == TIOCSRS485)
		up_write(&tty->termios_rwsem);
	return ret;
}

int uart_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	uart_line_state *state = line_state(tty);
	if (cmd == TIOCSERGETLSR || cmd == TIOCGRS485 || cmd == TIOCSRS485)
		return uart_core_ioctl(tty, state, cmd, arg);
	uart_port *port = state->uart_port;
	if (port && port->ops->ioctl) {
		mutex_lock(&state->port.port_mutex);
		int ret = port->ops->ioctl(port, cmd, arg);
		mutex_unlock(&state->port.port_mutex);
		return ret;
	}
	return -ENOIOCTLCMD;
}

const tty_driver_ops uart_ops = {
	.install = uart_install,
	.open = uart_open,
	.close = uart_close,
	.write = uart_write,
	.put_char = uart_put_char,
	.flush_chars = uart_flush_chars,
	.write_room = uart_write_room,
	.chars_in_buffer = uart_chars_in_buffer,
	.ioctl = uart_ioctl,
	.set_termios = uart_set_termios,
	.throttle = uart_throttle,
	.unthrottle = uart_unthrottle,
	.stop = uart_stop,
	.start = uart_start,
	.hangup = uart_hangup,
	.break_ctl = uart_break_ctl,
	.flush_buffer = uart_flush_buffer,
	.set_ldisc = uart_set_ldisc,
	.wait_until_sent = uart_wait_until_sent,
	.send_xchar = uart_send_xchar,
	.tiocmget = uart_tiocmget,
	.tiocmset = uart_tiocmset,
	.get_icount = uart_get_icount,
	.get_serial = uart_get_info_user,
	.set_serial = uart_set_info_user,
};

DEFINE_MUTEX(port_mutex);	// attach and detach of every driver's ports

void uart_report_port(uart_driver *drv, uart_port *port)
{
	char address[64];
	switch (port->iotype) {
	case UARTIO_PORT:
		snprintf(address, sizeof(address), "I/O 0x%lx", (unsigned long)port->iobase);
		break;
	case UARTIO_HUB6:
		snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", (unsigned long)port->iobase,
			 port->hub6);
		break;
	default:
		snprintf(address, sizeof(address), "MMIO 0x%llx", (unsigned long long)port->mapbase);
		break;
	}
	const char *type = port->ops->type ? port->ops->type(port) : nullptr;
	pr_info("%s%s%s at %s (irq = %u, base_baud = %u) is a %s\n", "", "", port->name, address, port->irq,
		port->uartclk / 16, type ? type : "unknown");
	if (port->flags & UARTF_MAGIC_MULTIPLIER)
		pr_info("%s%s%s extra baud rates supported: %u, %u", "", "", port->name, port->uartclk / 8,
			port->uartclk / 4);
	(void)drv;
}

} // namespace

int uart_register_driver(uart_driver *drv)
{
	drv->state = static_cast<uart_line_state *>(kzalloc(sizeof(uart_line_state) * drv->nr, GFP_KERNEL));
	if (!drv->state)
		return -ENOMEM;
	tty_driver *normal = __tty_alloc_driver(drv->nr, drv->owner, TTYDRV_REAL_RAW | TTYDRV_DYNAMIC_DEV);
	if (IS_ERR(normal)) {
		kfree(drv->state);
		drv->state = nullptr;
		return (int)PTR_ERR(normal);
	}
	drv->tty_driver = normal;
	normal->driver_label = drv->driver_name;
	normal->name = drv->dev_name;
	normal->major = drv->major;
	normal->first_minor = drv->minor;
	normal->type = TTY_DRIVER_TYPE_SERIAL;
	normal->subtype = SERIAL_TYPE_NORMAL;
	normal->initial_termios = tty_std_termios;
	normal->initial_termios.c_cflag = 13 /* 9600 */ | CS8 | CREAD | HUPCL | CLOCAL;
	normal->initial_termios.c_ispeed = normal->initial_termios.c_ospeed = 9600;
	normal->driver_private = drv;
	tty_set_operations(normal, &uart_ops);
	for (int i = 0; i < drv->nr; i++) {
		uart_line_state *state = drv->state + i;
		tty_port_init(&state->port);
		state->port.ops = &uart_port_ops;
		init_waitqueue_head(&state->remove_wait);
	}
	int ret = tty_register_driver(normal);
	if (ret) {
		for (int i = 0; i < drv->nr; i++)
			tty_port_destroy(&drv->state[i].port);
		tty_driver_kref_put(normal);
		kfree(drv->state);
		drv->state = nullptr;
		drv->tty_driver = nullptr;
	}
	return ret;
}

void uart_unregister_driver(uart_driver *drv)
{
	tty_driver *p = drv->tty_driver;
	tty_unregister_driver(p);
	tty_driver_kref_put(p);
	for (int i = 0; i < drv->nr; i++)
		tty_port_destroy(&drv->state[i].port);
	kfree(drv->state);
	drv->state = nullptr;
	drv->tty_driver = nullptr;
}

int uart_add_one_port(uart_driver *drv, uart_port *port)
{
	if (port->line >= (u32)drv->nr)
		return -EINVAL;
	mutex_lock(&port_mutex);
	uart_line_state *state = drv->state + port->line;
	tty_port *tport = &state->port;
	mutex_lock(&tport->port_mutex);
	int ret = 0;
	if (state->uart_port) {
		ret = -EINVAL;
		goto out;
	}
	atomic_set(&state->refcount, 1);
	state->uart_port = port;
	state->pm_state = UART_PM_STATE_UNDEFINED;
	port->state = state;
	port->cons = drv->cons;
	port->minor = drv->tty_driver->first_minor + port->line;
	port->flags |= UARTF_DEAD;
	snprintf(port->name, sizeof(port->name), "%s%d", drv->dev_name, drv->minor - drv->tty_driver->first_minor +
		 (int)port->line);
	if (!(port->cons && port->cons->index == (int)port->line))
		spin_lock_init(&port->lock);
	// stand-in(drivers/tty/serial): the serial base bus and its port
	// devices; the port is attached without a controller device.
	if (port->flags & UARTF_BOOT_AUTOCONF) {
		port->type = 0;
		port->ops->config_port(port, UART_CONFIG_TYPE |
					     ((port->flags & UARTF_AUTO_IRQ) ? UART_CONFIG_IRQ : 0));
	}
	if (port->type) {
		uart_report_port(drv, port);
		unsigned long flags;
		spin_lock_irqsave(&port->lock, flags);
		// Under RS485 the driver's hook owns RTS.
		port->mctrl &= TIOCM_DTR;
		if (!(port->rs485.flags & SER_RS485_ENABLED))
			port->ops->set_mctrl(port, port->mctrl);
		spin_unlock_irqrestore(&port->lock, flags);
		uart_rs485_config(port);
		if (port->cons && !(port->cons->flags & CONSOLE_ON))
			register_console(port->cons);
		if (!(port->cons && port->cons->index == (int)port->line))
			uart_change_pm(state, UART_PM_STATE_OFF);
	}
	// Without its terminal device the port stays attached: the console
	// keeps working even when no program can open the line.
	if (tty_port_register_device(tport, drv->tty_driver, port->line, port->dev))
		pr_err("Cannot register tty device on line %u\n", port->line);
	if (port->cons && port->cons->index == (int)port->line)
		tport->is_console = 1;
	port->flags &= ~UARTF_DEAD;
out:
	mutex_unlock(&tport->port_mutex);
	mutex_unlock(&port_mutex);
	return ret;
}

void uart_remove_one_port(uart_driver *drv, uart_port *port)
{
	uart_line_state *state = drv->state + port->line;
	tty_port *tport = &state->port;
	mutex_lock(&port_mutex);
	mutex_lock(&tport->port_mutex);
	if (state->uart_port != port) {
		pr_alert("Removing wrong port: %p != %p\n", state->uart_port, port);
		mutex_unlock(&tport->port_mutex);
		mutex_unlock(&port_mutex);
		return;
	}
	port->flags |= UARTF_DEAD;
	mutex_unlock(&tport->port_mutex);
	__tty_port_tty_hangup(tport, false, false);
	if (port->cons && (port->cons->flags & CONSOLE_ON))
		(void)unregister_console(port->cons);
	tty_port_unregister_device(tport, drv->tty_driver, port->line);
	if (port->type)
		port->ops->release_port(port);
	port->type = 0;
	mutex_lock(&tport->port_mutex);
	atomic_dec(&state->refcount);
	wait_event(state->remove_wait, !atomic_read(&state->refcount));
	state->uart_port = nullptr;
	mutex_unlock(&tport->port_mutex);
	mutex_unlock(&port_mutex);
}

bool uart_match_port(const uart_port *a, const uart_port *b)
{
	if (a->iotype != b->iotype)
		return false;
	switch (a->iotype) {
	case UARTIO_PORT:
		return a->iobase == b->iobase;
	case UARTIO_HUB6:
		return a->iobase == b->iobase && a->hub6 == b->hub6;
	case UARTIO_MEM:
	case UARTIO_MEM16:
	case UARTIO_MEM32:
	case UARTIO_MEM32BE:
	case 4:
	case 5:
		return a->mapbase == b->mapbase;
	}
	return false;
}

void uart_insert_char(uart_port *port, unsigned int status, unsigned int overrun, unsigned int ch,
		      unsigned int flag)
{
	tty_port *tport = &port->state->port;
	if ((status & port->ignore_status_mask & ~overrun) == 0)
		if (!tty_insert_flip_char(tport, (u8)ch, (u8)flag))
			port->icount.buf_overrun++;
	// The overrun is reported after the character that was kept: the lost
	// ones came after it.
	if (status & ~port->ignore_status_mask & overrun)
		if (!tty_insert_flip_char(tport, 0, FLAG_OVERRUN))
			port->icount.buf_overrun++;
}

void uart_write_wakeup(uart_port *port)
{
	tty_port_tty_wakeup(&port->state->port);
}

void uart_xchar_out(uart_port *port, int offset)
{
	port->serial_out(port, offset, port->x_char);
	port->icount.tx++;
	port->x_char = 0;
}

void uart_handle_dcd_change(uart_port *port, bool active)
{
	tty_port *tport = &port->state->port;
	tty_struct *tty = tport->terminal;
	if (tty) {
		tty_ldisc *ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->dcd_change)
				ld->ops->dcd_change(tty, active);
			tty_ldisc_deref(ld);
		}
	}
	port->icount.dcd++;
	if (port->status & UARTS_DCD_ENABLE) {
		if (active)
			wake_up_interruptible(&tport->open_wait);
		else if (tty)
			tty_hangup(tty);
	}
}

void uart_handle_cts_change(uart_port *port, bool active)
{
	port->icount.cts++;
	if ((port->status & (UARTS_CTS_ENABLE | UARTS_AUTOCTS)) != UARTS_CTS_ENABLE)
		return;
	if (port->hw_stopped) {
		if (active) {
			port->hw_stopped = false;
			port->ops->start_tx(port);
			uart_write_wakeup(port);
		}
	} else if (!active) {
		port->hw_stopped = true;
		port->ops->stop_tx(port);
	}
}

void uart_console_write(uart_port *port, const char *s, unsigned int count,
			void (*putchar)(uart_port *, unsigned char))
{
	for (unsigned int i = 0; i < count; i++, s++) {
		if (*s == '\n')
			putchar(port, '\r');
		putchar(port, (unsigned char)*s);
	}
}

tty_driver *uart_console_device(console *co, int *index)
{
	uart_driver *p = static_cast<uart_driver *>(co->data);
	*index = co->index;
	return p->tty_driver;
}

void uart_parse_options(const char *s, int *baud, int *parity, int *bits, int *flow)
{
	int b = 0;
	while (*s >= '0' && *s <= '9')
		b = b * 10 + (*s++ - '0');
	*baud = b;
	if (*s)
		*parity = *s++;
	if (*s >= '0' && *s <= '9')
		*bits = *s++ - '0';
	if (*s)
		*flow = *s;
}

int uart_set_options(uart_port *port, console *co, int baud, int parity, int bits, int flow)
{
	ktermios termios = {};
	// The console may be registered again later: its lock is already in
	// use then and must not be reset under a printing processor.
	if (!port->console_reinit) {
		spin_lock_init(&port->lock);
		port->console_reinit = 1;
	}
	termios.c_cflag |= CREAD | HUPCL | CLOCAL;
	tty_termios_encode_baud_rate(&termios, baud, baud);
	termios.c_cflag |= bits == 7 ? CS7 : CS8;
	if (parity == 'o' || parity == 'O')
		termios.c_cflag |= PARODD | PARENB;
	else if (parity == 'e' || parity == 'E')
		termios.c_cflag |= PARENB;
	if (flow == 'r')
		termios.c_cflag |= CHWFLOW;
	port->mctrl |= TIOCM_DTR;
	port->ops->set_termios(port, &termios, nullptr);
	if (co) {
		co->cflag = (int)termios.c_cflag;
		co->ispeed = termios.c_ispeed;
		co->ospeed = termios.c_ospeed;
	}
	return 0;
}
