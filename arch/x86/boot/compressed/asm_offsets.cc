// Offsets into the boot-parameter record that the assembly head uses; the
// build compiles this file to assembly and turns the markers into a header.
#include <omvek/bootparam.h>

#define DEFINE(sym, val) asm volatile("\n.ascii \"->" #sym " %c0\"" : : "i"(val))

void asm_offsets()
{
	DEFINE(BP_scratch, __builtin_offsetof(struct boot_params, scratch));
	DEFINE(BP_kernel_alignment, __builtin_offsetof(struct boot_params, hdr.kernel_alignment));
	DEFINE(BP_init_size, __builtin_offsetof(struct boot_params, hdr.init_size));
}
