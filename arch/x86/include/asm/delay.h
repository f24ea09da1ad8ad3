// Calibrated busy waits and their interchangeable back ends.
#pragma once

#include <omvek/compiler.h>

// The back end that __delay runs, and the waiting primitive of the halting
// back end (none until one is selected).
extern void (*delay_backend)(u64 loops);
extern void (*delay_wait_primitive)(u64 start, u64 cycles);

void __delay(unsigned long loops);
void __const_udelay(unsigned long xloops);
void __udelay(unsigned long usecs);
void __ndelay(unsigned long nsecs);

void delay_loop(u64 loops);
void delay_tsc(u64 cycles);
void delay_halt(u64 cycles);
void delay_halt_mwaitx(u64 start, u64 cycles);
void delay_halt_tpause(u64 start, u64 cycles);

void use_tsc_delay(void);
void use_tpause_delay(void);
void use_mwaitx_delay(void);
int read_current_timer(unsigned long *timer_val);

// The global loops per tick, used when the processor has no value of its own.
extern unsigned long loops_per_jiffy;
// Loops per tick measured against a timer (the TSC) at start-up; 0 until then.
extern unsigned long lpj_from_timer;
