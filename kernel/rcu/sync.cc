// Reader fast-path switching: the state machine idle -> enter -> passed ->
// exit -> idle, driven by writers and by the record's own RCU callback, with
// replay merging exit/enter/exit cycles that fall within one grace period.
#include <omvek/rcu_sync.h>
#include <omvek/rcupdate.h>
#include <omvek/string.h>
#include <omvek/bug.h>

void rcu_sync_init(rcu_sync *rsp)
{
	memset(rsp, 0, sizeof(*rsp));
	init_waitqueue_head(&rsp->gp_wait);
}

void rcu_sync_enter_start(rcu_sync *rsp)
{
	rsp->writer_count++;
	rsp->sync_state = SYNC_PASSED;
}

// Runs after a grace period (or directly after synchronize_rcu in enter).
static void rcu_sync_func(rcu_head *rhp)
{
	rcu_sync *rsp = container_of(rhp, rcu_sync, cb);
	WARN_ON_ONCE(READ_ONCE(rsp->sync_state) == SYNC_IDLE);
	WARN_ON_ONCE(READ_ONCE(rsp->sync_state) == SYNC_PASSED);
	unsigned long flags;
	spin_lock_irqsave(&rsp->gp_wait.lock, flags);
	bool wake = false;
	if (rsp->writer_count) {
		// A writer entered meanwhile: readers stay on the slow path and
		// the grace period just ended serves that writer.
		WRITE_ONCE(rsp->sync_state, SYNC_PASSED);
		wake = true;
	} else if (rsp->sync_state == SYNC_REPLAY) {
		WRITE_ONCE(rsp->sync_state, SYNC_EXIT);
		call_rcu_hurry(&rsp->cb, rcu_sync_func);
	} else {
		WRITE_ONCE(rsp->sync_state, SYNC_IDLE);
	}
	spin_unlock_irqrestore(&rsp->gp_wait.lock, flags);
	if (wake)
		wake_up_all(&rsp->gp_wait);
}

void rcu_sync_enter(rcu_sync *rsp)
{
	spin_lock_irq(&rsp->gp_wait.lock);
	int gp_state = rsp->sync_state;
	if (gp_state == SYNC_IDLE) {
		WRITE_ONCE(rsp->sync_state, SYNC_ENTER);
		WARN_ON_ONCE(rsp->writer_count);
	}
	rsp->writer_count++;
	spin_unlock_irq(&rsp->gp_wait.lock);
	if (gp_state == SYNC_IDLE) {
		synchronize_rcu();
		rcu_sync_func(&rsp->cb);
		return;
	}
	wait_event(rsp->gp_wait, READ_ONCE(rsp->sync_state) >= SYNC_PASSED);
}

void rcu_sync_exit(rcu_sync *rsp)
{
	WARN_ON_ONCE(READ_ONCE(rsp->sync_state) == SYNC_IDLE);
	WARN_ON_ONCE(READ_ONCE(rsp->writer_count) == 0);
	spin_lock_irq(&rsp->gp_wait.lock);
	if (!--rsp->writer_count) {
		if (rsp->sync_state == SYNC_PASSED) {
			WRITE_ONCE(rsp->sync_state, SYNC_EXIT);
			call_rcu_hurry(&rsp->cb, rcu_sync_func);
		} else if (rsp->sync_state == SYNC_EXIT) {
			WRITE_ONCE(rsp->sync_state, SYNC_REPLAY);
		}
	}
	spin_unlock_irq(&rsp->gp_wait.lock);
}

void rcu_sync_dtor(rcu_sync *rsp)
{
	WARN_ON_ONCE(READ_ONCE(rsp->writer_count));
	WARN_ON_ONCE(READ_ONCE(rsp->sync_state) == SYNC_PASSED);
	spin_lock_irq(&rsp->gp_wait.lock);
	if (rsp->sync_state == SYNC_REPLAY)
		WRITE_ONCE(rsp->sync_state, SYNC_EXIT);
	int gp_state = rsp->sync_state;
	spin_unlock_irq(&rsp->gp_wait.lock);
	if (gp_state != SYNC_IDLE) {
		rcu_barrier();
		WARN_ON_ONCE(READ_ONCE(rsp->sync_state) != SYNC_IDLE);
	}
}
