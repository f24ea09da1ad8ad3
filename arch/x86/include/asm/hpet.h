// The HPET as the architecture code reads it.
#pragma once

#include <omvek/types.h>

#define HPET_ID 0x000
#define HPET_PERIOD 0x004
#define HPET_CFG 0x010
#define HPET_CFG_ENABLE 0x001
#define HPET_COUNTER 0x0f0
// Limits of the counter period, in femtoseconds.
#define HPET_MIN_PERIOD 100000u
#define HPET_MAX_PERIOD 100000000u

struct clocksource;

// The register block's physical address; 0 when there is no HPET.
extern unsigned long hpet_address;
// Maps the block and starts the main counter; 0 or -ENODEV.
int hpet_enable(void);
// Non-zero when the HPET is in use.
int is_hpet_enabled(void);
// A 32-bit HPET register; only meaningful while the HPET is in use.
u32 hpet_readl(unsigned int offset);
// Stops, zeroes and restarts the main counter.
void hpet_restart_counter(void);
// The main counter's low word, as the clock source reads it.
u64 read_hpet(clocksource *cs);
