// The 32-bit system-call interface: numbering, dispatch and the C entry
// points of the two system-call entries.
#pragma once

#include <omvek/types.h>
#include <asm/ptrace.h>

// Rows 0 .. NR_syscalls - 1; anything at or above returns -ENOSYS.
constexpr unsigned int NR_syscalls = 453;

// Calls the handler of row nr (nr < NR_syscalls) with the frame and
// returns its result; an empty row gives -ENOSYS.
long ia32_sys_call(entry_register_frame *regs, unsigned int nr);

// The name of row nr, or null for an empty row or a number out of range.
const char *syscall_name(unsigned int nr);

// C handlers of the INT 0x80 and SYSENTER entries (entry_32.S). The
// SYSENTER ones return 1 when the return may take SYSEXIT, 0 for IRET.
extern "C" void do_int80_syscall_32(entry_register_frame *regs);
extern "C" int do_SYSENTER_32(entry_register_frame *regs);
int do_fast_syscall_32(entry_register_frame *regs);

// The assembly entries.
extern "C" void entry_INT80_32(void);
extern "C" void entry_SYSENTER_32(void);
// The end of the SYSENTER stub's part that runs before it clears TF.
extern "C" void __end_SYSENTER_singlestep_region(void);

#ifdef OMVEK_TEST_HOOKS
// Test build: when syscall_record_frames is set, each INT 0x80 call copies
// its frame as dispatch saw it into syscall_seen_frame, and each SYSENTER
// call (with its sixth argument fetched) into syscall_seen_fast_frame; with
// syscall_record_only at 0 or above, only calls of that number.
extern bool syscall_record_frames;
extern long syscall_record_only;
extern entry_register_frame syscall_seen_frame;
extern entry_register_frame syscall_seen_fast_frame;
#endif
