// The register record that every kernel entry saves on the kernel stack.
// ptrace's user register record has the same layout, so it is ABI.
#pragma once

// Byte offsets of the frame's words, for the entry code (checked against
// the record below).
#define PT_BX 0
#define PT_CX 4
#define PT_DX 8
#define PT_SI 12
#define PT_DI 16
#define PT_BP 20
#define PT_AX 24
#define PT_DS 28
#define PT_ES 32
#define PT_FS 36
#define PT_GS 40
#define PT_ORIG_AX 44
#define PT_IP 48
#define PT_CS 52
#define PT_FLAGS 56
#define PT_SP 60
#define PT_SS 64
#define PT_FRAME_SIZE 68

// Entry markers in the high half of the cs word.
#define CS_FROM_KERNEL 0x20000000	// the stub rebuilt sp and ss of a kernel-mode entry
#define CS_FROM_USER_CR3 0x40000000	// entered with the user page-table root loaded
#define CS_FROM_ENTRY_STACK 0x80000000	// the frame was copied from the entry stack

#ifndef __ASSEMBLY__

#include <omvek/compiler.h>

struct entry_register_frame {
	unsigned long bx;
	unsigned long cx;
	unsigned long dx;
	unsigned long si;
	unsigned long di;
	unsigned long bp;
	unsigned long ax;
	unsigned long ds;
	unsigned long es;
	unsigned long fs;
	unsigned long gs;      // not the user's GS: entries leave that in the register
	unsigned long orig_ax; // system-call number, error code or -1
	unsigned long ip;
	unsigned long cs;      // selector in the low 16 bits
	unsigned long flags;
	unsigned long sp;
	unsigned long ss;
};
static_assert(sizeof(entry_register_frame) == 68);
static_assert(offsetof(entry_register_frame, bx) == 0);
static_assert(offsetof(entry_register_frame, cx) == 4);
static_assert(offsetof(entry_register_frame, dx) == 8);
static_assert(offsetof(entry_register_frame, si) == 12);
static_assert(offsetof(entry_register_frame, di) == 16);
static_assert(offsetof(entry_register_frame, bp) == 20);
static_assert(offsetof(entry_register_frame, ax) == 24);
static_assert(offsetof(entry_register_frame, ds) == 28);
static_assert(offsetof(entry_register_frame, es) == 32);
static_assert(offsetof(entry_register_frame, fs) == 36);
static_assert(offsetof(entry_register_frame, gs) == 40);
static_assert(offsetof(entry_register_frame, orig_ax) == 44);
static_assert(offsetof(entry_register_frame, ip) == 48);
static_assert(offsetof(entry_register_frame, cs) == 52);
static_assert(offsetof(entry_register_frame, flags) == 56);
static_assert(offsetof(entry_register_frame, sp) == 60);
static_assert(offsetof(entry_register_frame, ss) == 64);

// Architecture code knows the same record as register_frame.
using register_frame = entry_register_frame;

// True when the frame was saved on entry from user mode (RPL 3 in the
// saved CS; this kernel runs no virtual-8086 tasks).
static inline bool user_mode(const entry_register_frame *regs)
{
	return (regs->cs & 3) == 3;
}

// The word at a byte offset of the frame; offsets come from pt_regs_offset
// and the operand-evaluation routines.
static inline unsigned long regs_get_register(const entry_register_frame *regs, unsigned int offset)
{
	if (offset > sizeof(*regs) - sizeof(unsigned long) || offset % sizeof(unsigned long))
		return 0;
	return *(const unsigned long *)((const char *)regs + offset);
}

static_assert(offsetof(entry_register_frame, bx) == PT_BX && offsetof(entry_register_frame, cx) == PT_CX &&
	      offsetof(entry_register_frame, dx) == PT_DX && offsetof(entry_register_frame, si) == PT_SI &&
	      offsetof(entry_register_frame, di) == PT_DI && offsetof(entry_register_frame, bp) == PT_BP &&
	      offsetof(entry_register_frame, ax) == PT_AX && offsetof(entry_register_frame, ds) == PT_DS &&
	      offsetof(entry_register_frame, es) == PT_ES && offsetof(entry_register_frame, fs) == PT_FS &&
	      offsetof(entry_register_frame, gs) == PT_GS &&
	      offsetof(entry_register_frame, orig_ax) == PT_ORIG_AX &&
	      offsetof(entry_register_frame, ip) == PT_IP && offsetof(entry_register_frame, cs) == PT_CS &&
	      offsetof(entry_register_frame, flags) == PT_FLAGS &&
	      offsetof(entry_register_frame, sp) == PT_SP && offsetof(entry_register_frame, ss) == PT_SS &&
	      sizeof(entry_register_frame) == PT_FRAME_SIZE);

#endif
