// The serial record of the console's port: what TIOCGSERIAL reports for
// the first PC port, and which changes TIOCSSERIAL leaves to ordinary users
// (the low-latency and speed bits) and which need an administrator.
#include "../lib/serial.h"

int main(int, char **)
{
	serial_rec s = {};
	CHECK_EQ(u_ioctl(1, TIOCGSERIAL, (long)&s), 0);
	CHECK_EQ(s.type, 4);		// 16550A
	CHECK_EQ(s.line, 0);
	CHECK_EQ(s.port, 0x3f8u);
	CHECK_EQ(s.irq, 4);
	CHECK_EQ(s.baud_base, 115200);
	CHECK_EQ(s.xmit_fifo_size, 16);
	CHECK_EQ(s.io_type, 0);
	CHECK_TRUE(s.flags & SERIAL_SKIP_TEST);
	const serial_rec orig = s;

	CHECK_EQ(sys_int80(NR_setuid32, 1000), 0);
	// Low latency is the user's to choose.
	s.flags = orig.flags | SERIAL_LOW_LATENCY;
	CHECK_EQ(u_ioctl(1, TIOCSSERIAL, (long)&s), 0);
	serial_rec got = {};
	CHECK_EQ(u_ioctl(1, TIOCGSERIAL, (long)&got), 0);
	CHECK_EQ(got.flags, orig.flags | SERIAL_LOW_LATENCY);

	// Everything else is refused, and nothing of the record is taken.
	struct {
		const char *what;
		void (*change)(serial_rec *);
	} refused[] = {
		{ "close delay", [](serial_rec *r) { r->close_delay = (u16)(r->close_delay + 1); } },
		{ "base baud", [](serial_rec *r) { r->baud_base = 57600; } },
		{ "irq", [](serial_rec *r) { r->irq = 3; } },
		{ "port", [](serial_rec *r) { r->port = 0x2f8; } },
		{ "fifo size", [](serial_rec *r) { r->xmit_fifo_size = 64; } },
		{ "skip-test flag", [](serial_rec *r) { r->flags &= ~SERIAL_SKIP_TEST; } },
	};
	for (auto &c : refused) {
		s = got;
		c.change(&s);
		s.flags &= ~SERIAL_LOW_LATENCY;
		if (u_ioctl(1, TIOCSSERIAL, (long)&s) != -EPERM) {
			put("serial_info: not refused: ");
			put(c.what);
			put("\n");
			return 1;
		}
		serial_rec now = {};
		CHECK_EQ(u_ioctl(1, TIOCGSERIAL, (long)&now), 0);
		CHECK_EQ(now.flags, orig.flags | SERIAL_LOW_LATENCY);
	}
	s = got;
	s.flags = orig.flags;
	CHECK_EQ(u_ioctl(1, TIOCSSERIAL, (long)&s), 0);
	return 0;
}
