// The terminal layer: terminal settings (termios), terminal and driver
// records with their operation tables, line disciplines, ports with their
// input (flip) buffers, and the services drivers and disciplines call.
//
// Lock order: tty_table_mutex, then a terminal's legacy_mutex (a
// pseudo-terminal master before its slave), then ldisc_sem, then
// termios_rwsem; atomic_write_lock comes before legacy_mutex. ctrl_lock,
// flow_lock and a port's port_lock are interrupt-safe spinlocks taken last.
#pragma once

#include <omvek/types.h>
#include <omvek/list.h>
#include <omvek/mutex.h>
#include <omvek/rwsem.h>
#include <omvek/spinlock.h>
#include <omvek/tty_ldsem.h>
#include <omvek/wait.h>
#include <omvek/workqueue.h>
#include <omvek/refcount.h>
#include <omvek/atomic.h>

struct file;
struct inode;
struct module;
struct pid;
struct seq_file;
struct seq_ops_table;
struct cdev;
struct device;
struct poll_wait_table;
struct notify_entry;
struct task_struct;
struct file_ops_table;

// ---- Terminal settings ------------------------------------------------------

constexpr unsigned int NCCS = 19;

// The kernel form, also the 44-byte user record.
struct ktermios {
	u32 c_iflag;
	u32 c_oflag;
	u32 c_cflag;
	u32 c_lflag;
	u8 c_line;
	u8 c_cc[NCCS];
	u32 c_ispeed;
	u32 c_ospeed;
};
static_assert(sizeof(ktermios) == 44);
static_assert(__builtin_offsetof(ktermios, c_cc) == 17 && __builtin_offsetof(ktermios, c_ispeed) == 36);

// The 36-byte user record: the kernel form without its speeds.
struct termios {
	u32 c_iflag;
	u32 c_oflag;
	u32 c_cflag;
	u32 c_lflag;
	u8 c_line;
	u8 c_cc[NCCS];
};
static_assert(sizeof(termios) == 36);

// The old 18-byte user record: low halves of the flag words, eight control
// characters.
constexpr unsigned int NCC = 8;
struct termio {
	u16 c_iflag;
	u16 c_oflag;
	u16 c_cflag;
	u16 c_lflag;
	u8 c_line;
	u8 c_cc[NCC];
	u8 pad;
};
static_assert(sizeof(termio) == 18 && __builtin_offsetof(termio, c_cc) == 9);

struct winsize {
	u16 ws_row;
	u16 ws_col;
	u16 ws_xpixel;
	u16 ws_ypixel;
};
static_assert(sizeof(winsize) == 8);

// c_iflag
constexpr u32 IGNBRK = 0x1, BRKINT = 0x2, IGNPAR = 0x4, PARMRK = 0x8, INPCK = 0x10, ISTRIP = 0x20,
	      INLCR = 0x40, IGNCR = 0x80, ICRNL = 0x100, ILOWERMAP = 0x200, IXON = 0x400, IXANY = 0x800,
	      IXOFF = 0x1000, IUTF8CONT = 0x4000;
// c_oflag
constexpr u32 OPOST = 0x1, OUPPERMAP = 0x2, ONLCR = 0x4, OCRNL = 0x8, ONOCR = 0x10, ONLRET = 0x20,
	      TABDLY = 0x1800, TAB3 = 0x1800;
// c_cflag
constexpr u32 CSPEED = 0x100f, CSPEEDEXT = 0x1000, CSPEEDOTHER = 0x1000, CSIZE = 0x30, CS5 = 0x00,
	      CS6 = 0x10, CS7 = 0x20, CS8 = 0x30, CSTOPB = 0x40, CREAD = 0x80, PARENB = 0x100,
	      PARODD = 0x200, HUPCL = 0x400, CLOCAL = 0x800, CADDRBIT = 0x20000000,
	      CSTICKPARITY = 0x40000000, CHWFLOW = 0x80000000;
constexpr unsigned int CISPEEDSHIFT = 16;
constexpr u32 B38400 = 15;
// c_lflag
constexpr u32 ISIG = 0x1, ICANON = 0x2, ECHO = 0x8, ECHOE = 0x10, ECHOK = 0x20, ECHONL = 0x40,
	      NOFLSH = 0x80, TOSTOP = 0x100, ECHOCARET = 0x200, ECHOPRINT = 0x400, ECHOKILLLINE = 0x800,
	      IEXTEN = 0x8000, EXTPROCESS = 0x10000;
// c_cc indexes
enum : unsigned int {
	VINTR = 0, VQUIT = 1, VERASE = 2, VKILL = 3, VEOF = 4, VTIME = 5, VMIN = 6, VSWTC = 7,
	VSTART = 8, VSTOP = 9, VSUSP = 10, VEOL = 11, VRETYPE = 12, VDISCARD = 13, VWORDERASE = 14,
	VLITERAL = 15, VEOLALT = 16,
};

// Line-discipline numbers.
constexpr int N_TTY = 0;
constexpr int N_NULL = 27;
constexpr int NR_LDISCS = 31;

// Input flag bytes from drivers.
constexpr u8 FLAG_NORMAL = 0, FLAG_BREAK = 1, FLAG_FRAME = 2, FLAG_PARITY = 3, FLAG_OVERRUN = 4;

// Packet-mode status bits.
constexpr u8 PKT_DATA = 0, PKT_FLUSH_IN = 0x01, PKT_FLUSH_OUT = 0x02, PKT_STOPPED = 0x04,
	     PKT_STARTED = 0x08, PKT_NO_XON = 0x10, PKT_XON = 0x20, PKT_TERMIOS = 0x40;

// Terminal ioctl commands.
enum : unsigned int {
	TCGETS = 0x5401, TCSETS = 0x5402, TCSETSW = 0x5403, TCSETSF = 0x5404, TCGETA = 0x5405,
	TCSETA = 0x5406, TCSETAW = 0x5407, TCSETAF = 0x5408, TCSBRK = 0x5409, TCXONC = 0x540A,
	TCFLSH = 0x540B, TIOCEXCL = 0x540C, TIOCNXCL = 0x540D, TIOCSCTTY = 0x540E,
	TIOCGPGRP = 0x540F, TIOCSPGRP = 0x5410, TIOCOUTQ = 0x5411, TIOCSTI = 0x5412,
	TIOCGWINSZ = 0x5413, TIOCSWINSZ = 0x5414, TIOCMGET = 0x5415, TIOCMBIS = 0x5416,
	TIOCMBIC = 0x5417, TIOCMSET = 0x5418, TIOCGSOFTCAR = 0x5419, TIOCSSOFTCAR = 0x541A,
	FIONREAD = 0x541B, TIOCCONS = 0x541D, TIOCGSERIAL = 0x541E, TIOCSSERIAL = 0x541F,
	TIOCPKT = 0x5420, TIOCNOTTY = 0x5422, TIOCSETD = 0x5423, TIOCGETD = 0x5424,
	TCSBRKP = 0x5425, TIOCSBRK = 0x5427, TIOCCBRK = 0x5428, TIOCGSID = 0x5429,
	TCGETS2 = 0x802c542a, TCSETS2 = 0x402c542b, TCSETSW2 = 0x402c542c, TCSETSF2 = 0x402c542d,
	TIOCGPTN = 0x80045430, TIOCSPTLCK = 0x40045431, TIOCGDEV = 0x80045432, TIOCSIG = 0x40045436,
	TIOCVHANGUP = 0x5437, TIOCGPKT = 0x80045438, TIOCGPTLCK = 0x80045439, TIOCGEXCL = 0x80045440,
	TIOCGPTPEER = 0x5441, TIOCGLCKTRMIOS = 0x5456, TIOCSLCKTRMIOS = 0x5457, TIOCGICOUNT = 0x545D,
};

// The defaults drivers copy.
extern const ktermios tty_std_termios;

// ---- Records -----------------------------------------------------------------

struct tty_struct;
struct tty_driver;
struct tty_port;
struct tty_ldisc;

// One input buffer: header, then size characters, then (has_flags) size
// flag bytes; without flags the characters fill both halves.
struct tty_buffer {
	union {
		tty_buffer *next;
		tty_buffer *free_next;
	};
	unsigned int used;
	unsigned int size;
	unsigned int committed;	// published with release order by the producer
	unsigned int looked_ahead;
	unsigned int consumed;
	bool has_flags;
	// size characters, then (has_flags) size flag bytes, follow the
	// header.
};

struct tty_bufhead {
	tty_buffer *first;
	work_struct flush_job;
	mutex lock;		// held by the consumer, and for exclusive access
	atomic_t exclusive_count;
	tty_buffer sentinel;
	tty_buffer *free_list;	// recycled 256-byte buffers, a lock-free stack
	atomic_t bytes_used;
	int byte_limit;
	tty_buffer *last;	// the producer's
};

struct tty_port_ops {
	bool (*carrier_raised)(tty_port *port);
	void (*dtr_rts)(tty_port *port, bool raise);
	void (*shutdown)(tty_port *port);
	int (*activate)(tty_port *port, tty_struct *tty);
	void (*destruct)(tty_port *port);
};

struct tty_port_client_ops {
	size_t (*receive_buf)(tty_port *port, const u8 *chars, const u8 *flags, size_t count);
	void (*lookahead_buf)(tty_port *port, const u8 *chars, const u8 *flags, size_t count);
	void (*write_wakeup)(tty_port *port);
};
extern const tty_port_client_ops tty_port_default_client_ops;

// Port flags.
constexpr unsigned int PORT_HUP_NOTIFY = 1u << 0;	// user_flags
enum : unsigned int {	// state_flags bit numbers
	PORTF_INITIALIZED = 0, PORTF_SUSPENDED = 1, PORTF_ACTIVE = 2, PORTF_KOPENED = 5,
};

struct tty_port {
	tty_bufhead buf;
	tty_struct *terminal;		// counted; under port_lock
	tty_struct *back_terminal;	// not counted; set at creation, cleared at release
	const tty_port_ops *ops;
	const tty_port_client_ops *client_ops;
	spinlock_t port_lock;		// terminal, open_count, blocked_opens
	int blocked_opens;
	int open_count;
	waitqueue_head open_wait;
	waitqueue_head delta_msr_wait;
	u32 user_flags;
	unsigned long state_flags;
	unsigned int is_console : 1;
	mutex port_mutex;		// activation and shutdown
	mutex buf_mutex;		// xmit_page
	u8 *xmit_page;
	unsigned int xmit_head, xmit_tail;	// the one-byte FIFO over xmit_page
	unsigned int close_delay;
	unsigned int closing_wait;
	int drain_delay;
	refcount_t refcount;
	void *client_private;
};

constexpr unsigned int TTY_PORT_CLOSING_WAIT_NONE = 65535;

// A discipline instance: its kind and its terminal.
struct line_discipline_ops;
struct tty_ldisc {
	const line_discipline_ops *ops;
	tty_struct *tty;
};

struct line_discipline_ops {
	const char *name;
	int num;
	int (*open)(tty_struct *tty);
	void (*close)(tty_struct *tty);
	void (*flush_buffer)(tty_struct *tty);
	ssize_t (*read)(tty_struct *tty, file *file, u8 *buf, size_t nr, void **cookie, unsigned long offset);
	ssize_t (*write)(tty_struct *tty, file *file, const u8 *buf, size_t nr);
	int (*ioctl)(tty_struct *tty, unsigned int cmd, unsigned long arg);
	int (*compat_ioctl)(tty_struct *tty, unsigned int cmd, unsigned long arg);
	void (*set_termios)(tty_struct *tty, const ktermios *old);
	unsigned int (*poll)(tty_struct *tty, file *file, poll_wait_table *wait);
	void (*hangup)(tty_struct *tty);
	void (*receive_buf)(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count);
	void (*write_wakeup)(tty_struct *tty);
	void (*dcd_change)(tty_struct *tty, bool active);
	size_t (*receive_buf2)(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count);
	void (*lookahead_buf)(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count);
	module *owner;
};
static_assert(sizeof(line_discipline_ops) == 18 * sizeof(void *));

struct serial_icounter_struct;
struct serial_struct;

struct tty_driver_ops {
	tty_struct *(*lookup)(tty_driver *driver, file *file, int idx);
	int (*install)(tty_driver *driver, tty_struct *tty);
	void (*remove)(tty_driver *driver, tty_struct *tty);
	int (*open)(tty_struct *tty, file *filp);
	void (*close)(tty_struct *tty, file *filp);
	void (*shutdown)(tty_struct *tty);
	void (*cleanup)(tty_struct *tty);
	ssize_t (*write)(tty_struct *tty, const u8 *buf, size_t count);
	int (*put_char)(tty_struct *tty, u8 ch);
	void (*flush_chars)(tty_struct *tty);
	unsigned int (*write_room)(tty_struct *tty);
	unsigned int (*chars_in_buffer)(tty_struct *tty);
	int (*ioctl)(tty_struct *tty, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(tty_struct *tty, unsigned int cmd, unsigned long arg);
	void (*set_termios)(tty_struct *tty, const ktermios *old);
	void (*throttle)(tty_struct *tty);
	void (*unthrottle)(tty_struct *tty);
	void (*stop)(tty_struct *tty);
	void (*start)(tty_struct *tty);
	void (*hangup)(tty_struct *tty);
	int (*break_ctl)(tty_struct *tty, int state);
	void (*flush_buffer)(tty_struct *tty);
	int (*ldisc_ok)(tty_struct *tty, int ldisc);
	void (*set_ldisc)(tty_struct *tty);
	void (*wait_until_sent)(tty_struct *tty, int timeout);
	void (*send_xchar)(tty_struct *tty, u8 ch);
	int (*tiocmget)(tty_struct *tty);
	int (*tiocmset)(tty_struct *tty, unsigned int set, unsigned int clear);
	int (*resize)(tty_struct *tty, winsize *ws);
	int (*get_icount)(tty_struct *tty, serial_icounter_struct *icount);
	int (*get_serial)(tty_struct *tty, serial_struct *p);
	int (*set_serial)(tty_struct *tty, serial_struct *p);
	void (*show_fdinfo)(tty_struct *tty, seq_file *m);
	int (*proc_show)(seq_file *m, void *driver);
};
static_assert(sizeof(tty_driver_ops) == 34 * sizeof(void *));

// Driver flags.
constexpr u32 TTYDRV_INSTALLED = 0x01, TTYDRV_RESET_TERMIOS = 0x02, TTYDRV_REAL_RAW = 0x04,
	      TTYDRV_DYNAMIC_DEV = 0x08, TTYDRV_DEVPTS_BACKED = 0x10, TTYDRV_HARDWARE_BREAK = 0x20,
	      TTYDRV_DYNAMIC_ALLOC = 0x40, TTYDRV_UNNUMBERED_NODE = 0x80;

constexpr u16 TTY_DRIVER_TYPE_SYSTEM = 1, TTY_DRIVER_TYPE_CONSOLE = 2, TTY_DRIVER_TYPE_SERIAL = 3;
constexpr u16 TTY_DRIVER_TYPE_PTY = 4;
constexpr u16 SERIAL_TYPE_NORMAL = 1;
constexpr u16 SYSTEM_TYPE_TTY = 1, SYSTEM_TYPE_CONSOLE = 2, SYSTEM_TYPE_SYSCONS = 3;
constexpr u16 PTY_TYPE_MASTER = 1, PTY_TYPE_SLAVE = 2;

struct tty_driver {
	refcount_t refcount;
	cdev **char_devs;
	module *owner;
	const char *driver_label;
	const char *name;
	int name_offset;
	int major, first_minor;
	unsigned int lines;
	u16 type, subtype;
	ktermios initial_termios;
	u32 flags;
	void *proc_node;
	tty_driver *other;
	tty_struct **terminals;
	tty_port **ports;
	ktermios **termios;
	void *driver_private;
	const tty_driver_ops *ops;
	list_head list;		// in tty_driver_list
};

// Terminal flag bit numbers.
enum : unsigned int {
	TTYF_THROTTLED = 0, TTYF_IO_ERROR = 1, TTYF_OTHER_CLOSED = 2, TTYF_EXCLUSIVE = 3,
	TTYF_WRITE_WAKEUP = 5, TTYF_LDISC_OPEN = 11, TTYF_PTY_LOCKED = 16, TTYF_NO_WRITE_SPLIT = 17,
	TTYF_HUNG_UP = 18, TTYF_HANGING_UP = 19, TTYF_LDISC_CHANGING = 20, TTYF_LDISC_HALTED = 22,
};

// Throttle requests in flow_request.
constexpr int TTY_FLOW_NONE = 0, TTY_FLOW_THROTTLE = 1, TTY_FLOW_UNTHROTTLE = 2;

struct tty_struct {
	refcount_t refcount;
	int index;
	device *class_device;		// may be null
	tty_driver *driver;
	tty_port *port;
	const tty_driver_ops *ops;
	tty_ldisc *discipline;		// null while halted or hung up
	ld_semaphore ldisc_sem;
	mutex atomic_write_lock;
	mutex legacy_mutex;
	mutex throttle_mutex;
	rw_semaphore termios_rwsem;	// termios, locked_termios
	mutex winsize_mutex;		// window_size
	ktermios termios;
	ktermios locked_termios;
	char name[64];
	unsigned long flags;
	int count;
	unsigned int input_room;
	winsize window_size;		// under winsize_mutex
	spinlock_t flow_lock;		// stopped, stopped_by_request
	bool stopped;
	bool stopped_by_request;
	pid *process_group;			// under ctrl_lock
	pid *session;			// under ctrl_lock
	spinlock_t ctrl_lock;
	u8 packet_status;			// packet status, under ctrl_lock
	bool packet_mode;
	bool hw_output_stopped;
	bool closing;
	int flow_request;
	tty_struct *link;
	notify_entry *async_list;
	waitqueue_head write_wait;
	waitqueue_head read_wait;
	work_struct hangup_job;
	void *discipline_data;
	void *driver_private_data;
	spinlock_t open_files_lock;		// open_files
	int bounce_size;			// under atomic_write_lock
	u8 *bounce_buf;
	list_head open_files;
	work_struct sak_job;
};

// One per open file of a terminal, the file's private data.
struct tty_file_link {
	tty_struct *tty;
	file *filp;
	list_head list;
};

// ---- Core (tty_io.cc) -----------------------------------------------------

extern mutex tty_table_mutex;
// Every registered driver, newest first; under tty_table_mutex.
extern list_head tty_driver_list;
// The iterator of /proc/tty/ldiscs: one line per discipline that can be taken.
extern const seq_ops_table tty_ldiscs_seq_ops;

// A driver record for lines lines, or an error pointer (-EINVAL, -ENOMEM).
[[nodiscard]] tty_driver *__tty_alloc_driver(unsigned int lines, module *owner, u32 flags);
[[nodiscard]] int tty_register_driver(tty_driver *driver);
void tty_unregister_driver(tty_driver *driver);
// Makes line index of a driver with TTYDRV_DYNAMIC_DEV reachable by its
// number: 0, -EINVAL for a line beyond the driver's, or the error of adding
// its character device.
[[nodiscard]] int tty_register_device(tty_driver *driver, unsigned int index, device *parent);
void tty_unregister_device(tty_driver *driver, unsigned int index);
void tty_driver_kref_put(tty_driver *driver);
static inline tty_driver *tty_driver_kref_get(tty_driver *d)
{
	refcount_inc(&d->refcount);
	return d;
}
static inline void tty_set_operations(tty_driver *driver, const tty_driver_ops *op) { driver->ops = op; }
[[nodiscard]] int tty_dev_name_to_number(const char *name, u32 *number);
int tty_standard_install(tty_driver *driver, tty_struct *tty);
void tty_init_termios(tty_struct *tty);
void tty_save_termios(tty_struct *tty);
tty_struct *tty_init_dev(tty_driver *driver, int idx);
tty_struct *alloc_tty_struct(tty_driver *driver, int idx);
tty_struct *tty_kopen_exclusive(u32 device);
tty_struct *tty_kopen_shared(u32 device);
void tty_kclose(tty_struct *tty);
void tty_release_struct(tty_struct *tty, int idx);
void tty_kref_put(tty_struct *tty);
static inline tty_struct *tty_kref_get(tty_struct *tty)
{
	if (tty)
		refcount_inc(&tty->refcount);
	return tty;
}
void tty_lock(tty_struct *tty);
[[nodiscard]] int tty_lock_interruptible(tty_struct *tty);
void tty_unlock(tty_struct *tty);
void tty_lock_slave(tty_struct *tty);
void tty_unlock_slave(tty_struct *tty);
const char *tty_name(const tty_struct *tty);
const char *tty_driver_name(const tty_struct *tty);
u32 tty_devnum(const tty_struct *tty);

// File interface and services.
extern const file_ops_table tty_fops;
extern const file_ops_table hung_up_tty_fops;
void tty_default_fops(file_ops_table *fops);
bool tty_hung_up_p(const file *filp);
// Whether the file is open on /dev/console, which job control leaves alone.
bool tty_file_is_console(const file *filp);
int tty_open(inode *inode, file *filp);
int tty_release(inode *inode, file *filp);
void tty_add_file(tty_struct *tty, file *filp);
[[nodiscard]] int tty_alloc_file(file *filp);
void tty_free_file(file *filp);

// Wakes the sleepers of wq that wait for the poll events in mask.
static inline void tty_wake_poll(waitqueue_head *wq, unsigned int mask)
{
	__wake_up(wq, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)mask);
}
void tty_wakeup(tty_struct *tty);
void stop_tty(tty_struct *tty);
void start_tty(tty_struct *tty);
void __stop_tty(tty_struct *tty);
void __start_tty(tty_struct *tty);
void tty_hangup(tty_struct *tty);
void tty_vhangup(tty_struct *tty);
void tty_vhangup_self(void);
void tty_vhangup_session(tty_struct *tty);
void do_SAK(tty_struct *tty);
int tty_put_char(tty_struct *tty, u8 c);
int tty_do_resize(tty_struct *tty, winsize *ws);
int tty_get_icount(tty_struct *tty, serial_icounter_struct *icount);
int tty_send_xchar(tty_struct *tty, u8 ch);
void tty_write_message(tty_struct *tty, const char *msg);
void console_sysfs_notify(void);
// The mask a hung-up terminal polls as.
constexpr unsigned int TTY_HUNG_UP_POLL_MASK = 0x15d;
// Whether the file may hold a terminal's write lock: the write of a file
// with O_NDELAY gives up at once.
int tty_write_lock(tty_struct *tty, bool ndelay);
void tty_write_unlock(tty_struct *tty);
// The settings that "legacy_tiocsti" and "ldisc_autoload" hold.
extern bool tty_legacy_tiocsti;
extern int tty_ldisc_autoload;

// ---- Settings and modes (tty_ioctl.cc, tty_baudrate.cc) ----------------------

int tty_set_termios(tty_struct *tty, ktermios *new_termios);
int tty_mode_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg);
int n_tty_ioctl_helper(tty_struct *tty, unsigned int cmd, unsigned long arg);
int tty_perform_flush(tty_struct *tty, unsigned long arg);
int __tty_perform_flush(tty_struct *tty, unsigned long arg);
bool tty_throttle_safe(tty_struct *tty);
bool tty_unthrottle_safe(tty_struct *tty);
void tty_unthrottle(tty_struct *tty);
void tty_wait_until_sent(tty_struct *tty, long timeout);
unsigned int tty_chars_in_buffer(tty_struct *tty);
unsigned int tty_write_room(tty_struct *tty);
void tty_driver_flush_buffer(tty_struct *tty);
void tty_termios_copy_hw(ktermios *new_termios, const ktermios *old);
bool tty_termios_hw_change(const ktermios *a, const ktermios *b);
unsigned int tty_get_char_size(unsigned int cflag);
unsigned int tty_get_frame_size(unsigned int cflag);
u32 tty_termios_baud_rate(const ktermios *termios);
u32 tty_termios_input_baud_rate(const ktermios *termios);
void tty_termios_encode_baud_rate(ktermios *termios, u32 ibaud, u32 obaud);
void tty_encode_baud_rate(tty_struct *tty, u32 ibaud, u32 obaud);

// Termios tests.
static inline u8 TTY_CC(const tty_struct *t, unsigned int i) { return t->termios.c_cc[i]; }
#define I_FLAG(t, f) ((t)->termios.c_iflag & (f))
#define O_FLAG(t, f) ((t)->termios.c_oflag & (f))
#define C_FLAG(t, f) ((t)->termios.c_cflag & (f))
#define L_FLAG(t, f) ((t)->termios.c_lflag & (f))

// ---- Line disciplines (tty_ldisc.cc, n_tty.cc) -------------------------------

[[nodiscard]] int tty_register_ldisc(const line_discipline_ops *new_ldisc);
void tty_unregister_ldisc(const line_discipline_ops *ldisc);
tty_ldisc *tty_ldisc_ref_wait(tty_struct *tty);
tty_ldisc *tty_ldisc_ref(tty_struct *tty);
void tty_ldisc_deref(tty_ldisc *ld);
void tty_ldisc_flush(tty_struct *tty);
int tty_set_ldisc(tty_struct *tty, int disc);
[[nodiscard]] int tty_ldisc_lock(tty_struct *tty, unsigned long timeout);
void tty_ldisc_unlock(tty_struct *tty);
int tty_ldisc_setup(tty_struct *tty, tty_struct *o_tty);
int tty_ldisc_reinit(tty_struct *tty, int disc);
void tty_ldisc_hangup(tty_struct *tty, bool reinit);
void tty_ldisc_release(tty_struct *tty);
[[nodiscard]] int tty_ldisc_init(tty_struct *tty);
void tty_ldisc_deinit(tty_struct *tty);
void n_tty_init(void);
// Registers N_NULL, the fallback of last resort.
void tty_ldisc_begin(void);
void n_tty_inherit_ops(line_discipline_ops *ops);
// Flow-control characters of input not yet delivered (the flip buffers'
// look-ahead).
void n_tty_lookahead_flow_ctrl(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count);

// ---- Ports and input buffers (tty_port.cc, tty_buffer.cc) --------------------

void tty_port_init(tty_port *port);
void tty_port_destroy(tty_port *port);
void tty_port_put(tty_port *port);
tty_struct *tty_port_tty_get(tty_port *port);
void tty_port_tty_set(tty_port *port, tty_struct *tty);
int tty_port_install(tty_port *port, tty_driver *driver, tty_struct *tty);
void tty_port_link_device(tty_port *port, tty_driver *driver, unsigned int index);
// Links the port and registers its line (tty_register_device's results).
[[nodiscard]] int tty_port_register_device(tty_port *port, tty_driver *driver, unsigned int index, device *parent);
void tty_port_unregister_device(tty_port *port, tty_driver *driver, unsigned int index);
int tty_port_open(tty_port *port, tty_struct *tty, file *filp);
int tty_port_block_til_ready(tty_port *port, tty_struct *tty, file *filp);
void tty_port_close(tty_port *port, tty_struct *tty, file *filp);
int tty_port_close_start(tty_port *port, tty_struct *tty, file *filp);
void tty_port_close_end(tty_port *port, tty_struct *tty);
void tty_port_hangup(tty_port *port);
void __tty_port_tty_hangup(tty_port *port, bool check_clocal, bool async);
bool tty_port_carrier_raised(tty_port *port);
void tty_port_raise_dtr_rts(tty_port *port);
void tty_port_lower_dtr_rts(tty_port *port);
void tty_port_tty_wakeup(tty_port *port);
[[nodiscard]] int tty_port_alloc_xmit_buf(tty_port *port);
void tty_port_free_xmit_buf(tty_port *port);

constexpr int TTYB_DEFAULT_MEM_LIMIT = 655360;
constexpr unsigned int TTY_BUFFER_PAGE = 1792;	// one insertion step

unsigned int tty_buffer_request_room(tty_port *port, size_t size);
size_t __tty_insert_flip_string_flags(tty_port *port, const u8 *chars, const u8 *flags, bool mutable_flags,
				      size_t size);
size_t tty_prepare_flip_string(tty_port *port, u8 **chars, size_t size);
void tty_flip_buffer_push(tty_port *port);
size_t tty_insert_flip_string_and_push_buffer(tty_port *port, const u8 *chars, size_t size);
unsigned int tty_buffer_space_avail(tty_port *port);
[[nodiscard]] int tty_buffer_set_limit(tty_port *port, int limit);
void tty_buffer_lock_exclusive(tty_port *port);
void tty_buffer_unlock_exclusive(tty_port *port);
void tty_buffer_flush(tty_struct *tty, tty_ldisc *ld);
void tty_buffer_init(tty_port *port);
void tty_buffer_free_all(tty_port *port);
void tty_buffer_restart_work(tty_port *port);
bool tty_buffer_cancel_work(tty_port *port);
void tty_buffer_flush_work(tty_port *port);
size_t tty_ldisc_receive_buf(tty_ldisc *ld, const u8 *p, const u8 *f, size_t count);

static inline size_t tty_insert_flip_string_flags(tty_port *port, const u8 *chars, const u8 *flags, size_t size)
{
	return __tty_insert_flip_string_flags(port, chars, flags, true, size);
}
static inline size_t tty_insert_flip_string_fixed_flag(tty_port *port, const u8 *chars, u8 flag, size_t size)
{
	return __tty_insert_flip_string_flags(port, chars, &flag, false, size);
}
static inline size_t tty_insert_flip_string(tty_port *port, const u8 *chars, size_t size)
{
	return tty_insert_flip_string_fixed_flag(port, chars, FLAG_NORMAL, size);
}
static inline size_t tty_insert_flip_char(tty_port *port, u8 ch, u8 flag)
{
	return tty_insert_flip_string_fixed_flag(port, &ch, flag, 1);
}

// ---- Job control (tty_jobctrl.cc) --------------------------------------------

[[nodiscard]] int tty_check_change(tty_struct *tty);
[[nodiscard]] int __tty_check_change(tty_struct *tty, int sig);
pid *tty_get_pgrp(tty_struct *tty);
tty_struct *get_current_tty(void);
void tty_open_proc_set_tty(file *filp, tty_struct *tty);
void proc_clear_tty(task_struct *p);
void session_clear_tty(pid *session);
int tty_signal_session_leader(tty_struct *tty, int exit_session);
void disassociate_ctty(int on_exit);
void no_tty(void);
long tty_jobctrl_ioctl(tty_struct *tty, tty_struct *real_tty, file *file, unsigned int cmd, unsigned long arg);

// ---- Pseudo terminals (pty.cc) -----------------------------------------------

int ptm_open_peer(file *master, tty_struct *tty, int flags);
