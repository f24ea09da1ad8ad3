// The entry stubs of the interrupt-descriptor table and the interrupt
// entry state their C handlers keep between entry and exit.
#pragma once

#include <omvek/types.h>
#include <asm/irq_vectors.h>

struct entry_register_frame;

// What an entry had to change and its exit must undo: whether RCU had to
// be told that this processor left its idle state.
struct irqentry_state_t {
	bool exit_rcu;
};

extern "C" {
// Exception entry stubs (entry_32.S).
void asm_exc_divide_error(void);
void asm_exc_debug(void);
void asm_exc_nmi(void);
void asm_exc_int3(void);
void asm_exc_overflow(void);
void asm_exc_bounds(void);
void asm_exc_invalid_op(void);
void asm_exc_device_not_available(void);
void asm_exc_double_fault(void);
void asm_exc_coproc_segment_overrun(void);
void asm_exc_invalid_tss(void);
void asm_exc_segment_not_present(void);
void asm_exc_stack_segment(void);
void asm_exc_general_protection(void);
void asm_exc_page_fault(void);
void asm_exc_spurious_interrupt_bug(void);
void asm_exc_coprocessor_error(void);
void asm_exc_alignment_check(void);
void asm_exc_machine_check(void);
void asm_exc_simd_coprocessor_error(void);

// 8-byte stubs of vectors 0x20-0xeb, followed by those of 0xec-0xff.
extern const u8 irq_entries_start[];
extern const u8 spurious_entries_start[];

// The return path of every exception and interrupt.
void handle_exception_return(void);

// System-vector entry stubs (entry_32.S) and their C entries.
#define DECLARE_SYSVEC(vector, name) void asm_##name(void); void name(entry_register_frame *regs);
SYSVEC_LIST(DECLARE_SYSVEC)
#undef DECLARE_SYSVEC

// The C entries of the device and spurious stubs: (frame, vector as pushed).
void common_interrupt(entry_register_frame *regs, unsigned long vector);
void spurious_interrupt(entry_register_frame *regs, unsigned long vector);
}

// Interrupt entry and exit bookkeeping of the handlers.
irqentry_state_t irqentry_enter(entry_register_frame *regs);
void irqentry_exit(entry_register_frame *regs, irqentry_state_t state);
irqentry_state_t irqentry_nmi_enter(entry_register_frame *regs);
void irqentry_nmi_exit(entry_register_frame *regs, irqentry_state_t state);
// The work before a return to user mode.
void irqentry_exit_to_user_mode(entry_register_frame *regs);
void syscall_exit_to_user_mode(entry_register_frame *regs);

