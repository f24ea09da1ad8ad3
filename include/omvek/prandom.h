// Fast, non-cryptographic pseudo-random numbers with caller-held state (the
// four-component combined Tausworthe generator LFSR113), for test patterns,
// simulations and randomised choices that need no secrecy. Callers keep a
// private or per-processor state; nothing here locks.
#pragma once

#include <omvek/types.h>

// A valid state has s1 >= 2, s2 >= 8, s3 >= 16 and s4 >= 128: below those
// minimums a component degenerates.
struct rnd_state_record {
	u32 s1, s2, s3, s4;
};
static_assert(sizeof(rnd_state_record) == 16);

u32 prandom_u32_state(rnd_state_record *state);
void prandom_bytes_state(rnd_state_record *state, void *buf, size_t count);
void prandom_seed_full_state(rnd_state_record *per_cpu_states);
