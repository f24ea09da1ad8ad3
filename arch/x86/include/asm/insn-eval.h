// Operand evaluation: from a decoded instruction and the register record
// saved at kernel entry, find the registers an instruction names, the
// segment it addresses through and the linear address of its memory
// operand. Used to emulate or report user instructions the processor
// refused and to describe kernel faults.
#pragma once

#include <omvek/types.h>
#include <asm/insn.h>
#include <asm/ptrace.h>

#ifndef __user
#define __user
#endif

// Kinds of memory-mapped I/O access insn_decode_mmio recognises.
enum insn_mmio_type : int {
	INSN_MMIO_DECODE_FAILED = 0,
	INSN_MMIO_WRITE = 1,              // mov to memory from a register
	INSN_MMIO_WRITE_IMM = 2,          // mov to memory of an immediate
	INSN_MMIO_READ = 3,               // mov from memory to a register
	INSN_MMIO_READ_ZERO_EXTEND = 4,   // movzx
	INSN_MMIO_READ_SIGN_EXTEND = 5,   // movsx
	INSN_MMIO_MOVS = 6,               // string move
};

// Offset in entry_register_frame of register number regno (0-7: EAX, ECX,
// EDX, EBX, ESP, EBP, ESI, EDI; 8-11: DS, ES, FS, GS), or -EDOM.
int pt_regs_offset(int regno);

// Offset in the frame of the register named by ModRM.rm or ModRM.reg;
// -EDOM when rm with mod 0 means a bare displacement, -EINVAL when the
// instruction has no ModRM or names a register this kernel does not save.
int insn_get_modrm_rm_off(struct insn *insn, struct entry_register_frame *regs);
int insn_get_modrm_reg_off(struct insn *insn, struct entry_register_frame *regs);
// The frame slot of the ModRM.reg register, or null.
unsigned long *insn_get_modrm_reg_ptr(struct insn *insn, struct entry_register_frame *regs);

// Linear address of the instruction's ModRM operand (for a register operand:
// its value, taken as an offset), or (void *)-1 when it cannot be computed
// or lies beyond its segment's limit.
void __user *insn_get_addr_ref(struct insn *insn, struct entry_register_frame *regs);

// Base of segment register seg_reg_idx (inat_seg_reg_cs ... inat_seg_reg_gs)
// as the interrupted code sees it, or -1 (null selector, or a selector
// outside the descriptor table).
unsigned long insn_get_seg_base(struct entry_register_frame *regs, int seg_reg_idx);

// Operand and address size of the interrupted code segment, packed as
// insn_code_seg_params(): 0x22, 0x44 or 0x84; -EINVAL for a null or data
// segment, a selector outside the table or a descriptor with L and D set.
int insn_get_code_seg_params(struct entry_register_frame *regs);

// Linear address of the interrupted instruction: CS base + ip. 0 or -EINVAL.
int insn_get_effective_ip(struct entry_register_frame *regs, unsigned long *ip);

// Copy up to MAX_INSN_SIZE bytes of the interrupted user instruction into
// buf; returns the number of bytes copied or -EINVAL. The _inatomic form
// never sleeps and may be used with page faults disabled.
int insn_fetch_from_user(struct entry_register_frame *regs, unsigned char buf[MAX_INSN_SIZE]);
int insn_fetch_from_user_inatomic(struct entry_register_frame *regs,
				  unsigned char buf[MAX_INSN_SIZE]);

// Decode the buf_size bytes in buf with the operand and address sizes of
// the interrupted code segment; true when a whole instruction was decoded
// within them.
bool insn_decode_from_regs(struct insn *insn, struct entry_register_frame *regs,
			   unsigned char buf[MAX_INSN_SIZE], int buf_size);

// Classify the instruction as a memory-mapped I/O access and give its width
// in bytes (0 when it is none of the recognised kinds).
enum insn_mmio_type insn_decode_mmio(struct insn *insn, int *bytes);

// Descriptor of selector sel in this processor's global descriptor table;
// false for a selector beyond the table. Operand evaluation reads segment
// bases and limits through it (host tests supply their own table).
bool insn_get_gdt_descriptor(u16 sel, u64 *desc);
