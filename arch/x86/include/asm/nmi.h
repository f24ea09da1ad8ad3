// Handler chains of non-maskable interrupts.
#pragma once

#include <omvek/list.h>
#include <omvek/types.h>

struct entry_register_frame;

// The chains, by the source an NMI is blamed on.
enum nmi_type : unsigned int {
	NMI_LOCAL = 0,		// performance counters, watchdog, crash and backtrace IPIs
	NMI_UNKNOWN = 1,	// asked when nobody else claimed the NMI
	NMI_SERR = 2,		// PCI system error, from the reason port
	NMI_IO_CHECK = 3,	// I/O check line, from the reason port
	NMI_MAX = 4,
};

// Answers of a handler: the number of events it handled.
#define NMI_DONE 0
#define NMI_HANDLED 1

// Put the action at the head of its chain.
#define NMI_FLAG_FIRST 1u

using nmi_handler_t = int (*)(unsigned int type, entry_register_frame *regs);

// Owned by the code that registers it; stays on the chain until removed.
struct nmi_handler_record {
	list_head list;
	nmi_handler_t handler;
	u64 max_duration;
	unsigned long flags;
	const char *name;
};

// Handlers slower than this (ns) are reported.
extern u64 nmi_longest_ns;

// 0, or -EINVAL when the action has no handler or is already on a chain.
[[nodiscard]] int __register_nmi_handler(unsigned int type, nmi_handler_record *action);
// Removes the first action named name and waits until no processor can
// still be running it.
void unregister_nmi_handler(unsigned int type, const char *name);
// Runs a chain; the number of events its handlers claimed.
int nmi_handle(unsigned int type, entry_register_frame *regs);
// A single handler that replaces a chain, for crash time; null removes it.
void set_emergency_nmi_handler(unsigned int type, nmi_handler_t handler);
// Forgets this processor's last NMI address, so that the next NMI is not
// taken for the second of a back-to-back pair.
void local_touch_nmi(void);
// The dispatcher behind the NMI entry: local handlers, the reason port and
// the unknown-NMI report.
void default_do_nmi(entry_register_frame *regs);

// What happened to the NMIs of one processor.
struct nmi_stats {
	unsigned int normal;
	unsigned int unknown;
	unsigned int external;
	unsigned int swallow;
	unsigned int count;
};
nmi_stats nmi_stats_of(unsigned int cpu);

// Switches of the unknown-NMI and error paths.
extern int unknown_nmi_panic;
extern int panic_on_unrecovered_nmi;
extern int panic_on_io_nmi;
