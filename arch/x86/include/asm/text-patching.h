// Changing kernel code: boot-time patching for the processor found (the
// alternative, paravirtual and lock-prefix tables), writes through the
// private poking mapping, and the breakpoint protocol that changes code
// other processors may be executing.
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>
#include <omvek/atomic.h>
#include <omvek/mutex.h>
#include <asm/ptrace.h>
#include <asm/alternative.h>

struct module;

// The preferred NOP of each length, 1 to ASM_NOP_MAX bytes.
#define ASM_NOP_MAX 8
inline constexpr u8 x86_nops[ASM_NOP_MAX + 1][ASM_NOP_MAX] = {
	{},
	{0x90},
	{0x89, 0xf6},
	{0x8d, 0x76, 0x00},
	{0x8d, 0x74, 0x26, 0x00},
	{0x3e, 0x8d, 0x74, 0x26, 0x00},
	{0x8d, 0xb6, 0x00, 0x00, 0x00, 0x00},
	{0x8d, 0xb4, 0x26, 0x00, 0x00, 0x00, 0x00},
	{0x3e, 0x8d, 0xb4, 0x26, 0x00, 0x00, 0x00, 0x00},
};

#define INT3_INSN_OPCODE 0xcc
#define INT3_INSN_SIZE 1
#define RET_INSN_OPCODE 0xc3
#define RET_INSN_SIZE 1
#define CALL_INSN_OPCODE 0xe8
#define CALL_INSN_SIZE 5
#define JMP32_INSN_OPCODE 0xe9
#define JMP32_INSN_SIZE 5
#define JMP8_INSN_OPCODE 0xeb
#define JMP8_INSN_SIZE 2
#define JCC32_INSN_SIZE 6
#define POKE_MAX_OPCODE_SIZE 5

// Longest site or replacement an alternative entry may describe.
#define MAX_PATCH_LEN 254
// Feature numbers of alternative entries stay below 24 capability words.
#define ALT_MAX_FEATURE (24 * 32)

// One entry of the alternative table. Both offsets are relative to the
// field that holds them, so the table needs no relocation.
struct alt_instr {
	s32 instr_offset;	// site, relative to &instr_offset
	s32 repl_offset;	// replacement, relative to &repl_offset
	u16 cpuid;		// capability word * 32 + bit
	u16 flags;		// ALT_FLAG_*
	u8 instrlen;		// site length, at most MAX_PATCH_LEN
	u8 replacementlen;
} __attribute__((packed));
static_assert(sizeof(alt_instr) == 14);
static_assert(__builtin_offsetof(alt_instr, cpuid) == 8);
static_assert(__builtin_offsetof(alt_instr, instrlen) == 12);

// One entry of the paravirtual-site table.
struct paravirt_patch_site {
	u8 *instr;		// absolute address of the site
	u8 type;		// patch type handed to paravirt_patch
	u8 len;			// site length, at most MAX_PATCH_LEN
	u8 pad[2];
};
static_assert(sizeof(paravirt_patch_site) == 8);

// One site of a breakpoint-protocol batch. A 6-byte conditional jump is kept
// in its short form (opcode 0x70 + condition) with the bytes after 0x0f.
struct text_poke_site {
	s32 rel_addr;		// site - _text (the start of the kernel image)
	s32 disp;		// displacement of the emulated branch
	u8 len;			// 1, 2, 5 or 6
	u8 opcode;		// instruction the int3 handler emulates
	u8 text[POKE_MAX_OPCODE_SIZE];
	u8 old;			// first byte before patching
};
static_assert(sizeof(text_poke_site) == 16);

// The batch being applied: the int3 handler looks sites up here while
// refs is non-zero (the batch holds one, each handler one more).
struct text_poke_patch {
	text_poke_site *vec;
	unsigned int nr_entries;
	atomic_t refs;
};

// Patch queue capacity: one page of sites.
#define TP_VEC_MAX (4096 / sizeof(text_poke_site))
static_assert(TP_VEC_MAX == 256);

// How often the expensive steps ran, so that tests can see the protocol's
// rounds and the split of long writes into pieces. Counted only in the test
// build (omvek/test_hooks.h).
struct text_poke_stats {
	unsigned long syncs;	// text_poke_sync calls
	unsigned long pokes;	// writes through the poking window
	size_t len[4];		// their lengths, write n at len[n % 4]
};

extern mutex code_patch_mutex;
extern text_poke_stats text_poke_counters;
extern int alternatives_patched;
extern bool lock_prefixes_removed;
extern text_poke_patch patch_descriptor;

// The private address space and the fixed address through which run-time
// code writes go.
extern struct mm_struct *patch_address_space;
extern unsigned long patch_window_address;

// Core tables, from the linker script.
extern alt_instr __alt_instructions[], __alt_instructions_end[];
extern paravirt_patch_site __parainstructions[], __parainstructions_end[];
extern s32 __smp_locks[], __smp_locks_end[];

void alternative_instructions(void);
void apply_alternatives(alt_instr *start, alt_instr *end);
void apply_paravirt(paravirt_patch_site *start, paravirt_patch_site *end);
// Present for modules' tables; nothing to do on this 32-bit kernel.
void apply_retpolines(s32 *start, s32 *end);
void apply_returns(s32 *start, s32 *end);
void apply_seal_endbr(s32 *start, s32 *end);
void apply_fineibt(s32 *start_retpoline, s32 *end_retpoline, s32 *start_cfi, s32 *end_cfi);

void alternatives_smp_module_add(module *mod, char *name, void *locks, void *locks_end,
				 void *text, void *text_end);
void alternatives_smp_module_del(module *mod);
void alternatives_enable_smp(void);
int alternatives_text_reserved(void *start, void *end);

void *text_poke_early(void *addr, const void *opcode, size_t len);
void *text_poke(void *addr, const void *opcode, size_t len);
void *text_poke_kgdb(void *addr, const void *opcode, size_t len);
void *text_poke_copy(void *addr, const void *opcode, size_t len);
void *text_poke_copy_locked(void *addr, const void *opcode, size_t len, bool core_ok);
void *text_poke_set(void *addr, int c, size_t len);
void text_poke_sync(void);

void text_poke_loc_init(text_poke_site *tp, void *addr, const void *opcode, size_t len,
			const void *emulate);
void text_poke_bp_batch(text_poke_site *tp, unsigned int nr_entries);
void text_poke_queue(void *addr, const void *opcode, size_t len, const void *emulate);
void text_poke_bp(void *addr, const void *opcode, size_t len, const void *emulate);
void text_poke_finish(void);
int poke_int3_handler(entry_register_frame *regs);
void poking_init(void);
// Checks at start-up that an int3 trap reaches the die chain and that a
// handler there can emulate the trapped site; a failure stops the boot.
void int3_selftest(void);

// A return followed by one int3: where a cleared conditional static-call
// jump points, so that taking the branch returns.
extern u8 __static_call_return[];

// Emulation of the instructions a breakpoint site stands for, on the
// interrupted context's frame (every frame carries the interrupted sp).
static inline void int3_emulate_jmp(entry_register_frame *regs, unsigned long ip)
{
	regs->ip = ip;
}

static inline void int3_emulate_push(entry_register_frame *regs, unsigned long val)
{
	regs->sp -= sizeof(unsigned long);
	*(unsigned long *)regs->sp = val;
}

static inline unsigned long int3_emulate_pop(entry_register_frame *regs)
{
	unsigned long val = *(unsigned long *)regs->sp;
	regs->sp += sizeof(unsigned long);
	return val;
}

static inline void int3_emulate_call(entry_register_frame *regs, unsigned long func)
{
	int3_emulate_push(regs, regs->ip - INT3_INSN_SIZE + CALL_INSN_SIZE);
	int3_emulate_jmp(regs, func);
}

static inline void int3_emulate_ret(entry_register_frame *regs)
{
	int3_emulate_jmp(regs, int3_emulate_pop(regs));
}

// Whether condition cc (the low four bits of a jcc opcode) holds for flags.
static inline bool x86_condition_holds(unsigned int cc, unsigned long flags)
{
	constexpr unsigned long CF = 1ul << 0, PF = 1ul << 2, ZF = 1ul << 6, SF = 1ul << 7,
				OF = 1ul << 11;
	bool r;
	switch ((cc & 0xf) >> 1) {
	case 0: r = flags & OF; break;
	case 1: r = flags & CF; break;
	case 2: r = flags & ZF; break;
	case 3: r = flags & (CF | ZF); break;
	case 4: r = flags & SF; break;
	case 5: r = flags & PF; break;
	case 6: r = !(flags & SF) != !(flags & OF); break;
	default: r = (!(flags & SF) != !(flags & OF)) || (flags & ZF); break;
	}
	return r != (cc & 1);
}

static inline void int3_emulate_jcc(entry_register_frame *regs, u8 cc, unsigned long ip,
				    unsigned long disp)
{
	if (x86_condition_holds(cc, regs->flags))
		ip += disp;
	int3_emulate_jmp(regs, ip);
}
