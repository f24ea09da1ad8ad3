// System calls of the ABI whose subsystems are not part of this build: each
// row has a handler of its own name that answers -ENOSYS.
#pragma once

#include <omvek/types.h>

struct entry_register_frame;

struct ni_syscall_stub {
	unsigned short nr;
	long (*handler)(entry_register_frame *regs);
	const char *name;
};

constexpr unsigned int nr_ni_syscall_stubs = 32;
extern const ni_syscall_stub sys_ni_syscall_stubs[nr_ni_syscall_stubs];
// The generic answer of a call not built in.
long sys_ni_syscall(void);
