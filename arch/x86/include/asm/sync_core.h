// Making this processor serialise, so that code just written is what it
// fetches next.
#pragma once

#include <asm/cpufeature.h>

// A return from interrupt to the next instruction serialises on every
// processor this kernel runs on.
static inline void iret_to_self(void)
{
	__asm__ __volatile__("pushfl\n\t"
			     "pushl %%cs\n\t"
			     "pushl $1f\n\t"
			     "iret\n"
			     "1:" ::: "memory");
}

static inline void sync_core(void)
{
	if (boot_cpu_has(cap_serialize)) {
		__asm__ __volatile__(".byte 0x0f, 0x01, 0xe8" ::: "memory"); // serialize
		return;
	}
	iret_to_self();
}
