// Placement of the mmap area in a new address space.
#pragma once

#include <omvek/types.h>
#include <asm/page_32_types.h>

struct mm_struct;
struct vm_area_struct;

// Sysctl "legacy_va_layout": bottom-up placement for every process.
extern int sysctl_legacy_va_layout;
// Sysctl "mmap_rnd_bits": random bits of the mmap base, in pages.
extern int mmap_rnd_bits;
// The gap kept below a growing stack.
extern unsigned long stack_guard_gap;

unsigned long task_size_32bit(void);
unsigned long task_size_64bit(int full_addr_space);
// The random page-aligned offset of the mmap base (0 without randomisation).
unsigned long arch_mmap_rnd(void);
// The base for the legacy (bottom-up) or top-down layout of the current
// task.
unsigned long get_mmap_base(int is_legacy);
// Both bases of mm from the stack limit in bytes.
void arch_pick_mmap_layout(mm_struct *mm, unsigned long stack_limit);
// The base of the top-down layout for a stack limit and random offset, and
// whether the stack is randomised (its maximum shift is then kept free).
unsigned long mmap_base_topdown(unsigned long rnd, unsigned long stack_limit, bool randomize);
const char *arch_vma_name(vm_area_struct *vma);
bool mmap_address_hint_valid(unsigned long addr, unsigned long len);
// Sysctl "randomize_va_space": 0 turns address-space randomisation off; 2
// (the default) also randomises the break.
extern int randomize_va_space;
// The page-aligned stack top, lowered by a random page count below 8 MiB
// when the current task randomises.
unsigned long randomize_stack_top(unsigned long stack_top);
// sp lowered by 0..8191 random bytes unless randomisation is off, then
// rounded down to 16 bytes.
unsigned long arch_align_stack(unsigned long sp);
// The largest swap area in pages.
unsigned long arch_max_swapfile_size(void);
