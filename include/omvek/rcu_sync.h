// Switching readers between a fast and a slow path: while a writer is
// around (between enter and exit) readers see the state as not idle and take
// their slow path; enter returns only after a grace period, when every
// reader that still saw the idle state has left its fast path.
#pragma once

#include <omvek/compiler.h>
#include <omvek/spinlock.h>

struct rcu_sync {
	int gp_state;		// 0 idle
	int gp_count;		// writers between enter and exit
	spinlock_t lock;
};

#define RCU_SYNC_IDLE 0
#define RCU_SYNC_PASSED 1

void rcu_sync_init(rcu_sync *rsp);
void rcu_sync_enter(rcu_sync *rsp);
void rcu_sync_exit(rcu_sync *rsp);
// Waits for the state's pending work before it is freed.
void rcu_sync_dtor(rcu_sync *rsp);

static inline bool rcu_sync_is_idle(rcu_sync *rsp)
{
	return READ_ONCE(rsp->gp_state) == RCU_SYNC_IDLE;
}
