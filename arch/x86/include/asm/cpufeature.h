// Testing and changing capability bits of identification records.
#pragma once

#include <asm/processor.h>

static inline bool test_cap_bit(const u32 *words, unsigned int bit)
{
	return (READ_ONCE(words[bit / 32]) >> (bit % 32)) & 1;
}

// Locked, so that processors identifying themselves at the same time may
// change boot_cpu_data and the forced words together.
static inline void set_cap_bit(u32 *words, unsigned int bit)
{
	__atomic_fetch_or(&words[bit / 32], 1u << (bit % 32), __ATOMIC_RELAXED);
}
static inline void clear_cap_bit(u32 *words, unsigned int bit)
{
	__atomic_fetch_and(&words[bit / 32], ~(1u << (bit % 32)), __ATOMIC_RELAXED);
}

static inline bool cpu_has(const x86_cpu_record *c, unsigned int bit) { return test_cap_bit(c->caps, bit); }
static inline bool boot_cpu_has(unsigned int bit) { return cpu_has(&boot_cpu_data, bit); }
static inline void set_cpu_cap(x86_cpu_record *c, unsigned int bit) { set_cap_bit(c->caps, bit); }

// Sets a bit on the boot record and for every processor identified later.
static inline void setup_force_cpu_cap(unsigned int bit)
{
	set_cap_bit(boot_cpu_data.caps, bit);
	set_cap_bit(forced_set_caps, bit);
}

// Bugs take their bug number (0-63), stored after the capability words.
static inline bool cpu_has_bug(const x86_cpu_record *c, unsigned int bug) { return cpu_has(c, bug); }
static inline bool boot_cpu_has_bug(unsigned int bug) { return boot_cpu_has(bug); }
static inline void set_cpu_bug(x86_cpu_record *c, unsigned int bug) { set_cpu_cap(c, bug); }
static inline void setup_force_cpu_bug(unsigned int bug) { setup_force_cpu_cap(bug); }
