// Freezing queues (no new requests enter; wait until every one left) and
// quiescing them (requests queue up but are not dispatched).
#include "blk.h"
#include <omvek/bug.h>
#include <omvek/rculist.h>
#include <omvek/sched.h>

void blk_freeze_queue_start(request_queue *q)
{
	mutex_lock(&q->mq_freeze_lock);
	if (++q->freeze_depth == 1) {
		percpu_ref_kill(&q->usage_counter);
		mutex_unlock(&q->mq_freeze_lock);
		// Queued requests must reach the driver to be able to complete.
		if (queue_is_mq(q))
			blk_mq_run_hw_queues(q, false);
	} else {
		mutex_unlock(&q->mq_freeze_lock);
	}
}

void blk_mq_freeze_queue_wait(request_queue *q)
{
	wait_event(q->mq_freeze_wq, percpu_ref_is_zero(&q->usage_counter));
}

long blk_mq_freeze_queue_wait_timeout(request_queue *q, unsigned long timeout)
{
	long left = (long)timeout;
	wait_entry wait;
	init_wait_entry(&wait, 0);
	for (;;) {
		prepare_to_wait_event(&q->mq_freeze_wq, &wait, TASK_UNINTERRUPTIBLE);
		if (percpu_ref_is_zero(&q->usage_counter)) {
			if (!left)
				left = 1;
			break;
		}
		if (!left)
			break;
		left = schedule_timeout(left);
	}
	finish_wait(&q->mq_freeze_wq, &wait);
	return left;
}

void blk_freeze_queue(request_queue *q)
{
	blk_freeze_queue_start(q);
	blk_mq_freeze_queue_wait(q);
}

void blk_mq_freeze_queue(request_queue *q)
{
	blk_freeze_queue(q);
}

void __blk_mq_unfreeze_queue(request_queue *q, bool force_atomic)
{
	mutex_lock(&q->mq_freeze_lock);
	if (force_atomic)
		q->usage_counter.force_atomic = true;
	if (WARN_ON_ONCE(q->freeze_depth <= 0)) {
		mutex_unlock(&q->mq_freeze_lock);
		return;
	}
	if (--q->freeze_depth == 0) {
		percpu_ref_resurrect(&q->usage_counter);
		wake_up_all(&q->mq_freeze_wq);
	}
	mutex_unlock(&q->mq_freeze_lock);
}

void blk_mq_unfreeze_queue(request_queue *q)
{
	__blk_mq_unfreeze_queue(q, false);
}

void blk_mq_quiesce_queue_nowait(request_queue *q)
{
	unsigned long flags;
	spin_lock_irqsave(&q->queue_lock, flags);
	if (!q->quiesce_depth++)
		blk_queue_flag_set(queue_quiesced, q);
	spin_unlock_irqrestore(&q->queue_lock, flags);
}

void blk_mq_wait_quiesce_done(blk_mq_tag_set *set)
{
	if (set->flags & mq_blocking)
		synchronize_srcu(set->srcu);
	else
		synchronize_rcu();
}

void blk_mq_quiesce_queue(request_queue *q)
{
	blk_mq_quiesce_queue_nowait(q);
	if (queue_is_mq(q))
		blk_mq_wait_quiesce_done(q->tag_set);
}

void blk_mq_unquiesce_queue(request_queue *q)
{
	bool run_queue = false;
	unsigned long flags;
	spin_lock_irqsave(&q->queue_lock, flags);
	if (WARN_ON_ONCE(q->quiesce_depth <= 0)) {
		;
	} else if (!--q->quiesce_depth) {
		blk_queue_flag_clear(queue_quiesced, q);
		run_queue = true;
	}
	spin_unlock_irqrestore(&q->queue_lock, flags);
	// What was queued meanwhile goes out now.
	if (run_queue)
		blk_mq_run_hw_queues(q, true);
}

void blk_mq_quiesce_tagset(blk_mq_tag_set *set)
{
	request_queue *q;
	rcu_read_lock();
	list_for_each_entry_rcu(q, &set->tag_list, tag_set_link)
		if (!blk_queue_flag_test(queue_skip_tagset_quiesce, q))
			blk_mq_quiesce_queue_nowait(q);
	rcu_read_unlock();
	blk_mq_wait_quiesce_done(set);
}

void blk_mq_unquiesce_tagset(blk_mq_tag_set *set)
{
	request_queue *q;
	rcu_read_lock();
	list_for_each_entry_rcu(q, &set->tag_list, tag_set_link)
		if (!blk_queue_flag_test(queue_skip_tagset_quiesce, q))
			blk_mq_unquiesce_queue(q);
	rcu_read_unlock();
}
