// Compiler attributes and memory-access helpers used throughout the kernel.
#pragma once

#include <omvek/types.h>

#define __packed __attribute__((packed))
#define __aligned(x) __attribute__((aligned(x)))
#define __section(s) __attribute__((section(s)))
#define __used __attribute__((used))
#ifndef __always_inline
#define __always_inline inline __attribute__((always_inline))
#endif
#define noinline __attribute__((noinline))
#define __noreturn __attribute__((noreturn))
#define __cold __attribute__((cold))
#define __weak __attribute__((weak))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __scanf(a, b) __attribute__((format(scanf, a, b)))
#define __maybe_unused __attribute__((unused))
#define __must_check [[nodiscard]]

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

#define barrier() __asm__ __volatile__("" ::: "memory")

// Start-up code and data, freed once the first program is about to run.
#define __init __section(".init.text") __cold
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")

template <typename T> static __always_inline T READ_ONCE_impl(const T &x)
{
	return *(const volatile T *)&x;
}
#define READ_ONCE(x) READ_ONCE_impl(x)
#define WRITE_ONCE(x, val) (*(volatile __typeof__(x) *)&(x) = (val))

// x86 is strongly ordered: only the compiler must be kept from reordering,
// except for full barriers that order stores against later loads.
#define smp_mb() __asm__ __volatile__("lock; addl $0,-4(%%esp)" ::: "memory", "cc")
#define smp_rmb() barrier()
#define smp_wmb() barrier()
#define mb() smp_mb()
#define smp_store_release(p, v) do { barrier(); WRITE_ONCE(*(p), (v)); } while (0)
#define smp_load_acquire(p) ({ __typeof__(*(p)) ___v = READ_ONCE(*(p)); barrier(); ___v; })

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

#define container_of(ptr, type, member) \
	((type *)((char *)(ptr) - __builtin_offsetof(type, member)))

// Type-safe container_of keyed by a member pointer.
template <typename T, typename M>
static __always_inline T *container_of_member(M *ptr, M T::*member)
{
	const T *probe = nullptr;
	size_t off = (size_t)(const char *)&(probe->*member);
	return (T *)((char *)ptr - off);
}

#ifndef offsetof
#define offsetof(t, m) __builtin_offsetof(t, m)
#endif
#define BUILD_BUG_ON(c) static_assert(!(c), #c)
