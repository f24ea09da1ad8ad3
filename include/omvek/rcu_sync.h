// Switching readers between a fast and a slow path: while a writer is
// around (between enter and exit) readers see the state as not idle and take
// their slow path; enter returns only after a grace period, when every
// reader that still saw the idle state has left its fast path. The state
// goes back to idle one grace period after the last exit, through the
// record's own callback, and enter/exit cycles within one grace period are
// merged.
#pragma once

#include <omvek/compiler.h>
#include <omvek/wait.h>
#include <omvek/rcupdate.h>

#define SYNC_IDLE 0
#define SYNC_ENTER 1
#define SYNC_PASSED 2
#define SYNC_EXIT 3
#define SYNC_REPLAY 4

struct rcu_sync {
	int sync_state;
	int writer_count;	// writers between enter and exit
	waitqueue_head gp_wait;	// its lock guards the two fields above
	rcu_head cb;
};

void rcu_sync_init(rcu_sync *rsp);
// Starts in slow mode without waiting; only before any reader runs.
void rcu_sync_enter_start(rcu_sync *rsp);
// May sleep.
void rcu_sync_enter(rcu_sync *rsp);
// Does not sleep.
void rcu_sync_exit(rcu_sync *rsp);
// Waits for the record's pending callback before it is freed.
void rcu_sync_dtor(rcu_sync *rsp);

// Readers: idle means the fast path may be used.
static inline bool rcu_sync_is_idle(rcu_sync *rsp)
{
	return !READ_ONCE(rsp->sync_state);
}
