// The serial core: UART hardware attached to lines of a terminal driver,
// each line with its transmit ring, modem lines and counters.
#pragma once

#include <omvek/types.h>
#include <omvek/tty.h>
#include <omvek/spinlock.h>
#include <omvek/atomic.h>
#include <omvek/wait.h>

struct console;
struct device;
struct module;
struct uart_port;
struct uart_line_state;

// Size of the transmit ring: one page.
constexpr int UART_XMIT_SIZE = 4096;

// Access methods (uart_port.iotype).
enum : u8 {
	UARTIO_PORT = 0, UARTIO_HUB6 = 1, UARTIO_MEM = 2, UARTIO_MEM32 = 3, UARTIO_MEM32BE = 6,
	UARTIO_MEM16 = 7,
};

// Port configuration flags (uart_port.flags).
constexpr u64 UARTF_FOURPORT = 0x2, UARTF_SAK = 0x4, UARTF_SPD_HI = 0x10, UARTF_SPD_VHI = 0x20,
	      UARTF_SPD_CUST = 0x30, UARTF_SKIP_TEST = 0x40, UARTF_AUTO_IRQ = 0x80,
	      UARTF_HARDPPS_CD = 0x800, UARTF_SPD_SHI = 0x1000, UARTF_SPD_WARP = 0x1010,
	      UARTF_SPD_MASK = 0x1030, UARTF_LOW_LATENCY = 0x2000, UARTF_BUGGY_UART = 0x4000,
	      UARTF_MAGIC_MULTIPLIER = 0x10000, UARTF_NO_THRE_TEST = 0x80000, UARTF_SOFT_FLOW = 0x400000,
	      UARTF_CONS_FLOW = 0x800000, UARTF_SHARE_IRQ = 0x1000000, UARTF_EXAR_EFR = 0x2000000,
	      UARTF_BUG_THRE = 0x4000000, UARTF_FIXED_TYPE = 0x8000000, UARTF_BOOT_AUTOCONF = 0x10000000,
	      UARTF_FIXED_PORT = 0x20000000, UARTF_DEAD = 0x40000000, UARTF_IOREMAP = 0x80000000;
constexpr u64 UARTF_USR_MASK = 0x3030, UARTF_CHANGE_MASK = 0x17fff;

// Run-time modes (uart_port.status).
constexpr u32 UARTS_CTS_ENABLE = 0x01, UARTS_DCD_ENABLE = 0x02, UARTS_AUTORTS = 0x04,
	      UARTS_AUTOCTS = 0x08, UARTS_AUTOXOFF = 0x10, UARTS_SYNC_FIFO = 0x20;

// Modem bits (uart_port.mctrl, TIOCMGET).
constexpr u32 TIOCM_DTR = 0x002, TIOCM_RTS = 0x004, TIOCM_CTS = 0x020, TIOCM_CAR = 0x040,
	      TIOCM_RNG = 0x080, TIOCM_DSR = 0x100, TIOCM_OUT1 = 0x2000, TIOCM_OUT2 = 0x4000,
	      TIOCM_LOOP = 0x8000;

// config_port requests.
constexpr int UART_CONFIG_TYPE = 1, UART_CONFIG_IRQ = 2;

// Power states.
enum uart_pm_state : u32 { UART_PM_STATE_ON = 0, UART_PM_STATE_OFF = 3, UART_PM_STATE_UNDEFINED = 4 };

struct uart_counters {
	u32 cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun;
};

// The serial record of TIOCGSERIAL/TIOCSSERIAL.
struct serial_struct {
	s32 type;
	s32 line;
	u32 port;
	s32 irq;
	s32 flags;
	s32 xmit_fifo_size;
	s32 custom_divisor;
	s32 baud_base;
	u16 close_delay;
	u8 io_type;
	u8 reserved_char;
	s32 hub6;
	u16 closing_wait;
	u16 closing_wait2;
	u32 iomem_base;
	u16 iomem_reg_shift;
	u16 padding;
	u32 port_high;
	u32 iomap_base;
};
static_assert(sizeof(serial_struct) == 60);
static_assert(__builtin_offsetof(serial_struct, close_delay) == 32 &&
	      __builtin_offsetof(serial_struct, hub6) == 36 &&
	      __builtin_offsetof(serial_struct, iomem_base) == 44);

struct serial_icounter_struct {
	s32 cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun;
	s32 reserved[9];
};
static_assert(sizeof(serial_icounter_struct) == 80);

struct uart_hw_ops {
	unsigned int (*tx_empty)(uart_port *port);
	void (*set_mctrl)(uart_port *port, unsigned int mctrl);
	unsigned int (*get_mctrl)(uart_port *port);
	void (*stop_tx)(uart_port *port);
	void (*start_tx)(uart_port *port);
	void (*throttle)(uart_port *port);
	void (*unthrottle)(uart_port *port);
	void (*send_xchar)(uart_port *port, u8 ch);
	void (*stop_rx)(uart_port *port);
	void (*start_rx)(uart_port *port);
	void (*enable_ms)(uart_port *port);
	void (*break_ctl)(uart_port *port, int on);
	int (*startup)(uart_port *port);
	void (*shutdown)(uart_port *port);
	void (*flush_buffer)(uart_port *port);
	void (*set_termios)(uart_port *port, ktermios *nw, const ktermios *old);
	void (*set_ldisc)(uart_port *port, ktermios *termios);
	void (*pm)(uart_port *port, unsigned int state, unsigned int oldstate);
	const char *(*type)(uart_port *port);
	void (*release_port)(uart_port *port);
	int (*request_port)(uart_port *port);
	void (*config_port)(uart_port *port, int what);
	int (*verify_port)(uart_port *port, serial_struct *ser);
	int (*ioctl)(uart_port *port, unsigned int cmd, unsigned long arg);
};
static_assert(sizeof(uart_hw_ops) == 24 * sizeof(void *));

// RS485 settings of a port, as TIOCGRS485 and TIOCSRS485 carry them; in a
// port's rs485_supported a set flag or a non-zero delay says the driver
// can do it.
struct serial_rs485 {
	u32 flags;
	u32 delay_rts_before_send;	// milliseconds
	u32 delay_rts_after_send;	// milliseconds
	u8 addr_recv;
	u8 addr_dest;
	u16 padding0;
	u32 padding[4];
};
static_assert(sizeof(serial_rs485) == 32);
static_assert(__builtin_offsetof(serial_rs485, addr_recv) == 12);
static_assert(__builtin_offsetof(serial_rs485, padding) == 16);

constexpr u32 SER_RS485_ENABLED = 0x01, SER_RS485_RTS_ON_SEND = 0x02, SER_RS485_RTS_AFTER_SEND = 0x04,
	      SER_RS485_RX_DURING_TX = 0x10, SER_RS485_TERMINATE_BUS = 0x20, SER_RS485_ADDRB = 0x40,
	      SER_RS485_ADDR_RECV = 0x80, SER_RS485_ADDR_DEST = 0x100;
// Accepted from programs even where the driver does not list them.
constexpr u32 SER_RS485_LEGACY_FLAGS = 0x37;
constexpr u32 RS485_MAX_RTS_DELAY = 100;	// milliseconds

// ioctls of the serial core.
constexpr unsigned int TIOCSERCONFIG = 0x5453, TIOCSERGETLSR = 0x5459, TIOCMIWAIT = 0x545C,
		       TIOCGRS485 = 0x542E, TIOCSRS485 = 0x542F;
constexpr u32 TIOCSER_TEMT = 0x01;

struct uart_port {
	spinlock_t lock;
	u32 iobase;
	u8 *membase;
	unsigned int (*serial_in)(uart_port *port, int offset);
	void (*serial_out)(uart_port *port, int offset, int value);
	void (*set_termios)(uart_port *port, ktermios *nw, const ktermios *old);
	void (*set_ldisc)(uart_port *port, ktermios *termios);
	unsigned int (*get_mctrl)(uart_port *port);
	void (*set_mctrl)(uart_port *port, unsigned int mctrl);
	unsigned int (*get_divisor)(uart_port *port, unsigned int baud, unsigned int *frac);
	void (*set_divisor)(uart_port *port, unsigned int baud, unsigned int quot, unsigned int frac);
	int (*startup)(uart_port *port);
	void (*shutdown)(uart_port *port);
	void (*throttle)(uart_port *port);
	void (*unthrottle)(uart_port *port);
	int (*handle_irq)(uart_port *port);
	void (*pm)(uart_port *port, unsigned int state, unsigned int old);
	void (*handle_break)(uart_port *port);
	// Applies RS485 settings (termios null at attach and resume); called
	// under the port lock.
	int (*rs485_config)(uart_port *port, ktermios *termios, serial_rs485 *rs485);
	serial_rs485 rs485;
	serial_rs485 rs485_supported;
	u32 ctrl_id, port_id;
	u32 irq;
	u32 irqflags;
	u32 uartclk;
	u32 fifosize;
	u8 x_char;
	u8 regshift;
	u8 iotype;
	u8 quirks;
	u32 read_status_mask, ignore_status_mask;
	uart_line_state *state;
	uart_counters icount;
	console *cons;
	u64 flags;
	u32 status;
	bool hw_stopped;
	u32 mctrl;
	u32 frame_time;
	u32 type;
	const uart_hw_ops *ops;
	u32 custom_divisor;
	u32 line;
	u32 minor;
	u64 mapbase, mapsize;
	device *dev;
	void *private_data;
	u8 hub6;
	u8 suspended;
	u8 console_reinit;
	char name[16];
};

struct uart_line_state {
	tty_port port;		// first: the line state is found from its port
	uart_pm_state pm_state;
	struct {
		u8 *buf;
		int head, tail;
	} xmit;
	atomic_t refcount;
	waitqueue_head remove_wait;
	struct uart_port *uart_port;
};

struct uart_driver {
	module *owner;
	const char *driver_name;
	const char *dev_name;
	int major, minor;
	int nr;
	console *cons;
	uart_line_state *state;
	struct tty_driver *tty_driver;
};

// Ring arithmetic of the transmit ring.
static inline int uart_circ_chars_pending(int head, int tail) { return (head - tail) & (UART_XMIT_SIZE - 1); }
static inline int uart_circ_space(int head, int tail) { return (tail - head - 1) & (UART_XMIT_SIZE - 1); }
static inline int uart_circ_space_to_end(int head, int tail)
{
	int end = UART_XMIT_SIZE - 1 - head;
	int n = (end + tail) & (UART_XMIT_SIZE - 1);
	return n <= end ? n : end + 1;
}
// Writers are woken once the ring has drained below this many bytes.
constexpr int WAKEUP_CHARS = 256;

static inline bool uart_tx_stopped(uart_port *port)
{
	tty_struct *tty = port->state->port.terminal;
	return (tty && tty->stopped) || port->hw_stopped;
}

[[nodiscard]] int uart_register_driver(uart_driver *drv);
void uart_unregister_driver(uart_driver *drv);
[[nodiscard]] int uart_add_one_port(uart_driver *drv, uart_port *port);
void uart_remove_one_port(uart_driver *drv, uart_port *port);
bool uart_match_port(const uart_port *a, const uart_port *b);
void uart_update_timeout(uart_port *port, unsigned int cflag, unsigned int baud);
unsigned int uart_get_baud_rate(uart_port *port, ktermios *termios, const ktermios *old, unsigned int min,
				unsigned int max);
unsigned int uart_get_divisor(uart_port *port, unsigned int baud);
void uart_insert_char(uart_port *port, unsigned int status, unsigned int overrun, unsigned int ch,
		      unsigned int flag);
void uart_handle_dcd_change(uart_port *port, bool active);
void uart_handle_cts_change(uart_port *port, bool active);
void uart_write_wakeup(uart_port *port);
void uart_xchar_out(uart_port *port, int offset);
void uart_console_write(uart_port *port, const char *s, unsigned int count,
			void (*putchar)(uart_port *, unsigned char));
tty_driver *uart_console_device(console *co, int *index);
// Applies "9600n8"-style console options to a port.
// RS485 settings from a program: 0, or -EINVAL for a flag the port cannot
// take, addressing flags without addressing mode, or an address without
// its flag.
[[nodiscard]] int uart_check_rs485_flags(const uart_port *port, const serial_rs485 *rs485);
// Makes settings fit the port: all zero when not enabled, else only the
// supported flags, one RTS mode, delays the driver can do (at most
// RS485_MAX_RTS_DELAY) and zero padding; warns about each change.
void uart_sanitize_serial_rs485(const uart_port *port, serial_rs485 *rs485);
[[nodiscard]] int uart_set_options(uart_port *port, console *co, int baud, int parity, int bits, int flow);
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
