// The system clocks: monotonic, realtime, boot time, TAI and raw monotonic,
// all derived from one clock-source counter.
//
// Readers never block: they retry on the timekeeper's sequence counter.
// Writers take the timekeeper lock (interrupts off) and then open the
// sequence's write section.
#pragma once

#include <omvek/types.h>
#include <omvek/ktime.h>

struct clocksource;

// Offsets index of ktime_get_with_offset and friends.
enum tk_offsets : int {
	TK_OFFS_REAL,
	TK_OFFS_BOOT,
	TK_OFFS_TAI,
	TK_OFFS_MAX,
};

ktime_t ktime_get_with_offset(tk_offsets offs);
ktime_t ktime_get_coarse_with_offset(tk_offsets offs);
ktime_t ktime_mono_to_any(ktime_t tmono, tk_offsets offs);
ktime_t ktime_get_raw(void);
ktime_t ktime_get_real(void);
ktime_t ktime_get_boottime(void);
ktime_t ktime_get_clocktai(void);
ktime_t ktime_get_coarse(void);

// The monotonic time now; the realtime, boot and TAI offsets are copied
// when *cwsseq differs from the timekeeper's clock-was-set count (which
// then lands in *cwsseq). From a pending leap second on, *offs_real is one
// second less.
ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
				     ktime_t *offs_tai);
