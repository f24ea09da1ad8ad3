// System-call handlers that take the saved user registers: each reads its
// arguments from bx, cx, dx, si, di and bp and returns a result or a
// negative error number.
#pragma once

#include <omvek/types.h>

struct entry_register_frame;

long __ia32_sys_ni_syscall(entry_register_frame *regs);
long __ia32_sys_getpid(entry_register_frame *regs);
long __ia32_sys_getppid(entry_register_frame *regs);
long __ia32_sys_gettid(entry_register_frame *regs);
long __ia32_sys_write(entry_register_frame *regs);
long __ia32_sys_exit(entry_register_frame *regs);
long __ia32_sys_exit_group(entry_register_frame *regs);
long __ia32_sys_restart_syscall(entry_register_frame *regs);
long __ia32_sys_nanosleep_time32(entry_register_frame *regs);
long __ia32_sys_time32(entry_register_frame *regs);
long __ia32_sys_stime32(entry_register_frame *regs);
long __ia32_sys_gettimeofday(entry_register_frame *regs);
long __ia32_sys_settimeofday(entry_register_frame *regs);
long __ia32_sys_adjtimex_time32(entry_register_frame *regs);
long __ia32_sys_clock_gettime(entry_register_frame *regs);
long __ia32_sys_clock_gettime32(entry_register_frame *regs);
long __ia32_sys_clock_settime(entry_register_frame *regs);
long __ia32_sys_clock_settime32(entry_register_frame *regs);
long __ia32_sys_clock_getres(entry_register_frame *regs);
long __ia32_sys_clock_getres_time32(entry_register_frame *regs);
long __ia32_sys_clock_adjtime(entry_register_frame *regs);
long __ia32_sys_clock_adjtime32(entry_register_frame *regs);
long __ia32_sys_clock_nanosleep(entry_register_frame *regs);
long __ia32_sys_clock_nanosleep_time32(entry_register_frame *regs);
