// Sleepable RCU domains.
//
// stand-in(kernel/rcu): the grace-period machinery (sequence numbers, the
// combining tree, callbacks and their workqueue, expedited grace periods)
// and per-processor counters. Until the scheduler and the other processors
// run, an updater is the only running context, so every reader has left
// its section by the time the updater flips the index: the wait only
// checks that this holds.
#include <omvek/srcu.h>
#include <omvek/slab.h>
#include <omvek/kernel.h>

int init_srcu_struct(srcu_struct *ssp)
{
	ssp->cur_idx = 0;
	ssp->srcu_sup = nullptr;
	ssp->sda = (srcu_data *)kzalloc(sizeof(*ssp->sda), GFP_KERNEL);
	return ssp->sda ? 0 : -ENOMEM;
}

void cleanup_srcu_struct(srcu_struct *ssp)
{
	kfree(ssp->sda);
	ssp->sda = nullptr;
}

int __srcu_read_lock(srcu_struct *ssp)
{
	int idx = READ_ONCE(ssp->cur_idx) & 1;
	WRITE_ONCE(ssp->sda->srcu_lock_count[idx], ssp->sda->srcu_lock_count[idx] + 1);
	barrier();
	return idx;
}

void __srcu_read_unlock(srcu_struct *ssp, int idx)
{
	barrier();
	WRITE_ONCE(ssp->sda->srcu_unlock_count[idx], ssp->sda->srcu_unlock_count[idx] + 1);
}

void synchronize_srcu(srcu_struct *ssp)
{
	for (int flip = 0; flip < 2; flip++) {
		unsigned int idx = READ_ONCE(ssp->cur_idx) & 1;
		WRITE_ONCE(ssp->cur_idx, ssp->cur_idx + 1);
		smp_mb();
		// A reader still inside can only be the caller itself: waiting
		// would never end.
		WARN_ON_ONCE(READ_ONCE(ssp->sda->srcu_lock_count[idx]) !=
			     READ_ONCE(ssp->sda->srcu_unlock_count[idx]));
	}
}
