// Baud-rate choice, divisors and character times of UART lines: pure
// arithmetic over the port's clock and flags, shared by every UART driver.
#include <omvek/serial_core.h>
#include <omvek/bug.h>

void uart_update_timeout(uart_port *port, unsigned int cflag, unsigned int baud)
{
	u64 frame = (u64)tty_get_frame_size(cflag) * 1000000000ull;
	port->frame_time = (u32)((frame + baud - 1) / baud);
}

unsigned int uart_get_baud_rate(uart_port *port, ktermios *termios, const ktermios *old, unsigned int min,
				unsigned int max)
{
	unsigned int altbaud;
	switch (port->flags & UARTF_SPD_MASK) {
	case UARTF_SPD_HI: altbaud = 57600; break;
	case UARTF_SPD_VHI: altbaud = 115200; break;
	case UARTF_SPD_SHI: altbaud = 230400; break;
	case UARTF_SPD_WARP: altbaud = 460800; break;
	default: altbaud = 38400; break;
	}
	bool hung_up = false;
	for (int tries = 0; tries < 2; tries++) {
		unsigned int baud = tty_termios_baud_rate(termios);
		// The old 38400 entry stands for the port's alternative speed,
		// but only as the user asked it, not after clipping.
		if (tries == 0 && baud == 38400)
			baud = altbaud;
		if (baud == 0) {
			hung_up = true;
			baud = 9600;
		}
		if (baud >= min && baud <= max)
			return baud;
		termios->c_cflag &= ~CSPEED;
		if (old) {
			baud = tty_termios_baud_rate(old);
			if (!hung_up)
				tty_termios_encode_baud_rate(termios, baud, baud);
			old = nullptr;
			continue;
		}
		if (!hung_up) {
			if (baud <= min)
				tty_termios_encode_baud_rate(termios, min + 1, min + 1);
			else
				tty_termios_encode_baud_rate(termios, max - 1, max - 1);
		}
	}
	WARN_ON(1);
	return 0;
}

unsigned int uart_get_divisor(uart_port *port, unsigned int baud)
{
	if (baud == 38400 && (port->flags & UARTF_SPD_MASK) == UARTF_SPD_CUST)
		return port->custom_divisor;
	return (port->uartclk + 8 * baud) / (16 * baud);
}
