// Memory system calls for the test programs (mprotect, mremap, mlock and
// friends, madvise, memfd) and a probe that tells how an access to an
// address ends: fine, or SIGSEGV with SEGV_MAPERR or SEGV_ACCERR.
#pragma once

#include "u.h"

enum : long {
	NR_msync = 144,
	NR_mprotect = 125,
	NR_mlock = 150,
	NR_munlock = 151,
	NR_mlockall = 152,
	NR_munlockall = 153,
	NR_mremap = 163,
	NR_mincore = 218,
	NR_madvise = 219,
	NR_memfd_create = 356,
	NR_mlock2 = 376,
	NR_process_madvise = 440,
};
constexpr ulong PROT_EXEC = 4, PROT_GROWSDOWN = 0x01000000, PROT_GROWSUP = 0x02000000;
constexpr ulong MAP_GROWSDOWN = 0x100, MAP_LOCKED = 0x2000, MAP_POPULATE = 0x8000;
constexpr ulong MREMAP_MAYMOVE = 1, MREMAP_FIXED = 2, MREMAP_DONTUNMAP = 4;
constexpr ulong MCL_CURRENT = 1, MCL_FUTURE = 2, MCL_ONFAULT = 4, MLOCK_ONFAULT = 1;
constexpr ulong MS_ASYNC = 1, MS_INVALIDATE = 2, MS_SYNC = 4;
enum : int { SEGV_MAPERR = 1, SEGV_ACCERR = 2 };

static inline long u_mprotect(ulong a, ulong len, ulong prot) { return sys(NR_mprotect, (long)a, (long)len, (long)prot); }
static inline long u_mremap(ulong a, ulong old_len, ulong new_len, ulong flags, ulong new_addr = 0)
{
	return sys(NR_mremap, (long)a, (long)old_len, (long)new_len, (long)flags, (long)new_addr);
}
static inline long u_mlock(ulong a, ulong len) { return sys(NR_mlock, (long)a, (long)len); }
static inline long u_mlock2(ulong a, ulong len, ulong flags) { return sys(NR_mlock2, (long)a, (long)len, (long)flags); }
static inline long u_munlock(ulong a, ulong len) { return sys(NR_munlock, (long)a, (long)len); }
static inline long u_mlockall(ulong flags) { return sys(NR_mlockall, (long)flags); }
static inline long u_munlockall() { return sys(NR_munlockall); }
static inline long u_mincore(ulong a, ulong len, u8 *vec) { return sys(NR_mincore, (long)a, (long)len, (long)vec); }
static inline long u_msync(ulong a, ulong len, ulong flags) { return sys(NR_msync, (long)a, (long)len, (long)flags); }
static inline long u_madvise(ulong a, ulong len, long advice) { return sys(NR_madvise, (long)a, (long)len, advice); }
static inline long u_memfd_create(const char *name, ulong flags) { return sys(NR_memfd_create, (long)name, (long)flags); }

// How a probe ended: 0 when the access went through, else the si_code of
// the SIGSEGV it raised (the faulting address is checked against the probed
// one; a mismatch reads as -1).
namespace mm_probe {

inline volatile int code;
inline volatile ulong addr;
inline volatile bool exec;

// The handler skips the faulting two-byte move, or for an instruction fetch
// returns to the caller as the probed `ret` would have.
inline void on_segv(int, siginfo_rec *info, void *uc)
{
	code = info->code;
	addr = ((ulong *)info)[3];
	// sigcontext sits 20 bytes into the ucontext: sp at 28, ip at 56.
	ulong *sp = (ulong *)((char *)uc + 20 + 28);
	ulong *ip = (ulong *)((char *)uc + 20 + 56);
	if (exec) {
		*ip = *(ulong *)*sp;
		*sp += 4;
	} else {
		*ip += 2;
	}
}

inline void install() { sigaction3(SIGSEGV, on_segv, SA_SIGINFO); }

inline int result(ulong a)
{
	if (!code)
		return 0;
	return addr == a ? code : -1;
}

} // namespace mm_probe

// Reads one word at a (mov (%ecx), %eax, two bytes).
static inline int probe_read(ulong a)
{
	mm_probe::code = 0;
	mm_probe::exec = false;
	long v;
	__asm__ __volatile__(".byte 0x8b, 0x01" : "=a"(v) : "c"(a) : "memory");
	(void)v;
	return mm_probe::result(a);
}

// Writes one word at a (mov %eax, (%ecx)): the word's current value when
// it can be read, so a successful probe changes nothing.
static inline int probe_write(ulong a, u32 v)
{
	mm_probe::code = 0;
	mm_probe::exec = false;
	__asm__ __volatile__(".byte 0x89, 0x01" : : "a"(v), "c"(a) : "memory");
	return mm_probe::result(a);
}

// Calls the code at a, which must be a `ret`.
static inline int probe_exec(ulong a)
{
	mm_probe::code = 0;
	mm_probe::exec = true;
	__asm__ __volatile__("call *%%ecx" : : "c"(a) : "eax", "edx", "memory");
	mm_probe::exec = false;
	return mm_probe::result(a);
}

// Whether the processor refuses to run code from pages without execute
// permission (the no-execute bit).
static inline bool have_nx()
{
	u32 a = 0x80000000, b, c, d;
	__asm__ __volatile__("cpuid" : "+a"(a), "=b"(b), "=c"(c), "=d"(d));
	if (a < 0x80000001)
		return false;
	a = 0x80000001;
	__asm__ __volatile__("cpuid" : "+a"(a), "=b"(b), "=c"(c), "=d"(d));
	return d & (1u << 20);
}
