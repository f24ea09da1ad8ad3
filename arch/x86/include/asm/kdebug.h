// Oops reports of the trap code.
#pragma once

#include <omvek/compiler.h>

struct entry_register_frame;

// Serialises oops reports across processors; returns the interrupt flags
// to hand to oops_end.
unsigned long oops_begin(void);
// Ends a report; with a signal other than 0 the context dies (a panic with
// "panic_on_oops", the default).
void oops_end(unsigned long flags, entry_register_frame *regs, int signr);
// Ends the current context after an oops: the signal that kills it.
__noreturn void rewind_stack_and_make_dead(int signr);
// Header, registers, modules and die notification; 1 when a notifier
// stopped the report.
int __die(const char *str, entry_register_frame *regs, long err);
// The oops of a kernel error: reports and, unless a die notifier stops
// it, kills the current context. die_addr also names the faulting address
// (only the address sanitizer, which is not built, uses it).
void die(const char *str, entry_register_frame *regs, long err);
void die_addr(const char *str, entry_register_frame *regs, long err, long gp_addr);
