// Offsets into the kernel's records that its assembly uses; the build
// compiles this file to assembly and turns the markers into a header.
#include <omvek/sched.h>

#define DEFINE(sym, val) asm volatile("\n.ascii \"->" #sym " %c0\"" : : "i"(val))

void asm_offsets()
{
	DEFINE(TASK_threadsp, __builtin_offsetof(task_struct, thread.sp));
}
