// The CMOS clock's index register, shared by the clock code and the NMI
// path (which re-arms the NMI line through it).
#pragma once

#include <omvek/compiler.h>
#include <omvek/percpu.h>
#include <asm/io.h>
#include <asm/vdso/processor.h>

#define RTC_PORT_INDEX 0x70
#define RTC_PORT_DATA 0x71

// 0 when free; else the owning processor + 1 in bits 8 and up and the
// selected register in bits 0-7.
extern unsigned long cmos_lock;

static inline unsigned int current_lock_cmos_owner(void)
{
	return (__atomic_load_n(&cmos_lock, __ATOMIC_RELAXED) >> 8) - 1;
}

static inline void lock_cmos(unsigned char reg)
{
	unsigned long want = ((unsigned long)(smp_processor_id() + 1) << 8) | reg;
	for (;;) {
		unsigned long free = 0;
		if (__atomic_compare_exchange_n(&cmos_lock, &free, want, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED))
			return;
		cpu_relax();
	}
}

static inline void unlock_cmos(void)
{
	__atomic_store_n(&cmos_lock, 0, __ATOMIC_RELEASE);
}
