// Writing to the kernel log. A message may start with SOH and a level
// character ("0" emergency .. "7" debug); "c" continues the previous line.
// Records are stored in the lockless log ring and then printed on every
// enabled console by whoever gets the console lock.
#pragma once

#include <omvek/compiler.h>

#define KERN_SOH "\001"
#define KERN_SOH_ASCII '\001'
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT ""
#define KERN_CONT KERN_SOH "c"

// Pseudo levels passed between the entry points: the default message
// level, and "called from scheduler context: store only".
#define LOGLEVEL_SCHED (-2)
#define LOGLEVEL_DEFAULT (-1)
#define LOGLEVEL_EMERG 0
#define LOGLEVEL_ALERT 1
#define LOGLEVEL_CRIT 2
#define LOGLEVEL_ERR 3
#define LOGLEVEL_WARNING 4
#define LOGLEVEL_NOTICE 5
#define LOGLEVEL_INFO 6
#define LOGLEVEL_DEBUG 7

// Console levels: messages whose level is below the console log level are
// printed. "Motormouth" lets everything through (oops and panic reports).
#define CONSOLE_LOGLEVEL_SILENT 0
#define CONSOLE_LOGLEVEL_MIN 1
#define CONSOLE_LOGLEVEL_DEBUG 10
#define CONSOLE_LOGLEVEL_MOTORMOUTH 15
#define CONSOLE_LOGLEVEL_DEFAULT 7
#define MESSAGE_LOGLEVEL_DEFAULT 4

// The longest record one message may reserve, terminating zero included.
#define PRINTKRB_RECORD_MAX 1024

// The device a message names (empty strings when it names none); kept in
// the record and shown by the structured log readers.
struct dev_printk_info {
	char subsystem[16];
	char device[48];
};
static_assert(sizeof(dev_printk_info) == 64);

// Console log level, default message level, minimum console log level,
// default console log level.
extern int console_printk[4];
// Set by panic: drop every message, or every message of the processors
// that are not panicking.
extern int log_suppress_all;
extern int log_suppress_others;

// Returns the number of text bytes stored.
__printf(1, 2) __cold int _printk(const char *fmt, ...);
__printf(1, 0) int vprintk(const char *fmt, va_list args);
// Store only: the consoles are flushed later from interrupt work. For
// callers that hold locks a console driver may need (scheduler, rate
// limits).
__printf(1, 2) __cold int _printk_deferred(const char *fmt, ...);
__printf(1, 0) int vprintk_deferred(const char *fmt, va_list args);
__printf(1, 0) int vprintk_default(const char *fmt, va_list args);
// The full entry: facility (0 for the kernel), level (0-7 or a pseudo
// level), the device the message names or null.
__printf(4, 0) int vprintk_emit(int facility, int level, const dev_printk_info *dev_info,
				const char *fmt, va_list args);
__printf(1, 2) void early_printk(const char *fmt, ...);

// 1 when a rate-limited message may be printed now, 0 when suppressed.
int __printk_ratelimit(const char *func);
// True (and *caller_jiffies set to now) when *caller_jiffies is 0 or more
// than interval_msecs have passed since it.
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);

void console_verbose(void);
void wake_up_klogd(void);
void defer_console_output(void);
void printk_trigger_flush(void);
bool other_cpu_in_panic(void);

// The processor lock that keeps a multi-line report (a stack dump) in one
// piece. Callers disable interrupts around try_get/put.
int __printk_cpu_sync_try_get(void);
void __printk_cpu_sync_wait(void);
void __printk_cpu_sync_put(void);

// The identification line of the current context and its stack.
void dump_stack(void);
void dump_stack_lvl(const char *log_lvl);
void dump_stack_print_info(const char *log_lvl);
void show_regs_print_info(const char *log_lvl);

char *log_buf_addr_get(void);
u32 log_buf_len_get(void);
void log_buf_vmcoreinfo_setup(void);
// Moves the log into a larger ring when one was asked for ("log_buf_len=").
void setup_log_buf(int early);

// Takes the printk processor lock with interrupts off (waiting with them
// on), and gives both back: the bracket around one whole report. Users
// include <omvek/irqflags.h>.
#define printk_cpu_sync_get_irqsave(flags) \
	for (;;) { \
		(flags) = arch_local_irq_save(); \
		if (__printk_cpu_sync_try_get()) \
			break; \
		arch_local_irq_restore(flags); \
		__printk_cpu_sync_wait(); \
	}

#define printk_cpu_sync_put_irqrestore(flags) \
	do { \
		__printk_cpu_sync_put(); \
		arch_local_irq_restore(flags); \
	} while (0)

#define console_loglevel (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])

#define printk(fmt, ...) _printk(fmt, ##__VA_ARGS__)
#define printk_deferred(fmt, ...) _printk_deferred(fmt, ##__VA_ARGS__)
#define printk_ratelimit() __printk_ratelimit(__func__)

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_debug(fmt, ...) printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)

// One-time messages: printed by the first call of the site only.
#define printk_once(fmt, ...) ({ \
	static bool __print_once; \
	bool __ret_print_once = !__print_once; \
	if (!__print_once) { \
		__print_once = true; \
		printk(fmt, ##__VA_ARGS__); \
	} \
	unlikely(__ret_print_once); \
})
#define pr_err_once(fmt, ...) printk_once(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn_once(fmt, ...) printk_once(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_once(fmt, ...) printk_once(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
