// RS485 settings a program asks for, against what a port's driver supports:
// which requests are refused and what the accepted ones become.
#include <gtest/gtest.h>

#include "drivers/tty/serial/serial_rs485.cc"

namespace {

int warnings;
}

int __printk_ratelimit(const char *)
{
	warnings++;
	return 0;	// counted, not printed
}

namespace {

uart_port port_supporting(u32 flags, u32 before, u32 after)
{
	uart_port port = {};
	port.rs485_supported.flags = flags;
	port.rs485_supported.delay_rts_before_send = before;
	port.rs485_supported.delay_rts_after_send = after;
	return port;
}

constexpr u32 EN = SER_RS485_ENABLED, ON = SER_RS485_RTS_ON_SEND, AFTER = SER_RS485_RTS_AFTER_SEND;

TEST(rs485_flags, refuses_what_the_port_cannot_take)
{
	uart_port port = port_supporting(EN | ON | AFTER | SER_RS485_ADDRB | SER_RS485_ADDR_RECV, 1, 1);
	uart_port plain = port_supporting(EN | ON, 0, 0);
	struct {
		const char *what;
		const uart_port *port;
		serial_rs485 req;
		int want;
	} cases[] = {
		{"legacy flags, even unsupported", &plain, {EN | AFTER | SER_RS485_RX_DURING_TX | SER_RS485_TERMINATE_BUS}, 0},
		{"addressing mode where unsupported", &plain, {EN | SER_RS485_ADDRB}, -EINVAL},
		{"an unknown flag", &port, {EN | 0x200}, -EINVAL},
		{"receive address without addressing mode", &port, {EN | SER_RS485_ADDR_RECV}, -EINVAL},
		{"receive address in addressing mode", &port, {EN | SER_RS485_ADDRB | SER_RS485_ADDR_RECV, 0, 0, 7}, 0},
		{"an address without its flag", &port, {EN | SER_RS485_ADDRB, 0, 0, 7}, -EINVAL},
		{"destination address the port does not support", &port,
		 {EN | SER_RS485_ADDRB | SER_RS485_ADDR_DEST, 0, 0, 0, 3}, -EINVAL},
	};
	for (auto &c : cases)
		EXPECT_EQ(uart_check_rs485_flags(c.port, &c.req), c.want) << c.what;
}

TEST(rs485_sanitize, fits_the_request_to_the_port)
{
	struct {
		const char *what;
		uart_port port;
		serial_rs485 req, want;
		int warns;
	} cases[] = {
		{"not enabled: everything cleared", port_supporting(EN | ON, 10, 10),
		 {ON, 5, 5, 1, 2, 9, {1, 2, 3, 4}}, {}, 0},
		{"neither RTS mode: on send where supported", port_supporting(EN | ON | AFTER, 0, 0),
		 {EN}, {EN | ON}, 1},
		{"both RTS modes: on send where supported", port_supporting(EN | ON | AFTER, 0, 0),
		 {EN | ON | AFTER}, {EN | ON}, 1},
		{"neither RTS mode: after send where on send is not supported", port_supporting(EN | AFTER, 0, 0),
		 {EN}, {EN | AFTER}, 1},
		{"an unsupported RTS mode dropped leaves the supported one", port_supporting(EN | AFTER, 0, 0),
		 {EN | ON | AFTER}, {EN | AFTER}, 0},
		{"unsupported flags dropped, padding cleared", port_supporting(EN | ON, 0, 0),
		 {EN | ON | SER_RS485_TERMINATE_BUS, 0, 0, 0, 0, 5, {6, 0, 0, 7}}, {EN | ON}, 0},
		{"delays above 100 ms clamped", port_supporting(EN | ON, 1, 1),
		 {EN | ON, 250, 101}, {EN | ON, 100, 100}, 2},
		{"delays the driver cannot do dropped", port_supporting(EN | ON, 0, 0),
		 {EN | ON, 20, 30}, {EN | ON}, 2},
		{"delays within range kept", port_supporting(EN | ON, 1, 1), {EN | ON, 100, 3}, {EN | ON, 100, 3}, 0},
	};
	for (auto &c : cases) {
		warnings = 0;
		serial_rs485 got = c.req;
		uart_sanitize_serial_rs485(&c.port, &got);
		EXPECT_EQ(memcmp(&got, &c.want, sizeof(got)), 0)
			<< c.what << ": flags " << got.flags << " delays " << got.delay_rts_before_send << "/"
			<< got.delay_rts_after_send;
		EXPECT_EQ(warnings, c.warns) << c.what;
	}
}

} // namespace
