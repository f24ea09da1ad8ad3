// The fair scheduling class: earliest eligible virtual deadline first.
//
// Every entity earns virtual time in inverse proportion to its weight. The
// queue keeps the weighted average V of its entities' virtual runtimes as a
// sum of keys relative to min_vruntime, so that V and the eligibility test
// (vruntime <= V) cost no division per update. An entity asks for a slice of
// service at a time; its virtual deadline is where that request ends, and
// among the eligible entities the one with the earliest deadline runs. The
// timeline is a red-black tree ordered by vruntime and augmented with the
// smallest deadline of every subtree, which makes the pick logarithmic.
//
// Every operation runs with the run-queue lock of the queue's processor held
// and interrupts off.
#include <omvek/bitops.h>
#include <omvek/bug.h>
#include <omvek/kernel.h>
#include <omvek/math64.h>
#include <omvek/percpu.h>
#include <omvek/printk.h>
#include <omvek/rbtree_augmented.h>
#include <omvek/sched.h>

#include "pelt.h"
#include "sched.h"

// ---------------------------------------------------------------------------
// Settings.

// The slice is scaled by 1 + log2(processors, at most 8): with more
// processors each task waits less for its turn, so it may run longer.
static const u64 normalized_sysctl_sched_base_slice = 700000ull;
static const unsigned int sysctl_sched_tunable_scaling = 1;
u64 sysctl_sched_base_slice = 700000ull;
unsigned int sysctl_sched_child_runs_first;

// One tick in nanoseconds: the least lag limit.
static const u64 TICK_NSEC = 10000000ull;

static unsigned int get_update_sysctl_factor(void)
{
	unsigned int cpus = min_t(unsigned int, num_online_cpus(), 8u);
	switch (sysctl_sched_tunable_scaling) {
	case 0:
		return 1;
	case 2:
		return cpus;
	default:
		return 1 + (unsigned int)(cpus ? fls(cpus) - 1 : 0);
	}
}

void update_sysctl(void)
{
	sysctl_sched_base_slice = get_update_sysctl_factor() * normalized_sysctl_sched_base_slice;
}

void init_sched_fair_class(void)
{
	update_sysctl();
}

void init_cfs_rq(cfs_rq *cfs_rq)
{
	cfs_rq->tasks_timeline = RB_ROOT_CACHED;
	// Start just below zero so that wrapping comparisons are exercised
	// from the first minute on.
	cfs_rq->min_vruntime = (u64)(-(1ll << 20));
	spin_lock_init(&cfs_rq->removed.lock);
	INIT_LIST_HEAD(&cfs_rq->leaf_cfs_rq_list);
}

// ---------------------------------------------------------------------------
// Entities and their queues.

static inline rq *rq_of(cfs_rq *cfs_rq)
{
	return cfs_rq->rq;
}

static inline task_struct *task_of(sched_entity *se)
{
	return container_of(se, task_struct, se);
}

static inline bool entity_is_task(const sched_entity *se)
{
	return !se->my_q;
}

static inline cfs_rq *cfs_rq_of(sched_entity *se)
{
	return se->cfs_rq;
}

static inline cfs_rq *group_cfs_rq(sched_entity *se)
{
	return se->my_q;
}

static inline sched_entity *parent_entity(sched_entity *se)
{
	return se->parent;
}

#define for_each_sched_entity(se) for (; se; se = (se)->parent)

static inline bool task_has_idle_policy(task_struct *p)
{
	return p->policy == SCHED_IDLE;
}

static inline int cfs_rq_is_idle(cfs_rq *cfs_rq)
{
	return cfs_rq->idle;
}

static inline int se_is_idle(sched_entity *se)
{
	if (entity_is_task(se))
		return task_has_idle_policy(task_of(se));
	return cfs_rq_is_idle(group_cfs_rq(se));
}

static inline void se_update_runnable(sched_entity *se)
{
	if (!entity_is_task(se))
		se->runnable_weight = se->my_q->h_nr_running;
}

// stand-in(kernel/sched): task groups; a group entity's weight follows its
// group's shares once groups exist.
static inline void update_cfs_group(sched_entity *se)
{
	(void)se;
}

// The running fair entity at the bottom of the processor's hierarchy, or
// null when no fair task runs.
static sched_entity *running_fair_se(rq *rq)
{
	sched_entity *se = rq->cfs.curr;
	while (se && se->my_q && se->my_q->curr)
		se = se->my_q->curr;
	return se;
}

// ---------------------------------------------------------------------------
// Virtual time.

static inline s64 entity_key(cfs_rq *cfs_rq, sched_entity *se)
{
	return (s64)(se->vruntime - cfs_rq->min_vruntime);
}

static void avg_vruntime_add(cfs_rq *cfs_rq, sched_entity *se)
{
	unsigned long weight = se->load.weight;
	cfs_rq->avg_vruntime += entity_key(cfs_rq, se) * (s64)weight;
	cfs_rq->avg_load += weight;
}

static void avg_vruntime_sub(cfs_rq *cfs_rq, sched_entity *se)
{
	unsigned long weight = se->load.weight;
	cfs_rq->avg_vruntime -= entity_key(cfs_rq, se) * (s64)weight;
	cfs_rq->avg_load -= weight;
}

// min_vruntime moved forward by delta: every key shrinks by delta.
static inline void avg_vruntime_update(cfs_rq *cfs_rq, s64 delta)
{
	cfs_rq->avg_vruntime -= (s64)cfs_rq->avg_load * delta;
}

u64 avg_vruntime(cfs_rq *cfs_rq)
{
	sched_entity *curr = cfs_rq->curr;
	s64 avg = cfs_rq->avg_vruntime;
	s64 load = (s64)cfs_rq->avg_load;

	if (curr && curr->on_rq) {
		unsigned long weight = curr->load.weight;
		avg += entity_key(cfs_rq, curr) * (s64)weight;
		load += weight;
	}
	if (load) {
		// Round towards minus infinity, so that an entity at V is
		// eligible by the cross-multiplied test too.
		if (avg < 0)
			avg -= (load - 1);
		avg = div64_s64(avg, load);
	}
	return cfs_rq->min_vruntime + (u64)avg;
}

// The service the entity is owed (positive) or got in excess (negative),
// bounded by what two slices or a tick may account for.
static s64 entity_lag(u64 avruntime, sched_entity *se)
{
	s64 vlag = (s64)(avruntime - se->vruntime);
	s64 limit = (s64)calc_delta_fair(max_t(u64, 2 * se->slice, TICK_NSEC), se);
	return clamp(vlag, -limit, limit);
}

static void update_entity_lag(cfs_rq *cfs_rq, sched_entity *se)
{
	se->lag = entity_lag(avg_vruntime(cfs_rq), se);
}

// Eligible when vruntime <= V, tested as key * load <= sum so that no
// division rounds the answer.
int entity_eligible(cfs_rq *cfs_rq, sched_entity *se)
{
	sched_entity *curr = cfs_rq->curr;
	s64 avg = cfs_rq->avg_vruntime;
	s64 load = (s64)cfs_rq->avg_load;

	if (curr && curr->on_rq) {
		unsigned long weight = curr->load.weight;
		avg += entity_key(cfs_rq, curr) * (s64)weight;
		load += weight;
	}
	return avg >= entity_key(cfs_rq, se) * load;
}

static inline u64 min_vruntime(u64 min_vruntime, u64 vruntime)
{
	if ((s64)(vruntime - min_vruntime) < 0)
		min_vruntime = vruntime;
	return min_vruntime;
}

static sched_entity *__pick_first_entity(cfs_rq *cfs_rq);

void update_min_vruntime(cfs_rq *cfs_rq)
{
	sched_entity *se = __pick_first_entity(cfs_rq);
	sched_entity *curr = cfs_rq->curr;
	u64 vruntime = cfs_rq->min_vruntime;

	if (curr) {
		if (curr->on_rq)
			vruntime = curr->vruntime;
		else
			curr = nullptr;
	}
	if (se) {
		if (!curr)
			vruntime = se->vruntime;
		else
			vruntime = min_vruntime(vruntime, se->vruntime);
	}

	// Only forward: keys stay small and the sums keep fitting 64 bits.
	s64 delta = (s64)(vruntime - cfs_rq->min_vruntime);
	if (delta > 0) {
		avg_vruntime_update(cfs_rq, delta);
		cfs_rq->min_vruntime = vruntime;
	}
}

// ---------------------------------------------------------------------------
// The timeline.

static inline sched_entity *__node_2_se(rbtree_node *node)
{
	return rb_entry(node, sched_entity, run_node);
}

static inline bool entity_before(const sched_entity *a, const sched_entity *b)
{
	return (s64)(a->vruntime - b->vruntime) < 0;
}

#define deadline_gt(field, lse, rse) ((s64)((lse)->field - (rse)->field) > 0)

// The smallest deadline of the node's subtree, from its own and its
// children's stored values.
static inline u64 min_deadline_compute(sched_entity *se)
{
	u64 min = se->deadline;
	if (se->run_node.rb_left) {
		sched_entity *l = __node_2_se(se->run_node.rb_left);
		if ((s64)(min - l->min_deadline) > 0)
			min = l->min_deadline;
	}
	if (se->run_node.rb_right) {
		sched_entity *r = __node_2_se(se->run_node.rb_right);
		if ((s64)(min - r->min_deadline) > 0)
			min = r->min_deadline;
	}
	return min;
}

static void min_deadline_cb_propagate(rbtree_node *rb, rbtree_node *stop)
{
	while (rb != stop) {
		sched_entity *se = __node_2_se(rb);
		u64 min = min_deadline_compute(se);
		if (se->min_deadline == min)
			break;
		se->min_deadline = min;
		rb = rb_parent(rb);
	}
}

static void min_deadline_cb_copy(rbtree_node *rb_old, rbtree_node *rb_new)
{
	__node_2_se(rb_new)->min_deadline = __node_2_se(rb_old)->min_deadline;
}

static void min_deadline_cb_rotate(rbtree_node *rb_old, rbtree_node *rb_new)
{
	sched_entity *old = __node_2_se(rb_old);
	sched_entity *n = __node_2_se(rb_new);
	n->min_deadline = old->min_deadline;
	old->min_deadline = min_deadline_compute(old);
}

static const rbtree_augment_ops min_deadline_cb = {
	.propagate = min_deadline_cb_propagate,
	.copy = min_deadline_cb_copy,
	.rotate = min_deadline_cb_rotate,
};

static void __enqueue_entity(cfs_rq *cfs_rq, sched_entity *se)
{
	avg_vruntime_add(cfs_rq, se);
	se->min_deadline = se->deadline;

	rbtree_node **link = &cfs_rq->tasks_timeline.rb_root.rb_node;
	rbtree_node *parent = nullptr;
	bool leftmost = true;
	while (*link) {
		parent = *link;
		sched_entity *entry = __node_2_se(parent);
		// The new deadline can only lower the subtree minima on the way.
		if (deadline_gt(min_deadline, entry, se))
			entry->min_deadline = se->deadline;
		if (entity_before(se, entry)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(&se->run_node, parent, link);
	rb_insert_augmented_cached(&se->run_node, &cfs_rq->tasks_timeline, leftmost, &min_deadline_cb);
}

static void __dequeue_entity(cfs_rq *cfs_rq, sched_entity *se)
{
	rb_erase_augmented_cached(&se->run_node, &cfs_rq->tasks_timeline, &min_deadline_cb);
	avg_vruntime_sub(cfs_rq, se);
}

static sched_entity *__pick_first_entity(cfs_rq *cfs_rq)
{
	rbtree_node *left = cfs_rq->tasks_timeline.rb_leftmost;
	return left ? __node_2_se(left) : nullptr;
}

// The eligible entity with the earliest deadline, or null when the walk
// finds none. The left subtree of an eligible node is wholly eligible, so
// its min_deadline stands for all of it; only one such subtree has to be
// searched afterwards.
static sched_entity *__pick_eevdf(cfs_rq *cfs_rq)
{
	rbtree_node *node = cfs_rq->tasks_timeline.rb_root.rb_node;
	sched_entity *curr = cfs_rq->curr;
	sched_entity *best = nullptr;
	sched_entity *best_left = nullptr;

	if (curr && (!curr->on_rq || !entity_eligible(cfs_rq, curr)))
		curr = nullptr;
	best = curr;

	// Run to parity: a running entity keeps the processor until it has
	// renewed its request (lag holds the deadline it was picked with).
	if (curr && curr->lag == (s64)curr->deadline)
		return curr;

	while (node) {
		sched_entity *se = __node_2_se(node);

		if (!entity_eligible(cfs_rq, se)) {
			node = node->rb_left;
			continue;
		}
		if (!best || deadline_gt(deadline, best, se))
			best = se;

		if (node->rb_left) {
			sched_entity *left = __node_2_se(node->rb_left);
			if (!best_left || deadline_gt(min_deadline, best_left, left))
				best_left = left;
			// The earliest deadline of this subtree lies left.
			if (left->min_deadline == se->min_deadline)
				break;
		}
		// Nothing to the right can do better.
		if (se->deadline == se->min_deadline)
			break;
		node = node->rb_right;
	}

	if (!best_left || (s64)(best_left->min_deadline - best->deadline) > 0)
		return best;

	node = &best_left->run_node;
	while (node) {
		sched_entity *se = __node_2_se(node);
		if (se->deadline == se->min_deadline)
			return se;
		if (node->rb_left && __node_2_se(node->rb_left)->min_deadline == se->min_deadline)
			node = node->rb_left;
		else
			node = node->rb_right;
	}
	return nullptr;
}

static sched_entity *pick_eevdf(cfs_rq *cfs_rq)
{
	sched_entity *se = __pick_eevdf(cfs_rq);
	if (!se) {
		sched_entity *left = __pick_first_entity(cfs_rq);
		if (left) {
			pr_err("EEVDF scheduling fail, picking leftmost\n");
			return left;
		}
	}
	return se;
}

// ---------------------------------------------------------------------------
// Accounting the running entity.

static void clear_buddies(cfs_rq *cfs_rq, sched_entity *se)
{
	if (cfs_rq->next != se)
		return;
	for_each_sched_entity(se) {
		cfs_rq = cfs_rq_of(se);
		if (cfs_rq->next != se)
			break;
		cfs_rq->next = nullptr;
	}
}

static void set_next_buddy(sched_entity *se)
{
	for_each_sched_entity(se) {
		if (se_is_idle(se))
			return;
		cfs_rq_of(se)->next = se;
	}
}

// A request that ran out is renewed at once; other entities then get a
// chance to run, since the renewed deadline may no longer be the earliest.
static void update_deadline(cfs_rq *cfs_rq, sched_entity *se)
{
	if ((s64)(se->vruntime - se->deadline) < 0)
		return;
	se->slice = sysctl_sched_base_slice;
	se->deadline = se->vruntime + calc_delta_fair(se->slice, se);
	if (cfs_rq->nr_running > 1) {
		resched_curr(rq_of(cfs_rq));
		clear_buddies(cfs_rq, se);
	}
}

static void update_curr(cfs_rq *cfs_rq)
{
	sched_entity *curr = cfs_rq->curr;
	if (unlikely(!curr))
		return;

	u64 now = rq_clock_task(rq_of(cfs_rq));
	s64 delta_exec = (s64)(now - curr->exec_start);
	if (unlikely(delta_exec <= 0))
		return;

	curr->exec_start = now;
	curr->sum_exec_runtime += (u64)delta_exec;
	curr->vruntime += calc_delta_fair((u64)delta_exec, curr);
	update_deadline(cfs_rq, curr);
	update_min_vruntime(cfs_rq);
	// stand-in(kernel/sched): process-wide CPU timers, the CPU accounting
	// controller and cgroup statistics are not charged yet.
}

s64 update_curr_common(rq *rq)
{
	task_struct *curr = rq->curr;
	u64 now = rq_clock_task(rq);
	s64 delta_exec = (s64)(now - curr->se.exec_start);
	if (unlikely(delta_exec <= 0))
		return delta_exec;
	curr->se.exec_start = now;
	curr->se.sum_exec_runtime += (u64)delta_exec;
	// stand-in(kernel/sched): CPU timers and accounting controllers, as in
	// update_curr.
	return delta_exec;
}

void update_curr_fair(rq *rq)
{
	sched_entity *se = running_fair_se(rq);
	if (se)
		update_curr(cfs_rq_of(se));
}

// ---------------------------------------------------------------------------
// Placement and queueing.

void place_entity(cfs_rq *cfs_rq, sched_entity *se, int flags)
{
	u64 vslice, vruntime = avg_vruntime(cfs_rq);
	s64 lag = 0;

	se->slice = sysctl_sched_base_slice;
	vslice = calc_delta_fair(se->slice, se);

	// Keep the lag the entity had when it left. Joining moves V towards
	// the entity, which would shrink its lag by weight / (load + weight);
	// inflating it beforehand leaves it what it was afterwards.
	if (cfs_rq->nr_running) {
		sched_entity *curr = cfs_rq->curr;
		s64 load = (s64)cfs_rq->avg_load;
		if (curr && curr->on_rq)
			load += curr->load.weight;

		lag = se->lag;
		lag *= load + (s64)se->load.weight;
		if (WARN_ON_ONCE(!load))
			load = 1;
		lag = div64_s64(lag, load);
	}

	se->vruntime = vruntime - (u64)lag;

	// A new task's first request is half a slice, so that a fork storm
	// cannot delay the tasks already running by a full slice each.
	if (flags & ENQUEUE_INITIAL)
		vslice /= 2;
	se->deadline = se->vruntime + vslice;
}

static void account_entity_enqueue(cfs_rq *cfs_rq, sched_entity *se)
{
	update_load_add(&cfs_rq->load, se->load.weight);
	// stand-in(kernel/sched): the run queue's list of fair tasks, read by
	// the load balancer.
	cfs_rq->nr_running++;
	if (se_is_idle(se))
		cfs_rq->idle_nr_running++;
}

static void account_entity_dequeue(cfs_rq *cfs_rq, sched_entity *se)
{
	update_load_sub(&cfs_rq->load, se->load.weight);
	cfs_rq->nr_running--;
	if (se_is_idle(se))
		cfs_rq->idle_nr_running--;
}

static void enqueue_entity(cfs_rq *cfs_rq, sched_entity *se, int flags)
{
	bool curr = cfs_rq->curr == se;

	// The running entity is placed before accounting, so that its own
	// progress does not move V under it.
	if (curr)
		place_entity(cfs_rq, se, flags);
	update_curr(cfs_rq);

	update_load_avg(cfs_rq, se, UPDATE_TG | DO_ATTACH);
	se_update_runnable(se);
	update_cfs_group(se);

	if (!curr)
		place_entity(cfs_rq, se, flags);

	account_entity_enqueue(cfs_rq, se);

	if (flags & ENQUEUE_MIGRATED)
		se->exec_start = 0;

	if (!curr)
		__enqueue_entity(cfs_rq, se);
	se->on_rq = 1;
	// stand-in(kernel/sched): group bandwidth and the leaf list of group
	// queues; the root queue needs neither.
}

static void dequeue_entity(cfs_rq *cfs_rq, sched_entity *se, int flags)
{
	int action = UPDATE_TG;
	if (entity_is_task(se) && task_on_rq_migrating(task_of(se)))
		action |= DO_DETACH;

	update_curr(cfs_rq);
	update_load_avg(cfs_rq, se, action);
	se_update_runnable(se);

	clear_buddies(cfs_rq, se);
	update_entity_lag(cfs_rq, se);

	if (se != cfs_rq->curr)
		__dequeue_entity(cfs_rq, se);
	se->on_rq = 0;
	account_entity_dequeue(cfs_rq, se);

	update_cfs_group(se);

	// A save without move comes straight back (a priority change, say):
	// min_vruntime must not jump past it meanwhile.
	if ((flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE)
		update_min_vruntime(cfs_rq);
	// stand-in(kernel/sched): the idle stamp of the PELT clock.
}

static void set_next_entity(cfs_rq *cfs_rq, sched_entity *se)
{
	clear_buddies(cfs_rq, se);

	if (se->on_rq) {
		__dequeue_entity(cfs_rq, se);
		update_load_avg(cfs_rq, se, UPDATE_TG);
		// The run-to-parity mark: the deadline it was picked with.
		se->lag = (s64)se->deadline;
	}

	se->exec_start = rq_clock_task(rq_of(cfs_rq));
	cfs_rq->curr = se;
	se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

static void put_prev_entity(cfs_rq *cfs_rq, sched_entity *prev)
{
	if (prev->on_rq)
		update_curr(cfs_rq);
	if (prev->on_rq) {
		__enqueue_entity(cfs_rq, prev);
		update_load_avg(cfs_rq, prev, 0);
	}
	cfs_rq->curr = nullptr;
}

static void entity_tick(cfs_rq *cfs_rq, sched_entity *curr, int queued)
{
	update_curr(cfs_rq);
	update_load_avg(cfs_rq, curr, UPDATE_TG);
	update_cfs_group(curr);
	if (queued)
		resched_curr(rq_of(cfs_rq));
}

// ---------------------------------------------------------------------------
// Reweighting.

static void reweight_eevdf(sched_entity *se, u64 avruntime, unsigned long weight)
{
	unsigned long old_weight = se->load.weight;

	// Keep the lag in real service: virtual lag scales inversely with
	// the weight. So does the rest of the request.
	if (avruntime != se->vruntime) {
		s64 vlag = entity_lag(avruntime, se);
		vlag = div_s64(vlag * (s64)old_weight, (s32)weight);
		se->vruntime = avruntime - (u64)vlag;
	}
	s64 vslice = (s64)(se->deadline - avruntime);
	vslice = div_s64(vslice * (s64)old_weight, (s32)weight);
	se->deadline = avruntime + (u64)vslice;
}

static void reweight_entity(cfs_rq *cfs_rq, sched_entity *se, unsigned long weight)
{
	bool curr = cfs_rq->curr == se;
	u64 avruntime = 0;

	if (se->on_rq) {
		update_curr(cfs_rq);
		avruntime = avg_vruntime(cfs_rq);
		if (!curr)
			__dequeue_entity(cfs_rq, se);
		update_load_sub(&cfs_rq->load, se->load.weight);
	}
	// Take the entity's load average out of the queue's.
	if (cfs_rq->avg.load_avg > se->avg.load_avg)
		cfs_rq->avg.load_avg -= se->avg.load_avg;
	else
		cfs_rq->avg.load_avg = 0;
	u64 se_load_sum = (u64)se->load.weight * se->avg.load_sum;
	cfs_rq->avg.load_sum = cfs_rq->avg.load_sum > se_load_sum ? cfs_rq->avg.load_sum - se_load_sum : 0;
	if (cfs_rq->avg.load_sum < (u64)cfs_rq->avg.load_avg * PELT_MIN_DIVIDER)
		cfs_rq->avg.load_sum = (u64)cfs_rq->avg.load_avg * PELT_MIN_DIVIDER;

	if (se->on_rq)
		reweight_eevdf(se, avruntime, weight);
	else
		se->lag = div_s64(se->lag * (s64)se->load.weight, (s32)weight);

	update_load_set(&se->load, weight);
	se->avg.load_avg = (unsigned long)div_u64((u64)weight * se->avg.load_sum, get_pelt_divider(&se->avg));

	cfs_rq->avg.load_avg += se->avg.load_avg;
	cfs_rq->avg.load_sum += (u64)weight * se->avg.load_sum;

	if (se->on_rq) {
		update_load_add(&cfs_rq->load, se->load.weight);
		if (!curr)
			__enqueue_entity(cfs_rq, se);
		update_min_vruntime(cfs_rq);
	}
}

void reweight_task(task_struct *p, const load_weight *lw)
{
	sched_entity *se = &p->se;
	reweight_entity(cfs_rq_of(se), se, lw->weight);
	se->load.inv_weight = lw->inv_weight;
}

// ---------------------------------------------------------------------------
// The class operations.

void enqueue_task_fair(rq *rq, task_struct *p, int flags)
{
	sched_entity *se = &p->se;
	int idle_h_nr_running = task_has_idle_policy(p);

	util_est_enqueue(&rq->cfs, p);
	// stand-in(kernel/sched): the frequency hook for tasks in I/O wait.

	for_each_sched_entity(se) {
		if (se->on_rq)
			break;
		cfs_rq *cfs_rq = cfs_rq_of(se);
		enqueue_entity(cfs_rq, se, flags);
		cfs_rq->h_nr_running++;
		cfs_rq->idle_h_nr_running += idle_h_nr_running;
		if (cfs_rq_is_idle(cfs_rq))
			idle_h_nr_running = 1;
		flags = ENQUEUE_WAKEUP;
	}

	for_each_sched_entity(se) {
		cfs_rq *cfs_rq = cfs_rq_of(se);
		update_load_avg(cfs_rq, se, UPDATE_TG);
		se_update_runnable(se);
		update_cfs_group(se);
		cfs_rq->h_nr_running++;
		cfs_rq->idle_h_nr_running += idle_h_nr_running;
		if (cfs_rq_is_idle(cfs_rq))
			idle_h_nr_running = 1;
	}

	add_nr_running(rq, 1);
	// stand-in(kernel/sched): the root domain's overload flag.
}

void dequeue_task_fair(rq *rq, task_struct *p, int flags)
{
	sched_entity *se = &p->se;
	int task_sleep = flags & DEQUEUE_SLEEP;
	int idle_h_nr_running = task_has_idle_policy(p);

	util_est_dequeue(&rq->cfs, p);

	for_each_sched_entity(se) {
		cfs_rq *cfs_rq = cfs_rq_of(se);
		dequeue_entity(cfs_rq, se, flags);
		cfs_rq->h_nr_running--;
		cfs_rq->idle_h_nr_running -= idle_h_nr_running;
		if (cfs_rq_is_idle(cfs_rq))
			idle_h_nr_running = 1;

		// The group still has work: it stays queued above.
		if (cfs_rq->load.weight) {
			se = parent_entity(se);
			// A sleeper's group is likely to run the sleeper's
			// partner next: keep it cache-hot.
			if (task_sleep && se)
				set_next_buddy(se);
			break;
		}
		flags |= DEQUEUE_SLEEP;
	}

	for_each_sched_entity(se) {
		cfs_rq *cfs_rq = cfs_rq_of(se);
		update_load_avg(cfs_rq, se, UPDATE_TG);
		se_update_runnable(se);
		update_cfs_group(se);
		cfs_rq->h_nr_running--;
		cfs_rq->idle_h_nr_running -= idle_h_nr_running;
		if (cfs_rq_is_idle(cfs_rq))
			idle_h_nr_running = 1;
	}

	sub_nr_running(rq, 1);
	// stand-in(kernel/sched): early balancing when only idle-policy tasks
	// remain.

	util_est_update(&rq->cfs, p, task_sleep);
}

void yield_task_fair(rq *rq)
{
	sched_entity *se = running_fair_se(rq);
	if (unlikely(rq->nr_running == 1) || !se)
		return;

	cfs_rq *cfs_rq = cfs_rq_of(se);
	clear_buddies(cfs_rq, se);
	update_rq_clock(rq);
	update_curr(cfs_rq);
	// The schedule that follows need not read the clock again.
	rq->clock_update_flags |= RQCF_REQ_SKIP;

	// An entity that is owed nothing has no rest of a request to give up.
	if (entity_eligible(cfs_rq, se)) {
		se->vruntime = se->deadline;
		se->deadline += calc_delta_fair(se->slice, se);
		update_min_vruntime(cfs_rq);
	}
}

bool yield_to_task_fair(rq *rq, task_struct *p)
{
	sched_entity *se = &p->se;
	if (!se->on_rq)
		return false;
	set_next_buddy(se);
	yield_task_fair(rq);
	return true;
}

// Walks both entities up until they are on the same queue.
static void find_matching_se(sched_entity **se, sched_entity **pse)
{
	while ((*se)->depth > (*pse)->depth)
		*se = parent_entity(*se);
	while ((*pse)->depth > (*se)->depth)
		*pse = parent_entity(*pse);
	while ((*se)->cfs_rq != (*pse)->cfs_rq) {
		*se = parent_entity(*se);
		*pse = parent_entity(*pse);
	}
}

void check_preempt_wakeup_fair(rq *rq, task_struct *p, int wake_flags)
{
	(void)wake_flags;
	sched_entity *se = running_fair_se(rq);
	sched_entity *pse = &p->se;

	if (!se || se == pse)
		return;
	// stand-in(kernel/sched): group bandwidth; no queue is throttled.
	if (rq->curr && test_tsk_need_resched(rq->curr))
		return;

	find_matching_se(&se, &pse);

	int cse_is_idle = se_is_idle(se);
	int pse_is_idle = se_is_idle(pse);
	if (cse_is_idle && !pse_is_idle)
		goto preempt;
	if (cse_is_idle != pse_is_idle)
		return;

	// Batch and idle-policy tasks wait for the running one's request.
	if (p->policy != SCHED_NORMAL)
		return;

	update_curr(cfs_rq_of(se));
	if (pick_eevdf(cfs_rq_of(se)) == pse)
		goto preempt;
	return;

preempt:
	resched_curr(rq);
}

task_struct *pick_next_task_fair(rq *rq, task_struct *prev, rq_flags *rf)
{
	cfs_rq *cfs_rq;
	sched_entity *se;
	task_struct *p;

again:
	if (!rq->cfs.nr_running)
		goto idle;

	if (!prev || prev->class_ptr != &fair_class)
		goto simple;

	cfs_rq = &rq->cfs;
	do {
		sched_entity *curr = cfs_rq->curr;
		if (curr) {
			if (curr->on_rq)
				update_curr(cfs_rq);
			else
				curr = nullptr;
		}
		se = pick_eevdf(cfs_rq);
		cfs_rq = group_cfs_rq(se);
	} while (cfs_rq);

	p = task_of(se);
	if (prev != p) {
		// Touch only the part of the hierarchy where the two differ.
		sched_entity *pse = &prev->se;
		while (se->cfs_rq != pse->cfs_rq) {
			int se_depth = se->depth;
			int pse_depth = pse->depth;
			if (se_depth <= pse_depth) {
				put_prev_entity(cfs_rq_of(pse), pse);
				pse = parent_entity(pse);
			}
			if (se_depth >= pse_depth) {
				set_next_entity(cfs_rq_of(se), se);
				se = parent_entity(se);
			}
		}
		put_prev_entity(cfs_rq_of(pse), pse);
		set_next_entity(cfs_rq_of(se), se);
	}
	return p;

simple:
	if (prev)
		put_prev_task(rq, prev);

	cfs_rq = &rq->cfs;
	do {
		se = pick_eevdf(cfs_rq);
		set_next_entity(cfs_rq, se);
		cfs_rq = group_cfs_rq(se);
	} while (cfs_rq);
	return task_of(se);

idle:
	if (!rf)
		return nullptr;
	// stand-in(kernel/sched): the newly-idle balance; nothing is pulled
	// from other processors yet.
	int new_tasks = 0;
	if (new_tasks < 0)
		return (task_struct *)~0ul;
	if (new_tasks > 0)
		goto again;
	return nullptr;
}

task_struct *__pick_next_task_fair(rq *rq)
{
	return pick_next_task_fair(rq, nullptr, nullptr);
}

void put_prev_task_fair(rq *rq, task_struct *prev)
{
	(void)rq;
	sched_entity *se = &prev->se;
	for_each_sched_entity(se)
		put_prev_entity(cfs_rq_of(se), se);
}

void set_next_task_fair(rq *rq, task_struct *p, bool first)
{
	(void)rq;
	(void)first;
	sched_entity *se = &p->se;
	for_each_sched_entity(se)
		set_next_entity(cfs_rq_of(se), se);
}

int balance_fair(rq *rq, task_struct *prev, rq_flags *rf)
{
	(void)prev;
	(void)rf;
	if (rq->nr_running)
		return 1;
	// stand-in(kernel/sched): the newly-idle balance.
	return 0;
}

int select_task_rq_fair(task_struct *p, int prev_cpu, int wake_flags)
{
	(void)p;
	(void)wake_flags;
	// stand-in(kernel/sched): wake-up processor selection; a task stays
	// where it last ran.
	return prev_cpu;
}

task_struct *pick_task_fair(rq *rq)
{
	cfs_rq *cfs_rq = &rq->cfs;
	sched_entity *se;

	if (!cfs_rq->nr_running)
		return nullptr;
	do {
		sched_entity *curr = cfs_rq->curr;
		if (curr) {
			if (curr->on_rq)
				update_curr(cfs_rq);
			else
				curr = nullptr;
		}
		se = pick_eevdf(cfs_rq);
		cfs_rq = group_cfs_rq(se);
	} while (cfs_rq);
	return task_of(se);
}

void migrate_task_rq_fair(task_struct *p, int new_cpu)
{
	(void)new_cpu;
	sched_entity *se = &p->se;
	if (!task_on_rq_migrating(p))
		remove_entity_load_avg(se);
	// stand-in(kernel/sched): the idle time the old queue missed is not
	// estimated; the task keeps the decay of the old queue's last update.
	se->avg.last_update_time = 0;
}

void rq_online_fair(rq *rq)
{
	(void)rq;
	update_sysctl();
}

void rq_offline_fair(rq *rq)
{
	(void)rq;
	update_sysctl();
}

void task_tick_fair(rq *rq, task_struct *curr, int queued)
{
	(void)rq;
	sched_entity *se = &curr->se;
	for_each_sched_entity(se)
		entity_tick(cfs_rq_of(se), se, queued);
}

void task_fork_fair(task_struct *p)
{
	sched_entity *se = &p->se;
	rq *rq = this_rq();
	rq_lock_irqsave_guard g(rq);
	update_rq_clock(rq);

	// The child starts where its parent's queue stands now.
	cfs_rq *cfs_rq = current->se.cfs_rq ? current->se.cfs_rq : &rq->cfs;
	if (cfs_rq->curr)
		update_curr(cfs_rq);
	place_entity(cfs_rq, se, ENQUEUE_INITIAL);
}

void task_dead_fair(task_struct *p)
{
	remove_entity_load_avg(&p->se);
}

void switched_from_fair(rq *rq, task_struct *p)
{
	(void)rq;
	detach_entity_cfs_rq(&p->se);
}

void switched_to_fair(rq *rq, task_struct *p)
{
	attach_entity_cfs_rq(&p->se);
	if (!task_on_rq_queued(p))
		return;
	if (task_current(rq, p))
		resched_curr(rq);
	else
		wakeup_preempt(rq, p, 0);
}

void prio_changed_fair(rq *rq, task_struct *p, int oldprio)
{
	if (!task_on_rq_queued(p))
		return;
	if (rq->cfs.nr_running == 1)
		return;
	// A running task is rescheduled only when it got weaker.
	if (task_current(rq, p)) {
		if (p->eff_prio > oldprio)
			resched_curr(rq);
	} else {
		wakeup_preempt(rq, p, 0);
	}
}

unsigned int get_rr_interval_fair(rq *rq, task_struct *task)
{
	if (!rq->cfs.load.weight)
		return 0;
	return (u32)task->se.slice / (u32)TICK_NSEC;
}

void task_change_group_fair(task_struct *p)
{
	(void)p;
	// stand-in(kernel/sched): task groups; every task is in the root group.
}
