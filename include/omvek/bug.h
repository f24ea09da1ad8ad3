// Warning and bug sites. Every site is a trap instruction (ud2) with an
// eight-byte record in the bug table; the invalid-opcode handler looks the
// trap address up and either reports a warning and resumes after the trap,
// or reports a bug and goes on to the oops path. Sites cost two bytes of
// code and no call on the fast path.
//
// Library code uses the same sites when it runs in the hosted test
// programs: their support code catches the trap and asks report_bug too.
#pragma once

#include <omvek/compiler.h>
#include <omvek/types.h>
#include <omvek/list.h>

#define TAINT_WARN 9

struct entry_register_frame;
struct elf32_hdr;
struct elf32_shdr;

// One trap site.
struct bug_entry {
	u32 bug_addr;	// the trap instruction (absolute)
	u16 flags;	// BUGFLAG_*, the taint number in bits 8-15
	u16 pad;
};
static_assert(sizeof(bug_entry) == 8);
static_assert(__builtin_offsetof(bug_entry, flags) == 4);

#define BUGFLAG_WARNING (1 << 0)
#define BUGFLAG_ONCE (1 << 1)
#define BUGFLAG_DONE (1 << 2)		// set at run time on a report-once site
#define BUGFLAG_NO_CUT_HERE (1 << 3)	// the site printed the "cut here" line itself
#define BUGFLAG_TAINT(taint) ((taint) << 8)
#define BUG_GET_TAINT(bug) ((bug)->flags >> 8)

enum bug_trap_type {
	BUG_TRAP_TYPE_NONE = 0,
	BUG_TRAP_TYPE_WARN = 1,
	BUG_TRAP_TYPE_BUG = 2,
};

// The bug table of one loaded module; part of the module record.
struct module_bug_record {
	bug_entry *bug_table;
	unsigned int num_bugs;
	list_head bug_list;	// in the module bug list, read under RCU
};

// The kernel's trap sites, which the linker script gathers from
// "__bug_table". Weak: a host test program without any site has none.
extern bug_entry __start___bug_table[] __weak, __stop___bug_table[] __weak;

// Prints the "cut here" line and the message of a warning site that has
// one; the trap that follows reports the rest.
__printf(1, 2) void __warn_printk(const char *fmt, ...);

// Looks the trap at bug_addr up and reports it: none, warning or bug.
// Every trap site names it in assembly.
extern "C" enum bug_trap_type report_bug(unsigned long bug_addr, entry_register_frame *regs);
// The record of a trap site in the kernel's or a module's table, or null.
bug_entry *find_bug(unsigned long bug_addr);
// Makes every report-once site report again.
void generic_bug_clear_once(void);
// Whether the code at addr is a trap instruction that may be a site.
bool is_valid_bugaddr(unsigned long addr);

// Records a module's "__bug_table" section (sh_addr is its loaded
// address) and publishes it; module_bug_cleanup withdraws it again.
void module_bug_finalize(const elf32_hdr *hdr, const elf32_shdr *sechdrs, module_bug_record *mod);
void module_bug_cleanup(module_bug_record *mod);

// The trap instruction and its record. The record also refers to
// report_bug, so that every program with a site links the code that
// reports it (the hosted test programs link their trap catcher with it).
#define __BUG_FLAGS(flags) \
	__asm__ __volatile__("1:	ud2\n" \
			     "	.pushsection __bug_table, \"aw\"\n" \
			     "	.balign 4\n" \
			     "	.reloc ., R_386_NONE, report_bug\n" \
			     "	.long 1b\n" \
			     "	.word %c0\n" \
			     "	.word 0\n" \
			     "	.popsection" \
			     : : "i"(flags))

#define __WARN_FLAGS(flags) __BUG_FLAGS(BUGFLAG_WARNING | BUGFLAG_TAINT(TAINT_WARN) | (flags))

#define __WARN() __WARN_FLAGS(0)

#define WARN_ON(condition) ({ \
	bool __ret_warn_on = !!(condition); \
	if (unlikely(__ret_warn_on)) \
		__WARN_FLAGS(0); \
	unlikely(__ret_warn_on); \
})

#define WARN_ON_ONCE(condition) ({ \
	bool __ret_warn_on = !!(condition); \
	if (unlikely(__ret_warn_on)) \
		__WARN_FLAGS(BUGFLAG_ONCE); \
	unlikely(__ret_warn_on); \
})

#define WARN(condition, fmt, ...) ({ \
	bool __ret_warn_on = !!(condition); \
	if (unlikely(__ret_warn_on)) { \
		__warn_printk(fmt, ##__VA_ARGS__); \
		__WARN_FLAGS(BUGFLAG_NO_CUT_HERE); \
	} \
	unlikely(__ret_warn_on); \
})

// The message is formatted before the trap, so the once-latch lives here
// rather than in the site's record.
#define WARN_ONCE(condition, fmt, ...) ({ \
	static bool __warned; \
	bool __ret_warn_once = !!(condition); \
	if (unlikely(__ret_warn_once && !__warned)) { \
		__warned = true; \
		WARN(1, fmt, ##__VA_ARGS__); \
	} \
	unlikely(__ret_warn_once); \
})

#define BUG() do { \
	__BUG_FLAGS(0); \
	__builtin_unreachable(); \
} while (0)

#define BUG_ON(condition) do { if (unlikely(condition)) BUG(); } while (0)
