// Transmit-ring arithmetic, baud-rate choice, divisors and character times
// of UART lines.
#include <gtest/gtest.h>

#include "drivers/tty/tty_baudrate.cc"
#include "drivers/tty/serial/serial_baud.cc"

namespace {

// What a writer of count bytes gets into the ring, piece by piece, as the
// core copies it.
int ring_take(int head, int tail, int count)
{
	int taken = 0;
	while (count) {
		int c = uart_circ_space_to_end(head, tail);
		if (c > count)
			c = count;
		if (c <= 0)
			break;
		head = (head + c) & (UART_XMIT_SIZE - 1);
		count -= c;
		taken += c;
	}
	return taken;
}

TEST(uart_ring, fills_to_one_below_its_size)
{
	EXPECT_EQ(4095, uart_circ_space_to_end(0, 0));
	EXPECT_EQ(4095, ring_take(0, 0, 5000));
	EXPECT_EQ(0, ring_take(4095, 0, 10));
}

TEST(uart_ring, wraps_in_two_pieces)
{
	EXPECT_EQ(96, uart_circ_space_to_end(4000, 10));
	EXPECT_EQ(105, ring_take(4000, 10, 200));
	EXPECT_EQ(105, uart_circ_space(4000, 10));
	EXPECT_EQ(3990, uart_circ_chars_pending(4000, 10));
	// With the tail at 0 the last byte before the end stays free.
	EXPECT_EQ(95, uart_circ_space_to_end(4000, 0));
}

uart_port port_with(u32 uartclk, u64 flags = 0, u32 custom = 0)
{
	uart_port p = {};
	p.uartclk = uartclk;
	p.flags = flags;
	p.custom_divisor = custom;
	return p;
}

TEST(uart_divisor, rounds_to_nearest_and_honours_the_custom_divisor)
{
	struct {
		u32 clk;
		u64 flags;
		u32 custom, baud, want;
	} cases[] = {
		{ 1843200, 0, 0, 115200, 1 },
		{ 1843200, 0, 0, 50, 2304 },
		{ 1843200, 0, 0, 9600, 12 },
		{ 1843200, 0, 0, 38400, 3 },
		{ 1843200, UARTF_SPD_CUST, 7, 38400, 7 },
		{ 1843200, UARTF_SPD_CUST, 7, 9600, 12 },	// only 38400 is redirected
		{ 1843200, UARTF_SPD_HI, 7, 38400, 3 },
		{ 24000000, 0, 0, 115200, 13 },			// 13.02 rounds down
	};
	for (auto &c : cases) {
		uart_port p = port_with(c.clk, c.flags, c.custom);
		EXPECT_EQ(c.want, uart_get_divisor(&p, c.baud)) << c.clk << " " << c.baud;
	}
}

ktermios with_speed(u32 baud)
{
	ktermios t = {};
	t.c_cflag = CS8 | CREAD;
	tty_termios_encode_baud_rate(&t, baud, baud);
	return t;
}

TEST(uart_baud, hung_up_line_runs_at_9600_without_touching_termios)
{
	uart_port p = port_with(1843200);
	ktermios t = {};
	t.c_cflag = CS8 | CREAD;	// B0
	ktermios before = t;
	EXPECT_EQ(9600u, uart_get_baud_rate(&p, &t, nullptr, 50, 115200));
	EXPECT_EQ(0, memcmp(&before, &t, sizeof(t)));
}

TEST(uart_baud, speed_flags_redirect_38400_on_the_first_try_only)
{
	struct {
		u64 flags;
		u32 want;
	} cases[] = {
		{ 0, 38400 }, { UARTF_SPD_HI, 57600 }, { UARTF_SPD_VHI, 115200 },
		{ UARTF_SPD_SHI, 230400 }, { UARTF_SPD_WARP, 460800 },
	};
	for (auto &c : cases) {
		uart_port p = port_with(14745600, c.flags);
		ktermios t = with_speed(38400);
		EXPECT_EQ(c.want, uart_get_baud_rate(&p, &t, nullptr, 50, 921600)) << c.flags;
	}
	// Out of range: the second try reads the clipped value (stored as the
	// nearest standard rate), not 460800 again.
	uart_port p = port_with(1843200, UARTF_SPD_WARP);
	ktermios t = with_speed(38400);
	EXPECT_EQ(115200u, uart_get_baud_rate(&p, &t, nullptr, 50, 115200));
}

TEST(uart_baud, out_of_range_falls_back_to_the_old_rate_then_the_bounds)
{
	uart_port p = port_with(1843200);
	ktermios t = with_speed(230400);
	ktermios old = with_speed(19200);
	EXPECT_EQ(19200u, uart_get_baud_rate(&p, &t, &old, 50, 115200));
	EXPECT_EQ(19200u, tty_termios_baud_rate(&t));

	// Without an old rate the bounds are stored, as the nearest standard
	// rate.
	t = with_speed(230400);
	EXPECT_EQ(115200u, uart_get_baud_rate(&p, &t, nullptr, 50, 115200));
	t = with_speed(50);
	EXPECT_EQ(110u, uart_get_baud_rate(&p, &t, nullptr, 110, 115200));
}

TEST(uart_timeout, frame_time_rounds_up)
{
	uart_port p = port_with(1843200);
	uart_update_timeout(&p, CS8, 9600);		// 10 bits
	EXPECT_EQ(1041667u, p.frame_time);
	uart_update_timeout(&p, CS7 | PARENB | CSTOPB, 115200);	// 11 bits
	EXPECT_EQ(95487u, p.frame_time);
}

} // namespace
