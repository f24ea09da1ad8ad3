// The 8250/16450/16550 family of UARTs.
#pragma once

#include <omvek/serial_core.h>
#include <omvek/list.h>

// Register indexes (before the register shift).
enum : int {
	UART_RX = 0, UART_TX = 0, UART_DLL = 0, UART_IER = 1, UART_DLM = 1, UART_IIR = 2, UART_FCR = 2,
	UART_EFR = 2, UART_LCR = 3, UART_MCR = 4, UART_LSR = 5, UART_MSR = 6, UART_SCR = 7,
};
constexpr u8 UART_LCR_DLAB = 0x80, UART_LCR_CONF_MODE_B = 0xBF, UART_LCR_SBC = 0x40;
constexpr u8 UART_IER_RDI = 0x01, UART_IER_THRI = 0x02, UART_IER_RLSI = 0x04, UART_IER_MSI = 0x08,
	     UART_IER_RTOIE = 0x10, UART_IER_UUE = 0x40;
constexpr u8 UART_IIR_NO_INT = 0x01;
constexpr u8 UART_MCR_DTR = 0x01, UART_MCR_RTS = 0x02, UART_MCR_OUT1 = 0x04, UART_MCR_OUT2 = 0x08,
	     UART_MCR_LOOP = 0x10, UART_MCR_AFE = 0x20;
constexpr u16 UART_LSR_DR = 0x01, UART_LSR_OE = 0x02, UART_LSR_PE = 0x04, UART_LSR_FE = 0x08,
	      UART_LSR_BI = 0x10, UART_LSR_THRE = 0x20, UART_LSR_TEMT = 0x40, UART_LSR_FIFOE = 0x80,
	      UART_LSR_BRK_ERROR_BITS = 0x1E;
constexpr u8 UART_MSR_DCTS = 0x01, UART_MSR_DDSR = 0x02, UART_MSR_TERI = 0x04, UART_MSR_DDCD = 0x08,
	     UART_MSR_ANY_DELTA = 0x0F, UART_MSR_CTS = 0x10, UART_MSR_DSR = 0x20, UART_MSR_RI = 0x40,
	     UART_MSR_DCD = 0x80;
constexpr u8 UART_FCR_ENABLE_FIFO = 0x01, UART_FCR_CLEAR_RCVR = 0x02, UART_FCR_CLEAR_XMIT = 0x04;

// Port types.
enum : u32 {
	PORT_UNKNOWN = 0, PORT_8250 = 1, PORT_16450 = 2, PORT_16550 = 3, PORT_16550A = 4, PORT_CIRRUS = 5,
	PORT_16650 = 6, PORT_16650V2 = 7, PORT_16750 = 8, PORT_STARTECH = 9, PORT_16C950 = 10,
	PORT_16654 = 11, PORT_16850 = 12, PORT_RSA = 13, PORT_NS16550A = 14, PORT_XSCALE = 15,
	PORT_U6_16550A = 19, PORT_TEGRA = 20, PORT_8250_CIR = 23, PORT_16550A_FSL64 = 30,
	PORT_MAX_8250 = 121,
};

// Capabilities of a type.
constexpr u32 U8250_CAP_NATSEMI = 0x08, U8250_CAP_FIFO = 0x100, U8250_CAP_EFR = 0x200,
	      U8250_CAP_SLEEP = 0x400, U8250_CAP_AFE = 0x800, U8250_CAP_UUE = 0x1000,
	      U8250_CAP_RTOIE = 0x2000, U8250_CAP_HFIFO = 0x4000, U8250_CAP_RPM = 0x8000,
	      U8250_CAP_MINI = 0x20000, U8250_CAP_NOTEMT = 0x40000;
// Bugs found at probe or start-up.
constexpr u16 U8250_BUG_QUOT = 0x01, U8250_BUG_TXEN = 0x02, U8250_BUG_NOMSR = 0x04, U8250_BUG_THRE = 0x08,
	      U8250_BUG_TXRACE = 0x20;
constexpr u8 UARTQ_NO_TXEN_TEST = 0x01;

struct u8250_type_entry {
	const char *name;
	u16 fifo_size;
	u16 tx_loadsz;
	u8 fcr;
	u8 rxtrig_bytes[4];
	u32 flags;
};

struct u8250_port;

struct u8250_core_ops {
	int (*setup_irq)(u8250_port *up);
	void (*release_irq)(u8250_port *up);
	void (*setup_timer)(u8250_port *up);
};

struct u8250_port {
	uart_port port;		// first member
	list_head list;		// in the port's interrupt chain
	u32 capabilities;
	u16 bugs;
	u32 tx_loadsz;
	u8 acr;
	u8 fcr;
	u8 ier;
	u8 lcr;
	u8 mcr;
	u8 cur_iotype;
	u8 canary;
	u16 lsr_saved_flags;
	u16 lsr_save_mask;
	u8 msr_saved_flags;
	const u8250_core_ops *ops;
	unsigned int (*dl_read)(u8250_port *up);
	void (*dl_write)(u8250_port *up, unsigned int value);
};

static inline u8250_port *up_to_u8250p(uart_port *port) { return reinterpret_cast<u8250_port *>(port); }
static inline unsigned int serial_in(u8250_port *up, int offset) { return up->port.serial_in(&up->port, offset); }
static inline void serial_out(u8250_port *up, int offset, int value) { up->port.serial_out(&up->port, offset, value); }

extern const u8250_type_entry u8250_types[PORT_MAX_8250 + 1];

void serial8250_init_port(u8250_port *up);
void serial8250_set_defaults(u8250_port *up);
int serial8250_handle_irq(uart_port *port, unsigned int iir);
u16 serial8250_rx_chars(u8250_port *up, u16 lsr);
void serial8250_read_char(u8250_port *up, u16 lsr);
void serial8250_tx_chars(u8250_port *up);
unsigned int serial8250_modem_status(u8250_port *up);
void serial8250_do_set_termios(uart_port *port, ktermios *termios, const ktermios *old);
unsigned int serial8250_get_baud_rate(uart_port *port, ktermios *termios, const ktermios *old);
unsigned int serial8250_get_divisor_of(uart_port *port, unsigned int baud);
u8 serial8250_compute_lcr(u8250_port *up, unsigned int cflag);
void serial8250_console_write(u8250_port *up, const char *s, unsigned int count);
[[nodiscard]] int serial8250_console_setup(uart_port *port, char *options, bool probe);
u8250_port *serial8250_get_port(int line);
