// The debug registers.
#pragma once

#include <asm/traps.h>

static inline unsigned long get_debugreg6(void)
{
	unsigned long v;
	__asm__ __volatile__("movl %%db6, %0" : "=r"(v));
	return v;
}

static inline unsigned long get_debugreg7(void)
{
	unsigned long v;
	__asm__ __volatile__("movl %%db7, %0" : "=r"(v));
	return v;
}

static inline void set_debugreg6(unsigned long v)
{
	__asm__ __volatile__("movl %0, %%db6" : : "r"(v));
}

static inline void set_debugreg7(unsigned long v)
{
	__asm__ __volatile__("movl %0, %%db7" : : "r"(v));
}

// The four address registers; the number is only known at run time.
static inline unsigned long get_debugreg_addr(int n)
{
	unsigned long v;
	switch (n) {
	case 0:
		__asm__ __volatile__("movl %%db0, %0" : "=r"(v));
		break;
	case 1:
		__asm__ __volatile__("movl %%db1, %0" : "=r"(v));
		break;
	case 2:
		__asm__ __volatile__("movl %%db2, %0" : "=r"(v));
		break;
	default:
		__asm__ __volatile__("movl %%db3, %0" : "=r"(v));
		break;
	}
	return v;
}

static inline void set_debugreg_addr(int n, unsigned long v)
{
	switch (n) {
	case 0:
		__asm__ __volatile__("movl %0, %%db0" : : "r"(v));
		break;
	case 1:
		__asm__ __volatile__("movl %0, %%db1" : : "r"(v));
		break;
	case 2:
		__asm__ __volatile__("movl %0, %%db2" : : "r"(v));
		break;
	default:
		__asm__ __volatile__("movl %0, %%db3" : : "r"(v));
		break;
	}
}

// Handlers that can interrupt anything (debug exception, NMI) switch
// breakpoints off so they cannot recurse into themselves; the value to
// give back to local_db_restore, 0 when none was armed.
static inline unsigned long local_db_save(void)
{
	unsigned long dr7 = get_debugreg7() & ~DR7_ALWAYS_ONE;
	if (dr7)
		set_debugreg7(0);
	return dr7;
}

static inline void local_db_restore(unsigned long dr7)
{
	if (dr7)
		set_debugreg7(dr7 | DR7_ALWAYS_ONE);
}
