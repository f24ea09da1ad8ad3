// The combined Tausworthe generator LFSR113 (L'Ecuyer's maximally
// equidistributed four-component LFSR) over a caller-held state.
#include <omvek/prandom.h>
#include <omvek/random.h>

namespace {

// One component: ((s & mask) << k) ^ (((s << q) ^ s) >> r).
template <unsigned q, unsigned r, u32 mask, unsigned k> inline u32 tausworthe(u32 s)
{
	return ((s & mask) << k) ^ (((s << q) ^ s) >> r);
}

// A seed word below its component's minimum is raised by that minimum.
inline u32 seed_minimum(u32 x, u32 m) { return x < m ? x + m : x; }

} // namespace

// Advances the state and returns the next 32-bit value.
u32 prandom_u32_state(rnd_state_record *state)
{
	state->s1 = tausworthe<6U, 13U, 0xfffffffeU, 18U>(state->s1);
	state->s2 = tausworthe<2U, 27U, 0xfffffff8U, 2U>(state->s2);
	state->s3 = tausworthe<13U, 21U, 0xfffffff0U, 7U>(state->s3);
	state->s4 = tausworthe<3U, 12U, 0xffffff80U, 13U>(state->s4);
	return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

// Fills buf with count bytes: whole values little-endian, then the lowest
// bytes of one more value for a remainder of 1 to 3 bytes.
void prandom_bytes_state(rnd_state_record *state, void *buf, size_t count)
{
	u8 *p = (u8 *)buf;

	for (; count >= sizeof(u32); count -= sizeof(u32), p += sizeof(u32)) {
		u32 v = prandom_u32_state(state);
		p[0] = (u8)v;
		p[1] = (u8)(v >> 8);
		p[2] = (u8)(v >> 16);
		p[3] = (u8)(v >> 24);
	}
	if (count) {
		u32 v = prandom_u32_state(state);
		for (; count; count--, v >>= 8)
			*p++ = (u8)v;
	}
}

// Seeds every processor's state from the random pool and warms each one up.
// stand-in(mm): per-CPU areas; until they exist the kernel runs on one
// processor and `per_cpu_states` points at that processor's state.
void prandom_seed_full_state(rnd_state_record *per_cpu_states)
{
	constexpr unsigned int possible_cpus = 1;

	for (unsigned int cpu = 0; cpu < possible_cpus; cpu++) {
		rnd_state_record *state = &per_cpu_states[cpu];
		u32 seeds[4];

		get_random_bytes(seeds, sizeof(seeds));
		state->s1 = seed_minimum(seeds[0], 2U);
		state->s2 = seed_minimum(seeds[1], 8U);
		state->s3 = seed_minimum(seeds[2], 16U);
		state->s4 = seed_minimum(seeds[3], 128U);
		for (int i = 0; i < 10; i++)
			prandom_u32_state(state);
	}
}
