// The timer wheel: low-resolution timers whose expiry is a jiffies value.
//
// Every CPU owns two wheels (standard and deferrable) of 8 levels x 64
// buckets. Level n has a granularity of 8^n jiffies; a timer lands in the
// first bucket boundary strictly after its expiry, so it may fire up to one
// granularity late but never early. Arming and cancelling are constant time.
//
// Locking: each base's lock guards all of its fields and the bucket links of
// the timers it holds; it is taken with interrupts disabled. Only one base
// lock is held at a time, except when a dead CPU's timers are taken over
// (the current CPU's base first, then the dead CPU's).
#pragma once

#include <omvek/compiler.h>
#include <omvek/list.h>
#include <omvek/percpu.h>
#include <omvek/spinlock.h>
#include <omvek/types.h>

struct task_struct;

struct timer_list {
	// Bucket membership; pprev null means not pending.
	hlist_node entry;
	unsigned long expires;
	void (*function)(timer_list *timer);
	u32 flags;
};
static_assert(sizeof(timer_list) == 20);

// timer_list.flags
#define TIMER_CPUMASK 0x0003ffffu
#define TIMER_FLAG_MIGRATING 0x00040000u
#define TIMER_FLAG_DEFERRABLE 0x00080000u
#define TIMER_FLAG_PINNED 0x00100000u
#define TIMER_FLAG_IRQSAFE 0x00200000u
#define TIMER_INIT_FLAGS (TIMER_FLAG_DEFERRABLE | TIMER_FLAG_PINNED | TIMER_FLAG_IRQSAFE)
#define TIMER_ARRAYSHIFT 22
#define TIMER_ARRAYMASK 0xffc00000u
static_assert(TIMER_INIT_FLAGS == 0x380000);

// Wheel geometry.
inline constexpr unsigned int LVL_CLK_SHIFT = 3;
inline constexpr unsigned int LVL_CLK_DIV = 1u << LVL_CLK_SHIFT;
inline constexpr unsigned int LVL_CLK_MASK = LVL_CLK_DIV - 1;
inline constexpr unsigned int LVL_BITS = 6;
inline constexpr unsigned int LVL_SIZE = 1u << LVL_BITS;
inline constexpr unsigned int LVL_MASK = LVL_SIZE - 1;
inline constexpr unsigned int LVL_DEPTH = 8;
inline constexpr unsigned int WHEEL_SIZE = LVL_SIZE * LVL_DEPTH;

constexpr unsigned int lvl_shift(unsigned int n) { return n * LVL_CLK_SHIFT; }
constexpr unsigned long lvl_gran(unsigned int n) { return 1ul << lvl_shift(n); }
// The smallest distance (expires - clk) that level n takes; n >= 1.
constexpr unsigned long lvl_start(unsigned int n) { return (LVL_SIZE - 1ul) << ((n - 1) * LVL_CLK_SHIFT); }

// Distances from the start of a ninth level on are cut to WHEEL_TIMEOUT_MAX.
inline constexpr unsigned long WHEEL_TIMEOUT_CUTOFF = lvl_start(LVL_DEPTH);
inline constexpr unsigned long WHEEL_TIMEOUT_MAX = WHEEL_TIMEOUT_CUTOFF - lvl_gran(LVL_DEPTH - 1);
static_assert(WHEEL_TIMEOUT_CUTOFF == 0x7e00000 && WHEEL_TIMEOUT_MAX == 0x7c00000);
// next_expiry of a base with nothing queued is clk + NEXT_TIMER_DELTA.
inline constexpr unsigned long NEXT_TIMER_DELTA = 0x3fffffff;

struct wheel_slot {
	unsigned int idx;		// bucket index 0..511
	unsigned long bucket_expiry;	// the jiffy at which that bucket is processed
};

// The bucket that a timer expiring at expires goes to when the base clock is
// clk: the first bucket boundary strictly after expires, on the level whose
// distance range holds expires - clk. Already-due timers go to clk's bucket.
constexpr wheel_slot calc_wheel_index(unsigned long expires, unsigned long clk)
{
	unsigned long delta = expires - clk;
	if ((long)delta < 0)
		return {(unsigned int)(clk & LVL_MASK), clk};
	unsigned int lvl = 0;
	if (delta >= WHEEL_TIMEOUT_CUTOFF) {
		expires = clk + WHEEL_TIMEOUT_MAX;
		lvl = LVL_DEPTH - 1;
	} else {
		while (lvl < LVL_DEPTH - 1 && delta >= lvl_start(lvl + 1))
			lvl++;
	}
	unsigned long t = (expires >> lvl_shift(lvl)) + 1;
	return {(unsigned int)(lvl * LVL_SIZE + (t & LVL_MASK)), t << lvl_shift(lvl)};
}
static_assert(calc_wheel_index(100, 100).idx == 101 % 64 && calc_wheel_index(100, 100).bucket_expiry == 101);
static_assert(calc_wheel_index(99, 100).bucket_expiry == 100);
static_assert(calc_wheel_index(62, 0).idx / LVL_SIZE == 0 && calc_wheel_index(63, 0).idx / LVL_SIZE == 1);
static_assert(calc_wheel_index(16515071, 0).idx / LVL_SIZE == 6 && calc_wheel_index(16515072, 0).idx / LVL_SIZE == 7);

// One wheel. Two per CPU: index 0 standard, index 1 deferrable.
struct timer_wheel_base {
	spinlock_t lock;
	// All below guarded by lock.
	timer_list *running_timer;
	unsigned long clk;		// next jiffy whose buckets are processed
	unsigned long next_expiry;	// earliest non-empty bucket's expiry
	unsigned int cpu;
	bool next_expiry_recalc;	// next_expiry stale after a delete
	bool is_idle;
	bool timers_pending;
	unsigned long pending_map[WHEEL_SIZE / 32];
	hlist_head vectors[WHEEL_SIZE];
} ____cacheline_aligned;

inline constexpr unsigned int BASE_STD = 0;
inline constexpr unsigned int BASE_DEF = 1;
inline constexpr unsigned int NR_BASES = 2;

DECLARE_PER_CPU(timer_wheel_base[NR_BASES], timer_bases);

static inline bool timer_pending(const timer_list *timer)
{
	return READ_ONCE(timer->entry.pprev) != nullptr;
}

// Sets the timer up inactive with its callback; flags may hold only the
// deferrable, pinned and irq-safe bits (others draw a warning and are
// dropped). name and key are for lock debugging and are unused.
void init_timer_key(timer_list *timer, void (*func)(timer_list *), unsigned int flags, const char *name,
		    void *key);

static inline void timer_setup(timer_list *timer, void (*func)(timer_list *), unsigned int flags)
{
	init_timer_key(timer, func, flags, nullptr, nullptr);
}

#define from_timer(var, timer_ptr, field) container_of(timer_ptr, __typeof__(*var), field)

// Arms or re-arms: 1 if the timer was pending (also when nothing changed),
// 0 if it was inactive or has been shut down.
int mod_timer(timer_list *timer, unsigned long expires);
// As mod_timer, but an inactive timer stays inactive (returns 0).
int mod_timer_pending(timer_list *timer, unsigned long expires);
// As mod_timer, but a pending timer's expiry only ever moves earlier.
int timer_reduce(timer_list *timer, unsigned long expires);
// Arms an inactive timer at timer->expires; a pending one draws a warning.
void add_timer(timer_list *timer);
// Arms an inactive timer on the given CPU's base.
void add_timer_on(timer_list *timer, int cpu);
// Removes a pending timer without waiting for a running callback: 1 if it
// was pending, else 0.
int timer_delete(timer_list *timer);
// -1 if the callback runs right now, else as timer_delete.
int try_to_del_timer_sync(timer_list *timer);
// Removes the timer and waits until its callback is not running; 1 if it
// was pending. Must not be called with a lock the callback takes.
int timer_delete_sync(timer_list *timer);
// As timer_delete_sync, and the timer can never be armed again.
int timer_shutdown_sync(timer_list *timer);
// Removes the timer and forbids re-arming, without waiting for a running
// callback; 1 if it was pending.
int timer_shutdown(timer_list *timer);

static inline int del_timer(timer_list *timer) { return timer_delete(timer); }
static inline int del_timer_sync(timer_list *timer) { return timer_delete_sync(timer); }

// Whole-second rounding, with a per-CPU skew of 3 jiffies; a value that
// would not be in the future comes back unrounded.
unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

// The timer a sleeping task arms, followed by the task to wake.
struct process_timer {
	timer_list timer;
	task_struct *task;
};
void process_timeout(timer_list *timer);

// Tick-less idle: the monotonic time in ns of this CPU's next timer event,
// given the current jiffy basej and its monotonic time basem; marks the
// standard base idle when that is more than a tick away.
u64 get_next_timer_interrupt(unsigned long basej, u64 basem);
// The tick restarts: this CPU's standard base is no longer idle.
void timer_clear_idle(void);

// The TIMER softirq handler: runs the due timers of this CPU's standard and
// deferrable bases.
void run_timer_softirq(void);

// The tick's work on every CPU every jiffy: accounting, expiry of due
// wheel timers through the TIMER softirq, the scheduler tick. user_tick:
// the tick interrupted user mode.
void update_process_times(int user_tick);
// Raises the TIMER softirq when a base of this CPU has a due timer.
void run_local_timers(void);

// CPU hot-plug "timers:prepare": resets the CPU's bases before it comes up,
// and moves a dead CPU's timers onto the current CPU's bases. Both return 0.
int timers_prepare_cpu(unsigned int cpu);
int timers_dead_cpu(unsigned int cpu);

// Start-up: sets up the boot CPU's bases.
void init_timers(void);
