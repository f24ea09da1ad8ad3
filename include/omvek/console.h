// Consoles: the devices that show the kernel log as it is written. Each
// console keeps its own position in the log; whoever holds the console
// lock prints the pending records on every enabled console.
//
// Lock order: console_list_lock (the registry mutex) before the console
// lock; printers walk the list inside a console_srcu read section and take
// neither.
#pragma once

#include <omvek/compiler.h>
#include <omvek/list.h>

struct tty_driver;

// Console flags.
enum : u16 {
	// On registration print the log from the syslog position, not only
	// new records.
	CONSOLE_REPLAY = 1u << 0,
	// Backs /dev/console; only the head of the list may have it.
	CONSOLE_PRIMARY = 1u << 1,
	// Enabled: records are printed on it.
	CONSOLE_ON = 1u << 2,
	// A boot console, replaced by the first real primary console.
	CONSOLE_EARLY = 1u << 3,
	// May be called on a processor that is not online yet.
	CONSOLE_ANY_TIME = 1u << 4,
	// Registered but never fed log records.
	CONSOLE_BRAILLE = 1u << 5,
	// Wants records in the structured (/dev/kmsg) format.
	CONSOLE_EXT_FORMAT = 1u << 6,
	// Output suspended with the system.
	CONSOLE_PAUSED = 1u << 7,
};

// One console, owned by its driver; the registry only links it.
struct console {
	char name[16];
	void (*write)(console *con, const char *text, unsigned int count);
	int (*read)(console *con, char *text, unsigned int count);
	tty_driver *(*device)(console *con, int *index);
	void (*unblank)(void);
	// 0 or an error; options is the text after the comma of "console=".
	int (*setup)(console *con, char *options);
	int (*exit)(console *con);
	// 0 when the command-line entry (name, index, options) designates it.
	int (*match)(console *con, char *name, int idx, char *options);
	u16 flags;
	s16 index;		// -1: take the index from the command line
	int cflag;
	unsigned int ispeed;
	unsigned int ospeed;
	u64 seq;		// next log record to print on it
	unsigned long dropped;	// records lost to it since its last output
	void *data;
	list_head node;		// in console_list, under console_list_lock
};

void register_console(console *con);
// 0, -ENODEV when it was not registered, or the result of its exit.
int unregister_console(console *con);
int unregister_console_locked(console *con);
void console_force_preferred_locked(console *con);
// Adds a preferred console (not from the command line): 0 or -E2BIG.
int add_preferred_console(const char *name, short idx, char *options);

void console_list_lock(void);
void console_list_unlock(void);
int console_srcu_read_lock(void);
void console_srcu_read_unlock(int cookie);

void console_lock(void);
// 1 when the console lock was taken, 0 when not.
int console_trylock(void);
// Prints every pending record, then releases the console lock.
void console_unlock(void);
int is_console_locked(void);

void console_stop(console *con);
void console_start(console *con);
void suspend_console(void);
void resume_console(void);
void console_unblank(void);
// Mode 0 prints what is pending, mode 1 replays the whole log.
void console_flush_on_panic(int mode);
tty_driver *console_device(int *index);
bool console_flush_all(bool do_cond_resched, u64 *next_seq, bool *handover);
int console_cpu_notify(unsigned int cpu);

extern bool console_set_on_cmdline;
extern bool console_suspend_enabled;

// The registered consoles, head first; walk with for_each_console under
// console_list_lock or inside a console_srcu read section.
extern list_head console_list;

#define for_each_console(con) list_for_each_entry(con, &console_list, node)
