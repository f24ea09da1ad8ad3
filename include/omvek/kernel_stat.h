// Per-CPU statistics of the kernel.
#pragma once

#include <omvek/percpu.h>

struct kernel_stat {
	unsigned long irqs_sum;	// interrupts handled on this CPU
};

DECLARE_PER_CPU(kernel_stat, kstat);
