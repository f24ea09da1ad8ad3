// Sleepable RCU domains: per-processor reader counters, a two-phase index
// flip driven by a work item on "rcu_gp", callbacks on segmented lists and
// their own invocation work, polled cookies and a barrier.
//
// A domain starts small (everything on the boot processor's record) and
// grows a combining tree of srcu_tree_node when its locks are contended, or
// at once when sizing says so. Growth is staged over grace periods: the tree
// first serves barriers and the grace-period end, then callbacks move to the
// calling processor's own record, and only after four more grace periods,
// when no callback queued under the old layout can remain, does the end of a
// grace period wake just the processors the leaves recorded.
#include <omvek/srcu.h>
#include <omvek/rcutree.h>
#include <omvek/slab.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/jiffies.h>
#include <omvek/delay.h>
#include <omvek/init.h>
#include <omvek/bug.h>
#include <omvek/smp.h>
#include <omvek/preempt.h>
#include <omvek/irqflags.h>
#include <omvek/timekeeping.h>
#include <omvek/moduleparam.h>
#include <omvek/test_hooks.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "srcutree."

static unsigned long exp_holdoff = 25000;
module_param(exp_holdoff, ulong, 0444);
static unsigned long counter_wrap_check = (1ul << 30) - 1;
module_param(counter_wrap_check, ulong, 0444);
static unsigned long srcu_retry_check_delay = 5;
module_param(srcu_retry_check_delay, ulong, 0444);
static unsigned long srcu_max_nodelay_phase = 1000;
module_param(srcu_max_nodelay_phase, ulong, 0444);
static unsigned long srcu_max_nodelay = 1000;
module_param(srcu_max_nodelay, ulong, 0444);

#ifdef OMVEK_TEST_HOOKS
#define SRCU_KNOB
#else
#define SRCU_KNOB static
#endif
SRCU_KNOB int srcu_convert_to_big = SRCU_SIZING_AUTO;
module_param_named(convert_to_big, srcu_convert_to_big, int, 0444);
static int big_cpu_lim = 128;
module_param(big_cpu_lim, int, 0444);
SRCU_KNOB int srcu_small_contention_lim = 100;
module_param_named(small_contention_lim, srcu_small_contention_lim, int, 0444);

// Leaf fan-out of the combining tree, the normal engine's geometry.
static constexpr int srcu_fanout_leaf = 16;
static constexpr int srcu_boot_cpu = 0;

static bool srcu_sizing_is(int how)
{
	return (READ_ONCE(srcu_convert_to_big) & ~SRCU_SIZING_CONTEND) == how;
}

static bool srcu_sizing_is_contend(void)
{
	return READ_ONCE(srcu_convert_to_big) & SRCU_SIZING_CONTEND;
}

// Set once the grace-period work may be queued; domains that asked before
// wait on the boot list.
static bool srcu_init_done;
static srcu_usage *srcu_boot_list;
static DEFINE_SPINLOCK(srcu_boot_lock);

static workqueue_struct *srcu_wq(void)
{
	workqueue_struct *wq = READ_ONCE(rcu_gp_wq);
	return wq ? wq : system_wq;
}

// The record callbacks are queued on: the boot processor's until the
// domain has grown far enough, then the caller's own.
static srcu_data *srcu_cb_data(srcu_struct *ssp)
{
	if (smp_load_acquire(&ssp->srcu_sup->size_state) < SRCU_SIZE_WAIT_CALL)
		return &ssp->sda[srcu_boot_cpu];
	return &ssp->sda[raw_smp_processor_id()];
}

static void process_srcu(work_struct *work);
static void srcu_invoke_callbacks(work_struct *work);
static void srcu_delay_timer(timer_list *t);

static int srcu_num_nodes(void)
{
	return (NR_CPUS + srcu_fanout_leaf - 1) / srcu_fanout_leaf;
}

// Builds the combining tree: one level of leaves of srcu_fanout_leaf
// processors each. Allocation failure leaves the domain as it was. Every
// processor the build allows gets a leaf, so a domain grown before all
// processors were enumerated still records their callbacks.
static bool init_srcu_struct_nodes(srcu_struct *ssp, gfp_t gfp)
{
	srcu_usage *sup = ssp->srcu_sup;
	int nnodes = srcu_num_nodes();
	auto *nodes = (srcu_tree_node *)kcalloc(nnodes, sizeof(srcu_tree_node), gfp);
	if (!nodes)
		return false;
	for (int i = 0; i < nnodes; i++) {
		srcu_tree_node *snp = &nodes[i];
		spin_lock_init(&snp->lock);
		for (int j = 0; j < 4; j++) {
			snp->have_cbs[j] = SRCU_NODE_SEQ_START;
			snp->cpu_have_cbs[j] = 0;
		}
		snp->gp_seq_wanted_exp = SRCU_NODE_SEQ_START;
		snp->cpu_lo = snp->cpu_hi = -1;
		snp->parent = nullptr;
	}
	sup->level[0] = &nodes[0];
	sup->level[1] = nullptr;
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		srcu_data *sdp = &ssp->sda[cpu];
		srcu_tree_node *leaf = &nodes[cpu / srcu_fanout_leaf];
		if (leaf->cpu_lo < 0)
			leaf->cpu_lo = cpu;
		leaf->cpu_hi = cpu;
		sdp->leaf_node = leaf;
		sdp->group_bit = 1ul << (cpu - leaf->cpu_lo);
	}
	WRITE_ONCE(sup->node, nodes);
	smp_store_release(&sup->size_state, SRCU_SIZE_WAIT_BARRIER);
	return true;
}

static bool srcu_node_is_leaf(srcu_usage *sup, srcu_tree_node *snp)
{
	// One level: every node is a leaf.
	return snp >= sup->level[0];
}

static bool srcu_invl_snp_seq(unsigned long s)
{
	return s == SRCU_NODE_SEQ_START;
}

static void init_srcu_struct_data(srcu_struct *ssp)
{
	srcu_usage *sup = ssp->srcu_sup;
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		srcu_data *sdp = &ssp->sda[cpu];
		spin_lock_init(&sdp->lock);
		rcu_segcblist_init(&sdp->cbs);
		sdp->cbs_invoking = false;
		sdp->gp_seq_wanted = sup->gp_seq;
		sdp->gp_seq_wanted_exp = sup->gp_seq;
		sdp->leaf_node = nullptr;
		sdp->group_bit = 0;
		sdp->cpu = cpu;
		timer_setup(&sdp->delay_timer, srcu_delay_timer, 0);
		INIT_WORK(&sdp->work, srcu_invoke_callbacks);
		sdp->ssp = ssp;
	}
}

// Everything but the per-processor counters; the domain counts as
// initialised from the final release store on.
static void init_srcu_struct_fields(srcu_struct *ssp, bool is_static)
{
	srcu_usage *sup = ssp->srcu_sup;
	sup->size_state = SRCU_SIZE_SMALL;
	sup->node = nullptr;
	sup->level[0] = sup->level[1] = nullptr;
	mutex_init(&sup->srcu_cb_mutex);
	mutex_init(&sup->srcu_gp_mutex);
	mutex_init(&sup->srcu_barrier_mutex);
	spin_lock_init(&sup->lock);
	ssp->cur_idx = 0;
	sup->gp_seq = 0;
	sup->barrier_gen = 0;
	atomic_set(&sup->barrier_cpus_left, 0);
	init_completion(&sup->barrier_done);
	INIT_DELAYED_WORK(&sup->work, process_srcu);
	sup->cpu_data_static = is_static;
	sup->on_boot_list = false;
	sup->boot_next = nullptr;
	sup->requeue_count = 0;
	sup->exp_nodelay_count = 0;
	init_srcu_struct_data(ssp);
	sup->gp_seq_wanted_exp = 0;
	sup->last_gp_end_ns = (unsigned long)ktime_get_mono_fast_ns();
	// A static domain used before the allocator is up stays small.
	if (sup->size_state == SRCU_SIZE_SMALL && srcu_sizing_is(SRCU_SIZING_INIT) && slab_is_available()) {
		if (init_srcu_struct_nodes(ssp, GFP_ATOMIC))
			WRITE_ONCE(sup->size_state, SRCU_SIZE_BIG);
	}
	sup->domain = ssp;
	smp_store_release(&sup->gp_seq_wanted, 0ul);
}

int init_srcu_struct(srcu_struct *ssp)
{
	auto *sup = (srcu_usage *)kzalloc(sizeof(srcu_usage), GFP_KERNEL);
	if (!sup)
		return -ENOMEM;
	auto *sda = (srcu_data *)kzalloc(sizeof(srcu_data) * NR_CPUS, GFP_KERNEL);
	if (!sda) {
		kfree(sup);
		return -ENOMEM;
	}
	ssp->srcu_sup = sup;
	ssp->sda = sda;
	init_srcu_struct_fields(ssp, false);
	return 0;
}

// A statically defined domain is set up on its first update-side use.
static void check_init_srcu_struct(srcu_struct *ssp)
{
	srcu_usage *sup = ssp->srcu_sup;
	if (!rcu_seq_state(smp_load_acquire(&sup->gp_seq_wanted)))
		return;
	unsigned long flags;
	spin_lock_irqsave(&srcu_boot_lock, flags);
	if (rcu_seq_state(sup->gp_seq_wanted))
		init_srcu_struct_fields(ssp, true);
	spin_unlock_irqrestore(&srcu_boot_lock, flags);
}

static void srcu_count_inc(unsigned int *p)
{
	// One instruction: an interrupt on this processor cannot split it.
	asm volatile("incl %0" : "+m"(*p) : : "memory");
}

int __srcu_read_lock(srcu_struct *ssp)
{
	int idx = (int)(READ_ONCE(ssp->cur_idx) & 1);
	srcu_count_inc(&ssp->sda[smp_processor_id()].lock_count[idx]);
	smp_mb();
	return idx;
}

void __srcu_read_unlock(srcu_struct *ssp, int idx)
{
	smp_mb();
	srcu_count_inc(&ssp->sda[smp_processor_id()].unlock_count[idx]);
}

// Whether no reader holds index idx: unlocks are summed first, so a reader
// that moved between processors can only make the lock sum look larger.
static bool srcu_readers_active_idx_check(srcu_struct *ssp, int idx)
{
	unsigned int unlocks = 0, locks = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		unlocks += READ_ONCE(ssp->sda[cpu].unlock_count[idx]);
	smp_mb();
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		locks += READ_ONCE(ssp->sda[cpu].lock_count[idx]);
	smp_mb();
	return locks == unlocks;
}

bool srcu_readers_active(srcu_struct *ssp)
{
	unsigned int sum = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		const srcu_data *sdp = &ssp->sda[cpu];
		sum += READ_ONCE(sdp->lock_count[0]) + READ_ONCE(sdp->lock_count[1]);
		sum -= READ_ONCE(sdp->unlock_count[0]) + READ_ONCE(sdp->unlock_count[1]);
	}
	return sum != 0;
}

// Jiffies to wait before the next look at the readers: none while an
// expedited request waits, growing with the age of the grace period.
static unsigned long srcu_get_delay(srcu_struct *ssp)
{
	srcu_usage *sup = ssp->srcu_sup;
	unsigned long jbase = rcu_seq_lt(READ_ONCE(sup->gp_seq), READ_ONCE(sup->gp_seq_wanted_exp)) ? 0 : 1;
	if (rcu_seq_state(READ_ONCE(sup->gp_seq))) {
		unsigned long j = jiffies - 1;
		unsigned long gpstart = READ_ONCE(sup->srcu_gp_start);
		if (time_after(j, gpstart))
			jbase += j - gpstart;
		if (!jbase) {
			WRITE_ONCE(sup->exp_nodelay_count, READ_ONCE(sup->exp_nodelay_count) + 1);
			if (READ_ONCE(sup->exp_nodelay_count) > srcu_max_nodelay_phase)
				jbase = 1;
		}
	}
	return jbase > 10 ? 10 : jbase;
}

static bool try_check_zero(srcu_struct *ssp, int idx, int trycount)
{
	if (!srcu_get_delay(ssp))
		trycount++;
	for (;;) {
		if (srcu_readers_active_idx_check(ssp, idx))
			return true;
		if (--trycount <= 0)
			return false;
		udelay(srcu_retry_check_delay);
	}
}

// Counts a lock retry of a small domain (domain lock held); too many
// within one jiffy ask for the tree at the next grace-period end.
static void srcu_check_contention(srcu_struct *ssp)
{
	srcu_usage *sup = ssp->srcu_sup;
	if (!srcu_sizing_is_contend() || sup->size_state)
		return;
	unsigned long j = jiffies;
	if (sup->contention_jiffy != j) {
		sup->contention_jiffy = j;
		sup->lock_retries = 0;
	}
	if (++sup->lock_retries <= (unsigned long)READ_ONCE(srcu_small_contention_lim))
		return;
	WRITE_ONCE(sup->size_state, SRCU_SIZE_ALLOC);
}

// Takes the domain lock, counting the retry when it was held.
static void srcu_lock_domain(srcu_struct *ssp, unsigned long *flags)
{
	srcu_usage *sup = ssp->srcu_sup;
	local_irq_save(*flags);
	if (spin_trylock(&sup->lock))
		return;
	spin_lock(&sup->lock);
	srcu_check_contention(ssp);
}

// Takes a processor's lock; a retry is counted under the domain lock,
// which is dropped again before the processor's lock is taken.
static void srcu_lock_sdp(srcu_struct *ssp, srcu_data *sdp, unsigned long *flags)
{
	srcu_usage *sup = ssp->srcu_sup;
	local_irq_save(*flags);
	if (spin_trylock(&sdp->lock))
		return;
	spin_lock(&sup->lock);
	srcu_check_contention(ssp);
	spin_unlock(&sup->lock);
	spin_lock(&sdp->lock);
}

// Starts the next grace period; domain lock held.
static void srcu_gp_start(srcu_struct *ssp)
{
	srcu_usage *sup = ssp->srcu_sup;
	srcu_data *sdp = srcu_cb_data(ssp);
	WARN_ON_ONCE(rcu_seq_ge(sup->gp_seq, sup->gp_seq_wanted));
	spin_lock(&sdp->lock);
	rcu_segcblist_advance(&sdp->cbs, READ_ONCE(sup->gp_seq));
	(void)rcu_segcblist_accelerate(&sdp->cbs, rcu_seq_snap(&sup->gp_seq));
	spin_unlock(&sdp->lock);
	WRITE_ONCE(sup->srcu_gp_start, jiffies);
	WRITE_ONCE(sup->exp_nodelay_count, 0ul);
	smp_mb();
	rcu_seq_start(&sup->gp_seq);
}

static void srcu_queue_gp_work(srcu_struct *ssp, unsigned long delay)
{
	srcu_usage *sup = ssp->srcu_sup;
	if (likely(READ_ONCE(srcu_init_done))) {
		(void)queue_delayed_work(srcu_wq(), &sup->work, delay);
		return;
	}
	unsigned long flags;
	spin_lock_irqsave(&srcu_boot_lock, flags);
	if (!READ_ONCE(srcu_init_done)) {
		if (!sup->on_boot_list) {
			sup->on_boot_list = true;
			sup->boot_next = srcu_boot_list;
			srcu_boot_list = sup;
		}
		delay = ~0ul;
	}
	spin_unlock_irqrestore(&srcu_boot_lock, flags);
	if (delay != ~0ul)
		(void)queue_delayed_work(srcu_wq(), &sup->work, delay);
}

static void srcu_delay_timer(timer_list *t)
{
	srcu_data *sdp = from_timer(sdp, t, delay_timer);
	(void)queue_work_on(sdp->cpu, srcu_wq(), &sdp->work);
}

static void srcu_schedule_cbs_sdp(srcu_data *sdp, unsigned long delay)
{
	if (!delay)
		(void)queue_work_on(sdp->cpu, srcu_wq(), &sdp->work);
	else
		(void)timer_reduce(&sdp->delay_timer, jiffies + delay);
}

// Schedules the processors of a leaf whose bits are in mask.
static void srcu_schedule_cbs_snp(srcu_struct *ssp, srcu_tree_node *snp, unsigned long mask, unsigned long delay)
{
	if (snp->cpu_lo < 0)
		return;
	for (int cpu = snp->cpu_lo; cpu <= snp->cpu_hi; cpu++)
		if ((mask & (1ul << (cpu - snp->cpu_lo))) && cpu_possible(cpu))
			srcu_schedule_cbs_sdp(&ssp->sda[cpu], delay);
}

// Ends the grace period in phase 2; srcu_gp_mutex held and released here.
static void srcu_gp_end(srcu_struct *ssp)
{
	srcu_usage *sup = ssp->srcu_sup;
	mutex_lock(&sup->srcu_cb_mutex);
	spin_lock_irq(&sup->lock);
	WARN_ON_ONCE(rcu_seq_state(sup->gp_seq) != SRCU_STATE_SCAN2);
	unsigned long cbdelay = rcu_seq_lt(sup->gp_seq, sup->gp_seq_wanted_exp) ? 0 : 1;
	WRITE_ONCE(sup->last_gp_end_ns, (unsigned long)ktime_get_mono_fast_ns());
	rcu_seq_end(&sup->gp_seq);
	unsigned long gpseq = READ_ONCE(sup->gp_seq);
	if (rcu_seq_lt(sup->gp_seq_wanted_exp, gpseq))
		WRITE_ONCE(sup->gp_seq_wanted_exp, gpseq);
	spin_unlock_irq(&sup->lock);
	mutex_unlock(&sup->srcu_gp_mutex);

	int ss_state = smp_load_acquire(&sup->size_state);
	if (ss_state < SRCU_SIZE_WAIT_BARRIER) {
		srcu_schedule_cbs_sdp(&ssp->sda[srcu_boot_cpu], cbdelay);
	} else {
		int idx = (int)(rcu_seq_ctr(gpseq) & 3);
		srcu_tree_node *nodes = sup->node;
		for (int i = 0; i < srcu_num_nodes(); i++) {
			srcu_tree_node *snp = &nodes[i];
			spin_lock_irq(&snp->lock);
			bool cbs = false;
			if (srcu_node_is_leaf(sup, snp))
				cbs = ss_state < SRCU_SIZE_BIG || snp->have_cbs[idx] == gpseq;
			// Phase 1 marks the slot's grace period as over: a late
			// request for it schedules its processor directly.
			snp->have_cbs[idx] = gpseq | 1;
			unsigned long sgsne = snp->gp_seq_wanted_exp;
			if (srcu_invl_snp_seq(sgsne) || rcu_seq_lt(sgsne, gpseq))
				snp->gp_seq_wanted_exp = gpseq;
			unsigned long mask = ss_state < SRCU_SIZE_BIG ? ~0ul : snp->cpu_have_cbs[idx];
			snp->cpu_have_cbs[idx] = 0;
			spin_unlock_irq(&snp->lock);
			if (cbs)
				srcu_schedule_cbs_snp(ssp, snp, mask, cbdelay);
		}
	}
	if (!(gpseq & counter_wrap_check)) {
		// Requests left far behind would compare wrongly after a wrap.
		for (int cpu = 0; cpu < NR_CPUS; cpu++) {
			srcu_data *sdp = &ssp->sda[cpu];
			spin_lock_irq(&sdp->lock);
			if (rcu_seq_ge(gpseq, sdp->gp_seq_wanted + 100))
				sdp->gp_seq_wanted = gpseq;
			if (rcu_seq_ge(gpseq, sdp->gp_seq_wanted_exp + 100))
				sdp->gp_seq_wanted_exp = gpseq;
			spin_unlock_irq(&sdp->lock);
		}
	}
	mutex_unlock(&sup->srcu_cb_mutex);

	spin_lock_irq(&sup->lock);
	gpseq = READ_ONCE(sup->gp_seq);
	bool more = !rcu_seq_state(gpseq) && rcu_seq_lt(gpseq, sup->gp_seq_wanted);
	if (more)
		srcu_gp_start(ssp);
	spin_unlock_irq(&sup->lock);
	if (more)
		srcu_queue_gp_work(ssp, 0);

	// Growth moves one state per grace period.
	if (ss_state != SRCU_SIZE_SMALL && ss_state != SRCU_SIZE_BIG) {
		if (ss_state == SRCU_SIZE_ALLOC)
			(void)init_srcu_struct_nodes(ssp, GFP_KERNEL);
		else
			smp_store_release(&sup->size_state, ss_state + 1);
	}
}

// One step of the grace-period state machine; returns with nothing held.
static void srcu_advance_state(srcu_struct *ssp)
{
	srcu_usage *sup = ssp->srcu_sup;
	mutex_lock(&sup->srcu_gp_mutex);
	unsigned long state = rcu_seq_state(smp_load_acquire(&sup->gp_seq));
	if (state == SRCU_STATE_IDLE) {
		spin_lock_irq(&sup->lock);
		if (rcu_seq_ge(sup->gp_seq, sup->gp_seq_wanted)) {
			spin_unlock_irq(&sup->lock);
			mutex_unlock(&sup->srcu_gp_mutex);
			return;
		}
		state = rcu_seq_state(READ_ONCE(sup->gp_seq));
		if (state == SRCU_STATE_IDLE)
			srcu_gp_start(ssp);
		spin_unlock_irq(&sup->lock);
		if (state != SRCU_STATE_IDLE) {
			mutex_unlock(&sup->srcu_gp_mutex);
			return;
		}
	}
	if (rcu_seq_state(READ_ONCE(sup->gp_seq)) == SRCU_STATE_SCAN1) {
		int idx = 1 ^ (int)(READ_ONCE(ssp->cur_idx) & 1);
		if (!try_check_zero(ssp, idx, 1)) {
			mutex_unlock(&sup->srcu_gp_mutex);
			return;
		}
		// New readers take the other index from here on.
		smp_mb();
		WRITE_ONCE(ssp->cur_idx, ssp->cur_idx + 1);
		smp_mb();
		spin_lock_irq(&sup->lock);
		WRITE_ONCE(sup->gp_seq, (sup->gp_seq & ~RCU_SEQ_STATE_MASK) | SRCU_STATE_SCAN2);
		sup->exp_nodelay_count = 0;
		spin_unlock_irq(&sup->lock);
	}
	if (rcu_seq_state(READ_ONCE(sup->gp_seq)) == SRCU_STATE_SCAN2) {
		int idx = 1 ^ (int)(READ_ONCE(ssp->cur_idx) & 1);
		if (!try_check_zero(ssp, idx, 2)) {
			mutex_unlock(&sup->srcu_gp_mutex);
			return;
		}
		sup->exp_nodelay_count = 0;
		srcu_gp_end(ssp);
		return;
	}
	mutex_unlock(&sup->srcu_gp_mutex);
}

static void srcu_reschedule(srcu_struct *ssp, unsigned long delay)
{
	srcu_usage *sup = ssp->srcu_sup;
	if (!delay) {
		if (sup->requeue_jiffy != jiffies) {
			sup->requeue_jiffy = jiffies;
			sup->requeue_count = 1;
		} else if (++sup->requeue_count > srcu_max_nodelay) {
			delay = 1;
		}
	} else {
		sup->requeue_count = 0;
	}
	bool push = true;
	spin_lock_irq(&sup->lock);
	if (rcu_seq_ge(sup->gp_seq, sup->gp_seq_wanted)) {
		if (!rcu_seq_state(sup->gp_seq))
			push = false;
	} else if (!rcu_seq_state(sup->gp_seq)) {
		srcu_gp_start(ssp);
	}
	spin_unlock_irq(&sup->lock);
	if (push)
		srcu_queue_gp_work(ssp, delay);
}

static void process_srcu(work_struct *work)
{
	srcu_usage *sup = container_of(to_delayed_work(work), srcu_usage, work);
	srcu_struct *ssp = sup->domain;
	srcu_advance_state(ssp);
	srcu_reschedule(ssp, srcu_get_delay(ssp));
}

static void srcu_invoke_callbacks(work_struct *work)
{
	srcu_data *sdp = container_of(work, srcu_data, work);
	srcu_usage *sup = sdp->ssp->srcu_sup;
	rcu_cblist ready;
	rcu_cblist_init(&ready);
	spin_lock_irq(&sdp->lock);
	rcu_segcblist_advance(&sdp->cbs, READ_ONCE(sup->gp_seq));
	if (sdp->cbs_invoking || !rcu_segcblist_ready_cbs(&sdp->cbs)) {
		spin_unlock_irq(&sdp->lock);
		return;
	}
	sdp->cbs_invoking = true;
	rcu_segcblist_extract_done_cbs(&sdp->cbs, &ready);
	spin_unlock_irq(&sdp->lock);
	long len = ready.len;
	rcu_head *rhp;
	while ((rhp = rcu_cblist_dequeue(&ready))) {
		rcu_callback_t f = rhp->func;
		if (!f) {
			pr_err("rcu: srcu callback %p with no function\n", rhp);
			continue;
		}
		local_bh_disable();
		f(rhp);
		local_bh_enable();
	}
	spin_lock_irq(&sdp->lock);
	rcu_segcblist_add_len(&sdp->cbs, -len);
	sdp->cbs_invoking = false;
	bool more = rcu_segcblist_ready_cbs(&sdp->cbs);
	spin_unlock_irq(&sdp->lock);
	if (more)
		srcu_schedule_cbs_sdp(sdp, 0);
}

// Raises the expedited request to s from snp (null: the domain only) up.
static void srcu_funnel_exp_start(srcu_struct *ssp, srcu_tree_node *snp, unsigned long s)
{
	srcu_usage *sup = ssp->srcu_sup;
	unsigned long flags;
	for (; snp; snp = snp->parent) {
		unsigned long sgsne = READ_ONCE(snp->gp_seq_wanted_exp);
		if (WARN_ON_ONCE(rcu_seq_done(&sup->gp_seq, s)) ||
		    (!srcu_invl_snp_seq(sgsne) && rcu_seq_ge(sgsne, s)))
			return;
		spin_lock_irqsave(&snp->lock, flags);
		sgsne = snp->gp_seq_wanted_exp;
		if (!srcu_invl_snp_seq(sgsne) && rcu_seq_ge(sgsne, s)) {
			spin_unlock_irqrestore(&snp->lock, flags);
			return;
		}
		WRITE_ONCE(snp->gp_seq_wanted_exp, s);
		spin_unlock_irqrestore(&snp->lock, flags);
	}
	srcu_lock_domain(ssp, &flags);
	if (rcu_seq_lt(sup->gp_seq_wanted_exp, s))
		WRITE_ONCE(sup->gp_seq_wanted_exp, s);
	spin_unlock_irqrestore(&sup->lock, flags);
}

// Carries sdp's request for grace period s up the tree; the first node
// that already has it stops the climb. The top starts the grace period.
static void srcu_funnel_gp_start(srcu_struct *ssp, srcu_data *sdp, unsigned long s, bool do_norm)
{
	srcu_usage *sup = ssp->srcu_sup;
	unsigned long flags;
	int idx = (int)(rcu_seq_ctr(s) & 3);
	srcu_tree_node *leaf = nullptr;
	if (smp_load_acquire(&sup->size_state) >= SRCU_SIZE_WAIT_BARRIER)
		leaf = sdp->leaf_node;
	for (srcu_tree_node *snp = leaf; snp; snp = snp->parent) {
		if (WARN_ON_ONCE(rcu_seq_done(&sup->gp_seq, s)) && snp != leaf)
			return;
		spin_lock_irqsave(&snp->lock, flags);
		unsigned long snp_seq = snp->have_cbs[idx];
		if (!srcu_invl_snp_seq(snp_seq) && rcu_seq_ge(snp_seq, s)) {
			if (snp == leaf && snp_seq == s)
				snp->cpu_have_cbs[idx] |= sdp->group_bit;
			spin_unlock_irqrestore(&snp->lock, flags);
			if (snp == leaf && snp_seq != s) {
				// That grace period has already ended here.
				srcu_schedule_cbs_sdp(sdp, do_norm ? 1 : 0);
				return;
			}
			if (!do_norm)
				srcu_funnel_exp_start(ssp, snp, s);
			return;
		}
		snp->have_cbs[idx] = s;
		if (snp == leaf)
			snp->cpu_have_cbs[idx] |= sdp->group_bit;
		unsigned long sgsne = snp->gp_seq_wanted_exp;
		if (!do_norm && (srcu_invl_snp_seq(sgsne) || rcu_seq_lt(sgsne, s)))
			snp->gp_seq_wanted_exp = s;
		spin_unlock_irqrestore(&snp->lock, flags);
	}

	bool queue = false;
	srcu_lock_domain(ssp, &flags);
	if (rcu_seq_lt(sup->gp_seq_wanted, s))
		smp_store_release(&sup->gp_seq_wanted, s);
	if (!do_norm && rcu_seq_lt(sup->gp_seq_wanted_exp, s))
		WRITE_ONCE(sup->gp_seq_wanted_exp, s);
	if (!WARN_ON_ONCE(rcu_seq_done(&sup->gp_seq, s)) && rcu_seq_state(sup->gp_seq) == SRCU_STATE_IDLE) {
		srcu_gp_start(ssp);
		queue = true;
	}
	spin_unlock_irqrestore(&sup->lock, flags);
	if (queue)
		srcu_queue_gp_work(ssp, srcu_get_delay(ssp) ? 1 : 0);
}

// Queues rhp (if any) and makes sure a grace period that ends after the
// call is wanted; returns the cookie of that grace period.
static unsigned long srcu_gp_start_if_needed(srcu_struct *ssp, rcu_head *rhp, bool do_norm)
{
	check_init_srcu_struct(ssp);
	srcu_usage *sup = ssp->srcu_sup;
	// The domain's own read section keeps its counter from wrapping meanwhile.
	int idx = __srcu_read_lock(ssp);
	srcu_data *sdp = srcu_cb_data(ssp);
	unsigned long flags;
	srcu_lock_sdp(ssp, sdp, &flags);
	if (rhp)
		rcu_segcblist_enqueue(&sdp->cbs, rhp);
	unsigned long s = rcu_seq_snap(&sup->gp_seq);
	if (rhp) {
		rcu_segcblist_advance(&sdp->cbs, READ_ONCE(sup->gp_seq));
		(void)rcu_segcblist_accelerate(&sdp->cbs, s);
	}
	bool needgp = false, needexp = false;
	if (rcu_seq_lt(sdp->gp_seq_wanted, s)) {
		sdp->gp_seq_wanted = s;
		needgp = true;
	}
	if (!do_norm && rcu_seq_lt(sdp->gp_seq_wanted_exp, s)) {
		sdp->gp_seq_wanted_exp = s;
		needexp = true;
	}
	spin_unlock_irqrestore(&sdp->lock, flags);
	if (needgp)
		srcu_funnel_gp_start(ssp, sdp, s, do_norm);
	else if (needexp)
		srcu_funnel_exp_start(ssp, smp_load_acquire(&sup->size_state) >= SRCU_SIZE_WAIT_BARRIER ? sdp->leaf_node : nullptr, s);
	__srcu_read_unlock(ssp, idx);
	return s;
}

void call_srcu(srcu_struct *ssp, rcu_head *rhp, rcu_callback_t func)
{
	if (WARN_ON_ONCE(!func))
		return;
	rhp->func = func;
	(void)srcu_gp_start_if_needed(ssp, rhp, true);
}

static void __synchronize_srcu(srcu_struct *ssp, bool do_norm)
{
	// Before the scheduler runs nothing can be inside a read section
	// across this call.
	if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
		return;
	check_init_srcu_struct(ssp);
	rcu_synchronize rcu;
	init_completion(&rcu.done);
	rcu.head.func = wakeme_after_rcu;
	(void)srcu_gp_start_if_needed(ssp, &rcu.head, do_norm);
	wait_for_completion(&rcu.done);
	smp_mb();
}

void synchronize_srcu_expedited(srcu_struct *ssp)
{
	__synchronize_srcu(ssp, rcu_gp_is_normal());
}

// Whether the domain looks idle enough that expediting costs nothing.
static bool srcu_might_be_idle(srcu_struct *ssp)
{
	check_init_srcu_struct(ssp);
	srcu_usage *sup = ssp->srcu_sup;
	srcu_data *sdp = srcu_cb_data(ssp);
	unsigned long flags;
	spin_lock_irqsave(&sdp->lock, flags);
	bool pending = rcu_segcblist_pend_cbs(&sdp->cbs);
	spin_unlock_irqrestore(&sdp->lock, flags);
	if (pending || !exp_holdoff)
		return false;
	unsigned long t = (unsigned long)ktime_get_mono_fast_ns();
	if (t - READ_ONCE(sup->last_gp_end_ns) < exp_holdoff)
		return false;
	unsigned long curseq = READ_ONCE(sup->gp_seq);
	smp_mb();
	if (rcu_seq_lt(curseq, READ_ONCE(sup->gp_seq_wanted)))
		return false;
	smp_mb();
	return curseq == READ_ONCE(sup->gp_seq);
}

void synchronize_srcu(srcu_struct *ssp)
{
	if (srcu_might_be_idle(ssp) || rcu_gp_is_expedited())
		synchronize_srcu_expedited(ssp);
	else
		__synchronize_srcu(ssp, true);
}

unsigned long get_state_synchronize_srcu(srcu_struct *ssp)
{
	check_init_srcu_struct(ssp);
	smp_mb();
	return rcu_seq_snap(&ssp->srcu_sup->gp_seq);
}

unsigned long start_poll_synchronize_srcu(srcu_struct *ssp)
{
	return srcu_gp_start_if_needed(ssp, nullptr, true);
}

bool poll_state_synchronize_srcu(srcu_struct *ssp, unsigned long cookie)
{
	if (!rcu_seq_done(&ssp->srcu_sup->gp_seq, cookie))
		return false;
	smp_mb();
	return true;
}

unsigned long srcu_batches_completed(srcu_struct *ssp)
{
	return READ_ONCE(ssp->cur_idx);
}

static void srcu_barrier_cb(rcu_head *rhp)
{
	srcu_data *sdp = container_of(rhp, srcu_data, barrier_cb);
	srcu_usage *sup = sdp->ssp->srcu_sup;
	if (atomic_dec_and_test(&sup->barrier_cpus_left))
		complete(&sup->barrier_done);
}

// Puts the barrier callback behind sdp's last callback, if it has any.
static void srcu_barrier_one_cpu(srcu_struct *ssp, srcu_data *sdp)
{
	srcu_usage *sup = ssp->srcu_sup;
	spin_lock_irq(&sdp->lock);
	atomic_inc(&sup->barrier_cpus_left);
	sdp->barrier_cb.func = srcu_barrier_cb;
	if (!rcu_segcblist_entrain(&sdp->cbs, &sdp->barrier_cb))
		atomic_dec(&sup->barrier_cpus_left);
	spin_unlock_irq(&sdp->lock);
}

void srcu_barrier(srcu_struct *ssp)
{
	check_init_srcu_struct(ssp);
	srcu_usage *sup = ssp->srcu_sup;
	unsigned long s = rcu_seq_snap(&sup->barrier_gen);
	mutex_lock(&sup->srcu_barrier_mutex);
	if (rcu_seq_done(&sup->barrier_gen, s)) {
		smp_mb();
		mutex_unlock(&sup->srcu_barrier_mutex);
		return;
	}
	rcu_seq_start(&sup->barrier_gen);
	init_completion(&sup->barrier_done);
	atomic_set(&sup->barrier_cpus_left, 1);
	int idx = __srcu_read_lock(ssp);
	if (smp_load_acquire(&sup->size_state) < SRCU_SIZE_WAIT_BARRIER) {
		srcu_barrier_one_cpu(ssp, &ssp->sda[srcu_boot_cpu]);
	} else {
		int cpu;
		for_each_possible_cpu(cpu)
			srcu_barrier_one_cpu(ssp, &ssp->sda[cpu]);
	}
	__srcu_read_unlock(ssp, idx);
	if (atomic_dec_and_test(&sup->barrier_cpus_left))
		complete(&sup->barrier_done);
	wait_for_completion(&sup->barrier_done);
	rcu_seq_end(&sup->barrier_gen);
	mutex_unlock(&sup->srcu_barrier_mutex);
}

void cleanup_srcu_struct(srcu_struct *ssp)
{
	srcu_usage *sup = ssp->srcu_sup;
	if (!sup || rcu_seq_state(smp_load_acquire(&sup->gp_seq_wanted)))
		return;	// never used
	if (WARN_ON(!srcu_get_delay(ssp)) || WARN_ON(srcu_readers_active(ssp)))
		return;
	(void)flush_delayed_work(&sup->work);
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		srcu_data *sdp = &ssp->sda[cpu];
		(void)timer_delete_sync(&sdp->delay_timer);
		(void)flush_work(&sdp->work);
		if (WARN_ON(rcu_segcblist_n_cbs(&sdp->cbs)))
			return;
	}
	if (WARN_ON(rcu_seq_state(READ_ONCE(sup->gp_seq)) != SRCU_STATE_IDLE) ||
	    WARN_ON(rcu_seq_lt(READ_ONCE(sup->gp_seq), READ_ONCE(sup->gp_seq_wanted))) || WARN_ON(srcu_readers_active(ssp))) {
		pr_info("rcu: %s: Active srcu_struct %p read state: %d gp state: %lu/%lu\n", "cleanup_srcu_struct", ssp,
			(int)rcu_seq_state(READ_ONCE(sup->gp_seq)), READ_ONCE(sup->gp_seq), READ_ONCE(sup->gp_seq_wanted));
		return;
	}
	kfree(sup->node);
	sup->node = nullptr;
	sup->level[0] = sup->level[1] = nullptr;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		ssp->sda[cpu].leaf_node = nullptr;
	sup->size_state = SRCU_SIZE_SMALL;
	if (!sup->cpu_data_static) {
		kfree(ssp->sda);
		ssp->sda = nullptr;
		kfree(sup);
		ssp->srcu_sup = nullptr;
	}
}

void srcutorture_get_gp_data(srcu_struct *ssp, int *flags, unsigned long *gp_seq)
{
	*flags = 0;
	*gp_seq = READ_ONCE(ssp->srcu_sup->gp_seq);
}

static const char *const srcu_size_state_names[] = {
	"SRCU_SIZE_SMALL", "SRCU_SIZE_ALLOC", "SRCU_SIZE_WAIT_BARRIER", "SRCU_SIZE_WAIT_CALL",
	"SRCU_SIZE_WAIT_CBS1", "SRCU_SIZE_WAIT_CBS2", "SRCU_SIZE_WAIT_CBS3", "SRCU_SIZE_WAIT_CBS4",
	"SRCU_SIZE_BIG",
};

void srcu_torture_stats_print(srcu_struct *ssp, const char *tt, const char *tf)
{
	srcu_usage *sup = ssp->srcu_sup;
	int ss_state = READ_ONCE(sup->size_state);
	const char *name = ss_state >= 0 && ss_state <= SRCU_SIZE_BIG ? srcu_size_state_names[ss_state] : "???";
	int idx = (int)(READ_ONCE(ssp->cur_idx) & 1);
	pr_alert("rcu: %s%s Tree SRCU g%ld state %d (%s)", tt, tf, (long)READ_ONCE(sup->gp_seq), ss_state,
		 name);
	if (!ssp->sda) {
		pr_cont(" No per-CPU srcu_data structures (->sda == NULL).\n");
	} else {
		pr_cont(" per-CPU(idx=%d):", idx);
		long s0 = 0, s1 = 0;
		int cpu;
		for_each_possible_cpu(cpu) {
			const srcu_data *sdp = &ssp->sda[cpu];
			long u0 = (long)READ_ONCE(sdp->unlock_count[!idx]);
			long u1 = (long)READ_ONCE(sdp->unlock_count[idx]);
			smp_rmb();
			long l0 = (long)READ_ONCE(sdp->lock_count[!idx]);
			long l1 = (long)READ_ONCE(sdp->lock_count[idx]);
			long c0 = l0 - u0, c1 = l1 - u1;
			char c = "C."[rcu_segcblist_empty(&sdp->cbs)];
			pr_cont(" %d(%ld,%ld %c)", cpu, c0, c1, c);
			s0 += c0;
			s1 += c1;
		}
		pr_cont(" T(%ld,%ld)\n", s0, s1);
	}
	// Torture sizing grows the domain once its statistics are printed.
	if (srcu_sizing_is(SRCU_SIZING_TORTURE) && ss_state == SRCU_SIZE_SMALL)
		WRITE_ONCE(sup->size_state, SRCU_SIZE_ALLOC);
}

static int __init srcu_init(void)
{
	pr_info("rcu: Hierarchical SRCU implementation.\n");
	if (exp_holdoff != 25000)
		pr_info("rcu: \tNon-default auto-expedite holdoff of %lu ns.\n", exp_holdoff);
	if (srcu_retry_check_delay != 5)
		pr_info("rcu: \tNon-default retry check delay of %lu us.\n", srcu_retry_check_delay);
	if (srcu_max_nodelay != 1000)
		pr_info("rcu: \tNon-default max no-delay of %lu.\n", srcu_max_nodelay);
	pr_info("rcu: \tMax phase no-delay instances is %lu.\n", srcu_max_nodelay_phase);
	if (srcu_sizing_is(SRCU_SIZING_AUTO)) {
		if (nr_cpu_ids >= (unsigned int)big_cpu_lim) {
			WRITE_ONCE(srcu_convert_to_big, SRCU_SIZING_INIT);
			pr_info("rcu: %s: Setting srcu_struct sizes to big.\n", "srcu_init");
		} else {
			WRITE_ONCE(srcu_convert_to_big, SRCU_SIZING_NONE | SRCU_SIZING_CONTEND);
			pr_info("rcu: %s: Setting srcu_struct sizes based on contention.\n", "srcu_init");
		}
	}
	unsigned long flags;
	spin_lock_irqsave(&srcu_boot_lock, flags);
	srcu_usage *list = srcu_boot_list;
	srcu_boot_list = nullptr;
	WRITE_ONCE(srcu_init_done, true);
	spin_unlock_irqrestore(&srcu_boot_lock, flags);
	while (list) {
		srcu_usage *next = list->boot_next;
		list->on_boot_list = false;
		if (srcu_sizing_is(SRCU_SIZING_INIT) && READ_ONCE(list->size_state) == SRCU_SIZE_SMALL)
			WRITE_ONCE(list->size_state, SRCU_SIZE_ALLOC);
		(void)queue_delayed_work(srcu_wq(), &list->work, 0);
		list = next;
	}
	return 0;
}
early_initcall(srcu_init);
