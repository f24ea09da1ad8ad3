// High-resolution timers: callbacks at a nanosecond time of the monotonic,
// realtime, boot-time or TAI clock.
//
// Each CPU keeps eight time-ordered queues in its hrtimer_cpu_bases: the
// four clocks, once for callbacks run in the hard interrupt and once for
// callbacks run in the HRTIMER softirq. The record's lock covers all eight;
// callbacks run with it released. A timer moves between CPUs only under
// both records' locks in turn, its queue pointing at a placeholder meanwhile.
#pragma once

#include <omvek/types.h>
#include <omvek/ktime.h>
#include <omvek/percpu.h>
#include <omvek/smp.h>
#include <omvek/spinlock.h>
#include <omvek/timerqueue.h>

struct hrtimer;
struct hrtimer_clock_queue;
struct hrtimer_cpu_bases;
struct clockevents_device;
struct task_struct;

enum hrtimer_restart : int {
	HRTIMER_NORESTART = 0,	// stay inactive
	HRTIMER_RESTART = 1,	// queue again at the current expiry
};

// Start modes, a bit mask.
enum hrtimer_mode : unsigned int {
	HRTIMER_MODE_ABS = 0x00,
	HRTIMER_MODE_REL = 0x01,
	HRTIMER_MODE_PINNED = 0x02,
	HRTIMER_MODE_SOFT = 0x04,
	HRTIMER_MODE_HARD = 0x08,

	HRTIMER_MODE_ABS_PINNED = HRTIMER_MODE_ABS | HRTIMER_MODE_PINNED,
	HRTIMER_MODE_REL_PINNED = HRTIMER_MODE_REL | HRTIMER_MODE_PINNED,
	HRTIMER_MODE_ABS_SOFT = HRTIMER_MODE_ABS | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_REL_SOFT = HRTIMER_MODE_REL | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_ABS_PINNED_SOFT = HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_REL_PINNED_SOFT = HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_SOFT,
	HRTIMER_MODE_ABS_HARD = HRTIMER_MODE_ABS | HRTIMER_MODE_HARD,
	HRTIMER_MODE_REL_HARD = HRTIMER_MODE_REL | HRTIMER_MODE_HARD,
	HRTIMER_MODE_ABS_PINNED_HARD = HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_HARD,
	HRTIMER_MODE_REL_PINNED_HARD = HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_HARD,
};

#define HRTIMER_STATE_INACTIVE 0x00
#define HRTIMER_STATE_ENQUEUED 0x01

struct hrtimer {
	timerqueue_node node;	// expires: the hard expiry, latest time to fire
	ktime_t _softexpires;	// earliest time to fire
	hrtimer_restart (*function)(hrtimer *timer);
	hrtimer_clock_queue *base;
	u8 state;
	u8 is_soft;
	u8 is_hard;
};
static_assert(offsetof(hrtimer, _softexpires) == 20);

// A timer that wakes a task; hrtimer_wakeup clears task before waking it,
// so a null task tells the sleeper that the time has come.
struct hrtimer_sleeper {
	hrtimer timer;
	task_struct *task;
};

// Queue indexes within a CPU record.
enum hrtimer_base_type : unsigned int {
	HRTIMER_BASE_MONOTONIC,
	HRTIMER_BASE_REALTIME,
	HRTIMER_BASE_BOOTTIME,
	HRTIMER_BASE_TAI,
	HRTIMER_BASE_MONOTONIC_SOFT,
	HRTIMER_BASE_REALTIME_SOFT,
	HRTIMER_BASE_BOOTTIME_SOFT,
	HRTIMER_BASE_TAI_SOFT,
	HRTIMER_MAX_CLOCK_BASES,
};

#define HRTIMER_ACTIVE_HARD 0x0fu
#define HRTIMER_ACTIVE_SOFT 0xf0u
#define HRTIMER_ACTIVE_ALL 0xffu

// Queue masks for clock_was_set.
#define CLOCK_SET_WALL 0xaau	// realtime and TAI queues
#define CLOCK_SET_BOOT 0x44u	// boot-time queues

struct hrtimer_clock_queue {
	hrtimer_cpu_bases *cpu_base;
	unsigned int index;
	int clockid;
	unsigned int seq;	// odd while the running timer changes
	hrtimer *running;	// whose callback runs now
	timerqueue_head active;
	ktime_t (*get_time)(void);
	ktime_t offset;		// clock time - monotonic time
};

// State bits of a CPU record.
#define HRTIMER_HRES_ACTIVE 0x01u
#define HRTIMER_IN_HRTIRQ 0x02u
#define HRTIMER_HANG_DETECTED 0x04u
#define HRTIMER_SOFTIRQ_ACTIVATED 0x08u
#define HRTIMER_ONLINE 0x10u

struct hrtimer_cpu_bases {
	spinlock_t lock;	// covers the record and its eight queues
	unsigned int cpu;
	unsigned int active_bases;	// bit i: queue i not empty
	unsigned int clock_was_set_seq;
	unsigned int state;
	unsigned int nr_events;
	u16 nr_retries;
	u16 nr_hangs;
	u32 max_hang_time;
	ktime_t expires_next;	// monotonic
	hrtimer *next_timer;
	ktime_t softirq_expires_next;
	hrtimer *softirq_next_timer;
	hrtimer_clock_queue clock_base[HRTIMER_MAX_CLOCK_BASES];
	call_single_data csd;
} ____cacheline_aligned;

DECLARE_PER_CPU(hrtimer_cpu_bases, hrtimer_bases);

// Tick length until high-resolution mode is on, then 1 ns.
extern unsigned int hrtimer_resolution;

// Test builds only: called at each pause of hrtimer_cancel while the
// timer's callback runs.
extern void (*hrtimer_cancel_wait_hook)(hrtimer *timer);

// Prepares timer for clock_id on this CPU; mode picks hard or soft
// expiry. An unknown clock id warns and uses the monotonic clock.
void hrtimer_init(hrtimer *timer, int clock_id, hrtimer_mode mode);
void hrtimer_init_sleeper(hrtimer_sleeper *sl, int clock_id, hrtimer_mode mode);

// Arms (or re-arms) timer to fire between tim and tim + range_ns.
void hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, u64 range_ns, hrtimer_mode mode);
static inline void hrtimer_start(hrtimer *timer, ktime_t tim, hrtimer_mode mode)
{
	hrtimer_start_range_ns(timer, tim, 0, mode);
}
void hrtimer_sleeper_start_expires(hrtimer_sleeper *sl, hrtimer_mode mode);

// 0: neither queued nor running; 1: was queued, now removed; -1: the
// callback runs now (the timer is left alone).
[[nodiscard]] int hrtimer_try_to_cancel(hrtimer *timer);
// Cancels timer, waiting for a running callback to finish; 0 or 1 as
// above. Never from the timer's own callback.
int hrtimer_cancel(hrtimer *timer);
// Queued, or its callback runs. Lockless.
bool hrtimer_active(const hrtimer *timer);

static inline bool hrtimer_is_queued(const hrtimer *timer)
{
	return READ_ONCE(timer->state) & HRTIMER_STATE_ENQUEUED;
}
static inline bool hrtimer_callback_running(const hrtimer *timer);

// Moves the expiry of a not-queued timer forward by whole intervals past
// now; the number of intervals added.
u64 hrtimer_forward(hrtimer *timer, ktime_t now, ktime_t interval);
u64 hrtimer_forward_now(hrtimer *timer, ktime_t interval);

ktime_t __hrtimer_get_remaining(const hrtimer *timer, bool adjust);
static inline ktime_t hrtimer_get_remaining(const hrtimer *timer) { return __hrtimer_get_remaining(timer, false); }

static inline void hrtimer_set_expires(hrtimer *timer, ktime_t time)
{
	timer->node.expires = time;
	timer->_softexpires = time;
}
static inline void hrtimer_set_expires_range_ns(hrtimer *timer, ktime_t time, u64 delta)
{
	timer->_softexpires = time;
	timer->node.expires = ktime_add_safe(time, (ktime_t)delta);
}
static inline ktime_t hrtimer_get_expires(const hrtimer *timer) { return timer->node.expires; }
static inline ktime_t hrtimer_get_softexpires(const hrtimer *timer) { return timer->_softexpires; }
static inline ktime_t hrtimer_cb_get_time(const hrtimer *timer);

// Clock-event handler in high-resolution mode.
void hrtimer_interrupt(clockevents_device *dev);
// Low-resolution expiry, from every tick.
void hrtimer_run_queues(void);
// Monotonic time of this CPU's next event (hard and soft) in
// low-resolution mode; KTIME_MAX in high-resolution mode.
u64 hrtimer_get_next_event(void);
// The next event ignoring exclude, in high-resolution mode; KTIME_MAX
// otherwise.
u64 hrtimer_next_event_without(const hrtimer *exclude);

// A clock was stepped: reprogram the CPUs whose queues in mask are
// affected. May sleep; clock_was_set_delayed defers it to a work item.
void clock_was_set(unsigned int bases);
void clock_was_set_delayed(void);
void hrtimers_resume_local(void);

// Sleeps until an absolute time or for a relative one; 0 when the time
// came, -EINTR style codes when woken early (the caller checks).
int schedule_hrtimeout_range(ktime_t *expires, u64 delta, hrtimer_mode mode);
int schedule_hrtimeout(ktime_t *expires, hrtimer_mode mode);

struct restart_record;
// A sleep on clockid until rqtp (absolute or relative mode): 0, or the
// restart code when a signal interrupted it (the restart record is set).
long hrtimer_nanosleep(ktime_t rqtp, hrtimer_mode mode, int clockid);
// Copies the time left of an interrupted sleep out in the record's format:
// -ERESTART_RESTARTBLOCK, or -EFAULT.
long nanosleep_copyout(restart_record *restart, timespec64 *ts);

// CPU hot-plug and start-up.
int hrtimers_prepare_cpu(unsigned int cpu);
int hrtimers_cpu_starting(unsigned int cpu);
int hrtimers_cpu_dying(unsigned int cpu);
void hrtimers_init(void);

static inline bool hrtimer_callback_running(const hrtimer *timer)
{
	return READ_ONCE(timer->base->running) == timer;
}
static inline ktime_t hrtimer_cb_get_time(const hrtimer *timer)
{
	return timer->base->get_time();
}
