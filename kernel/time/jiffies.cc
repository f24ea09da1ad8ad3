// The tick counter.
#include <omvek/jiffies.h>
#include "tick-internal.h"

u64 jiffies_64 __aligned(8);
// The low word of jiffies_64 (the machine is little-endian).
extern volatile unsigned long jiffies __attribute__((alias("jiffies_64")));

u64 get_jiffies_64(void)
{
	u64 ret;
	unsigned int seq;
	do {
		seq = tick_read_seqbegin(&tick_counter_seq);
		ret = READ_ONCE(jiffies_64);
	} while (tick_read_seqretry(&tick_counter_seq, seq));
	return ret;
}
