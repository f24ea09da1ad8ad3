// Per-entity load tracking.
//
// Each record accumulates time in 1024 ns units into sums that lose a factor
// y (y^32 = 1/2) per period of 1024 units; the averages are the sums divided
// by the largest sum the elapsed periods allow, so a record that was always
// running averages its full weight. Decay is one table lookup, a shift and a
// 32x32 multiply; divisions happen only at period boundaries.
#include "pelt.h"

#include <omvek/jiffies.h>
#include <omvek/math64.h>
#include <omvek/sched.h>
#include <omvek/spinlock.h>

#include "sched.h"

u64 decay_load(u64 val, u64 n)
{
	if (unlikely(n > LOAD_AVG_MAX_N))
		return 0;
	u32 local_n = (u32)n;
	// y^n = (1/2)^(n/32) * y^(n%32).
	if (unlikely(local_n >= LOAD_AVG_PERIOD)) {
		val >>= local_n / LOAD_AVG_PERIOD;
		local_n %= LOAD_AVG_PERIOD;
	}
	return sched_mul_u64_u32_shr(val, runnable_avg_yN_inv[local_n], 32);
}

// The contribution of `periods` crossed boundaries: the tail d1 of the
// oldest period decayed by all of them, the full periods in between (the
// limit sum less what lies beyond them, less the newest full period) and the
// head d3 of the current one.
static u32 __accumulate_pelt_segments(u64 periods, u32 d1, u32 d3)
{
	u32 c1 = (u32)decay_load(d1, periods);
	u32 c2 = LOAD_AVG_MAX - (u32)decay_load(LOAD_AVG_MAX, periods) - 1024;
	return c1 + c2 + d3;
}

static u32 accumulate_sum(u64 delta, pelt_avg *sa, unsigned long load, unsigned long runnable, int running)
{
	u32 contrib = (u32)delta;
	u64 periods;

	delta += sa->period_contrib;
	periods = delta / 1024;

	if (periods) {
		sa->load_sum = decay_load(sa->load_sum, periods);
		sa->runnable_sum = decay_load(sa->runnable_sum, periods);
		sa->util_sum = (u32)decay_load((u64)sa->util_sum, periods);

		delta %= 1024;
		if (load)
			contrib = __accumulate_pelt_segments(periods, 1024 - sa->period_contrib, (u32)delta);
	}
	sa->period_contrib = (u32)delta;

	if (load)
		sa->load_sum += (u64)load * contrib;
	if (runnable)
		sa->runnable_sum += ((u64)runnable * contrib) << 10;
	if (running)
		sa->util_sum += contrib << 10;

	return (u32)periods;
}

int ___update_load_sum(u64 now, pelt_avg *sa, unsigned long load, unsigned long runnable, int running)
{
	u64 delta = now - sa->last_update_time;

	// A clock that went backwards (a queue that changed processors, say):
	// restart from now rather than count a huge span.
	if ((s64)delta < 0) {
		sa->last_update_time = now;
		return 0;
	}

	delta >>= 10;
	if (!delta)
		return 0;
	sa->last_update_time += delta << 10;

	// Without load nothing is runnable or running: this keeps a blocked
	// entity, updated while its queue runs, from counting as running.
	if (!load)
		runnable = running = 0;

	if (!accumulate_sum(delta, sa, load, runnable, running))
		return 0;
	return 1;
}

void ___update_load_avg(pelt_avg *sa, unsigned long load)
{
	u32 divider = get_pelt_divider(sa);

	sa->load_avg = (unsigned long)div_u64((u64)load * sa->load_sum, divider);
	sa->runnable_avg = (unsigned long)div_u64(sa->runnable_sum, divider);
	WRITE_ONCE(sa->util_avg, sa->util_sum / divider);
}

static inline unsigned long se_weight(const sched_entity *se)
{
	return se->load.weight;
}

static inline unsigned long se_runnable(const sched_entity *se)
{
	if (!se->my_q)
		return !!se->on_rq;
	return se->runnable_weight;
}

// Fresh averages make the stored estimate stale.
static inline void cfs_se_util_change(pelt_avg *avg)
{
	unsigned int enqueued = avg->util_est.enqueued;
	if (!(enqueued & UTIL_AVG_UNCHANGED))
		return;
	WRITE_ONCE(avg->util_est.enqueued, enqueued & ~UTIL_AVG_UNCHANGED);
}

int __update_load_avg_blocked_se(u64 now, sched_entity *se)
{
	if (___update_load_sum(now, &se->avg, 0, 0, 0)) {
		___update_load_avg(&se->avg, se_weight(se));
		return 1;
	}
	return 0;
}

int __update_load_avg_se(u64 now, cfs_rq *cfs_rq, sched_entity *se)
{
	if (___update_load_sum(now, &se->avg, !!se->on_rq, se_runnable(se), cfs_rq->curr == se)) {
		___update_load_avg(&se->avg, se_weight(se));
		cfs_se_util_change(&se->avg);
		return 1;
	}
	return 0;
}

int __update_load_avg_cfs_rq(u64 now, cfs_rq *cfs_rq)
{
	if (___update_load_sum(now, &cfs_rq->avg, cfs_rq->load.weight, cfs_rq->h_nr_running,
			       cfs_rq->curr != nullptr)) {
		___update_load_avg(&cfs_rq->avg, 1);
		return 1;
	}
	return 0;
}

// ---------------------------------------------------------------------------
// Queues and the entities on them.

u64 cfs_rq_clock_pelt(cfs_rq *cfs_rq)
{
	// stand-in(kernel/sched): group bandwidth; no queue is ever throttled,
	// so no throttled time is taken off.
	return rq_clock_pelt(cfs_rq->rq);
}

u64 cfs_rq_last_update_time(cfs_rq *cfs_rq)
{
	u64 last, copy;
	do {
		copy = READ_ONCE(cfs_rq->last_update_time_copy);
		barrier();
		last = READ_ONCE(cfs_rq->avg.last_update_time);
	} while (last != copy);
	return last;
}

// var -= val, stopping at 0.
template <typename T, typename U>
static inline void sub_positive(T *var, U val)
{
	T v = READ_ONCE(*var);
	T res = v - (T)val;
	if (res > v)
		res = 0;
	WRITE_ONCE(*var, res);
}

// After averages were changed directly, no sum may fall below what its
// average implies, or the next decay would drop the average to nothing.
static void cfs_rq_floor_sums(cfs_rq *cfs_rq)
{
	pelt_avg *sa = &cfs_rq->avg;
	if (sa->util_sum < sa->util_avg * PELT_MIN_DIVIDER)
		sa->util_sum = (u32)(sa->util_avg * PELT_MIN_DIVIDER);
	if (sa->load_sum < (u64)sa->load_avg * PELT_MIN_DIVIDER)
		sa->load_sum = (u64)sa->load_avg * PELT_MIN_DIVIDER;
	if (sa->runnable_sum < (u64)sa->runnable_avg * PELT_MIN_DIVIDER)
		sa->runnable_sum = (u64)sa->runnable_avg * PELT_MIN_DIVIDER;
}

static inline void add_tg_cfs_propagate(cfs_rq *cfs_rq, long runnable_sum)
{
	cfs_rq->propagate = 1;
	cfs_rq->prop_runnable_sum += runnable_sum;
}

// Takes in the load that remote processors handed over and brings the
// queue's own sums up to now; returns whether anything changed.
static int update_cfs_rq_load_avg(u64 now, cfs_rq *cfs_rq)
{
	pelt_avg *sa = &cfs_rq->avg;
	int decayed = 0;

	if (cfs_rq->removed.nr) {
		unsigned long removed_load, removed_util, removed_runnable;
		u32 divider = get_pelt_divider(sa);
		{
			spin_lock_guard g(&cfs_rq->removed.lock);
			removed_util = cfs_rq->removed.util_avg;
			removed_load = cfs_rq->removed.load_avg;
			removed_runnable = cfs_rq->removed.runnable_avg;
			cfs_rq->removed.util_avg = 0;
			cfs_rq->removed.load_avg = 0;
			cfs_rq->removed.runnable_avg = 0;
			cfs_rq->removed.nr = 0;
		}

		sub_positive(&sa->load_avg, removed_load);
		sub_positive(&sa->load_sum, (u64)removed_load * divider);
		sub_positive(&sa->util_avg, removed_util);
		sub_positive(&sa->util_sum, removed_util * divider);
		sub_positive(&sa->runnable_avg, removed_runnable);
		sub_positive(&sa->runnable_sum, (u64)removed_runnable * divider);
		cfs_rq_floor_sums(cfs_rq);

		add_tg_cfs_propagate(cfs_rq, -(long)(((u64)removed_runnable * divider) >> 10));
		decayed = 1;
	}

	decayed |= __update_load_avg_cfs_rq(now, cfs_rq);
	smp_wmb();
	cfs_rq->last_update_time_copy = sa->last_update_time;
	return decayed;
}

void attach_entity_load_avg(cfs_rq *cfs_rq, sched_entity *se)
{
	u32 divider = get_pelt_divider(&cfs_rq->avg);

	// The entity joins the queue's current period, so that both decay
	// in step from now on.
	se->avg.last_update_time = cfs_rq->avg.last_update_time;
	se->avg.period_contrib = cfs_rq->avg.period_contrib;

	se->avg.util_sum = (u32)(se->avg.util_avg * divider);
	se->avg.runnable_sum = (u64)se->avg.runnable_avg * divider;
	se->avg.load_sum = (u64)se->avg.load_avg * divider;
	if (se_weight(se) < se->avg.load_sum)
		se->avg.load_sum = div_u64(se->avg.load_sum, (u32)se_weight(se));
	else
		se->avg.load_sum = 1;

	cfs_rq->avg.load_avg += se->avg.load_avg;
	cfs_rq->avg.load_sum += (u64)se_weight(se) * se->avg.load_sum;
	cfs_rq->avg.util_avg += se->avg.util_avg;
	cfs_rq->avg.util_sum += se->avg.util_sum;
	cfs_rq->avg.runnable_avg += se->avg.runnable_avg;
	cfs_rq->avg.runnable_sum += se->avg.runnable_sum;

	add_tg_cfs_propagate(cfs_rq, (long)se->avg.load_sum);
	// stand-in(kernel/sched): frequency governor; nobody listens yet.
}

void detach_entity_load_avg(cfs_rq *cfs_rq, sched_entity *se)
{
	sub_positive(&cfs_rq->avg.load_avg, se->avg.load_avg);
	sub_positive(&cfs_rq->avg.load_sum, (u64)se_weight(se) * se->avg.load_sum);
	sub_positive(&cfs_rq->avg.util_avg, se->avg.util_avg);
	sub_positive(&cfs_rq->avg.util_sum, se->avg.util_sum);
	sub_positive(&cfs_rq->avg.runnable_avg, se->avg.runnable_avg);
	sub_positive(&cfs_rq->avg.runnable_sum, se->avg.runnable_sum);
	cfs_rq_floor_sums(cfs_rq);

	add_tg_cfs_propagate(cfs_rq, -(long)se->avg.load_sum);
}

void update_load_avg(cfs_rq *cfs_rq, sched_entity *se, int flags)
{
	u64 now = cfs_rq_clock_pelt(cfs_rq);

	if (se->avg.last_update_time && !(flags & SKIP_AGE_LOAD))
		__update_load_avg_se(now, cfs_rq, se);

	update_cfs_rq_load_avg(now, cfs_rq);
	// stand-in(kernel/sched): task groups; without them no entity has a
	// queue of its own, so nothing propagates up, no group total load is
	// kept and the frequency governor is not told.

	if (!se->avg.last_update_time && (flags & DO_ATTACH))
		attach_entity_load_avg(cfs_rq, se);
	else if (flags & DO_DETACH)
		detach_entity_load_avg(cfs_rq, se);
}

void remove_entity_load_avg(sched_entity *se)
{
	cfs_rq *cfs_rq = se->cfs_rq;
	u64 last_update_time = cfs_rq_last_update_time(cfs_rq);

	// The queue's lock is not held: bring the entity to the queue's last
	// update as blocked and let the queue's next update take it out.
	__update_load_avg_blocked_se(last_update_time, se);

	spin_lock_irqsave_guard g(&cfs_rq->removed.lock);
	++cfs_rq->removed.nr;
	cfs_rq->removed.util_avg += se->avg.util_avg;
	cfs_rq->removed.load_avg += se->avg.load_avg;
	cfs_rq->removed.runnable_avg += se->avg.runnable_avg;
}

void attach_entity_cfs_rq(sched_entity *se)
{
	cfs_rq *cfs_rq = se->cfs_rq;
	update_load_avg(cfs_rq, se, 0);
	attach_entity_load_avg(cfs_rq, se);
}

void detach_entity_cfs_rq(sched_entity *se)
{
	cfs_rq *cfs_rq = se->cfs_rq;
	update_load_avg(cfs_rq, se, 0);
	detach_entity_load_avg(cfs_rq, se);
}

void init_entity_runnable_average(sched_entity *se)
{
	pelt_avg *sa = &se->avg;
	*sa = pelt_avg{};
	// A new task counts as fully loaded until its history says otherwise.
	if (!se->my_q)
		sa->load_avg = se_weight(se);
}

void post_init_entity_util_avg(task_struct *p)
{
	sched_entity *se = &p->se;
	cfs_rq *cfs_rq = se->cfs_rq;
	pelt_avg *sa = &se->avg;
	long cap = (long)(SCHED_CAPACITY_SCALE - cfs_rq->avg.util_avg) / 2;

	// A task of another class only starts its clock: it may switch to the
	// fair class later, and must not count the time before.
	if (p->class_ptr != &fair_class) {
		sa->last_update_time = cfs_rq_clock_pelt(cfs_rq);
		return;
	}

	if (cap > 0) {
		if (cfs_rq->avg.util_avg != 0) {
			u64 util = (u64)cfs_rq->avg.util_avg * se_weight(se);
			sa->util_avg = (unsigned long)div_u64(util, (u32)(cfs_rq->avg.load_avg + 1));
			if (sa->util_avg > (unsigned long)cap)
				sa->util_avg = (unsigned long)cap;
		} else {
			sa->util_avg = (unsigned long)cap;
		}
	}
	sa->runnable_avg = sa->util_avg;
}

// The root queue's load is its own hierarchical load; a task's share of it
// is its part of the queue's load average. Recomputed at most once a tick.
unsigned long task_h_load(task_struct *p)
{
	cfs_rq *cfs_rq = p->se.cfs_rq;
	// stand-in(kernel/sched): task groups; every task is queued on its
	// processor's root queue, so the walk down the hierarchy is one step.
	if (cfs_rq->last_h_load_update != jiffies) {
		cfs_rq->h_load = cfs_rq->avg.load_avg;
		cfs_rq->last_h_load_update = jiffies;
	}
	return (unsigned long)div64_u64((u64)p->se.avg.load_avg * cfs_rq->h_load, cfs_rq->avg.load_avg + 1);
}

void set_task_rq_fair(sched_entity *se, cfs_rq *prev, cfs_rq *next)
{
	if (!se->avg.last_update_time || !prev)
		return;
	u64 p_last_update_time = cfs_rq_last_update_time(prev);
	u64 n_last_update_time = cfs_rq_last_update_time(next);
	__update_load_avg_blocked_se(p_last_update_time, se);
	se->avg.last_update_time = n_last_update_time;
}

// ---------------------------------------------------------------------------
// Utilisation estimate.

static inline unsigned long task_util(task_struct *p)
{
	return READ_ONCE(p->se.avg.util_avg);
}

static inline unsigned long _task_util_est(task_struct *p)
{
	util_est ue = p->se.avg.util_est;
	unsigned int enq = ue.enqueued & ~UTIL_AVG_UNCHANGED;
	return ue.ewma > enq ? ue.ewma : enq;
}

void util_est_enqueue(cfs_rq *cfs_rq, task_struct *p)
{
	unsigned int enqueued = cfs_rq->avg.util_est.enqueued;
	enqueued += (unsigned int)_task_util_est(p);
	WRITE_ONCE(cfs_rq->avg.util_est.enqueued, enqueued);
}

void util_est_dequeue(cfs_rq *cfs_rq, task_struct *p)
{
	unsigned int enqueued = cfs_rq->avg.util_est.enqueued;
	sub_positive(&enqueued, (unsigned int)_task_util_est(p));
	WRITE_ONCE(cfs_rq->avg.util_est.enqueued, enqueued);
}

static inline bool within_margin(int value, int margin)
{
	return (unsigned int)(value + margin - 1) < (unsigned int)(2 * margin - 1);
}

void util_est_update(cfs_rq *cfs_rq, task_struct *p, bool task_sleep)
{
	(void)cfs_rq;
	if (!task_sleep)
		return;

	util_est ue = p->se.avg.util_est;
	// Nothing new since the last store: the average was not recomputed.
	if (ue.enqueued & UTIL_AVG_UNCHANGED)
		return;

	unsigned int last_enqueued = ue.enqueued;
	unsigned int u = (unsigned int)task_util(p);
	ue.enqueued = u;

	if (ue.ewma < u) {
		// Fast rise: a task that grew is believed at once.
		ue.ewma = u;
		goto done;
	}

	if (within_margin((int)u - (int)ue.ewma, UTIL_EST_MARGIN)) {
		if (!within_margin((int)last_enqueued - (int)u, UTIL_EST_MARGIN))
			goto done;
		return;
	}

	if (u > SCHED_CAPACITY_SCALE)
		return;
	// A task that waited to run looks smaller than it is: keep the
	// average rather than learn the shrunken value.
	if (u + UTIL_EST_MARGIN < READ_ONCE(p->se.avg.runnable_avg))
		goto done;

	ue.ewma = (3 * ue.ewma + u) / 4;
done:
	ue.enqueued |= UTIL_AVG_UNCHANGED;
	p->se.avg.util_est = ue;
}
