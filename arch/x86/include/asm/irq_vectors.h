// The layout of a processor's 256 interrupt vectors: exceptions below 0x20,
// device vectors handed out by the vector domain, the legacy ISA block and
// the fixed system vectors at the top.
#pragma once

#define NR_VECTORS 256
#define FIRST_EXTERNAL_VECTOR 0x20
// Device vectors come from this window (the end is exclusive).
#define FIRST_SYSTEM_VECTOR 0xec
#define IRQ_VECTOR_ALLOC_END FIRST_SYSTEM_VECTOR
#define NR_EXTERNAL_VECTORS (FIRST_SYSTEM_VECTOR - FIRST_EXTERNAL_VECTOR)
#define NR_SYSTEM_VECTORS (NR_VECTORS - FIRST_SYSTEM_VECTOR)

// Legacy ISA interrupt n arrives on 0x30 + n; 0x32 is the 8259 cascade.
#define ISA_IRQ_VECTOR(irq) (0x30 + (irq))
#define IA32_SYSCALL_VECTOR 0x80

// System vectors.
#define SPURIOUS_APIC_VECTOR 0xff
#define ERROR_APIC_VECTOR 0xfe
#define RESCHEDULE_VECTOR 0xfd
#define CALL_FUNCTION_VECTOR 0xfc
#define CALL_FUNCTION_SINGLE_VECTOR 0xfb
#define THERMAL_APIC_VECTOR 0xfa
#define THRESHOLD_APIC_VECTOR 0xf9
#define REBOOT_VECTOR 0xf8
#define X86_PLATFORM_IPI_VECTOR 0xf7
#define IRQ_WORK_VECTOR 0xf6
#define DEFERRED_ERROR_VECTOR 0xf4
#define HYPERVISOR_CALLBACK_VECTOR 0xf3
#define POSTED_INTR_VECTOR 0xf2
#define POSTED_INTR_WAKEUP_VECTOR 0xf1
#define POSTED_INTR_NESTED_VECTOR 0xf0
// Written into the hardware of an interrupt that holds only a reservation
// or is a shut-down managed one; above the window, so never handed out.
#define MANAGED_IRQ_SHUTDOWN_VECTOR 0xef
#define HYPERV_REENLIGHTENMENT_VECTOR 0xee
#define HYPERV_STIMER0_VECTOR 0xed
#define LOCAL_TIMER_VECTOR 0xec

// Not a vector: the IPI code turns it into NMI delivery.
#define NMI_VECTOR 0x02

// The system vectors installed at start-up, with their entries; the
// hypervisor vectors are installed at run time by their guest set-up.
#define SYSVEC_LIST(X) \
	X(SPURIOUS_APIC_VECTOR, sysvec_spurious_apic_interrupt) \
	X(ERROR_APIC_VECTOR, sysvec_error_interrupt) \
	X(RESCHEDULE_VECTOR, sysvec_reschedule_ipi) \
	X(CALL_FUNCTION_VECTOR, sysvec_call_function) \
	X(CALL_FUNCTION_SINGLE_VECTOR, sysvec_call_function_single) \
	X(THERMAL_APIC_VECTOR, sysvec_thermal) \
	X(THRESHOLD_APIC_VECTOR, sysvec_threshold) \
	X(REBOOT_VECTOR, sysvec_reboot) \
	X(X86_PLATFORM_IPI_VECTOR, sysvec_x86_platform_ipi) \
	X(IRQ_WORK_VECTOR, sysvec_irq_work) \
	X(DEFERRED_ERROR_VECTOR, sysvec_deferred_error) \
	X(POSTED_INTR_VECTOR, sysvec_kvm_posted_intr_ipi) \
	X(POSTED_INTR_WAKEUP_VECTOR, sysvec_kvm_posted_intr_wakeup_ipi) \
	X(POSTED_INTR_NESTED_VECTOR, sysvec_kvm_posted_intr_nested_ipi) \
	X(LOCAL_TIMER_VECTOR, sysvec_apic_timer_interrupt)

// Entry stubs of vectors 0x20-0xff are this many bytes apart.
#define IRQ_STUB_SIZE 8
