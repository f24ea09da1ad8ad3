// Single-stepping for debuggers. The kernel sets the trap flag in a traced
// task's saved flags and remembers that it did (tf_forced_tf), so that the
// flag can be hidden and removed again without touching a trap flag the
// program set itself.
#include <omvek/irqflags.h>
#include <omvek/mm.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/step.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>

#define MAX_INSN_SIZE 15

unsigned long convert_ip_to_linear(task_struct *child, entry_register_frame *regs)
{
	// Every task runs on flat segments: no segment base to add.
	return regs->ip;
}

bool insn_sets_trap_flag(const u8 *insn, int len)
{
	for (int i = 0; i < len; i++) {
		switch (insn[i]) {
		case 0x9d: // POPF
		case 0xcf: // IRET
			return true;
		case 0x26: case 0x2e: case 0x36: case 0x3e: // segment prefixes
		case 0x64: case 0x65:
		case 0x66: case 0x67: // operand and address size
		case 0xf0: case 0xf2: case 0xf3: // lock and repeat
			continue;
		default:
			return false;
		}
	}
	return false;
}

static bool is_setting_trap_flag(task_struct *child, entry_register_frame *regs)
{
	u8 opcode[MAX_INSN_SIZE];
	unsigned long addr = convert_ip_to_linear(child, regs);
	int copied = access_process_vm(child, addr, opcode, sizeof(opcode), FOLL_FORCE);

	return insn_sets_trap_flag(opcode, copied);
}

// Arms a single step; returns whether stepping to the next branch may be
// used instead.
static int enable_single_step(task_struct *child)
{
	entry_register_frame *regs = task_pt_regs(child);

	// A step that trapped inside the kernel (a system-call entry) left
	// the trap handler to clear TF: set it again.
	if (unlikely(test_tsk_thread_flag(child, tf_single_step)))
		regs->flags |= X86_EFLAGS_TF;

	set_tsk_thread_flag(child, tf_single_step);
	__atomic_fetch_or(&child->thread.syscall_work, SYSCALL_WORK_SYSCALL_EXIT_TRAP, __ATOMIC_SEQ_CST);

	unsigned long oflags = regs->flags;
	regs->flags |= X86_EFLAGS_TF;

	// POPF and IRET set TF themselves: whatever they load is the
	// program's own, so the kernel must not clear it later.
	if (is_setting_trap_flag(child, regs)) {
		clear_tsk_thread_flag(child, tf_forced_tf);
		return 0;
	}

	// A TF the program set itself forbids branch stepping.
	if (oflags & X86_EFLAGS_TF)
		return test_tsk_thread_flag(child, tf_forced_tf);

	set_tsk_thread_flag(child, tf_forced_tf);
	return 1;
}

void set_task_blockstep(task_struct *task, bool on)
{
	unsigned long flags;

	// Interrupts off so that the MSR and the flag agree for the switch.
	local_irq_save(flags);
	u64 debugctl = native_read_msr(MSR_IA32_DEBUGCTLMSR);
	if (on) {
		debugctl |= DEBUGCTLMSR_BTF;
		set_tsk_thread_flag(task, tf_block_step);
	} else {
		debugctl &= ~DEBUGCTLMSR_BTF;
		clear_tsk_thread_flag(task, tf_block_step);
	}
	if (task == current)
		wrmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
	local_irq_restore(flags);
}

static void enable_step(task_struct *child, bool block)
{
	if (enable_single_step(child) && block)
		set_task_blockstep(child, true);
	else if (test_tsk_thread_flag(child, tf_block_step))
		set_task_blockstep(child, false);
}

void user_enable_single_step(task_struct *child)
{
	enable_step(child, false);
}

void user_enable_block_step(task_struct *child)
{
	enable_step(child, true);
}

void user_disable_single_step(task_struct *child)
{
	if (test_tsk_thread_flag(child, tf_block_step))
		set_task_blockstep(child, false);

	clear_tsk_thread_flag(child, tf_single_step);
	__atomic_fetch_and(&child->thread.syscall_work, ~SYSCALL_WORK_SYSCALL_EXIT_TRAP, __ATOMIC_SEQ_CST);

	// Only a TF the kernel set goes away.
	if (test_and_clear_tsk_thread_flag(child, tf_forced_tf))
		task_pt_regs(child)->flags &= ~X86_EFLAGS_TF;
}
