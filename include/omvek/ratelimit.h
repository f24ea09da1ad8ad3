// Rate limiting of events, in practice log messages: at most `burst` events
// per `interval` ticks; refused events are counted and their number is
// reported when the next interval starts.
#pragma once

#include <omvek/types.h>
#include <omvek/spinlock.h>
#include <omvek/kernel.h>

// Do not report suppressed events from ___ratelimit; the owner reports
// them itself when it releases the state.
constexpr unsigned int ratelimit_msg_on_release = 0x1;

constexpr int default_ratelimit_interval = 5 * HZ;
constexpr int default_ratelimit_burst = 10;

struct ratelimit_state {
	spinlock_t lock;   // guards the fields below; only ever tried
	int interval;      // ticks; 0 turns limiting off
	int burst;         // events allowed per interval
	int printed;       // events allowed in the current interval
	int missed;        // events refused since the last report
	unsigned int begin; // tick at which the interval began; 0 = not yet
	unsigned int flags;
};
static_assert(offsetof(ratelimit_state, interval) == sizeof(spinlock_t));
static_assert(offsetof(ratelimit_state, burst) == offsetof(ratelimit_state, interval) + 4);
static_assert(offsetof(ratelimit_state, printed) == offsetof(ratelimit_state, burst) + 4);
static_assert(offsetof(ratelimit_state, missed) == offsetof(ratelimit_state, printed) + 4);
static_assert(offsetof(ratelimit_state, begin) == offsetof(ratelimit_state, missed) + 4);
static_assert(offsetof(ratelimit_state, flags) == offsetof(ratelimit_state, begin) + 4);

#define RATELIMIT_STATE_INIT(name, interval_init, burst_init) \
	{ .lock = __SPIN_LOCK_UNLOCKED(name.lock), .interval = (interval_init), \
	  .burst = (burst_init), .printed = 0, .missed = 0, .begin = 0, .flags = 0 }

#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
	ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

static inline void ratelimit_state_init(ratelimit_state *rs, int interval, int burst)
{
	spin_lock_init(&rs->lock);
	rs->interval = interval;
	rs->burst = burst;
	rs->printed = 0;
	rs->missed = 0;
	rs->begin = 0;
	rs->flags = 0;
}

static inline void ratelimit_set_flags(ratelimit_state *rs, unsigned int flags)
{
	rs->flags = flags;
}

// 1 when the event may happen now, 0 when it is suppressed. Never spins:
// while another context holds the state the event is refused uncounted.
// func names the caller in the "callbacks suppressed" report.
int ___ratelimit(ratelimit_state *rs, const char *func);

#define __ratelimit(state) ___ratelimit(state, __func__)
