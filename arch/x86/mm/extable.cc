// Exception-table fix-ups: a trap in kernel code at an instruction that has
// an entry edits the saved registers as the entry's type says and resumes
// at the entry's fix-up address instead of oopsing.
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/extable.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <asm/cpufeature.h>
#include <asm/fpu.h>
#include <asm/insn.h>
#include <asm/insn-eval.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>


#define FIELD_TYPE(data) ((data) & EX_DATA_TYPE_MASK)
#define FIELD_REG(data) (((data) & EX_DATA_REG_MASK) >> EX_DATA_REG_SHIFT)

// The frame word of a register number; a bad number warns once and gets a
// dummy word, so a broken entry cannot scribble over the frame.
static unsigned long *pt_regs_nr(entry_register_frame *regs, int nr)
{
	static unsigned long dummy;
	int offset = pt_regs_offset(nr);

	if (WARN_ON_ONCE(offset < 0))
		return &dummy;
	return (unsigned long *)((char *)regs + offset);
}

static bool ex_handler_default(const exception_table_entry *e, entry_register_frame *regs)
{
	if (e->data & EX_FLAG_CLEAR_AX)
		regs->ax = 0;
	if (e->data & EX_FLAG_CLEAR_DX)
		regs->dx = 0;
	regs->ip = ex_fixup_addr(e);
	return true;
}

// The trap number goes to AX, so the fix-up can tell which fault it met.
static bool ex_handler_fault(const exception_table_entry *e, entry_register_frame *regs,
			     int trapnr)
{
	regs->ax = trapnr;
	return ex_handler_default(e, regs);
}

static bool ex_handler_sgx(const exception_table_entry *e, entry_register_frame *regs, int trapnr)
{
	regs->ax = trapnr | 0x40000000;
	return ex_handler_default(e, regs);
}

static bool gp_fault_warned;

// A user access that takes a general-protection fault usually used a
// non-canonical or otherwise impossible address.
static bool ex_handler_uaccess(const exception_table_entry *e, entry_register_frame *regs,
			       int trapnr)
{
	if (trapnr == X86_TRAP_GP && !gp_fault_warned) {
		gp_fault_warned = true;
		WARN(1, "General protection fault in user access. Non-canonical address?");
	}
	return ex_handler_default(e, regs);
}

static bool ex_handler_copy(const exception_table_entry *e, entry_register_frame *regs, int trapnr)
{
	// Not a type this configuration emits.
	BUG();
}

static bool ex_handler_clear_fs(const exception_table_entry *e, entry_register_frame *regs)
{
	// Processors that keep the old base when a null selector is loaded
	// need a valid selector in between.
	if (boot_cpu_has_bug(bug_null_seg))
		__asm__ __volatile__("movl %0, %%fs" : : "r"((u32)__USER_DS));
	__asm__ __volatile__("movl %0, %%fs" : : "r"(0u));
	return ex_handler_default(e, regs);
}

static bool fpu_warned;

static bool ex_handler_fprestore(const exception_table_entry *e, entry_register_frame *regs)
{
	if (!fpu_warned) {
		fpu_warned = true;
		WARN(1, "Bad FPU state detected at %pB, reinitializing FPU registers.", (void *)regs->ip);
	}
	fpu_reset_from_exception_fixup();
	return ex_handler_default(e, regs);
}

static bool wrmsr_warned, rdmsr_warned;

static bool ex_handler_msr(const exception_table_entry *e, entry_register_frame *regs,
			       bool wrmsr, bool safe, int reg)
{
	if (!safe && wrmsr && !wrmsr_warned) {
		wrmsr_warned = true;
		pr_warn("unchecked MSR access error: WRMSR to 0x%x (tried to write 0x%08x%08x) at rIP: 0x%lx (%pS)\n",
			(unsigned int)regs->cx, (unsigned int)regs->dx, (unsigned int)regs->ax,
			regs->ip, (void *)regs->ip);
		show_stack_regs(regs);
	}
	if (!safe && !wrmsr && !rdmsr_warned) {
		rdmsr_warned = true;
		pr_warn("unchecked MSR access error: RDMSR from 0x%x at rIP: 0x%lx (%pS)\n",
			(unsigned int)regs->cx, regs->ip, (void *)regs->ip);
		show_stack_regs(regs);
	}

	// A read pretends to have read zero.
	if (!wrmsr) {
		regs->ax = 0;
		regs->dx = 0;
	}
	if (safe)
		*pt_regs_nr(regs, reg) = (unsigned long)-EIO;

	return ex_handler_default(e, regs);
}

static bool ex_handler_imm_reg(const exception_table_entry *e, entry_register_frame *regs, int reg,
			       int imm)
{
	*pt_regs_nr(regs, reg) = (long)imm;
	return ex_handler_default(e, regs);
}

// Word-at-a-time string code may load the aligned word that straddles the
// end of a mapped page; the readable bytes are kept and the rest reads as
// zero.
static bool ex_handler_zeropad(const exception_table_entry *e, entry_register_frame *regs,
			       unsigned long fault_addr)
{
	insn insn;
	const unsigned long mask = sizeof(long) - 1;
	unsigned long offset, addr, next_ip, len;
	unsigned long *reg;

	next_ip = ex_fixup_addr(e);
	len = next_ip - regs->ip;
	if (len > MAX_INSN_SIZE)
		return false;

	if (insn_decode(&insn, (const void *)regs->ip, len, INSN_MODE_KERN))
		return false;
	if (insn.length != len)
		return false;
	if (insn.opcode.bytes[0] != 0x8b)
		return false;
	if (insn.opnd_bytes != sizeof(long))
		return false;

	addr = (unsigned long)insn_get_addr_ref(&insn, regs);
	if (addr == ~0ul)
		return false;

	offset = addr & mask;
	addr = addr & ~mask;
	if (fault_addr != addr + sizeof(long))
		return false;

	reg = insn_get_modrm_reg_ptr(&insn, regs);
	if (!reg)
		return false;

	*reg = *(unsigned long *)addr >> (offset * 8);
	return ex_handler_default(e, regs);
}

// A user copy of CX units of imm bytes faulted: what is left is CX units
// plus the bytes in the entry's register.
static bool ex_handler_ucopy_len(const exception_table_entry *e, entry_register_frame *regs,
				 int trapnr, int reg, int imm)
{
	regs->cx = imm * regs->cx + *pt_regs_nr(regs, reg);
	return ex_handler_uaccess(e, regs, trapnr);
}

// The early exception handlers' way to the same fix-ups and warning sites,
// before the trap tables are installed: true when the frame may resume.
bool early_fixup_exception(entry_register_frame *regs, int trapnr)
{
	if (trapnr == X86_TRAP_UD && handle_bug(regs))
		return true;

	unsigned long cr2 = trapnr == X86_TRAP_PF ? native_read_cr2() : 0;
	return fixup_exception(regs, trapnr, regs->orig_ax, cr2);
}

int ex_get_fixup_type(unsigned long ip)
{
	const exception_table_entry *e = search_exception_tables(ip);

	return e ? FIELD_TYPE(e->data) : EX_TYPE_NONE;
}

int fixup_exception(entry_register_frame *regs, int trapnr, unsigned long error_code,
		    unsigned long fault_addr)
{
	const exception_table_entry *e = search_exception_tables(regs->ip);
	if (!e)
		return 0;

	int type = FIELD_TYPE(e->data);
	int reg = FIELD_REG(e->data);
	int imm = e->data >> EX_DATA_IMM_SHIFT;

	switch (type) {
	case EX_TYPE_DEFAULT:
	case EX_TYPE_DEFAULT_MCE_SAFE:
		return ex_handler_default(e, regs);
	case EX_TYPE_FAULT:
	case EX_TYPE_FAULT_MCE_SAFE:
		return ex_handler_fault(e, regs, trapnr);
	case EX_TYPE_UACCESS:
		return ex_handler_uaccess(e, regs, trapnr);
	case EX_TYPE_COPY:
		return ex_handler_copy(e, regs, trapnr);
	case EX_TYPE_CLEAR_FS:
		return ex_handler_clear_fs(e, regs);
	case EX_TYPE_FPU_RESTORE:
		return ex_handler_fprestore(e, regs);
	case EX_TYPE_BPF:
		// JIT-compiled programs carry no fix-ups in this configuration.
		return 0;
	case EX_TYPE_WRMSR:
		return ex_handler_msr(e, regs, true, false, reg);
	case EX_TYPE_RDMSR:
		return ex_handler_msr(e, regs, false, false, reg);
	case EX_TYPE_WRMSR_SAFE:
		return ex_handler_msr(e, regs, true, true, reg);
	case EX_TYPE_RDMSR_SAFE:
		return ex_handler_msr(e, regs, false, true, reg);
	case EX_TYPE_WRMSR_IN_MCE:
		ex_handler_msr_mce(regs, true);
	case EX_TYPE_RDMSR_IN_MCE:
		ex_handler_msr_mce(regs, false);
	case EX_TYPE_POP_REG:
		regs->sp += sizeof(long);
		return ex_handler_imm_reg(e, regs, reg, imm);
	case EX_TYPE_IMM_REG:
		return ex_handler_imm_reg(e, regs, reg, imm);
	case EX_TYPE_FAULT_SGX:
		return ex_handler_sgx(e, regs, trapnr);
	case EX_TYPE_UCOPY_LEN:
		return ex_handler_ucopy_len(e, regs, trapnr, reg, imm);
	case EX_TYPE_ZEROPAD:
		return ex_handler_zeropad(e, regs, fault_addr);
	}
	// Type 0 and unknown types are broken tables.
	BUG();
}
