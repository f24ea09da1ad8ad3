// The tick counter.
//
// stand-in(kernel/time): the tick that advances it and the 64-bit counter with
// its sequence lock; until the clock-event devices exist it stays at 0.
#include <omvek/jiffies.h>

volatile unsigned long jiffies;
