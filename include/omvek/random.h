// The kernel's cryptographically secure random generator.
//
// stand-in(drivers/char): the entropy pool and its driver come with the
// character devices; callers use only these entry points.
#pragma once

#include <omvek/types.h>

struct notifier_block;

void get_random_bytes(void *buf, size_t len);
u32 get_random_u32(void);
// Runs nb's callback at once when the pool is initialised, otherwise once
// it becomes so. Returns 0.
int execute_with_initialized_rng(notifier_block *nb);

// Feeds the timing of an interrupt into the entropy pool.
void add_interrupt_randomness(int irq);
