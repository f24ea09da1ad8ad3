// The serial core's own ioctls on the console's 16550A: the line status
// says the transmitter is empty once output has drained, the RS485 settings
// read back as off, and a port without RS485 refuses to take any.
#include "../lib/serial.h"

int main(int, char **)
{
	put("serial_lsr_rs485: draining\n");
	CHECK_EQ(u_ioctl(1, TCSBRK, 1), 0);	// waits until the output has gone
	u32 lsr = 0xdead;
	CHECK_EQ(u_ioctl(1, TIOCSERGETLSR, (long)&lsr), 0);
	CHECK_EQ(lsr, TIOCSER_TEMT);
	CHECK_EQ(u_ioctl(1, TIOCSERGETLSR, 16), -EFAULT);

	rs485_rec r;
	u8 *raw = (u8 *)&r;
	for (ulong i = 0; i < sizeof(r); i++)
		raw[i] = 0xa5;
	CHECK_EQ(u_ioctl(1, TIOCGRS485, (long)&r), 0);
	int nonzero = 0;
	for (ulong i = 0; i < sizeof(r); i++)
		nonzero += raw[i] != 0;
	CHECK_EQ(nonzero, 0);
	CHECK_EQ(u_ioctl(1, TIOCGRS485, 16), -EFAULT);

	rs485_rec on = {SER_RS485_ENABLED, 0, 0, 0, 0, 0, {}};
	CHECK_EQ(u_ioctl(1, TIOCSRS485, (long)&on), -ENOTTY);
	CHECK_EQ(u_ioctl(1, TIOCGRS485, (long)&r), 0);
	CHECK_EQ(r.flags, 0);
	return failures;
}
