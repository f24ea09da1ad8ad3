// Reader fast-path switching.
//
// stand-in(kernel/rcu): the grace-period state machine with its deferred
// callbacks; here every enter waits for a grace period of its own and the
// last exit makes the state idle at once. That is safe: a reader that sees
// the idle state early only takes its fast path, and the next writer's
// enter waits for it to leave before the writer looks at the readers.
#include <omvek/rcu_sync.h>
#include <omvek/rcupdate.h>

void rcu_sync_init(rcu_sync *rsp)
{
	rsp->gp_state = RCU_SYNC_IDLE;
	rsp->gp_count = 0;
	spin_lock_init(&rsp->lock);
}

void rcu_sync_enter(rcu_sync *rsp)
{
	spin_lock_irq(&rsp->lock);
	rsp->gp_count++;
	WRITE_ONCE(rsp->gp_state, RCU_SYNC_PASSED);
	spin_unlock_irq(&rsp->lock);
	synchronize_rcu();
}

void rcu_sync_exit(rcu_sync *rsp)
{
	spin_lock_irq(&rsp->lock);
	if (!--rsp->gp_count)
		WRITE_ONCE(rsp->gp_state, RCU_SYNC_IDLE);
	spin_unlock_irq(&rsp->lock);
}

void rcu_sync_dtor(rcu_sync *rsp)
{
	(void)rsp;
}
