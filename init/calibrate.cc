// The delay-loop calibration: how many iterations of the delay loop fit into
// one tick.
//
// stand-in(init): calibrate_delay with its preset, timer-based, direct and
// converging methods and the "BogoMIPS" line; until it runs the delays use
// this starting value.
#include <asm/delay.h>

unsigned long loops_per_jiffy = 1 << 12;
unsigned long lpj_from_timer;
