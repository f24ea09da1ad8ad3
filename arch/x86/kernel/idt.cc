// The interrupt-descriptor table: one gate per vector, naming the entry stub
// the processor jumps to. Every gate is a 32-bit interrupt gate with the
// kernel code selector, so handlers start with interrupts off.
//
// stand-in(arch/x86/kernel): the double-fault task gate (vector 8 through the
// task-state segment at selector 0xf8) and the system-call gate (vector 0x80);
// they arrive with the task-state segments and the system-call entry. Until
// then vector 8 is an ordinary gate and 0x80 keeps its device stub, which
// reports it as unhandled.
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/percpu.h>
#include <omvek/printk.h>
#include <asm/apic.h>
#include <asm/desc.h>
#include <asm/hw_irq.h>
#include <asm/idtentry.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/syscall.h>
#include <asm/traps.h>

// A gate: the stub's address split around the selector and the attribute
// word (present, privilege, type).
struct gate_desc {
	u16 offset_low;
	u16 segment;
	u16 bits;
	u16 offset_high;
} __packed;
static_assert(sizeof(gate_desc) == 8);

#define GATE_INTERRUPT_DPL0 0x8e00
#define GATE_INTERRUPT_DPL3 0xee00
#define GATE_TASK 0x8500

// Page-aligned so that it can be mapped read-only on its own.
__aligned(4096) __section(".bss..page_aligned") gate_desc idt_table[NR_VECTORS];

static const desc_ptr idt_descr = {sizeof(idt_table) - 1, (u32)idt_table};

// One gate of the boot-time table.
struct idt_data {
	u8 vector;
	u16 bits;
	void (*addr)(void);
};

#define INTG(v, fn) {(v), GATE_INTERRUPT_DPL0, (fn)}
#define SYSG(v, fn) {(v), GATE_INTERRUPT_DPL3, (fn)}

// int3 and into may be raised by user code with the INT instruction.
static const idt_data def_idts[] __initconst = {
	INTG(X86_TRAP_DE, asm_exc_divide_error),
	INTG(X86_TRAP_DB, asm_exc_debug),
	INTG(X86_TRAP_NMI, asm_exc_nmi),
	SYSG(X86_TRAP_BP, asm_exc_int3),
	SYSG(X86_TRAP_OF, asm_exc_overflow),
	INTG(X86_TRAP_BR, asm_exc_bounds),
	INTG(X86_TRAP_UD, asm_exc_invalid_op),
	INTG(X86_TRAP_NM, asm_exc_device_not_available),
	INTG(X86_TRAP_DF, asm_exc_double_fault),
	INTG(X86_TRAP_OLD_MF, asm_exc_coproc_segment_overrun),
	INTG(X86_TRAP_TS, asm_exc_invalid_tss),
	INTG(X86_TRAP_NP, asm_exc_segment_not_present),
	INTG(X86_TRAP_SS, asm_exc_stack_segment),
	INTG(X86_TRAP_GP, asm_exc_general_protection),
	INTG(X86_TRAP_PF, asm_exc_page_fault),
	INTG(X86_TRAP_SPURIOUS, asm_exc_spurious_interrupt_bug),
	INTG(X86_TRAP_MF, asm_exc_coprocessor_error),
	INTG(X86_TRAP_AC, asm_exc_alignment_check),
	INTG(X86_TRAP_MC, asm_exc_machine_check),
	INTG(X86_TRAP_XF, asm_exc_simd_coprocessor_error),
	SYSG(IA32_SYSCALL_VECTOR, entry_INT80_32),
};

static void write_gate(unsigned int vector, u16 bits, const void *addr)
{
	u32 a = (u32)addr;
	gate_desc g = {(u16)a, __KERNEL_CS, bits, (u16)(a >> 16)};
	idt_table[vector] = g;
}

void load_current_idt(void)
{
	native_load_idt(&idt_descr);
}

void idt_invalidate(void)
{
	static const desc_ptr idt = {0, 0};
	native_load_idt(&idt);
}

void __init idt_setup_traps(void)
{
	for (const idt_data &d : def_idts)
		write_gate(d.vector, d.bits, (const void *)d.addr);

	// Until the interrupt set-up, every external vector reports itself
	// through its stub as unhandled.
	for (unsigned int v = FIRST_EXTERNAL_VECTOR; v < NR_VECTORS; v++)
		if (v != IA32_SYSCALL_VECTOR)
			write_gate(v, GATE_INTERRUPT_DPL0, irq_entries_start + IRQ_STUB_SIZE * (v - FIRST_EXTERNAL_VECTOR));
	load_current_idt();
}

// Vectors with an entry of their own; the vector matrix never hands them
// out.
unsigned long system_vectors[NR_VECTORS / (8 * sizeof(unsigned long))];

static void set_system_vector(unsigned int vector)
{
	system_vectors[vector / (8 * sizeof(unsigned long))] |= 1ul << (vector % (8 * sizeof(unsigned long)));
}

bool test_system_vector(unsigned int vector)
{
	return vector < NR_VECTORS &&
	       (system_vectors[vector / (8 * sizeof(unsigned long))] >> (vector % (8 * sizeof(unsigned long)))) & 1;
}

#define SYSVEC_GATE(vector, name) INTG(vector, asm_##name),
static const idt_data apic_idts[] __initconst = {SYSVEC_LIST(SYSVEC_GATE)};
#undef SYSVEC_GATE

void __init idt_setup_apic_and_irq_gates(void)
{
	for (const idt_data &d : apic_idts) {
		write_gate(d.vector, d.bits, (const void *)d.addr);
		set_system_vector(d.vector);
	}
	// The system-call gate, installed with the traps, keeps 0x80.
	set_system_vector(IA32_SYSCALL_VECTOR);

	// Device stubs for the window, spurious stubs for the unclaimed
	// system vectors (0xef, 0xf5 and the hypervisor vectors until a
	// hypervisor installs them); the stub of vector v lies at
	// irq_entries_start + 8 * (v - 0x20) in both blocks.
	for (unsigned int v = FIRST_EXTERNAL_VECTOR; v < NR_VECTORS; v++) {
		if (test_system_vector(v))
			continue;
		write_gate(v, GATE_INTERRUPT_DPL0, irq_entries_start + IRQ_STUB_SIZE * (v - FIRST_EXTERNAL_VECTOR));
	}
	load_current_idt();
}

// Installs a system vector after start-up (a hypervisor's callback
// vectors).
void sysvec_install(unsigned int vector, void (*function)(void))
{
	set_system_vector(vector);
	write_gate(vector, GATE_INTERRUPT_DPL0, (const void *)function);
}
