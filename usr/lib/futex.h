// Futex and thread calls for the user test programs: the futex system
// calls, robust lists, thread creation with the full set of thread flags,
// and a small futex mutex and condition variable built on them.
#pragma once

#include "u.h"

enum : long {
	NR_futex_time32 = 240,
	NR_set_thread_area = 243,
	NR_set_tid_address = 258,
	NR_set_robust_list = 311,
	NR_get_robust_list = 312,
	NR_futex = 422,
	NR_futex_waitv = 449,
};

enum : long { ETIMEDOUT = 110, EDEADLK = 35, EOWNERDEAD_ = 130 };

enum : int {
	FUTEX_WAIT = 0,
	FUTEX_WAKE = 1,
	FUTEX_REQUEUE = 3,
	FUTEX_CMP_REQUEUE = 4,
	FUTEX_WAKE_OP = 5,
	FUTEX_LOCK_PI = 6,
	FUTEX_UNLOCK_PI = 7,
	FUTEX_TRYLOCK_PI = 8,
	FUTEX_WAIT_BITSET = 9,
	FUTEX_WAKE_BITSET = 10,
	FUTEX_WAIT_REQUEUE_PI = 11,
	FUTEX_CMP_REQUEUE_PI = 12,
	FUTEX_LOCK_PI2 = 13,
	FUTEX_PRIVATE = 128,
	FUTEX_CLOCK_RT = 256,
};

constexpr u32 FUTEX_WAITERS = 0x80000000u, FUTEX_OWNER_DIED = 0x40000000u, FUTEX_TID_MASK = 0x3fffffffu;
constexpr u32 FUTEX_32 = 2;

// The encoded wake-op argument.
constexpr u32 futex_op(u32 op, u32 oparg, u32 cmp, u32 cmparg)
{
	return ((op & 0xf) << 28) | ((cmp & 0xf) << 24) | ((oparg & 0xfff) << 12) | (cmparg & 0xfff);
}

struct futex_waitv_rec {
	u64 val;
	u64 uaddr;
	u32 flags;
	u32 reserved;
};
static_assert(sizeof(futex_waitv_rec) == 24);

struct robust_head_rec {
	u32 next;
	s32 futex_offset;
	u32 pending;
};
static_assert(sizeof(robust_head_rec) == 12);

static inline long u_futex(volatile u32 *uaddr, int op, u32 val, long timeout_or_val2 = 0,
			   volatile u32 *uaddr2 = nullptr, u32 val3 = 0)
{
	return sys_int80(NR_futex, (long)uaddr, op, (long)val, timeout_or_val2, (long)uaddr2, (long)val3);
}
static inline long u_futex_time32(volatile u32 *uaddr, int op, u32 val, const timespec_rec *ts)
{
	return sys_int80(NR_futex_time32, (long)uaddr, op, (long)val, (long)ts, 0, 0);
}
static inline long futex_wait(volatile u32 *a, u32 val, const timespec64_rec *rel = nullptr, int flags = FUTEX_PRIVATE)
{
	return u_futex(a, FUTEX_WAIT | flags, val, (long)rel);
}
static inline long futex_wake(volatile u32 *a, int n, int flags = FUTEX_PRIVATE)
{
	return u_futex(a, FUTEX_WAKE | flags, (u32)n);
}
static inline long u_futex_waitv(futex_waitv_rec *v, unsigned int n, unsigned int flags, const timespec64_rec *ts,
				 int clock)
{
	return sys_int80(NR_futex_waitv, (long)v, (long)n, (long)flags, (long)ts, clock);
}
static inline long set_robust_list(robust_head_rec *h, long len = 12)
{
	return sys_int80(NR_set_robust_list, (long)h, len);
}
static inline long get_robust_list(long tid, u32 *head, u32 *len)
{
	return sys_int80(NR_get_robust_list, tid, (long)head, (long)len);
}
static inline long set_tid_address(volatile u32 *p) { return sys_int80(NR_set_tid_address, (long)p); }

// The clone flags of a thread of a C library.
enum : ulong {
	CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400, CLONE_SIGHAND = 0x800, CLONE_THREAD = 0x10000,
	CLONE_SYSVSEM = 0x40000, CLONE_SETTLS = 0x80000, CLONE_PARENT_SETTID = 0x100000,
	CLONE_CHILD_CLEARTID = 0x200000, CLONE_CHILD_SETTID = 0x1000000,
};
constexpr ulong THREAD_CLONE_FLAGS = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
				     CLONE_SYSVSEM | CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;

// The set_thread_area record.
struct user_desc_rec {
	u32 entry_number;
	u32 base_addr;
	u32 limit;
	u32 flags;	// bit 0 32-bit, bit 4 limit in pages, bit 6 usable
};
static_assert(sizeof(user_desc_rec) == 16);
constexpr u32 TLS_FLAGS = 1 | (1 << 4) | (1 << 6);

// clone with every argument: the child runs fn(arg) on the stack ending at
// stack_top and exits (exit, not exit_group) with its result.
extern "C" long futex_thread_clone(ulong flags, void *stack_top, int (*fn)(void *), void *arg,
				   volatile u32 *ptid, void *tls, volatile u32 *ctid);
__asm__(".text\n\t.globl futex_thread_clone\nfutex_thread_clone:\n"
	"\tpushl %ebx\n\tpushl %esi\n\tpushl %edi\n\tpushl %ebp\n"
	"\tmovl 20(%esp), %ebx\n\tmovl 24(%esp), %ecx\n"
	"\tsubl $16, %ecx\n"
	"\tmovl 28(%esp), %eax\n\tmovl %eax, (%ecx)\n"
	"\tmovl 32(%esp), %eax\n\tmovl %eax, 4(%ecx)\n"
	"\tmovl 36(%esp), %edx\n\tmovl 40(%esp), %esi\n\tmovl 44(%esp), %edi\n"
	"\tmovl $120, %eax\n\tint $0x80\n"
	"\ttestl %eax, %eax\n\tjz 1f\n"
	"\tpopl %ebp\n\tpopl %edi\n\tpopl %esi\n\tpopl %ebx\n\tret\n"
	"1:\tpopl %eax\n\tcall *%eax\n"
	"\tmovl %eax, %ebx\n\tmovl $1, %eax\n\tint $0x80\n\thlt\n");

// One thread: its stack, its TLS block (first word: a value of its own),
// its id words and the join on the clear-child-TID word.
struct u_thread {
	alignas(16) char stack[16384];
	u32 tls_block[4];
	user_desc_rec desc;
	volatile u32 ptid;
	volatile u32 ctid;
	long tid;
};

// The TLS entry of the calling thread, loaded into GS; -1 on failure.
static inline int tls_setup(u32 *block)
{
	user_desc_rec d = {0xffffffffu, (u32)(ulong)block, 0xfffff, TLS_FLAGS};
	if (sys_int80(NR_set_thread_area, (long)&d))
		return -1;
	u32 sel = d.entry_number * 8 + 3;
	__asm__ __volatile__("movl %0, %%gs" : : "r"(sel));
	return (int)d.entry_number;
}

static inline u32 tls_read0()
{
	u32 v;
	__asm__ __volatile__("movl %%gs:0, %0" : "=r"(v));
	return v;
}

// Starts fn(arg) as a thread with the C library's flags and its own TLS
// entry (tls_entry, from tls_setup): the thread id or an error.
static inline long thread_start(u_thread *t, int tls_entry, int (*fn)(void *), void *arg,
				ulong flags = THREAD_CLONE_FLAGS)
{
	t->desc = {(u32)tls_entry, (u32)(ulong)t->tls_block, 0xfffff, TLS_FLAGS};
	t->ctid = 0xffffffffu;
	t->tid = futex_thread_clone(flags, t->stack + sizeof(t->stack), fn, arg, &t->ptid, &t->desc, &t->ctid);
	return t->tid;
}

// Waits until the thread has ended: its clear-child-TID word becomes 0
// with a wake.
static inline void thread_join(u_thread *t)
{
	for (;;) {
		u32 v = t->ctid;
		if (!v)
			return;
		futex_wait(&t->ctid, v, nullptr, 0);
	}
}

// A mutex of three states (0 free, 1 locked, 2 locked with waiters).
struct u_mutex {
	volatile u32 word;
};
static inline u32 u_cmpxchg(volatile u32 *p, u32 old, u32 n)
{
	return __sync_val_compare_and_swap(p, old, n);
}
static inline void mutex_lock(u_mutex *m, int flags = FUTEX_PRIVATE)
{
	u32 c = u_cmpxchg(&m->word, 0, 1);
	if (!c)
		return;
	if (c != 2)
		c = __sync_lock_test_and_set(&m->word, 2);
	while (c) {
		futex_wait(&m->word, 2, nullptr, flags);
		c = __sync_lock_test_and_set(&m->word, 2);
	}
}
static inline void mutex_unlock(u_mutex *m, int flags = FUTEX_PRIVATE)
{
	if (__sync_fetch_and_sub(&m->word, 1) != 1) {
		m->word = 0;
		futex_wake(&m->word, 1, flags);
	}
}

// A condition variable: a sequence word waiters sleep on; broadcast wakes
// one and requeues the rest onto the mutex.
struct u_cond {
	volatile u32 seq;
};
static inline void cond_wait(u_cond *c, u_mutex *m)
{
	u32 s = c->seq;
	mutex_unlock(m);
	futex_wait(&c->seq, s);
	// Requeued waiters come back through the mutex's contended path.
	while (__sync_lock_test_and_set(&m->word, 2))
		futex_wait(&m->word, 2);
}
static inline void cond_signal(u_cond *c)
{
	__sync_fetch_and_add(&c->seq, 1);
	futex_wake(&c->seq, 1);
}
static inline void cond_broadcast(u_cond *c, u_mutex *m)
{
	__sync_fetch_and_add(&c->seq, 1);
	u_futex(&c->seq, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE, 1, 0x7fffffff, &m->word, c->seq);
}
