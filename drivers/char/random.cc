// The kernel's random generator.
//
// stand-in(drivers/char): the entropy pool with its input sources, the
// ChaCha-based output and /dev/random. Until they exist, output comes from
// RDRAND where the processor has it, else from the time-stamp counter stirred
// by a xorshift generator; neither is fit for keys.
#include <omvek/random.h>
#include <omvek/string.h>
#include <asm/cpuid.h>
#include <asm/msr.h>

// Stirred by every caller on every processor, interrupts and NMIs included.
// A plain read-modify-write would let two of them hand out the same word,
// and an interrupt between the two halves of the 64-bit store would leave a
// torn state; so each step is published with one cmpxchg8b and retried if
// another caller got in first. No lock: an NMI must not wait on one.
static u64 stir_state;

static bool have_rdrand(void)
{
	return cpuid_ecx(1) & (1u << 30);
}

static u64 stir(u64 x, u64 tsc)
{
	x ^= tsc + 0x9e3779b97f4a7c15ull;
	x ^= x << 13;
	x ^= x >> 7;
	x ^= x << 17;
	return x;
}

static u32 next_word(void)
{
	static int rdrand = -1;
	if (rdrand < 0)
		rdrand = have_rdrand();
	if (rdrand) {
		for (int tries = 0; tries < 10; tries++) {
			u32 v;
			bool ok;
			__asm__ __volatile__("rdrand %0; setc %1" : "=r"(v), "=qm"(ok));
			if (ok)
				return v;
		}
	}
	u64 tsc = rdtsc();
	// A torn first read only makes the exchange fail and reload the whole.
	u64 old = stir_state, next;
	do {
		next = stir(old, tsc);
	} while (!__atomic_compare_exchange_n(&stir_state, &old, next, false, __ATOMIC_RELAXED,
					      __ATOMIC_RELAXED));
	return (u32)(next >> 16);
}

void get_random_bytes(void *buf, size_t len)
{
	u8 *p = (u8 *)buf;
	while (len) {
		u32 w = next_word();
		size_t n = len < 4 ? len : 4;
		memcpy(p, &w, n);
		p += n;
		len -= n;
	}
}

u32 get_random_u32(void)
{
	return next_word();
}

// stand-in(drivers/char): the random pool, which is never ready yet; the
// callback is not run and hashed pointers print "(ptrval)".
int execute_with_initialized_rng(notifier_block *nb)
{
	return 0;
}

// stand-in(drivers/char): the entropy pool and its fast interrupt pool
// arrive with the rest of the generator; interrupt timing is dropped.
void add_interrupt_randomness(int irq)
{
	(void)irq;
}
