// Shared state of the kernel log's parts: the store, the consoles and the
// readers' text formats.
#pragma once

#include "printk_ringbuffer.h"

#include <omvek/mutex.h>
#include <omvek/ratelimit.h>
#include <omvek/sysctl.h>
#include <omvek/wait.h>

struct console;

// Output of one console record: the plain text is formatted straight into
// outbuf; the structured format reads the record into scratchbuf first.
#define CONSOLE_LOG_MAX 2048
#define PRINTK_MESSAGE_MAX 1024
// "<%u>" plus "[%5lu.%06lu] ": at most 32 bytes with the terminator.
#define PRINTK_PREFIX_MAX 32

struct printk_buffers {
	char outbuf[CONSOLE_LOG_MAX];
	char scratchbuf[PRINTK_MESSAGE_MAX];
};

// One record on its way out: where it was formatted, how long it is, its
// number and the records lost before it.
struct log_output_message {
	printk_buffers *pbufs;
	unsigned int outbuf_len;
	u64 seq;
	unsigned long dropped;
};

// Two copies of a sequence number behind a counter, so that it can be read
// locklessly from any context while one writer updates it.
struct latched_seq {
	u32 latch;
	u64 val[2];
};
static_assert(sizeof(latched_seq) == 20);
static_assert(offsetof(latched_seq, val) == 4);

extern printk_ringbuffer *prb;
extern printk_ringbuffer printk_rb_static;
extern u32 log_buf_len;

// Print time stamps on consoles and syslog ("printk.time").
extern bool printk_time;
extern bool ignore_loglevel;
// Plain consoles add "<%u>" priorities ("console_msg_format=syslog").
extern bool console_msg_format_syslog;
extern bool keep_bootcon;

// The syslog reader's position, under syslog_mutex; clear_seq marks the
// first record after the last "clear".
extern mutex syslog_mutex;
extern u64 syslog_next_seq;
extern latched_seq clear_seq;

extern int printk_safe_depth[NR_CPUS];

// The limit of printk_ratelimit, shared by every caller.
extern ratelimit_state printk_limit_state;
// Milliseconds each message waits before it is stored ("printk_delay").
extern int printk_delay_ms;

// The "kernel" sysctl entries of the log: printk, printk_ratelimit,
// printk_ratelimit_burst, printk_delay, printk_devkmsg, dmesg_restrict,
// kptr_restrict.
#define PRINTK_SYSCTL_COUNT 7
extern const sysctl_entry printk_sysctls[PRINTK_SYSCTL_COUNT];

// Syslog and /dev/kmsg readers sleep here until a record arrives.
extern waitqueue_head log_wait_queue;

u64 latched_seq_read_nolock(latched_seq *ls);
void latched_seq_write(latched_seq *ls, u64 val);

bool panic_in_progress(void);
bool this_cpu_in_panic(void);
unsigned int printk_this_cpu(void);

// Printk-safe sections: inside one, printk only stores and leaves the
// consoles to the deferred flush. Interrupts are disabled by the caller.
void __printk_safe_enter(void);
void __printk_safe_exit(void);

// Whether a record of this level stays off the consoles.
bool suppress_message_printing(int level);

// Plain text of a record in place in r->text_buf (every line prefixed, a
// newline at the end, terminated); returns the length without the zero.
unsigned int record_print_text(printk_record_view *r, bool syslog, bool time);
unsigned int get_record_print_text_size(printk_info *info, unsigned int line_count, bool syslog,
					bool time);
unsigned int info_print_ext_header(char *buf, unsigned int size, printk_info *info);
unsigned int msg_print_ext_body(char *buf, unsigned int size, char *text, unsigned int text_len,
				dev_printk_info *dev_info);
bool printk_get_next_message(log_output_message *pmsg, u64 seq, bool is_extended,
			     bool may_suppress);

bool kmsg_dump_always(void);

// The first record from start_seq on from which all records below max_seq
// fit into size bytes of plain text.
u64 find_first_fitting_seq(u64 start_seq, u64 max_seq, size_t size, bool syslog, bool time);

u16 printk_parse_prefix(const char *text, int *level, u8 *flags);
u16 printk_sprint(char *text, u16 size, int facility, u8 *flags, const char *fmt, va_list args);
int vprintk_store(int facility, int level, const dev_printk_info *dev_info, const char *fmt,
		  va_list args);

// The console lock as printk takes it: trying, then spinning for a
// hand-over from the context that is printing.
int console_trylock_spinning(void);

// The preferred consoles: "console=" options (user entries) and those the
// platform adds. preferred_console_index is the entry added or selected
// last, -1 while there is none.
#define MAX_CMDLINECONSOLES 8
struct console_cmdline_entry {
	char name[16];
	int index;
	bool user_specified;
	char *options;
};
extern console_cmdline_entry console_cmdline[MAX_CMDLINECONSOLES];
extern int preferred_console_index;

bool console_is_usable(console *con);
// The "console=" option: 0, -E2BIG when the table is full.
int console_setup(char *str);
