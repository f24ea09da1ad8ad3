// Single-value user accesses: get_user and put_user call the out-of-line
// routines of arch/x86/lib/getuser.S, which check the range, open the
// user-access window and turn a fault into -EFAULT.
#pragma once

#include <omvek/types.h>
#include <asm/alternative.h>
#include <asm/cpufeatures.h>

#ifndef __user
#define __user
#endif

// Opens and closes the window in which supervisor-mode access prevention
// lets the kernel touch user pages; no-ops on processors without it.
static inline void __uaccess_begin(void)
{
	alternative("", "stac", cap_smap);
}

static inline void __uaccess_end(void)
{
	alternative("", "clac", cap_smap);
}

// Register interface (assembly): address in EAX; error back in EAX; the
// value in EDX (8 bytes: EDX low, ECX high).
extern "C" {
void __get_user_1(void);
void __get_user_2(void);
void __get_user_4(void);
void __get_user_8(void);
void __get_user_nocheck_1(void);
void __get_user_nocheck_2(void);
void __get_user_nocheck_4(void);
void __get_user_nocheck_8(void);
void __put_user_1(void);
void __put_user_2(void);
void __put_user_4(void);
void __put_user_8(void);
void __put_user_nocheck_1(void);
void __put_user_nocheck_2(void);
void __put_user_nocheck_4(void);
void __put_user_nocheck_8(void);
}

template <class T> struct __uaccess_plain { using type = T; };
template <class T> struct __uaccess_plain<const T> { using type = T; };
template <class T> struct __uaccess_plain<volatile T> { using type = T; };
template <class T> struct __uaccess_plain<const volatile T> { using type = T; };

// The loaded bits as the pointed-to type (integers, pointers, enums).
template <class T>
static inline typename __uaccess_plain<T>::type __uaccess_from_raw(u64 raw)
{
	typename __uaccess_plain<T>::type v;
	__builtin_memcpy(&v, &raw, sizeof(v));
	return v;
}

template <unsigned int Size, bool Check>
[[nodiscard]] static inline int __get_user_raw(const void __user *ptr, u64 *val)
{
	static_assert(Size == 1 || Size == 2 || Size == 4 || Size == 8, "get_user: bad size");
	int err;
	if constexpr (Size == 8) {
		u32 lo, hi;
		if constexpr (Check)
			__asm__ __volatile__("call __get_user_8" : "=a"(err), "=d"(lo), "=c"(hi) : "0"(ptr) : "memory");
		else
			__asm__ __volatile__("call __get_user_nocheck_8" : "=a"(err), "=d"(lo), "=c"(hi) : "0"(ptr) : "memory");
		*val = ((u64)hi << 32) | lo;
	} else {
		u32 v;
		if constexpr (Check)
			__asm__ __volatile__("call __get_user_%c[sz]"
					     : "=a"(err), "=d"(v) : "0"(ptr), [sz] "i"(Size) : "memory");
		else
			__asm__ __volatile__("call __get_user_nocheck_%c[sz]"
					     : "=a"(err), "=d"(v) : "0"(ptr), [sz] "i"(Size) : "memory");
		*val = v;
	}
	return err;
}

template <unsigned int Size, bool Check>
[[nodiscard]] static inline int __put_user_raw(void __user *ptr, u64 val)
{
	static_assert(Size == 1 || Size == 2 || Size == 4 || Size == 8, "put_user: bad size");
	int err;
	if constexpr (Size == 8) {
		if constexpr (Check)
			__asm__ __volatile__("call __put_user_8" : "=a"(err) : "0"(ptr), "d"((u32)val), "c"((u32)(val >> 32)) : "memory");
		else
			__asm__ __volatile__("call __put_user_nocheck_8" : "=a"(err) : "0"(ptr), "d"((u32)val), "c"((u32)(val >> 32)) : "memory");
	} else {
		if constexpr (Check)
			__asm__ __volatile__("call __put_user_%c[sz]"
					     : "=a"(err) : "0"(ptr), "d"((u32)val), [sz] "i"(Size) : "memory");
		else
			__asm__ __volatile__("call __put_user_nocheck_%c[sz]"
					     : "=a"(err) : "0"(ptr), "d"((u32)val), [sz] "i"(Size) : "memory");
	}
	return err;
}

// x = *ptr from user memory: 0, or -EFAULT with x set to 0.
#define get_user(x, ptr) \
	({ \
		u64 __gu_val; \
		int __gu_err = __get_user_raw<sizeof(*(ptr)), true>((ptr), &__gu_val); \
		(x) = __uaccess_from_raw<__typeof__(*(ptr))>(__gu_val); \
		__gu_err; \
	})

// As get_user, for a range the caller has checked with access_ok.
#define __get_user(x, ptr) \
	({ \
		u64 __gu_val; \
		int __gu_err = __get_user_raw<sizeof(*(ptr)), false>((ptr), &__gu_val); \
		(x) = __uaccess_from_raw<__typeof__(*(ptr))>(__gu_val); \
		__gu_err; \
	})

// *ptr = x in user memory: 0 or -EFAULT.
#define put_user(x, ptr) \
	({ \
		__typeof__(*(ptr)) __pu_val = (x); \
		u64 __pu_raw = 0; \
		__builtin_memcpy(&__pu_raw, &__pu_val, sizeof(__pu_val)); \
		__put_user_raw<sizeof(*(ptr)), true>((ptr), __pu_raw); \
	})

#define __put_user(x, ptr) \
	({ \
		__typeof__(*(ptr)) __pu_val = (x); \
		u64 __pu_raw = 0; \
		__builtin_memcpy(&__pu_raw, &__pu_val, sizeof(__pu_val)); \
		__put_user_raw<sizeof(*(ptr)), false>((ptr), __pu_raw); \
	})
