// The 8250 transmit refill and line settings over a fake register file:
// how many bytes go out per transmit interrupt, when writers are woken,
// and the line-control and divisor values written for a termios.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/tty/tty_baudrate.cc"
#include "drivers/tty/serial/serial_baud.cc"
#include "drivers/tty/serial/8250/8250_port.cc"

// The core services the 8250 port calls, recorded.
namespace {
int wakeups;
}

void uart_write_wakeup(uart_port *) { wakeups++; }
void uart_xchar_out(uart_port *port, int offset)
{
	port->serial_out(port, offset, port->x_char);
	port->icount.tx++;
	port->x_char = 0;
}
void uart_insert_char(uart_port *, unsigned int, unsigned int, unsigned int, unsigned int) {}
void uart_handle_dcd_change(uart_port *, bool) {}
void uart_handle_cts_change(uart_port *, bool) {}
void uart_console_write(uart_port *, const char *, unsigned int, void (*)(uart_port *, unsigned char)) {}
int uart_set_options(uart_port *, console *, int, int, int, int) { return 0; }
void uart_parse_options(const char *, int *, int *, int *, int *) {}
void tty_flip_buffer_push(tty_port *) {}
void do_SAK(tty_struct *) {}
int nr_irqs = 16;
int oops_in_progress;
unsigned long probe_irq_on(void) { return 0; }
int probe_irq_off(unsigned long) { return 0; }
void synchronize_irq(unsigned int) {}
void __udelay(unsigned long) {}

namespace {

struct fake_uart {
	u8 regs[8] = {};
	u8 dll = 0, dlm = 0;
	std::string sent;
	std::vector<std::pair<int, int>> writes;
};
fake_uart *hw;

unsigned int fake_in(uart_port *, int offset)
{
	if (offset == UART_LSR)
		return UART_LSR_THRE | UART_LSR_TEMT;
	if (hw->regs[UART_LCR] & UART_LCR_DLAB) {
		if (offset == UART_DLL)
			return hw->dll;
		if (offset == UART_DLM)
			return hw->dlm;
	}
	return hw->regs[offset];
}

void fake_out(uart_port *, int offset, int value)
{
	hw->writes.push_back({ offset, value });
	if (hw->regs[UART_LCR] & UART_LCR_DLAB) {
		if (offset == UART_DLL) {
			hw->dll = (u8)value;
			return;
		}
		if (offset == UART_DLM) {
			hw->dlm = (u8)value;
			return;
		}
	}
	if (offset == UART_TX)
		hw->sent.push_back((char)value);
	else
		hw->regs[offset] = (u8)value;
}

class u8250 : public ::testing::Test {
protected:
	fake_uart f;
	u8250_port up = {};
	uart_line_state state = {};
	u8 ring[UART_XMIT_SIZE];

	void SetUp() override
	{
		hw = &f;
		wakeups = 0;
		serial8250_init_port(&up);
		up.port.type = PORT_16550A;
		up.port.uartclk = 1843200;
		up.port.flags = UARTF_FIXED_TYPE;
		serial8250_set_defaults(&up);
		up.port.serial_in = fake_in;
		up.port.serial_out = fake_out;
		up.port.state = &state;
		up.fcr = u8250_types[PORT_16550A].fcr;
		state.xmit.buf = ring;
	}

	void queue(int n)
	{
		for (int i = 0; i < n; i++) {
			ring[state.xmit.head] = (u8)('a' + i % 26);
			state.xmit.head = (state.xmit.head + 1) & (UART_XMIT_SIZE - 1);
		}
	}
};

TEST_F(u8250, one_interrupt_sends_one_fifo_load_and_wakes_writers_below_256)
{
	struct {
		int queued;
		size_t sent;
		int wakeups;
		bool thri_left;
	} cases[] = {
		{ 300, 16, 0, true },	// 284 left: writers keep waiting
		{ 271, 16, 1, true },	// 255 left: room enough to wake them
		{ 10, 10, 1, false },	// emptied: the transmit interrupt is switched off
	};
	for (auto &c : cases) {
		state.xmit.head = state.xmit.tail = 0;
		f.sent.clear();
		wakeups = 0;
		up.ier = UART_IER_THRI;
		queue(c.queued);
		serial8250_tx_chars(&up);
		EXPECT_EQ(c.sent, f.sent.size()) << c.queued;
		EXPECT_EQ(c.wakeups, wakeups) << c.queued;
		EXPECT_EQ(c.thri_left, (up.ier & UART_IER_THRI) != 0) << c.queued;
	}
}

TEST_F(u8250, a_pending_flow_control_character_goes_first_and_alone)
{
	queue(5);
	up.port.x_char = 0x13;
	serial8250_tx_chars(&up);
	EXPECT_EQ(std::string("\x13"), f.sent);
	EXPECT_EQ(0, up.port.x_char);
	serial8250_tx_chars(&up);
	EXPECT_EQ(std::string("\x13" "abcde"), f.sent);
}

TEST_F(u8250, line_settings_give_lcr_and_divisor)
{
	struct {
		u32 cflag;
		u32 baud;
		u8 lcr;
		unsigned int divisor;
	} cases[] = {
		{ CS7 | PARENB | CSTOPB, 9600, 0x1E, 12 },
		{ CS8 | PARENB, 115200, 0x1B, 1 },
		{ CS8, 115200, 0x13, 1 },		// even-parity bit follows PARODD alone
		{ CS8 | PARENB | PARODD, 38400, 0x0B, 3 },
		{ CS7 | PARENB, 1200, 0x1A, 96 },	// 7E1
	};
	for (auto &c : cases) {
		ktermios t = {};
		t.c_cflag = c.cflag | CREAD | CLOCAL;
		tty_termios_encode_baud_rate(&t, c.baud, c.baud);
		serial8250_do_set_termios(&up.port, &t, nullptr);
		EXPECT_EQ(c.lcr, f.regs[UART_LCR]) << std::hex << c.cflag;
		EXPECT_EQ(c.divisor, (unsigned int)(f.dll | f.dlm << 8)) << c.baud;
	}
	// At 1200 baud the receive trigger drops to one byte.
	EXPECT_EQ(0x01, up.fcr);
}

TEST_F(u8250, baud_bounds_follow_the_clock)
{
	ktermios t = {};
	t.c_cflag = CS8;
	tty_termios_encode_baud_rate(&t, 230400, 230400);
	EXPECT_EQ(115200u, serial8250_get_baud_rate(&up.port, &t, nullptr));
	up.port.flags |= UARTF_MAGIC_MULTIPLIER;
	EXPECT_EQ(0x8001u, serial8250_get_divisor_of(&up.port, 460800));
	EXPECT_EQ(0x8002u, serial8250_get_divisor_of(&up.port, 230400));
}

TEST_F(u8250, serial_record_type_checks)
{
	serial_struct ss = {};
	ss.baud_base = 115200;
	struct {
		int type;
		int want;
	} cases[] = { { 4, 0 }, { 121, 0 }, { 122, -EINVAL }, { 5, -EINVAL }, { 9, -EINVAL }, { -1, -EINVAL } };
	for (auto &c : cases) {
		ss.type = c.type;
		EXPECT_EQ(c.want, up.port.ops->verify_port(&up.port, &ss)) << c.type;
	}
	ss.type = 4;
	ss.baud_base = 9599;
	EXPECT_EQ(-EINVAL, up.port.ops->verify_port(&up.port, &ss));
}

} // namespace
