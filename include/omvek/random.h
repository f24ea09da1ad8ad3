// The kernel's cryptographically secure random generator.
//
// Still missing: the entropy pool and its driver come with the character
// devices; callers use only these entry points.
#pragma once

#include <omvek/types.h>

extern "C" {
void get_random_bytes(void *buf, size_t len);
u32 get_random_u32(void);
}

// Feeds the timing of an interrupt into the entropy pool.
void add_interrupt_randomness(int irq);
