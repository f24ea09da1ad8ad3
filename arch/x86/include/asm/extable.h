// Exception-table entries: an instruction that is allowed to fault, the
// place to continue at instead, and how the saved registers are to be fixed
// up. Both addresses are stored relative to the word that holds them, so the
// tables need no relocation when the kernel or a module moves.
//
// Usable from C++ (the entry record, the helpers and inline-asm strings) and
// from assembly files (the same macro names expand to directives).
#pragma once

// Fix-up types: the low byte of the data word.
#define EX_TYPE_NONE 0
#define EX_TYPE_DEFAULT 1
#define EX_TYPE_FAULT 2
#define EX_TYPE_UACCESS 3
#define EX_TYPE_COPY 4
#define EX_TYPE_CLEAR_FS 5
#define EX_TYPE_FPU_RESTORE 6
#define EX_TYPE_BPF 7
#define EX_TYPE_WRMSR 8
#define EX_TYPE_RDMSR 9
#define EX_TYPE_WRMSR_SAFE 10
#define EX_TYPE_RDMSR_SAFE 11
#define EX_TYPE_WRMSR_IN_MCE 12
#define EX_TYPE_RDMSR_IN_MCE 13
#define EX_TYPE_DEFAULT_MCE_SAFE 14
#define EX_TYPE_FAULT_MCE_SAFE 15
#define EX_TYPE_POP_REG 16
#define EX_TYPE_IMM_REG 17
#define EX_TYPE_FAULT_SGX 18
#define EX_TYPE_UCOPY_LEN 19
#define EX_TYPE_ZEROPAD 20

// The data word: type, register number, two flags, signed immediate.
#define EX_DATA_TYPE_MASK 0x000000ff
#define EX_DATA_REG_MASK 0x00000f00
#define EX_DATA_FLAG_MASK 0x0000f000
#define EX_DATA_IMM_MASK 0xffff0000
#define EX_DATA_REG_SHIFT 8
#define EX_DATA_FLAG_SHIFT 12
#define EX_DATA_IMM_SHIFT 16

#define EX_DATA_REG(r) ((r) << EX_DATA_REG_SHIFT)
#define EX_DATA_FLAG(f) ((f) << EX_DATA_FLAG_SHIFT)
#define EX_DATA_IMM(i) (((i) & 0xffff) << EX_DATA_IMM_SHIFT)

#define EX_FLAG_CLEAR_AX EX_DATA_FLAG(1)
#define EX_FLAG_CLEAR_DX EX_DATA_FLAG(2)
#define EX_FLAG_CLEAR_AX_DX EX_DATA_FLAG(3)

// Register numbers of the data word (slots of the saved register frame).
#define EX_REG_AX 0
#define EX_REG_CX 1
#define EX_REG_DX 2
#define EX_REG_BX 3
#define EX_REG_SP 4
#define EX_REG_BP 5
#define EX_REG_SI 6
#define EX_REG_DI 7
#define EX_REG_DS 8
#define EX_REG_ES 9
#define EX_REG_FS 10
#define EX_REG_GS 11

// Common combinations: a register that gets -EFAULT, 0 or 1; a segment
// register that is popped from the stack and becomes the null selector.
#define EX_TYPE_EFAULT_REG (EX_TYPE_IMM_REG | EX_DATA_IMM(-14))
#define EX_TYPE_ZERO_REG (EX_TYPE_IMM_REG | EX_DATA_IMM(0))
#define EX_TYPE_ONE_REG (EX_TYPE_IMM_REG | EX_DATA_IMM(1))
#define EX_TYPE_POP_ZERO (EX_TYPE_POP_REG | EX_DATA_IMM(0))
#define EX_TYPE_UCOPY_LEN1 (EX_TYPE_UCOPY_LEN | EX_DATA_IMM(1))
#define EX_TYPE_UCOPY_LEN4 (EX_TYPE_UCOPY_LEN | EX_DATA_IMM(4))

#define __EX_STR(x) #x
#define __EX_XSTR(x) __EX_STR(x)

#ifdef __ASSEMBLY__

// One entry; `from` and `to` are labels, `type` the whole data word.
#define _ASM_EXTABLE_TYPE(from, to, type) \
	.pushsection __ex_table, "a" ; \
	.balign 4 ; \
	.long (from) - . ; \
	.long (to) - . ; \
	.long type ; \
	.popsection

#define _ASM_EXTABLE(from, to) _ASM_EXTABLE_TYPE(from, to, EX_TYPE_DEFAULT)
#define _ASM_EXTABLE_UA(from, to) _ASM_EXTABLE_TYPE(from, to, EX_TYPE_UACCESS)

#else

#include <omvek/types.h>

// One entry of 12 bytes.
struct exception_table_entry {
	int insn;	// the faulting instruction, relative to this field
	int fixup;	// the continuation address, relative to this field
	int data;	// type, register, flags and immediate
};
static_assert(sizeof(exception_table_entry) == 12);

static inline unsigned long ex_to_insn(const exception_table_entry *x)
{
	return (unsigned long)&x->insn + x->insn;
}

static inline unsigned long ex_fixup_addr(const exception_table_entry *x)
{
	return (unsigned long)&x->fixup + x->fixup;
}

// Inline-asm text of one entry. `from` and `to` are label expressions
// ("1b", "3f"); `type` is a constant expression of the data word.
#define _ASM_EXTABLE_TYPE(from, to, type) \
	"	.pushsection __ex_table, \"a\"\n" \
	"	.balign 4\n" \
	"	.long (" #from ") - .\n" \
	"	.long (" #to ") - .\n" \
	"	.long " __EX_XSTR(type) "\n" \
	"	.popsection\n"

#define _ASM_EXTABLE(from, to) _ASM_EXTABLE_TYPE(from, to, EX_TYPE_DEFAULT)
#define _ASM_EXTABLE_UA(from, to) _ASM_EXTABLE_TYPE(from, to, EX_TYPE_UACCESS)

// An entry that names a general register; `reg` is an operand of the
// surrounding asm ("%[err]") or a literal ("%%eax"). The assembler turns
// the register's name into its number, so the compiler may pick any one.
#define _ASM_EXTABLE_TYPE_REG(from, to, type, reg) \
	"	.pushsection __ex_table, \"a\"\n" \
	"	.balign 4\n" \
	"	.long (" #from ") - .\n" \
	"	.long (" #to ") - .\n" \
	"	.set .Lex_regnr, -1\n" \
	"	.set .Lex_regidx, 0\n" \
	"	.irp rs,eax,ecx,edx,ebx,esp,ebp,esi,edi\n" \
	"	.ifc " #reg ", %%\\rs\n" \
	"	.set .Lex_regnr, .Lex_regidx\n" \
	"	.endif\n" \
	"	.set .Lex_regidx, .Lex_regidx + 1\n" \
	"	.endr\n" \
	"	.if .Lex_regnr < 0\n" \
	"	.error \"exception table: not a general register: " #reg "\"\n" \
	"	.endif\n" \
	"	.long (" __EX_XSTR(type) ") | (.Lex_regnr << 8)\n" \
	"	.popsection\n"

struct entry_register_frame;

// Applies the fix-up of the entry for the frame's ip: 1 when the frame now
// resumes at the fix-up, 0 when there is no entry or its type declines.
int fixup_exception(entry_register_frame *regs, int trapnr, unsigned long error_code,
		    unsigned long fault_addr);
// For the early exception handlers: a warning site resumes after its trap,
// a fault at a table entry at its fix-up; false for anything else.
bool early_fixup_exception(entry_register_frame *regs, int trapnr);
// The type of the entry for ip (the low byte of its data word), 0 if none.
int ex_get_fixup_type(unsigned long ip);
// Reports a faulting MSR access inside the machine-check handler and
// panics; does not return.
__attribute__((noreturn)) void ex_handler_msr_mce(entry_register_frame *regs, bool wrmsr);

#endif
