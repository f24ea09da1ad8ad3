// The kernel's random generator.
//
// Still missing: the entropy pool with its input sources, the ChaCha-based
// output and /dev/random. Until they exist, output comes from RDRAND where
// the processor has it, else from the time-stamp counter stirred by a
// xorshift generator; neither is fit for keys.
#include <omvek/random.h>
#include <omvek/string.h>

static u64 stir_state;

static bool have_rdrand(void)
{
	u32 a, b, c, d;
	__asm__ __volatile__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(1), "c"(0));
	return c & (1u << 30);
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
	u32 lo, hi;
	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
	stir_state ^= ((u64)hi << 32 | lo) + 0x9e3779b97f4a7c15ull;
	stir_state ^= stir_state << 13;
	stir_state ^= stir_state >> 7;
	stir_state ^= stir_state << 17;
	return (u32)(stir_state >> 16);
}

extern "C" void get_random_bytes(void *buf, size_t len)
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

extern "C" u32 get_random_u32(void)
{
	return next_word();
}

// stand-in(drivers/char): the entropy pool and its fast interrupt pool
// arrive with the rest of the generator; interrupt timing is dropped.
void add_interrupt_randomness(int irq)
{
	(void)irq;
}
