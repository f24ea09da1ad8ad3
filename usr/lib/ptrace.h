// Tracing helpers shared by the ptrace programs: request numbers, the call
// itself, and a child that stops for its tracer before running its body.
#pragma once

#include "u.h"

enum : long {
	NR_ptrace = 26,
	PT_TRACEME = 0,
	PT_PEEKTEXT = 1,
	PT_PEEKDATA = 2,
	PT_PEEKUSR = 3,
	PT_POKETEXT = 4,
	PT_POKEDATA = 5,
	PT_POKEUSR = 6,
	PT_CONT = 7,
	PT_KILL = 8,
	PT_SINGLESTEP = 9,
	PT_GETREGS = 12,
	PT_SETREGS = 13,
	PT_GETFPREGS = 14,
	PT_ATTACH = 16,
	PT_DETACH = 17,
	PT_GETFPXREGS = 18,
	PT_SYSCALL = 24,
	PT_SYSEMU = 31,
	PT_SETOPTIONS = 0x4200,
	PT_GETEVENTMSG = 0x4201,
	PT_GETSIGINFO = 0x4202,
	PT_GETREGSET = 0x4204,
	PT_SETREGSET = 0x4205,
	PT_SEIZE = 0x4206,
	PT_INTERRUPT = 0x4207,
	PT_LISTEN = 0x4208,
	PT_PEEKSIGINFO = 0x4209,
	PT_GETSIGMASK = 0x420a,
	PT_SETSIGMASK = 0x420b,
	PT_GET_SYSCALL_INFO = 0x420e,
};

static inline long ptrace(long req, long pid, long addr = 0, long data = 0)
{
	return sys_int80(NR_ptrace, req, pid, addr, data);
}

// Whether a wait status is a stop by sig.
static inline bool stopped_by(long status, int sig)
{
	return (status & 0xff) == 0x7f && ((status >> 8) & 0xff) == sig;
}

// A child that asks to be traced and stops itself; once continued it exits
// with fn's result. Returns after the stop has been seen.
static inline long traced_child(int (*fn)())
{
	long pid = fork();
	if (pid == 0) {
		if (ptrace(PT_TRACEME, 0) != 0)
			exit(100);
		kill(getpid(), SIGSTOP);
		exit(fn());
	}
	CHECK_EQ(stopped_by(wait_for(pid), SIGSTOP), 1);
	return pid;
}
