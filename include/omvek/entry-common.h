// The generic parts of system-call entry and of every return to user mode.
#pragma once

#include <omvek/types.h>
#include <omvek/sched.h>

struct entry_register_frame;
struct signal_info_record;

// Thread flags that keep a task from returning to user mode until handled
// (0x2300e with the two bits nothing sets here).
#define EXIT_TO_USER_MODE_WORK (_TIF_NOTIFY_RESUME | _TIF_SIGPENDING | _TIF_NEED_RESCHED | _TIF_NOTIFY_SIGNAL)

// Enables interrupts; the first also runs the entry work (tracing, filters)
// and returns the call number to run, -1 to skip the call.
long syscall_enter_from_user_mode(entry_register_frame *regs, long nr);
void syscall_enter_from_user_mode_prepare(entry_register_frame *regs);
// The entry work alone, interrupts already enabled.
long syscall_enter_from_user_mode_work(entry_register_frame *regs, long nr);
// Empty here: no user-mode context tracking.
void enter_from_user_mode(entry_register_frame *regs);
void exit_to_user_mode(void);

// Runs on the way back to user mode, interrupts enabled, when a signal is
// pending: delivers it (a handler frame, a stop or death) and restarts an
// interrupted system call where its result asks for it.
void arch_do_signal_or_restart(entry_register_frame *regs);
// A signal is about to kill the current process (the test build records
// it for the user-mode tests).
void note_fatal_signal(const signal_info_record *info);
// Work done before the return to user mode with interrupts disabled;
// returns with them disabled and no work left.
void exit_to_user_mode_prepare(entry_register_frame *regs);

#ifdef OMVEK_TEST_HOOKS
#include <omvek/sched/signal.h>
// Test build: the information of the last signal that killed a process,
// that process's id and where in user mode it was.
extern signal_info_record fatal_signal_seen;
extern pid_t fatal_signal_pid;
extern unsigned long fatal_signal_ip;
#endif
