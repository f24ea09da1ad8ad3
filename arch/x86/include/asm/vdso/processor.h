// The pause hint for spin-wait loops, in a header of its own so that any
// code, the decompressor included, can use it.
#pragma once

#include <omvek/compiler.h>

// Tells the processor this is a spin-wait loop: it saves power and leaves
// the other hyperthread the pipeline.
static __always_inline void cpu_relax(void) { __asm__ __volatile__("rep; nop" ::: "memory"); }
