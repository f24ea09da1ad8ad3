// Spinning for a stretch of guest time without scheduling, for the RCU
// suites' readers and busy tasks.
#pragma once

#include <omvek/compiler.h>
#include <omvek/jiffies.h>
#include <asm/msr.h>

// Spins for `ticks` jiffies of time-stamp-counter time (one count per
// nanosecond here, so the spin does not depend on this CPU's tick), calling
// `each` between reads. The counter is read only every 100,000 loop
// iterations: under instruction counting each read, like each PAUSE, ends
// the emulator's translated block, and a spin made of them took minutes of
// host time per guest second.
static inline void rcu_test_spin_ticks(unsigned long ticks, void (*each)(void) = nullptr)
{
	const u64 start = rdtsc(), budget = (u64)ticks * (1000000000ull / HZ);
	while (rdtsc() - start < budget) {
		for (int i = 0; i < 100000; i++)
			barrier();
		if (each)
			each();
	}
}
