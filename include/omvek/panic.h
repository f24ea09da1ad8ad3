// Panic, taint and warnings: what happens when the kernel finds itself
// broken. A warning reports and carries on; an oops is bracketed by
// oops_enter/oops_exit; panic stops the machine.
#pragma once

#include <omvek/compiler.h>
#include <omvek/atomic.h>

struct entry_register_frame;
struct atomic_notifier_chain_head;

// Taint flags, in report order.
#define TAINT_PROPRIETARY_MODULE 0
#define TAINT_FORCED_MODULE 1
#define TAINT_CPU_OUT_OF_SPEC 2
#define TAINT_FORCED_RMMOD 3
#define TAINT_MACHINE_CHECK 4
#define TAINT_BAD_PAGE 5
#define TAINT_USER 6
#define TAINT_DIE 7
#define TAINT_OVERRIDDEN_ACPI_TABLE 8
#define TAINT_WARN 9
#define TAINT_CRAP 10
#define TAINT_FIRMWARE_WORKAROUND 11
#define TAINT_OOT_MODULE 12
#define TAINT_UNSIGNED_MODULE 13
#define TAINT_SOFTLOCKUP 14
#define TAINT_LIVEPATCH 15
#define TAINT_AUX 16
#define TAINT_RANDSTRUCT 17
#define TAINT_TEST 18
#define TAINT_FLAGS_COUNT 19
#define TAINT_FLAGS_MAX ((1UL << TAINT_FLAGS_COUNT) - 1)
#define TAINT_TEXT_SIZE (TAINT_FLAGS_COUNT + sizeof("Tainted: "))

// Lock debugging after a taint: still usable, or unreliable from now on.
#define LOCKDEP_STILL_OK 0
#define LOCKDEP_NOW_UNRELIABLE 1

// The report letters of one taint flag.
struct taint_flag {
	char c_true;	// shown when set
	char c_false;	// shown when clear
	bool module;	// also recorded on a module that causes it
};

// "panic_print" bits.
#define PANIC_PRINT_TASK_INFO 0x01
#define PANIC_PRINT_MEM_INFO 0x02
#define PANIC_PRINT_TIMER_INFO 0x04
#define PANIC_PRINT_LOCK_INFO 0x08
#define PANIC_PRINT_FTRACE_INFO 0x10
#define PANIC_PRINT_ALL_PRINTK_MSG 0x20
#define PANIC_PRINT_ALL_CPU_BT 0x40

#define PANIC_CPU_INVALID (-1)

// A warning site's message: its format and the caller's arguments.
struct warn_args {
	const char *fmt;
	va_list args;
};

extern const taint_flag taint_flags[TAINT_FLAGS_COUNT];

// The processor running panic, -1 while none is.
extern atomic_t panic_owner_cpu;
// > 0: reboot after that many seconds; < 0: at once; 0: stay halted.
extern int panic_timeout;
extern int panic_on_oops;
extern int panic_on_warn;
extern unsigned int warn_limit;
extern unsigned long panic_print;
extern int pause_on_oops;
extern int oops_all_cpu_backtrace;
extern bool crash_kexec_post_notifiers;
extern unsigned long panic_on_taint;
extern bool panic_on_taint_nousertaint;
extern int oops_in_progress;
extern atomic_notifier_chain_head panic_notifier_list;
// Called while a panicked machine waits; returns the milliseconds it spent.
extern long (*panic_blink)(int state);

__noreturn __cold __printf(1, 2) void panic(const char *fmt, ...);
void nmi_panic(entry_register_frame *regs, const char *msg);

void add_taint(unsigned int flag, int lockdep_ok);
bool test_taint(unsigned int flag);
unsigned long get_taint(void);
// "Tainted: " and one letter per flag, or "Not tainted" (a static buffer).
const char *print_tainted(void);
// The same text for any mask, in buf (TAINT_TEXT_SIZE bytes).
const char *taint_mask_text(unsigned long mask, char *buf);

void check_panic_on_warn(const char *origin);
void oops_enter(void);
void oops_exit(void);
bool oops_may_print(void);
void panic_print_sys_info(bool console_flush);

// The number of warnings reported so far (/sys/kernel/warn_count).
unsigned int warn_count_read(void);

// Raises (1) or lowers (0) oops_in_progress, in which console code avoids
// locks the dying context may hold.
void bust_spinlocks(int yes);

// The full warning report of a site: its file and line (file may be null),
// the caller, the taint flag it sets, and the registers of a trapping site
// or the message of a formatting one (either may be null).
void __warn(const char *file, int line, void *caller, unsigned taint, entry_register_frame *regs,
	    warn_args *args);
