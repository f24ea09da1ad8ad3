// Fresh register blocks for BIOS calls.
#include "boot.h"

void initregs(biosregs *reg)
{
	memset(reg, 0, sizeof(*reg));
	// Carry set: a BIOS that does not know a function and returns without
	// touching the flags reads as a failure.
	reg->eflags |= X86_EFLAGS_CF;
	reg->ds = ds();
	reg->es = ds();
	reg->fs = fs();
	reg->gs = gs();
}
