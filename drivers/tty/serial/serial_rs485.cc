// RS485 settings of UART lines: what a program may ask for and how a request
// is fitted to what the driver can do. Pure rules over the port's records,
// shared by the ioctl and by attach and resume.
#include <omvek/serial_core.h>
#include <omvek/errno.h>
#include <omvek/printk.h>

int uart_check_rs485_flags(const uart_port *port, const serial_rs485 *rs485)
{
	u32 flags = rs485->flags;
	if (flags & ~(port->rs485_supported.flags | SER_RS485_LEGACY_FLAGS))
		return -EINVAL;
	// Addresses only mean something in addressing mode, and each needs its
	// flag.
	if ((flags & (SER_RS485_ADDR_RECV | SER_RS485_ADDR_DEST)) && !(flags & SER_RS485_ADDRB))
		return -EINVAL;
	if (rs485->addr_recv && !(flags & SER_RS485_ADDR_RECV))
		return -EINVAL;
	if (rs485->addr_dest && !(flags & SER_RS485_ADDR_DEST))
		return -EINVAL;
	return 0;
}

static void uart_sanitize_serial_rs485_delays(const uart_port *port, serial_rs485 *rs485)
{
	if (!port->rs485_supported.delay_rts_before_send) {
		if (rs485->delay_rts_before_send) {
			rs485->delay_rts_before_send = 0;
			if (printk_ratelimit())
				pr_warn("%s (%u): RTS delay before sending not supported\n", port->name, port->line);
		}
	} else if (rs485->delay_rts_before_send > RS485_MAX_RTS_DELAY) {
		rs485->delay_rts_before_send = RS485_MAX_RTS_DELAY;
		if (printk_ratelimit())
			pr_warn("%s (%u): RTS delay before sending clamped to %u ms\n", port->name, port->line,
				RS485_MAX_RTS_DELAY);
	}
	if (!port->rs485_supported.delay_rts_after_send) {
		if (rs485->delay_rts_after_send) {
			rs485->delay_rts_after_send = 0;
			if (printk_ratelimit())
				pr_warn("%s (%u): RTS delay after sending not supported\n", port->name, port->line);
		}
	} else if (rs485->delay_rts_after_send > RS485_MAX_RTS_DELAY) {
		rs485->delay_rts_after_send = RS485_MAX_RTS_DELAY;
		if (printk_ratelimit())
			pr_warn("%s (%u): RTS delay after sending clamped to %u ms\n", port->name, port->line,
				RS485_MAX_RTS_DELAY);
	}
}

void uart_sanitize_serial_rs485(const uart_port *port, serial_rs485 *rs485)
{
	u32 supported = port->rs485_supported.flags;
	if (!(rs485->flags & SER_RS485_ENABLED)) {
		*rs485 = {};
		return;
	}
	rs485->flags &= supported;
	// RTS is either active while sending or after it, never both or neither.
	if (!(rs485->flags & SER_RS485_RTS_ON_SEND) == !(rs485->flags & SER_RS485_RTS_AFTER_SEND)) {
		if (supported & SER_RS485_RTS_ON_SEND) {
			rs485->flags = (rs485->flags | SER_RS485_RTS_ON_SEND) & ~SER_RS485_RTS_AFTER_SEND;
			if (printk_ratelimit())
				pr_warn("%s (%u): invalid RTS setting, using RTS_ON_SEND instead\n", port->name,
					port->line);
		} else {
			rs485->flags = (rs485->flags | SER_RS485_RTS_AFTER_SEND) & ~SER_RS485_RTS_ON_SEND;
			if (printk_ratelimit())
				pr_warn("%s (%u): invalid RTS setting, using RTS_AFTER_SEND instead\n", port->name,
					port->line);
		}
	}
	uart_sanitize_serial_rs485_delays(port, rs485);
	rs485->padding0 = 0;
	for (u32 &pad : rs485->padding)
		pad = 0;
}
