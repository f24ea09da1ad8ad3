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

// Credentials, capabilities and identity (kernel/capability.cc, kernel/sys.cc).
long __ia32_sys_capget(entry_register_frame *regs);
long __ia32_sys_capset(entry_register_frame *regs);
long __ia32_sys_getuid(entry_register_frame *regs);
long __ia32_sys_geteuid(entry_register_frame *regs);
long __ia32_sys_getgid(entry_register_frame *regs);
long __ia32_sys_getegid(entry_register_frame *regs);
long __ia32_sys_setuid(entry_register_frame *regs);
long __ia32_sys_setgid(entry_register_frame *regs);
long __ia32_sys_setreuid(entry_register_frame *regs);
long __ia32_sys_setregid(entry_register_frame *regs);
long __ia32_sys_setresuid(entry_register_frame *regs);
long __ia32_sys_setresgid(entry_register_frame *regs);
long __ia32_sys_getresuid(entry_register_frame *regs);
long __ia32_sys_getresgid(entry_register_frame *regs);
long __ia32_sys_setfsuid(entry_register_frame *regs);
long __ia32_sys_setfsgid(entry_register_frame *regs);
long __ia32_sys_getgroups(entry_register_frame *regs);
long __ia32_sys_setgroups(entry_register_frame *regs);
long __ia32_sys_getuid16(entry_register_frame *regs);
long __ia32_sys_geteuid16(entry_register_frame *regs);
long __ia32_sys_getgid16(entry_register_frame *regs);
long __ia32_sys_getegid16(entry_register_frame *regs);
long __ia32_sys_setuid16(entry_register_frame *regs);
long __ia32_sys_setgid16(entry_register_frame *regs);
long __ia32_sys_setreuid16(entry_register_frame *regs);
long __ia32_sys_setregid16(entry_register_frame *regs);
long __ia32_sys_setresuid16(entry_register_frame *regs);
long __ia32_sys_setresgid16(entry_register_frame *regs);
long __ia32_sys_getresuid16(entry_register_frame *regs);
long __ia32_sys_getresgid16(entry_register_frame *regs);
long __ia32_sys_setfsuid16(entry_register_frame *regs);
long __ia32_sys_setfsgid16(entry_register_frame *regs);
long __ia32_sys_getgroups16(entry_register_frame *regs);
long __ia32_sys_setgroups16(entry_register_frame *regs);
long __ia32_sys_reboot(entry_register_frame *regs);

// Signals (kernel/signal.cc, arch/x86/kernel/signal.cc).
long __ia32_sys_kill(entry_register_frame *regs);
long __ia32_sys_tkill(entry_register_frame *regs);
long __ia32_sys_tgkill(entry_register_frame *regs);
long __ia32_sys_rt_sigqueueinfo(entry_register_frame *regs);
long __ia32_sys_rt_tgsigqueueinfo(entry_register_frame *regs);
long __ia32_sys_rt_sigaction(entry_register_frame *regs);
long __ia32_sys_sigaction(entry_register_frame *regs);
long __ia32_sys_signal(entry_register_frame *regs);
long __ia32_sys_rt_sigprocmask(entry_register_frame *regs);
long __ia32_sys_sigprocmask(entry_register_frame *regs);
long __ia32_sys_rt_sigpending(entry_register_frame *regs);
long __ia32_sys_sigpending(entry_register_frame *regs);
long __ia32_sys_rt_sigsuspend(entry_register_frame *regs);
long __ia32_sys_sigsuspend(entry_register_frame *regs);
long __ia32_sys_pause(entry_register_frame *regs);
long __ia32_sys_rt_sigtimedwait(entry_register_frame *regs);
long __ia32_sys_rt_sigtimedwait_time32(entry_register_frame *regs);
long __ia32_sys_sigaltstack(entry_register_frame *regs);
long __ia32_sys_sigreturn(entry_register_frame *regs);
long __ia32_sys_rt_sigreturn(entry_register_frame *regs);
