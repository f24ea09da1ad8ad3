// The CMOS real-time clock.
//
// stand-in(arch/x86/kernel): reading and setting the wall clock through the
// CMOS registers; so far only the index lock exists, which the NMI path
// shares.
#include <asm/mc146818rtc.h>

unsigned long cmos_lock;
