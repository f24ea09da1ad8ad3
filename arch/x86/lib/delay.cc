// Calibrated busy waits. The loop count comes from the processor's
// loops-per-jiffy; the back end that burns it is a plain countdown until
// start-up finds a usable time-stamp counter or a timed wait instruction.
#include <omvek/delay.h>
#include <omvek/kernel.h>
#include <omvek/percpu.h>
#include <asm/msr.h>
#include <asm/processor.h>

// A countdown. The loop is aligned so that its speed does not depend on
// where the linker put it.
void delay_loop(u64 loops)
{
	unsigned long n = (unsigned long)loops;
	__asm__ __volatile__("	testl %0, %0\n"
			     "	jz 2f\n"
			     "	.p2align 4\n"
			     "1:	decl %0\n"
			     "	jnz 1b\n"
			     "2:\n"
			     : "+r"(n)
			     :
			     : "cc");
}

// Spins on the time-stamp counter. A thread moved to another processor
// keeps the cycles it already waited and starts over from that counter.
void delay_tsc(u64 cycles)
{
	unsigned int cpu = smp_processor_id();
	u64 start = rdtsc_ordered();

	for (;;) {
		u64 now = rdtsc_ordered();
		if (now - start >= cycles)
			break;
		cpu_relax();
		if (unlikely(cpu != smp_processor_id())) {
			cycles -= now - start;
			cpu = smp_processor_id();
			start = rdtsc_ordered();
		}
	}
}

// stand-in(arch/x86/kernel): the per-processor task-state segment; until it
// exists the monitor watches this word, which is never written either.
static const u32 delay_monitor_word = 0;

// Sleeps in MWAITX until the timer runs out or the monitored line is
// written; the hint keeps the processor out of deeper sleep states.
void delay_halt_mwaitx(u64 start, u64 cycles)
{
	u32 timer = cycles > 0xffffffffull ? 0xffffffffu : (u32)cycles;

	// MONITORX: EAX address, ECX extensions, EDX hints.
	__asm__ __volatile__(".byte 0x0f, 0x01, 0xfa" : : "a"(&delay_monitor_word), "c"(0), "d"(0));
	// MWAITX: EAX hint 0xf0, ECX 2 (timer on), EBX the timer.
	__asm__ __volatile__(".byte 0x0f, 0x01, 0xfb" : : "a"(0xf0), "b"(timer), "c"(2) : "memory");
}

// Pauses until the counter reaches start + cycles, in the deeper light
// sleep state (control 0).
void delay_halt_tpause(u64 start, u64 cycles)
{
	u64 until = start + cycles;
	// TPAUSE ECX with the deadline in EDX:EAX.
	__asm__ __volatile__(".byte 0x66, 0x0f, 0xae, 0xf1"
			     :
			     : "c"(0), "a"((u32)until), "d"((u32)(until >> 32))
			     : "memory", "cc");
}

void (*delay_wait_primitive)(u64 start, u64 cycles);

// Waits with the selected primitive until the cycles have passed; a wake-up
// before that waits again for the rest. A zero count would arm a timer that
// never fires, so it returns at once.
void delay_halt(u64 cycles)
{
	if (!cycles)
		return;
	u64 start = rdtsc_ordered();
	for (;;) {
		delay_wait_primitive(start, cycles);
		u64 end = rdtsc_ordered();
		if (cycles <= end - start)
			break;
		cycles -= end - start;
		start = end;
	}
}

void (*delay_backend)(u64 loops) = delay_loop;

// Start-up switches to the counter once it is known to be usable; a halting
// back end chosen earlier by the processor set-up stays.
void use_tsc_delay(void)
{
	if (delay_backend == delay_loop)
		delay_backend = delay_tsc;
}

void use_tpause_delay(void)
{
	delay_wait_primitive = delay_halt_tpause;
	delay_backend = delay_halt;
}

void use_mwaitx_delay(void)
{
	delay_wait_primitive = delay_halt_mwaitx;
	delay_backend = delay_halt;
}

// The counter the delay calibration may measure against: only the
// time-stamp counter, and only while it drives the delays.
int read_current_timer(unsigned long *timer_val)
{
	if (delay_backend == delay_tsc) {
		*timer_val = (unsigned long)rdtsc();
		return 0;
	}
	return -1;
}

void __delay(unsigned long loops) { delay_backend(loops); }

// xloops is the wait as a fraction of a second scaled by 2^32; times the
// loops per second (lpj * HZ) that gives the loop count in the high word.
void __const_udelay(unsigned long xloops)
{
	unsigned long lpj = cpu_data(smp_processor_id()).lpj;
	if (!lpj)
		lpj = loops_per_jiffy;
	u32 loops = (u32)(((u64)(u32)(xloops * 4) * (u32)(lpj * (HZ / 4))) >> 32);
	__delay(loops + 1);
}

void __udelay(unsigned long usecs) { __const_udelay(usecs * UDELAY_MULT); }

void __ndelay(unsigned long nsecs) { __const_udelay(nsecs * NDELAY_MULT); }
