// The x86 encoding of hardware breakpoints: the four address registers
// DR0..DR3 and their control fields in DR7.
#pragma once

#include <omvek/percpu.h>
#include <omvek/types.h>

struct perf_event;
struct perf_event_attr;
struct notifier_block;
struct task_struct;

// Chosen so that (len | type) & 0xf is a slot's 4-bit DR7 field: bits 2-3
// the length, bits 0-1 the access kind.
#define X86_BREAKPOINT_LEN_1 0x40
#define X86_BREAKPOINT_LEN_2 0x44
#define X86_BREAKPOINT_LEN_4 0x4c
#define X86_BREAKPOINT_LEN_8 0x48
#define X86_BREAKPOINT_EXECUTE 0x80
#define X86_BREAKPOINT_WRITE 0x81
#define X86_BREAKPOINT_RW 0x83

#define HBP_NUM 4
// DR6: slot 0's hit bit; slot n's is DR_TRAP0 << n.
#define DR_TRAP0 0x1u
// DR7: the global exact-match bit; the enable bits of the four slots.
#define DR_GLOBAL_SLOWDOWN 0x200u
#define DR_GLOBAL_ENABLE_MASK 0xaau
#define DR_CONTROL_SHIFT 16
#define DR_CONTROL_SIZE 4

// A breakpoint as the processor sees it.
struct arch_hw_breakpoint {
	unsigned long address;
	unsigned long mask; // length - 1 for a range breakpoint, else 0
	u8 len;
	u8 type;
};

// A slot's DR7 bits; a slot's enable bits from DR7, with its length and
// type codes.
unsigned long encode_dr7(int drnum, unsigned int len, unsigned int type);
int decode_dr7(unsigned long dr7, int bpnum, unsigned int *len, unsigned int *type);
// The breakpoint layer's length and kind of an x86 length and type: 0 or
// -EINVAL.
[[nodiscard]] int arch_bp_generic_fields(int x86_len, int x86_type, int *gen_len, int *gen_type);
// Whether any byte the breakpoint covers lies in the kernel's half.
bool arch_check_bp_in_kernelspace(const arch_hw_breakpoint *hw);
// The x86 record of a request: 0, -EINVAL, or -EOPNOTSUPP for a range the
// processor cannot watch.
[[nodiscard]] int hw_breakpoint_arch_parse(perf_event *bp, const perf_event_attr *attr, arch_hw_breakpoint *hw);
// Puts bp into a free slot of this processor (interrupts off): 0 or -EBUSY.
[[nodiscard]] int arch_install_hw_breakpoint(perf_event *bp);
void arch_uninstall_hw_breakpoint(perf_event *bp);
// Reloads the debug registers from this processor's copies.
void hw_breakpoint_restore(void);
// Drops a task's ptrace breakpoints and clears its virtual DR6 and DR7.
void flush_ptrace_hw_breakpoint(task_struct *tsk);
// The die-chain callback for debug exceptions.
int hw_breakpoint_exceptions_notify(notifier_block *unused, unsigned long val, void *data);

// The DR7 value this processor runs with; its global-enable bits say
// whether any breakpoint is installed.
DECLARE_PER_CPU(unsigned long, cpu_dr7);
