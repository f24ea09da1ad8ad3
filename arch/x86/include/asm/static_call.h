// Static-call trampolines: 8 bytes of kernel text each, in .static_call.text.
//
//	bytes 0..4: jmp rel32 to the target, or ret + four int3 with none
//	bytes 5..7: 0f b9 cc, an undefined instruction that marks a trampoline
//	            and stops speculation past it
#pragma once

#include <omvek/types.h>

#define STATIC_CALL_TRAMP_SIZE 8
#define STATIC_CALL_TRAMP_SIG_OFFSET 5
// The signature, as bytes 5..7.
#define STATIC_CALL_TRAMP_SIG "\x0f\xb9\xcc"

// Kinds of instruction a static-call rewrite installs.
enum static_call_insn_type {
	SC_INSN_CALL = 0,
	SC_INSN_NOP = 1,
	SC_INSN_JMP = 2,
	SC_INSN_RET = 3,
	SC_INSN_JCC = 4,
};

void arch_static_call_transform(void *site, void *tramp, void *func, bool tail);
void __static_call_transform(void *insn, enum static_call_insn_type type, void *func, bool modinit);
void __static_call_update_early(void *tramp, void *func);
bool __static_call_fixup(void *tramp, u8 op, void *dest);

#define __STATIC_CALL_TRAMP_HEAD(name) \
	".pushsection .static_call.text, \"ax\"\n\t" \
	".balign 8\n\t" \
	".globl __SCT__" #name "\n\t" \
	".type __SCT__" #name ", @function\n" \
	"__SCT__" #name ":\n\t"

#define __STATIC_CALL_TRAMP_TAIL(name) \
	".byte 0x0f, 0xb9, 0xcc\n\t" \
	".size __SCT__" #name ", . - __SCT__" #name "\n\t" \
	".popsection\n\t"

// Top-level asm cannot name a C++ function, so the trampoline is emitted by
// an asm statement inside a never-called start-up function, which hands the
// target's (mangled) symbol over as an operand.
#define ARCH_DEFINE_STATIC_CALL_TRAMP(name, func) \
	static __attribute__((used, section(".init.text"), cold)) \
	void __SCE__##name(void) \
	{ \
		__asm__ __volatile__(__STATIC_CALL_TRAMP_HEAD(name) \
				     ".byte 0xe9\n\t" \
				     ".long %c0 - (. + 4)\n\t" \
				     __STATIC_CALL_TRAMP_TAIL(name) \
				     : : "i"(&(func))); \
	}

#define ARCH_DEFINE_STATIC_CALL_NULL_TRAMP(name) \
	__asm__(__STATIC_CALL_TRAMP_HEAD(name) \
		".byte 0xc3, 0xcc, 0xcc, 0xcc, 0xcc\n\t" \
		__STATIC_CALL_TRAMP_TAIL(name))
