// 64-bit atomic values on a 32-bit processor. Every operation is a locked
// CMPXCHG8B loop in an out-of-line routine with a register interface; the
// value must be 8-byte aligned (atomic64_t is).
#pragma once

#include <omvek/compiler.h>
#include <asm/alternative.h>

#define ATOMIC64_INIT(i) {(i)}

extern "C" {
void atomic64_read_cx8(void);
void atomic64_set_cx8(void);
void atomic64_xchg_cx8(void);
void atomic64_add_return_cx8(void);
void atomic64_sub_return_cx8(void);
void atomic64_inc_return_cx8(void);
void atomic64_dec_return_cx8(void);
void atomic64_dec_if_positive_cx8(void);
void atomic64_add_unless_cx8(void);
void atomic64_inc_not_zero_cx8(void);
void this_cpu_cmpxchg8b_emu(void);
}

static __always_inline s64 atomic64_read(const atomic64_t *v)
{
	s64 r;
	__asm__ __volatile__("call atomic64_read_cx8" : "=&A"(r) : "c"(v) : "memory");
	return r;
}

static __always_inline void atomic64_set(atomic64_t *v, s64 i)
{
	__asm__ __volatile__("call atomic64_set_cx8"
			     :
			     : "S"(v), "b"((u32)i), "c"((u32)((u64)i >> 32))
			     : "eax", "edx", "memory");
}

static __always_inline s64 atomic64_xchg(atomic64_t *v, s64 n)
{
	s64 o;
	__asm__ __volatile__("call atomic64_xchg_cx8"
			     : "=&A"(o)
			     : "S"(v), "b"((u32)n), "c"((u32)((u64)n >> 32))
			     : "memory");
	return o;
}

static __always_inline s64 atomic64_add_return(s64 i, atomic64_t *v)
{
	__asm__ __volatile__("call atomic64_add_return_cx8" : "+A"(i), "+c"(v) : : "memory");
	return i;
}

static __always_inline s64 atomic64_sub_return(s64 i, atomic64_t *v)
{
	__asm__ __volatile__("call atomic64_sub_return_cx8" : "+A"(i), "+c"(v) : : "memory");
	return i;
}

static __always_inline s64 atomic64_inc_return(atomic64_t *v)
{
	s64 r;
	__asm__ __volatile__("call atomic64_inc_return_cx8" : "=&A"(r) : "S"(v) : "memory");
	return r;
}

static __always_inline s64 atomic64_dec_return(atomic64_t *v)
{
	s64 r;
	__asm__ __volatile__("call atomic64_dec_return_cx8" : "=&A"(r) : "S"(v) : "memory");
	return r;
}

// Stores value - 1 unless that would be negative; returns value - 1 either
// way, so a negative result means nothing was stored.
static __always_inline s64 atomic64_dec_if_positive(atomic64_t *v)
{
	s64 r;
	__asm__ __volatile__("call atomic64_dec_if_positive_cx8" : "=&A"(r) : "S"(v) : "memory");
	return r;
}

// Adds a unless the value is u; true when it added.
static __always_inline bool atomic64_add_unless(atomic64_t *v, s64 a, s64 u)
{
	u32 lo = (u32)u, hi = (u32)((u64)u >> 32);
	__asm__ __volatile__("call atomic64_add_unless_cx8"
			     : "+A"(a), "+c"(lo), "+D"(hi)
			     : "S"(v)
			     : "memory");
	return (int)(u32)a;
}

static __always_inline bool atomic64_inc_not_zero(atomic64_t *v)
{
	u32 r, scratch;
	__asm__ __volatile__("call atomic64_inc_not_zero_cx8" : "=a"(r), "=d"(scratch) : "S"(v) : "memory");
	return r;
}

static __always_inline void atomic64_add(s64 i, atomic64_t *v) { atomic64_add_return(i, v); }
static __always_inline void atomic64_sub(s64 i, atomic64_t *v) { atomic64_sub_return(i, v); }
static __always_inline void atomic64_inc(atomic64_t *v) { atomic64_inc_return(v); }
static __always_inline void atomic64_dec(atomic64_t *v) { atomic64_dec_return(v); }
static __always_inline bool atomic64_inc_and_test(atomic64_t *v) { return atomic64_inc_return(v) == 0; }
static __always_inline bool atomic64_dec_and_test(atomic64_t *v) { return atomic64_dec_return(v) == 0; }
static __always_inline bool atomic64_sub_and_test(s64 i, atomic64_t *v) { return atomic64_sub_return(i, v) == 0; }
static __always_inline s64 atomic64_fetch_add(s64 i, atomic64_t *v) { return atomic64_add_return(i, v) - i; }
static __always_inline s64 atomic64_fetch_sub(s64 i, atomic64_t *v) { return atomic64_sub_return(i, v) + i; }

// Plain 64-bit compare-exchange of *ptr; true when it held old and now holds
// val. The _local form leaves out the bus lock: it is atomic only against
// interrupts of this processor, which is all per-CPU data needs.
static __always_inline bool cmpxchg64_ok(u64 *ptr, u64 old, u64 val)
{
	bool ok;
	__asm__ __volatile__(LOCK_PREFIX "cmpxchg8b %1"
			     : "=@ccz"(ok), "+m"(*ptr), "+A"(old)
			     : "b"((u32)val), "c"((u32)(val >> 32))
			     : "memory");
	return ok;
}

static __always_inline bool cmpxchg64_local_ok(u64 *ptr, u64 old, u64 val)
{
	bool ok;
	__asm__ __volatile__("cmpxchg8b %1"
			     : "=@ccz"(ok), "+m"(*ptr), "+A"(old)
			     : "b"((u32)val), "c"((u32)(val >> 32))
			     : "memory");
	return ok;
}

// Compare-exchange returning the value found.
static __always_inline s64 atomic64_cmpxchg(atomic64_t *v, s64 o, s64 n)
{
	__asm__ __volatile__(LOCK_PREFIX "cmpxchg8b %1"
			     : "+A"(o), "+m"(v->counter)
			     : "b"((u32)n), "c"((u32)((u64)n >> 32))
			     : "memory", "cc");
	return o;
}

// Compare-exchange that updates *o with the value found on failure.
static __always_inline bool atomic64_try_cmpxchg(atomic64_t *v, s64 *o, s64 n)
{
	s64 expected = *o;
	s64 found = atomic64_cmpxchg(v, expected, n);
	if (found == expected)
		return true;
	*o = found;
	return false;
}

#define ATOMIC64_FETCH_OP(name, op) \
static __always_inline s64 atomic64_fetch_##name(s64 i, atomic64_t *v) \
{ \
	s64 c = atomic64_read(v); \
	while (!atomic64_try_cmpxchg(v, &c, c op i)) \
		; \
	return c; \
} \
static __always_inline void atomic64_##name(s64 i, atomic64_t *v) { atomic64_fetch_##name(i, v); }

ATOMIC64_FETCH_OP(and, &)
ATOMIC64_FETCH_OP(or, |)
ATOMIC64_FETCH_OP(xor, ^)
#undef ATOMIC64_FETCH_OP
