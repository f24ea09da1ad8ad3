// The start-up sanity check of the RDRAND instruction.
#include <omvek/kernel.h>
#include <asm/cpufeature.h>

#define SANITY_CHECK_LOOPS 8
#define RDRAND_RETRY_LOOPS 10

// One RDRAND with retries; false when every try reported failure.
static bool rdrand_long(unsigned long *v)
{
	for (int retry = RDRAND_RETRY_LOOPS; retry; retry--) {
		bool ok;
		// RDRAND EAX: CF set when the value is valid.
		__asm__ __volatile__(".byte 0x0f, 0xc7, 0xf0" : "=a"(*v), "=@ccc"(ok));
		if (ok)
			return true;
	}
	return false;
}

// Some processors return the same value every time, or always fail: they
// lose RDRAND and RDSEED. Eight samples must show at least five changes.
void x86_init_rdrand(x86_cpu_record *c)
{
	if (!cpu_has(c, cap_rdrand))
		return;

	unsigned long sample, prev = 0;
	bool failure = false;
	unsigned int changed = 0;
	for (int i = 0; i < SANITY_CHECK_LOOPS; i++) {
		if (!rdrand_long(&sample)) {
			failure = true;
			break;
		}
		if (i && sample != prev)
			changed++;
		prev = sample;
	}
	if (failure || changed < 5) {
		clear_cpu_cap(c, cap_rdrand);
		clear_cpu_cap(c, cap_rdseed);
		pr_emerg("RDRAND is not reliable on this platform; disabling.\n");
	}
}
