// Tree RCU: the "rcu_sched" grace-period thread, quiescent-state reports
// from the tick, context switches and idle, forced scans of CPUs that do not
// report, per-CPU segmented callback lists invoked from the RCU softirq, and
// the blocking, polled and barrier interfaces built on them.
//
// The kernel is not preemptible: a CPU that switches context, runs the idle
// loop or user code holds no read-side reference.
#include <omvek/rcutree.h>
#include <omvek/rcupdate.h>
#include <omvek/rcupdate_trace.h>
#include <omvek/context_tracking.h>
#include <omvek/interrupt.h>
#include <omvek/irqflags.h>
#include <omvek/kthread.h>
#include <omvek/sched.h>
#include <omvek/jiffies.h>
#include <omvek/printk.h>
#include <omvek/smp.h>
#include <omvek/init.h>
#include <omvek/err.h>
#include <omvek/bug.h>
#include <omvek/atomic.h>
#include <omvek/kernel.h>
#include <omvek/preempt.h>
#include <omvek/workqueue.h>
#include "../sched/sched.h"

// --- Tunables ---------------------------------------------------------------------

static long blimit = 10;
static long qhimark = 10000;
static long qlowmark = 100;
static long qovld = 20000;
static long qovld_limit;
static int rcu_divisor = 7;
static long rcu_resched_ns = 3000000;
static unsigned long jiffies_till_first_fqs = ~0ul;
static unsigned long jiffies_till_next_fqs = ~0ul;
static unsigned long jiffies_till_sched_qs = ~0ul;
static unsigned long jiffies_to_sched_qs;
// Batch limit of a CPU whose list is long enough to hurry the grace period.
#define DEFAULT_MAX_RCU_BLIMIT 10000

struct rcu_state rcu_state;
workqueue_struct *rcu_gp_wq;
DEFINE_PER_CPU(rcu_cpudata, rcu_data);
int rcu_scheduler_active;
static bool rcu_scheduler_fully_active;

static rcu_node *rcu_get_root(void) { return &rcu_state.node[0]; }
static rcu_cpudata *this_rdp(void) { return this_cpu_ptr_of(rcu_data); }

#define rcu_for_each_node(rnp) for (rcu_node *rnp = rcu_state.node; rnp < rcu_state.node + RCU_NUM_NODES; rnp++)
// With one level every node is a leaf.
#define rcu_for_each_leaf_node(rnp) rcu_for_each_node(rnp)
#define for_each_leaf_node_cpu(rnp, mask, cpu) \
	for (int cpu = (rnp)->cpu_lo; cpu <= (rnp)->cpu_hi; cpu++) \
		if ((mask) & (1ul << (cpu - (rnp)->cpu_lo)))

// --- Sequence numbers ---------------------------------------------------------------

void rcu_seq_start(unsigned long *sp)
{
	smp_mb();
	WRITE_ONCE(*sp, *sp + 1);
	smp_mb();
	WARN_ON_ONCE(rcu_seq_state(*sp) != 1);
}

void rcu_seq_end(unsigned long *sp)
{
	smp_mb();
	WARN_ON_ONCE(!rcu_seq_state(*sp));
	WRITE_ONCE(*sp, (*sp | RCU_SEQ_STATE_MASK) + 1);
}

unsigned long rcu_seq_snap(unsigned long *sp)
{
	smp_mb();
	return (READ_ONCE(*sp) + 2 * RCU_SEQ_STATE_MASK + 1) & ~RCU_SEQ_STATE_MASK;
}

unsigned long rcu_get_gp_seq(void)
{
	return READ_ONCE(rcu_state.gp_seq);
}

static bool rcu_gp_in_progress(void)
{
	return rcu_seq_state(READ_ONCE(rcu_state.gp_seq));
}

// --- Callback lists --------------------------------------------------------------------

void rcu_cblist_init(rcu_cblist *rclp)
{
	rclp->head = nullptr;
	rclp->tail = &rclp->head;
	rclp->len = 0;
}

void rcu_cblist_enqueue(rcu_cblist *rclp, rcu_head *rhp)
{
	*rclp->tail = rhp;
	rclp->tail = &rhp->next;
	WRITE_ONCE(rclp->len, rclp->len + 1);
}

rcu_head *rcu_cblist_dequeue(rcu_cblist *rclp)
{
	rcu_head *rhp = rclp->head;
	if (!rhp)
		return nullptr;
	rclp->len--;
	rclp->head = rhp->next;
	if (!rclp->head)
		rclp->tail = &rclp->head;
	return rhp;
}

void rcu_segcblist_add_len(rcu_segcblist *rsclp, long v)
{
	smp_mb();
	WRITE_ONCE(rsclp->len, rsclp->len + v);
	smp_mb();
}

void rcu_segcblist_init(rcu_segcblist *rsclp)
{
	rsclp->head = nullptr;
	for (int i = 0; i < RCU_CBLIST_NSEGS; i++) {
		rsclp->seg_end[i] = &rsclp->head;
		rsclp->seg_count[i] = 0;
		rsclp->gp_seq[i] = 0;
	}
	rsclp->len = 0;
	rsclp->flags = CBLIST_ON;
}

void rcu_segcblist_disable(rcu_segcblist *rsclp)
{
	WARN_ON_ONCE(!rcu_segcblist_empty(rsclp));
	WARN_ON_ONCE(rcu_segcblist_n_cbs(rsclp));
	rsclp->flags &= (u8)~CBLIST_ON;
}

bool rcu_segcblist_ready_cbs(const rcu_segcblist *rsclp)
{
	return rcu_segcblist_is_enabled(rsclp) && &rsclp->head != READ_ONCE(rsclp->seg_end[RCU_SEG_DONE]);
}

bool rcu_segcblist_pend_cbs(const rcu_segcblist *rsclp)
{
	return rcu_segcblist_is_enabled(rsclp) && !rcu_segcblist_segempty(rsclp, RCU_SEG_NEXT) +
		!rcu_segcblist_segempty(rsclp, RCU_SEG_NEXT_READY) + !rcu_segcblist_segempty(rsclp, RCU_SEG_WAIT);
}

rcu_head *rcu_segcblist_first_pend_cb(rcu_segcblist *rsclp)
{
	return rcu_segcblist_is_enabled(rsclp) ? *rsclp->seg_end[RCU_SEG_DONE] : nullptr;
}

void rcu_segcblist_enqueue(rcu_segcblist *rsclp, rcu_head *rhp)
{
	rcu_segcblist_add_len(rsclp, 1);
	rsclp->seg_count[RCU_SEG_NEXT]++;
	rhp->next = nullptr;
	WRITE_ONCE(*rsclp->seg_end[RCU_SEG_NEXT], rhp);
	WRITE_ONCE(rsclp->seg_end[RCU_SEG_NEXT], &rhp->next);
}

bool rcu_segcblist_entrain(rcu_segcblist *rsclp, rcu_head *rhp)
{
	if (!rcu_segcblist_n_cbs(rsclp))
		return false;
	rcu_segcblist_add_len(rsclp, 1);
	rhp->next = nullptr;
	int i;
	for (i = RCU_SEG_NEXT; i > RCU_SEG_DONE; i--)
		if (!rcu_segcblist_segempty(rsclp, i))
			break;
	rsclp->seg_count[i]++;
	WRITE_ONCE(*rsclp->seg_end[i], rhp);
	for (; i <= RCU_SEG_NEXT; i++)
		WRITE_ONCE(rsclp->seg_end[i], &rhp->next);
	return true;
}

void rcu_segcblist_extract_done_cbs(rcu_segcblist *rsclp, rcu_cblist *rclp)
{
	if (!rcu_segcblist_ready_cbs(rsclp))
		return;
	rclp->len = rsclp->seg_count[RCU_SEG_DONE];
	*rclp->tail = rsclp->head;
	WRITE_ONCE(rsclp->head, *rsclp->seg_end[RCU_SEG_DONE]);
	WRITE_ONCE(*rsclp->seg_end[RCU_SEG_DONE], nullptr);
	rclp->tail = rsclp->seg_end[RCU_SEG_DONE];
	for (int i = RCU_CBLIST_NSEGS - 1; i >= RCU_SEG_DONE; i--)
		if (rsclp->seg_end[i] == rsclp->seg_end[RCU_SEG_DONE])
			WRITE_ONCE(rsclp->seg_end[i], &rsclp->head);
	rsclp->seg_count[RCU_SEG_DONE] = 0;
}

void rcu_segcblist_insert_done_cbs(rcu_segcblist *rsclp, rcu_cblist *rclp)
{
	if (!rclp->head)
		return;
	rsclp->seg_count[RCU_SEG_DONE] += rclp->len;
	*rclp->tail = rsclp->head;
	WRITE_ONCE(rsclp->head, rclp->head);
	for (int i = RCU_SEG_DONE; i < RCU_CBLIST_NSEGS; i++) {
		if (&rsclp->head == rsclp->seg_end[i])
			WRITE_ONCE(rsclp->seg_end[i], rclp->tail);
		else
			break;
	}
	rclp->head = nullptr;
	rclp->tail = &rclp->head;
	rclp->len = 0;
}

void rcu_segcblist_advance(rcu_segcblist *rsclp, unsigned long seq)
{
	WARN_ON_ONCE(!rcu_segcblist_is_enabled(rsclp));
	if (rcu_segcblist_segempty(rsclp, RCU_SEG_NEXT) && rcu_segcblist_segempty(rsclp, RCU_SEG_WAIT) &&
	    rcu_segcblist_segempty(rsclp, RCU_SEG_NEXT_READY))
		return;
	int i;
	for (i = RCU_SEG_WAIT; i < RCU_SEG_NEXT; i++) {
		if (rcu_seq_lt(seq, rsclp->gp_seq[i]))
			break;
		WRITE_ONCE(rsclp->seg_end[RCU_SEG_DONE], rsclp->seg_end[i]);
		rsclp->seg_count[RCU_SEG_DONE] += rsclp->seg_count[i];
		rsclp->seg_count[i] = 0;
	}
	if (i == RCU_SEG_WAIT)
		return;
	for (int j = RCU_SEG_WAIT; j < i; j++)
		WRITE_ONCE(rsclp->seg_end[j], rsclp->seg_end[RCU_SEG_DONE]);
	// Slide the still-waiting segments down over the emptied ones.
	for (int j = RCU_SEG_WAIT; i < RCU_SEG_NEXT; i++, j++) {
		if (rsclp->seg_end[j] == rsclp->seg_end[RCU_SEG_NEXT])
			break;
		WRITE_ONCE(rsclp->seg_end[j], rsclp->seg_end[i]);
		rsclp->seg_count[j] = rsclp->seg_count[i];
		if (i != j)
			rsclp->seg_count[i] = 0;
		rsclp->gp_seq[j] = rsclp->gp_seq[i];
	}
}

bool rcu_segcblist_accelerate(rcu_segcblist *rsclp, unsigned long seq)
{
	WARN_ON_ONCE(!rcu_segcblist_is_enabled(rsclp));
	if (!rcu_segcblist_pend_cbs(rsclp))
		return false;
	int i;
	for (i = RCU_SEG_NEXT_READY; i > RCU_SEG_DONE; i--)
		if (!rcu_segcblist_segempty(rsclp, i) && rcu_seq_lt(rsclp->gp_seq[i], seq))
			break;
	// Segments after i wait for seq or later, or are not yet numbered.
	if (rsclp->seg_end[i] == rsclp->seg_end[RCU_SEG_NEXT] || ++i == RCU_SEG_NEXT)
		return false;
	for (int j = i + 1; j <= RCU_SEG_NEXT; j++) {
		rsclp->seg_count[i] += rsclp->seg_count[j];
		rsclp->seg_count[j] = 0;
	}
	for (; i < RCU_SEG_NEXT; i++) {
		WRITE_ONCE(rsclp->seg_end[i], rsclp->seg_end[RCU_SEG_NEXT]);
		rsclp->gp_seq[i] = seq;
	}
	return true;
}

// --- Requesting and tracking grace periods ----------------------------------------------

void rcu_gp_kthread_wake(void)
{
	task_struct *t = READ_ONCE(rcu_state.gp_thread);
	if ((current == t && !in_hardirq() && !in_serving_softirq()) || !READ_ONCE(rcu_state.gp_flags) || !t)
		return;
	WRITE_ONCE(rcu_state.gp_wake_time, jiffies);
	WRITE_ONCE(rcu_state.gp_wake_seq, READ_ONCE(rcu_state.gp_seq));
	swake_up_one(&rcu_state.gp_wq);
}

// Funnels a request for grace period gp_seq_req from the leaf to the root.
// The leaf lock is held and stays held.
bool rcu_start_this_gp(rcu_node *rnp_start, rcu_cpudata *rdp, unsigned long gp_seq_req)
{
	bool ret = false;
	rcu_node *rnp;
	for (rnp = rnp_start; true; rnp = rnp->parent) {
		if (rnp != rnp_start)
			spin_lock(&rnp->lock);
		if (rcu_seq_ge(rnp->gp_seq_needed, gp_seq_req) || rcu_seq_started(&rnp->gp_seq, gp_seq_req) ||
		    (rnp != rnp_start && rcu_seq_state(rnp->gp_seq)))
			goto unlock_out;
		WRITE_ONCE(rnp->gp_seq_needed, gp_seq_req);
		if (rcu_seq_state(rnp->gp_seq))
			goto unlock_out;
		if (rnp != rnp_start && rnp->parent)
			spin_unlock(&rnp->lock);
		if (!rnp->parent)
			break;
	}
	if (rcu_gp_in_progress())
		goto unlock_out;
	WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags | RCU_GP_REQ_NEW);
	WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
	if (READ_ONCE(rcu_state.gp_thread))
		ret = true;
unlock_out:
	if (rcu_seq_lt(gp_seq_req, rnp->gp_seq_needed)) {
		WRITE_ONCE(rnp_start->gp_seq_needed, rnp->gp_seq_needed);
		WRITE_ONCE(rdp->gp_seq_needed, rnp->gp_seq_needed);
	}
	if (rnp != rnp_start)
		spin_unlock(&rnp->lock);
	return ret;
}

// Numbers the CPU's not-yet-numbered callbacks; node lock held.
static bool rcu_accelerate_cbs(rcu_node *rnp, rcu_cpudata *rdp)
{
	if (!rcu_segcblist_pend_cbs(&rdp->callbacks))
		return false;
	unsigned long gp_seq_req = rcu_seq_snap(&rcu_state.gp_seq);
	if (rcu_segcblist_accelerate(&rdp->callbacks, gp_seq_req))
		return rcu_start_this_gp(rnp, rdp, gp_seq_req);
	return false;
}

static void rcu_accelerate_cbs_unlocked(rcu_node *rnp, rcu_cpudata *rdp)
{
	unsigned long c = rcu_seq_snap(&rcu_state.gp_seq);
	if (!READ_ONCE(rdp->seq_wrapped) && rcu_seq_ge(READ_ONCE(rdp->gp_seq_needed), c)) {
		(void)rcu_segcblist_accelerate(&rdp->callbacks, c);
		return;
	}
	spin_lock(&rnp->lock);
	bool needwake = rcu_accelerate_cbs(rnp, rdp);
	spin_unlock(&rnp->lock);
	if (needwake)
		rcu_gp_kthread_wake();
}

// Moves callbacks whose grace period has ended here to the ready segment.
static bool rcu_advance_cbs(rcu_node *rnp, rcu_cpudata *rdp)
{
	if (!rcu_segcblist_pend_cbs(&rdp->callbacks))
		return false;
	rcu_segcblist_advance(&rdp->callbacks, rnp->gp_seq);
	return rcu_accelerate_cbs(rnp, rdp);
}

// A CPU that slept through a quarter of the counter range can no longer
// trust its comparisons.
static void rcu_gpnum_ovf(rcu_node *rnp, rcu_cpudata *rdp)
{
	if (rcu_seq_lt(rdp->gp_seq + (1ul << 30) - 1, rnp->gp_seq))
		WRITE_ONCE(rdp->seq_wrapped, true);
}

static bool __note_gp_changes(rcu_node *rnp, rcu_cpudata *rdp)
{
	bool ret;
	if (rdp->gp_seq == rnp->gp_seq)
		return false;
	if (rcu_seq_completed_gp(rdp->gp_seq, rnp->gp_seq) || unlikely(READ_ONCE(rdp->seq_wrapped))) {
		ret = rcu_advance_cbs(rnp, rdp);
		rdp->core_wants_qs = false;
	} else {
		ret = rcu_accelerate_cbs(rnp, rdp);
		if (rdp->core_wants_qs)
			rdp->core_wants_qs = !!(rnp->qsmask & rdp->group_bit);
	}
	if (rcu_seq_new_gp(rdp->gp_seq, rnp->gp_seq) || unlikely(READ_ONCE(rdp->seq_wrapped))) {
		bool need = !!(rnp->qsmask & rdp->group_bit);
		rdp->qs_owed.b.normal = need;
		rdp->core_wants_qs = need;
		rdp->gp_ticks = 0;
		rdp->softirq_count_seen = per_cpu(softirq_counts, rdp->cpu)[RCU_SOFTIRQ];
		rdp->fqs_resched_jiffies = jiffies;
	}
	rdp->gp_seq = rnp->gp_seq;
	if (rcu_seq_lt(rdp->gp_seq_needed, rnp->gp_seq_needed) || rdp->seq_wrapped)
		WRITE_ONCE(rdp->gp_seq_needed, rnp->gp_seq_needed);
	WRITE_ONCE(rdp->seq_wrapped, false);
	rcu_gpnum_ovf(rnp, rdp);
	return ret;
}

static void note_gp_changes(rcu_cpudata *rdp)
{
	unsigned long flags;
	local_irq_save(flags);
	rcu_node *rnp = rdp->leaf_node;
	if ((rdp->gp_seq == READ_ONCE(rnp->gp_seq) && !unlikely(READ_ONCE(rdp->seq_wrapped))) ||
	    !spin_trylock(&rnp->lock)) {
		local_irq_restore(flags);
		return;
	}
	bool needwake = __note_gp_changes(rnp, rdp);
	spin_unlock(&rnp->lock);
	local_irq_restore(flags);
	if (needwake)
		rcu_gp_kthread_wake();
}

// --- Reporting quiescent states ----------------------------------------------------------

// Clears mask in rnp and, once a node is complete, in its ancestors; the
// node lock is held on entry and released with flags restored.
void rcu_report_qs_rnp(unsigned long mask, rcu_node *rnp, unsigned long gps, unsigned long flags)
{
	for (;;) {
		if ((mask && !(rnp->qsmask & mask)) || rnp->gp_seq != gps) {
			spin_unlock_irqrestore(&rnp->lock, flags);
			return;
		}
		WRITE_ONCE(rnp->qsmask, rnp->qsmask & ~mask);
		if (rnp->qsmask) {
			spin_unlock_irqrestore(&rnp->lock, flags);
			return;
		}
		rnp->completedqs = rnp->gp_seq;
		mask = rnp->group_bit;
		if (!rnp->parent)
			break;
		spin_unlock(&rnp->lock);
		rnp = rnp->parent;
		spin_lock(&rnp->lock);
	}
	WARN_ON_ONCE(!rcu_gp_in_progress());
	WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags | RCU_GP_REQ_SCAN);
	spin_unlock_irqrestore(&rnp->lock, flags);
	rcu_gp_kthread_wake();
}

static void rcu_report_qs_rdp(rcu_cpudata *rdp)
{
	WARN_ON_ONCE(rdp->cpu != (int)smp_processor_id());
	rcu_node *rnp = rdp->leaf_node;
	unsigned long flags;
	spin_lock_irqsave(&rnp->lock, flags);
	if (rdp->qs_owed.b.normal || rdp->gp_seq != rnp->gp_seq || rdp->seq_wrapped) {
		// The quiescent state was noted for an earlier grace period.
		rdp->qs_owed.b.normal = true;
		spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	unsigned long mask = rdp->group_bit;
	rdp->core_wants_qs = false;
	if (!(rnp->qsmask & mask)) {
		spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	WARN_ON_ONCE(rcu_accelerate_cbs(rnp, rdp));
	WRITE_ONCE(rdp->urgent_qs_wanted, false);
	WRITE_ONCE(rdp->heavy_qs_wanted, false);
	rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
}

static void rcu_report_exp_rdp(rcu_cpudata *rdp);

// A local quiescent state, for the normal and the expedited grace period.
static void rcu_qs(void)
{
	rcu_cpudata *rdp = this_rdp();
	if (!READ_ONCE(rdp->qs_owed.s))
		return;
	WRITE_ONCE(rdp->qs_owed.b.normal, 0);
	if (rdp->qs_owed.b.expedited)
		rcu_report_exp_rdp(rdp);
}

void rcu_momentary_eqs(void)
{
	rcu_cpudata *rdp = this_rdp();
	WRITE_ONCE(rdp->heavy_qs_wanted, false);
	int seq = __atomic_add_fetch(&this_cpu_ptr_of(context_tracking_state)->state, 2 * CT_RCU_WATCHING,
				     __ATOMIC_SEQ_CST);
	WARN_ON_ONCE(!(seq & CT_RCU_WATCHING));
	if (rdp->qs_owed.b.expedited)
		rcu_report_exp_rdp(rdp);
}

void rcu_note_context_switch(bool preempt)
{
	(void)preempt;
	rcu_cpudata *rdp = this_rdp();
	rcu_qs();
	rcu_tasks_trace_qs(current);
	if (!smp_load_acquire(&rdp->urgent_qs_wanted))
		return;
	WRITE_ONCE(rdp->urgent_qs_wanted, false);
	if (READ_ONCE(rdp->heavy_qs_wanted))
		rcu_momentary_eqs();
}

void rcu_all_qs(void)
{
	rcu_cpudata *rdp = this_rdp();
	if (!smp_load_acquire(&rdp->urgent_qs_wanted))
		return;
	WRITE_ONCE(rdp->urgent_qs_wanted, false);
	if (READ_ONCE(rdp->heavy_qs_wanted)) {
		unsigned long flags;
		local_irq_save(flags);
		rcu_momentary_eqs();
		local_irq_restore(flags);
	}
	rcu_qs();
}

void rcu_softirq_qs(void)
{
	rcu_qs();
}

bool rcu_is_watching(void)
{
	return rcu_is_watching_cpu(smp_processor_id());
}

bool rcu_needs_cpu(void)
{
	return !rcu_segcblist_empty(&this_rdp()->callbacks);
}

// Whether the interrupt that is running hit the idle loop directly.
static bool rcu_is_cpu_rrupt_from_idle(void)
{
	const context_tracking *ct = this_cpu_ptr_of(context_tracking_state);
	long nmi = READ_ONCE(ct->nmi_nesting);
	if (!nmi && !is_idle_task(current))
		WARN_ON_ONCE(1);
	return nmi <= 1 && READ_ONCE(ct->nesting) == 0;
}

static void invoke_rcu_core(void)
{
	if (!rcu_cpu_online((int)smp_processor_id()))
		return;
	raise_softirq(RCU_SOFTIRQ);
}

static bool rcu_pending(void)
{
	rcu_cpudata *rdp = this_rdp();
	rcu_node *rnp = rdp->leaf_node;
	if (!rcu_cpu_online(rdp->cpu))
		return false;
	if (rdp->core_wants_qs && !rdp->qs_owed.b.normal && rcu_gp_in_progress())
		return true;
	if (rcu_segcblist_ready_cbs(&rdp->callbacks))
		return true;
	if (!rcu_gp_in_progress() && rcu_segcblist_is_enabled(&rdp->callbacks) &&
	    !rcu_segcblist_segempty(&rdp->callbacks, RCU_SEG_NEXT))
		return true;
	return rdp->gp_seq != READ_ONCE(rnp->gp_seq) || unlikely(READ_ONCE(rdp->seq_wrapped));
}

static int rcu_eqs_snap(int cpu);

// --- Stall warnings ----------------------------------------------------------------------

int rcu_stall_count;
static int sysctl_panic_on_rcu_stall;
static int sysctl_max_rcu_stall_to_panic;

void rcu_cpu_stall_reset(void)
{
	WRITE_ONCE(rcu_state.stall_fqs_countdown, 3);
	WRITE_ONCE(rcu_state.stall_jiffies, ULONG_MAX);
}

static void rcu_stall_panic_policy(void)
{
	rcu_stall_count++;
	if (sysctl_max_rcu_stall_to_panic && rcu_stall_count < sysctl_max_rcu_stall_to_panic)
		return;
	if (sysctl_panic_on_rcu_stall)
		panic("RCU Stall\n");
}

static unsigned long rcu_get_n_cbs_cpus(void)
{
	unsigned long n = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		n += (unsigned long)rcu_segcblist_n_cbs(&per_cpu(rcu_data, cpu).callbacks);
	return n;
}

// One CPU's line of a stall report; its leaf lock is held.
static void print_cpu_stall_info(int cpu)
{
	rcu_cpudata *rdp = per_cpu_ptr_of(rcu_data, cpu);
	rcu_node *rnp = rdp->leaf_node;
	const context_tracking *ct = per_cpu_ptr_of(context_tracking_state, cpu);
	unsigned long delta = rcu_seq_ctr(rcu_state.gp_seq - rdp->gp_seq);
	const char *ticks_title = delta ? "GPs behind" : "ticks this GP";
	unsigned long ticks_value = delta ? delta : rdp->gp_ticks;
	int snap = rcu_eqs_snap(cpu);
	pr_err("rcu: \t%d-%c%c%c%c: (%lu %s) idle=%04x/%ld/%#lx softirq=%u/%u fqs=%ld%s%s\n", cpu,
	       "O."[!cpu_online(cpu)], "o."[!(rnp->qsmaskinit & rdp->group_bit)],
	       "N."[!(rnp->qsmaskinitnext & rdp->group_bit)], '.', ticks_value, ticks_title, snap & 0xffff,
	       READ_ONCE(ct->nesting), (unsigned long)READ_ONCE(ct->nmi_nesting), rdp->softirq_count_seen,
	       per_cpu(softirq_counts, cpu)[RCU_SOFTIRQ], (long)(rcu_state.fqs_count - rcu_state.fqs_count_at_start),
	       "", "");
}

static void rcu_dump_cpu_stacks(void)
{
	rcu_for_each_leaf_node(rnp) {
		unsigned long flags;
		spin_lock_irqsave(&rnp->lock, flags);
		for_each_leaf_node_cpu(rnp, rnp->qsmask, cpu) {
			if (!cpu_online(cpu))
				pr_err("rcu: Offline CPU %d blocking current GP.\n", cpu);
			else if (cpu == (int)smp_processor_id())
				dump_stack();
			// stand-in(kernel): dump_cpu_task, the stack of another
			// processor's current task.
		}
		spin_unlock_irqrestore(&rnp->lock, flags);
	}
}

static const char *const gp_state_names[] = {
	"RCU_GP_IDLE", "RCU_GP_WAIT_GPS", "RCU_GP_DONE_GPS", "RCU_GP_ONOFF", "RCU_GP_INIT",
	"RCU_GP_WAIT_FQS", "RCU_GP_DOING_FQS", "RCU_GP_CLEANUP", "RCU_GP_CLEANED",
};

static const char *gp_state_getname(short gs)
{
	if (gs < 0 || gs >= (short)ARRAY_SIZE(gp_state_names))
		return "???";
	return gp_state_names[gs];
}

static void rcu_check_gp_kthread_starvation(void)
{
	task_struct *gpk = READ_ONCE(rcu_state.gp_thread);
	unsigned long j = jiffies - READ_ONCE(rcu_state.gp_activity);
	if (j <= 200)
		return;
	int cpu = gpk ? (int)task_cpu(gpk) : -1;
	pr_err("rcu: %s kthread starved for %ld jiffies! g%ld f%#x %s(%d) ->state=%#x ->cpu=%d\n", rcu_state.name,
	       (long)j, (long)rcu_state.gp_seq, READ_ONCE(rcu_state.gp_flags), gp_state_getname((short)rcu_state.gp_phase),
	       rcu_state.gp_phase, gpk ? (unsigned int)READ_ONCE(gpk->run_state) : ~0u, cpu);
	if (!gpk)
		return;
	pr_err("rcu: \tUnless %s kthread gets sufficient CPU time, OOM is now expected behavior.\n", rcu_state.name);
	if (cpu >= 0 && !cpu_online(cpu))
		pr_err("rcu: RCU GP kthread last ran on offline CPU %d.\n", cpu);
	wake_up_process(gpk);
}

static void print_other_cpu_stall(unsigned long gp_seq, unsigned long gps)
{
	if (rcu_stall_is_suppressed())
		return;
	pr_err("rcu: INFO: %s detected stalls on CPUs/tasks:\n", rcu_state.name);
	int ndetected = 0;
	rcu_for_each_leaf_node(rnp) {
		unsigned long flags;
		spin_lock_irqsave(&rnp->lock, flags);
		for_each_leaf_node_cpu(rnp, rnp->qsmask, cpu) {
			print_cpu_stall_info(cpu);
			ndetected++;
		}
		spin_unlock_irqrestore(&rnp->lock, flags);
	}
	unsigned long j = jiffies;
	pr_err("rcu: \t(detected by %d, t=%ld jiffies, g=%ld, q=%lu ncpus=%d)\n", (int)smp_processor_id(),
	       (long)(j - gps), (long)READ_ONCE(rcu_state.gp_seq), rcu_get_n_cbs_cpus(), rcu_state.online_cpus);
	if (ndetected) {
		rcu_dump_cpu_stacks();
	} else if (rcu_get_gp_seq() != gp_seq) {
		pr_err("rcu: INFO: Stall ended before state dump start\n");
	} else {
		unsigned long ga = READ_ONCE(rcu_state.gp_activity);
		pr_err("rcu: All QSes seen, last %s kthread activity %ld (%ld-%ld), jiffies_till_next_fqs=%ld, root ->qsmask %#lx\n",
		       rcu_state.name, (long)(j - ga), (long)j, (long)ga, (long)jiffies_till_next_fqs,
		       rcu_get_root()->qsmask);
	}
	if (time_after(jiffies, READ_ONCE(rcu_state.stall_jiffies)))
		WRITE_ONCE(rcu_state.stall_jiffies, jiffies + 3 * (unsigned long)rcu_jiffies_till_stall_check() + 3);
	rcu_check_gp_kthread_starvation();
	rcu_stall_panic_policy();
	rcu_force_quiescent_state();
}

static void print_cpu_stall(unsigned long gps)
{
	if (rcu_stall_is_suppressed())
		return;
	pr_err("rcu: INFO: %s self-detected stall on CPU\n", rcu_state.name);
	rcu_cpudata *rdp = this_rdp();
	unsigned long flags;
	spin_lock_irqsave(&rdp->leaf_node->lock, flags);
	print_cpu_stall_info((int)smp_processor_id());
	spin_unlock_irqrestore(&rdp->leaf_node->lock, flags);
	pr_err("rcu: \t(t=%lu jiffies g=%ld q=%lu ncpus=%d)\n", jiffies - gps, (long)READ_ONCE(rcu_state.gp_seq),
	       rcu_get_n_cbs_cpus(), rcu_state.online_cpus);
	rcu_check_gp_kthread_starvation();
	rcu_dump_cpu_stacks();
	if (time_after(jiffies, READ_ONCE(rcu_state.stall_jiffies)))
		WRITE_ONCE(rcu_state.stall_jiffies, jiffies + 3 * (unsigned long)rcu_jiffies_till_stall_check() + 3);
	rcu_stall_panic_policy();
	set_tsk_thread_flag(current, TIF_NEED_RESCHED);
}

// From the tick, interrupts off: one CPU per deadline reports.
static void check_cpu_stall(rcu_cpudata *rdp)
{
	if (rcu_stall_is_suppressed() || !rcu_gp_in_progress())
		return;
	if (READ_ONCE(rcu_state.stall_fqs_countdown) > 0)
		return;
	unsigned long j = jiffies;
	unsigned long gs1 = READ_ONCE(rcu_state.gp_seq);
	smp_rmb();
	unsigned long js = READ_ONCE(rcu_state.stall_jiffies);
	smp_rmb();
	unsigned long gps = READ_ONCE(rcu_state.gp_start);
	smp_rmb();
	unsigned long gs2 = READ_ONCE(rcu_state.gp_seq);
	if (gs1 != gs2 || time_before(j, js) || !time_before(gps, js))
		return;
	rcu_node *rnp = rdp->leaf_node;
	const bool self = READ_ONCE(rnp->qsmask) & rdp->group_bit;
	const unsigned long jn = j + (1ul << 31) - 1;
	if (!rcu_gp_in_progress() || !(self || !time_before(j, js + 2)))
		return;
	if (!__atomic_compare_exchange_n(&rcu_state.stall_jiffies, &js, jn, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
		return;
	if (self)
		print_cpu_stall(gps);
	else
		print_other_cpu_stall(gs2, gps);
	if (READ_ONCE(rcu_state.stall_jiffies) == jn)
		WRITE_ONCE(rcu_state.stall_jiffies, jiffies + 3 * (unsigned long)rcu_jiffies_till_stall_check() + 3);
}

void rcu_sched_clock_irq(int user)
{
	rcu_cpudata *rdp = this_rdp();
	rdp->gp_ticks++;
	rdp->tick_seen_jiffies = jiffies;
	bool from_idle = !user && rcu_is_cpu_rrupt_from_idle();
	if (smp_load_acquire(&rdp->urgent_qs_wanted)) {
		if (!user && !from_idle)
			set_tsk_thread_flag(current, TIF_NEED_RESCHED);
		WRITE_ONCE(rdp->urgent_qs_wanted, false);
	}
	if (user || from_idle)
		rcu_qs();
	check_cpu_stall(rdp);
	if (rcu_pending())
		invoke_rcu_core();
}

// --- Forced scans --------------------------------------------------------------------------

static int rcu_eqs_snap(int cpu)
{
	smp_mb();
	return __atomic_load_n(&per_cpu(context_tracking_state, cpu).state, __ATOMIC_SEQ_CST) & ~CT_STATE_MASK;
}

static int dyntick_save_progress_counter(rcu_cpudata *rdp)
{
	rdp->eqs_snap = rcu_eqs_snap(rdp->cpu);
	if (!(rdp->eqs_snap & CT_RCU_WATCHING)) {
		rcu_gpnum_ovf(rdp->leaf_node, rdp);
		return 1;
	}
	return 0;
}

static int rcu_implicit_dynticks_qs(rcu_cpudata *rdp)
{
	rcu_node *rnp = rdp->leaf_node;
	unsigned long jtsq = jiffies_to_sched_qs;
	if (rcu_eqs_snap(rdp->cpu) != rdp->eqs_snap) {
		rcu_gpnum_ovf(rnp, rdp);
		return 1;
	}
	if (WARN_ON_ONCE(!(rnp->qsmaskinitnext & rdp->group_bit))) {
		pr_info("rcu: %s: grp: %d-%d level: %d ->gp_seq %ld ->completedqs %ld\n", "rcu_implicit_dynticks_qs",
			rnp->cpu_lo, rnp->cpu_hi, rnp->level, (long)rnp->gp_seq, (long)rnp->completedqs);
		for (rcu_node *r = rnp; r; r = r->parent)
			pr_info("rcu: %s: %d:%d ->qsmask %#lx ->qsmaskinit %#lx ->qsmaskinitnext %#lx ->rcu_gp_init_mask %#lx\n",
				"rcu_implicit_dynticks_qs", r->cpu_lo, r->cpu_hi, r->qsmask, r->qsmaskinit,
				r->qsmaskinitnext, r->rcu_gp_init_mask);
		pr_info("rcu: %s %d: %c online: %ld(%d) offline: %ld(%d)\n", "rcu_implicit_dynticks_qs", rdp->cpu,
			(rnp->qsmaskinitnext & rdp->group_bit) ? 'o' : '.', (long)rdp->online_gp_seq,
			rdp->online_gp_flags, (long)rdp->offline_gp_seq, rdp->offline_gp_flags);
		return 1;
	}
	if (!READ_ONCE(rdp->heavy_qs_wanted) &&
	    (time_after(jiffies, rcu_state.gp_start + 2 * jtsq) || time_after(jiffies, rcu_state.resched_jiffies) ||
	     rcu_state.overloaded)) {
		WRITE_ONCE(rdp->heavy_qs_wanted, true);
		smp_store_release(&rdp->urgent_qs_wanted, true);
	} else if (time_after(jiffies, rcu_state.gp_start + jtsq)) {
		WRITE_ONCE(rdp->urgent_qs_wanted, true);
	}
	int ret = 0;
	if (time_after(jiffies, rcu_state.resched_jiffies) && time_after(jiffies, rdp->fqs_resched_jiffies + jtsq)) {
		WRITE_ONCE(rdp->fqs_resched_jiffies, jiffies);
		ret = -1;
	}
	// stand-in(kernel): the interrupt-work probe of a CPU that ignores
	// reschedule requests waits for queued interrupt work.
	return ret;
}

static void force_qs_rnp(int (*f)(rcu_cpudata *rdp))
{
	rcu_state.overloaded = rcu_state.overloaded_next;
	rcu_state.overloaded_next = false;
	rcu_for_each_leaf_node(rnp) {
		unsigned long mask = 0, rsmask = 0, flags;
		cond_resched();
		spin_lock_irqsave(&rnp->lock, flags);
		rcu_state.overloaded_next |= !!rnp->overload_mask;
		if (!rnp->qsmask) {
			spin_unlock_irqrestore(&rnp->lock, flags);
			continue;
		}
		for_each_leaf_node_cpu(rnp, rnp->qsmask, cpu) {
			rcu_cpudata *rdp = per_cpu_ptr_of(rcu_data, cpu);
			int ret = f(rdp);
			if (ret > 0) {
				mask |= rdp->group_bit;
				WRITE_ONCE(rdp->urgent_qs_wanted, false);
				WRITE_ONCE(rdp->heavy_qs_wanted, false);
			} else if (ret < 0) {
				rsmask |= rdp->group_bit;
			}
		}
		if (mask)
			rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
		else
			spin_unlock_irqrestore(&rnp->lock, flags);
		for_each_leaf_node_cpu(rnp, rsmask, cpu)
			resched_cpu(cpu);
	}
}

void rcu_force_quiescent_state(void)
{
	unsigned long flags;
	rcu_node *rnp = this_rdp()->leaf_node;
	rcu_node *rnp_old = nullptr;
	local_irq_save(flags);
	// Funnel up: the first CPU to get through each level carries the request.
	for (; rnp; rnp = rnp->parent) {
		bool ret = (READ_ONCE(rcu_state.gp_flags) & RCU_GP_REQ_SCAN) || !spin_trylock(&rnp->fqs_funnel_lock);
		if (rnp_old)
			spin_unlock(&rnp_old->fqs_funnel_lock);
		if (ret) {
			local_irq_restore(flags);
			return;
		}
		rnp_old = rnp;
	}
	rcu_node *root = rcu_get_root();
	spin_lock(&root->lock);
	spin_unlock(&rnp_old->fqs_funnel_lock);
	if (READ_ONCE(rcu_state.gp_flags) & RCU_GP_REQ_SCAN) {
		spin_unlock_irqrestore(&root->lock, flags);
		return;
	}
	WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags | RCU_GP_REQ_SCAN);
	spin_unlock_irqrestore(&root->lock, flags);
	rcu_gp_kthread_wake();
}

// --- The grace-period thread -----------------------------------------------------------------

static void rcu_poll_gp_seq_start(unsigned long *snap)
{
	if (!rcu_seq_state(rcu_state.gp_seq_polled))
		rcu_seq_start(&rcu_state.gp_seq_polled);
	*snap = rcu_state.gp_seq_polled;
}

static void rcu_poll_gp_seq_end(unsigned long *snap)
{
	if (*snap && *snap == rcu_state.gp_seq_polled) {
		rcu_seq_end(&rcu_state.gp_seq_polled);
		rcu_state.polled_snap = 0;
		rcu_state.polled_exp_snap = 0;
	} else {
		*snap = 0;
	}
}

static void rcu_gp_yield(void)
{
	cond_resched();
	WRITE_ONCE(rcu_state.gp_activity, jiffies);
}

static bool rcu_gp_init(void)
{
	rcu_node *root = rcu_get_root();
	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	spin_lock_irq(&root->lock);
	if (!READ_ONCE(rcu_state.gp_flags)) {
		spin_unlock_irq(&root->lock);
		return false;
	}
	WRITE_ONCE(rcu_state.gp_flags, 0);
	if (WARN_ON_ONCE(rcu_gp_in_progress())) {
		spin_unlock_irq(&root->lock);
		return false;
	}
	rcu_state.gp_start = jiffies;
	unsigned long d = (unsigned long)rcu_jiffies_till_stall_check();
	smp_mb();
	rcu_state.stall_fqs_countdown = 0;
	rcu_state.stall_jiffies = jiffies + d;
	rcu_state.resched_jiffies = jiffies + d / 2;
	rcu_state.fqs_count_at_start = rcu_state.fqs_count;
	rcu_seq_start(&rcu_state.gp_seq);
	if (!rcu_seq_state(rcu_state.gp_seq_polled))
		rcu_poll_gp_seq_start(&rcu_state.polled_snap);
	spin_unlock_irq(&root->lock);

	// Apply the CPUs that came or went since the last grace period.
	WRITE_ONCE(rcu_state.gp_phase, RCU_GP_ONOFF);
	rcu_for_each_leaf_node(rnp) {
		local_irq_disable();
		spin_lock(&rcu_state.onoff_lock);
		spin_lock(&rnp->lock);
		if (rnp->qsmaskinit != rnp->qsmaskinitnext || rnp->wait_blocked_readers) {
			unsigned long oldmask = rnp->qsmaskinit;
			rnp->qsmaskinit = rnp->qsmaskinitnext;
			if (!oldmask != !rnp->qsmaskinit) {
				for (rcu_node *c = rnp, *p = rnp->parent; p; c = p, p = p->parent) {
					spin_lock(&p->lock);
					unsigned long had = p->qsmaskinit;
					if (oldmask)
						p->qsmaskinit &= ~c->group_bit;
					else
						p->qsmaskinit |= c->group_bit;
					spin_unlock(&p->lock);
					if (oldmask ? p->qsmaskinit != 0 : had != 0)
						break;
				}
			}
			rnp->wait_blocked_readers = false;
		}
		spin_unlock(&rnp->lock);
		spin_unlock(&rcu_state.onoff_lock);
		local_irq_enable();
	}

	WRITE_ONCE(rcu_state.gp_phase, RCU_GP_INIT);
	rcu_cpudata *rdp;
	rcu_for_each_node(rnp) {
		unsigned long flags;
		spin_lock_irqsave(&rnp->lock, flags);
		rdp = this_rdp();
		WARN_ON_ONCE(rnp->qsmask);
		WRITE_ONCE(rnp->qsmask, rnp->qsmaskinit);
		WRITE_ONCE(rnp->gp_seq, rcu_state.gp_seq);
		if (rnp == rdp->leaf_node)
			(void)__note_gp_changes(rnp, rdp);
		unsigned long mask = rnp->qsmask & ~rnp->qsmaskinitnext;
		rnp->rcu_gp_init_mask = mask;
		if (mask)
			rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
		else
			spin_unlock_irqrestore(&rnp->lock, flags);
		rcu_gp_yield();
	}
	return true;
}

static void rcu_gp_force_scan(bool first)
{
	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	WRITE_ONCE(rcu_state.fqs_count, rcu_state.fqs_count + 1);
	WARN_ON_ONCE(rcu_state.stall_fqs_countdown > 3);
	if (rcu_state.stall_fqs_countdown) {
		if (rcu_state.stall_fqs_countdown == 1)
			WRITE_ONCE(rcu_state.stall_jiffies, jiffies + (unsigned long)rcu_jiffies_till_stall_check());
		rcu_state.stall_fqs_countdown--;
	}
	force_qs_rnp(first ? dyntick_save_progress_counter : rcu_implicit_dynticks_qs);
	if (READ_ONCE(rcu_state.gp_flags) & RCU_GP_REQ_SCAN) {
		rcu_node *root = rcu_get_root();
		spin_lock_irq(&root->lock);
		WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags & ~RCU_GP_REQ_SCAN);
		spin_unlock_irq(&root->lock);
	}
}

static void rcu_gp_fqs_loop(void)
{
	rcu_node *root = rcu_get_root();
	unsigned long j = jiffies_till_first_fqs;
	u16 gf = rcu_state.overloaded ? RCU_GP_REQ_OVERLOAD : 0;
	bool first = true, keep_timing = false;
	for (;;) {
		if (rcu_state.overloaded) {
			j = (j + 2) / 3;
			if (!j)
				j = 1;
		}
		if (!keep_timing || time_before(jiffies + j, rcu_state.next_fqs_jiffies)) {
			WRITE_ONCE(rcu_state.next_fqs_jiffies, jiffies + j);
			smp_wmb();
			WRITE_ONCE(rcu_state.kick_thread_jiffies, jiffies + (j ? 3 * j : 2));
		}
		WRITE_ONCE(rcu_state.gp_phase, RCU_GP_WAIT_FQS);
		unsigned long deadline = jiffies + j;
		for (;;) {
			swait_queue w;
			init_swait_queue(&w, current);
			prepare_to_swait_exclusive(&rcu_state.gp_wq, &w, TASK_IDLE);
			bool wake = (gf & RCU_GP_REQ_OVERLOAD);
			if (!wake) {
				gf = READ_ONCE(rcu_state.gp_flags);
				wake = (gf & RCU_GP_REQ_SCAN) || !READ_ONCE(root->qsmask);
			}
			if (wake || !time_before(jiffies, deadline)) {
				finish_swait(&rcu_state.gp_wq, &w);
				break;
			}
			schedule_timeout((long)(deadline - jiffies));
			finish_swait(&rcu_state.gp_wq, &w);
		}
		WRITE_ONCE(rcu_state.gp_phase, RCU_GP_DOING_FQS);
		if (!READ_ONCE(root->qsmask))
			break;
		if (!time_after(READ_ONCE(rcu_state.next_fqs_jiffies), jiffies) ||
		    (gf & (RCU_GP_REQ_SCAN | RCU_GP_REQ_OVERLOAD))) {
			rcu_gp_force_scan(first);
			gf = 0;
			if (first) {
				first = false;
				gf = rcu_state.overloaded ? RCU_GP_REQ_OVERLOAD : 0;
			}
			rcu_gp_yield();
			keep_timing = false;
			j = jiffies_till_next_fqs;
		} else {
			rcu_gp_yield();
			keep_timing = true;
			unsigned long nfj = READ_ONCE(rcu_state.next_fqs_jiffies);
			j = time_after(jiffies, nfj) ? 1 : nfj - jiffies;
			gf = 0;
		}
	}
}

// Re-evaluates whether a CPU's list is long enough to mark it overloaded;
// leaf lock held.
static void check_cb_ovld_locked(rcu_cpudata *rdp, rcu_node *rnp)
{
	if (qovld_limit <= 0)
		return;
	if (rcu_segcblist_n_cbs(&rdp->callbacks) >= qovld_limit)
		WRITE_ONCE(rnp->overload_mask, rnp->overload_mask | rdp->group_bit);
	else
		WRITE_ONCE(rnp->overload_mask, rnp->overload_mask & ~rdp->group_bit);
}

static void rcu_gp_cleanup(void)
{
	rcu_node *root = rcu_get_root();
	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	spin_lock_irq(&root->lock);
	rcu_state.gp_finish = jiffies;
	unsigned long gp_duration = rcu_state.gp_finish - rcu_state.gp_start;
	if (gp_duration > rcu_state.gp_max)
		rcu_state.gp_max = gp_duration;
	if (rcu_state.polled_snap && rcu_state.polled_snap == rcu_state.gp_seq_polled)
		rcu_poll_gp_seq_end(&rcu_state.polled_snap);
	else
		rcu_state.polled_snap = 0;
	spin_unlock_irq(&root->lock);

	unsigned long new_gp_seq = rcu_state.gp_seq;
	rcu_seq_end(&new_gp_seq);
	bool needgp = false;
	rcu_for_each_node(rnp) {
		spin_lock_irq(&rnp->lock);
		WARN_ON_ONCE(rnp->qsmask);
		WRITE_ONCE(rnp->gp_seq, new_gp_seq);
		if (!rnp->parent)
			smp_mb();
		rcu_cpudata *rdp = this_rdp();
		if (rnp == rdp->leaf_node)
			needgp = __note_gp_changes(rnp, rdp) || needgp;
		bool needmore = rcu_seq_lt(rnp->gp_seq, rnp->gp_seq_needed);
		if (!needmore)
			WRITE_ONCE(rnp->gp_seq_needed, rnp->gp_seq);
		needgp = needgp || needmore;
		for_each_leaf_node_cpu(rnp, rnp->overload_mask, cpu)
			check_cb_ovld_locked(per_cpu_ptr_of(rcu_data, cpu), rnp);
		spin_unlock_irq(&rnp->lock);
		rcu_gp_yield();
	}

	spin_lock_irq(&root->lock);
	rcu_seq_end(&rcu_state.gp_seq);
	WRITE_ONCE(rcu_state.gp_phase, RCU_GP_IDLE);
	if (!needgp && rcu_seq_lt(root->gp_seq, root->gp_seq_needed))
		needgp = true;
	rcu_cpudata *rdp = this_rdp();
	bool offloaded_req = rdp->leaf_node == root && rcu_accelerate_cbs(root, rdp);
	if (!offloaded_req && needgp) {
		WRITE_ONCE(rcu_state.gp_flags, RCU_GP_REQ_NEW);
		WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
	} else {
		WRITE_ONCE(rcu_state.gp_flags, rcu_state.gp_flags & RCU_GP_REQ_NEW);
	}
	spin_unlock_irq(&root->lock);
}

static int rcu_gp_kthread(void *unused)
{
	(void)unused;
	for (;;) {
		for (;;) {
			WRITE_ONCE(rcu_state.gp_phase, RCU_GP_WAIT_GPS);
			for (;;) {
				swait_queue w;
				init_swait_queue(&w, current);
				prepare_to_swait_exclusive(&rcu_state.gp_wq, &w, TASK_IDLE);
				if (READ_ONCE(rcu_state.gp_flags) & RCU_GP_REQ_NEW) {
					finish_swait(&rcu_state.gp_wq, &w);
					break;
				}
				schedule();
				finish_swait(&rcu_state.gp_wq, &w);
			}
			WRITE_ONCE(rcu_state.gp_phase, RCU_GP_DONE_GPS);
			if (rcu_gp_init())
				break;
			rcu_gp_yield();
		}
		rcu_gp_fqs_loop();
		WRITE_ONCE(rcu_state.gp_phase, RCU_GP_CLEANUP);
		rcu_gp_cleanup();
		WRITE_ONCE(rcu_state.gp_phase, RCU_GP_CLEANED);
	}
	return 0;
}

// --- Callbacks -----------------------------------------------------------------------------

static void rcu_do_batch(rcu_cpudata *rdp)
{
	unsigned long flags;
	local_irq_save(flags);
	WARN_ON_ONCE(!rcu_cpu_online(rdp->cpu));
	long pending = rdp->callbacks.seg_count[RCU_SEG_DONE];
	int div = rcu_divisor < 0 ? 7 : rcu_divisor > 30 ? 30 : rcu_divisor;
	long bl = max(rdp->blimit, pending >> div);
	u64 tlimit = 0;
	if (in_serving_softirq() && bl > 100) {
		long rrn = rcu_resched_ns < 1000000 ? 1000000 : rcu_resched_ns > 1000000000 ? 1000000000 : rcu_resched_ns;
		tlimit = local_clock() + (u64)rrn;
	}
	rcu_cblist rcl;
	rcu_cblist_init(&rcl);
	rcu_segcblist_extract_done_cbs(&rdp->callbacks, &rcl);
	local_irq_restore(flags);

	long count = 0;
	rcu_head *rhp;
	while ((rhp = rcu_cblist_dequeue(&rcl))) {
		count++;
		rcu_callback_t f = rhp->func;
		if (!f) {
			// Cannot be called: the object was reused while queued.
			pr_err("rcu: callback %p with no function\n", rhp);
		} else {
			WRITE_ONCE(rhp->func, (rcu_callback_t) nullptr);
			f(rhp);
		}
		if (count >= bl && (need_resched() || !is_idle_task(current)))
			break;
		if (tlimit && !(count & 31) && local_clock() >= tlimit)
			break;
	}

	local_irq_save(flags);
	rdp->cbs_invoked += (unsigned long)count;
	rcu_segcblist_insert_done_cbs(&rdp->callbacks, &rcl);
	rcu_segcblist_add_len(&rdp->callbacks, -count);
	count = rcu_segcblist_n_cbs(&rdp->callbacks);
	if (rdp->blimit >= DEFAULT_MAX_RCU_BLIMIT && count <= qlowmark)
		rdp->blimit = blimit;
	if (count == 0 && rdp->len_at_fqs_request != 0) {
		rdp->len_at_fqs_request = 0;
		rdp->fqs_count_seen = rcu_state.fqs_count;
	} else if (count < rdp->len_at_fqs_request - qhimark) {
		rdp->len_at_fqs_request = count;
	}
	WARN_ON_ONCE(count == 0 && !rcu_segcblist_empty(&rdp->callbacks));
	WARN_ON_ONCE(count != 0 && rcu_segcblist_empty(&rdp->callbacks));
	local_irq_restore(flags);
}

static void rcu_core(void)
{
	rcu_cpudata *rdp = this_rdp();
	if (!rcu_cpu_online(rdp->cpu))
		return;
	WARN_ON_ONCE(!rdp->ever_online);
	note_gp_changes(rdp);
	if (rdp->core_wants_qs && !rdp->qs_owed.b.normal)
		rcu_report_qs_rdp(rdp);
	if (!rcu_gp_in_progress() && rcu_segcblist_is_enabled(&rdp->callbacks) &&
	    !rcu_segcblist_segempty(&rdp->callbacks, RCU_SEG_NEXT)) {
		unsigned long flags;
		local_irq_save(flags);
		rcu_accelerate_cbs_unlocked(rdp->leaf_node, rdp);
		local_irq_restore(flags);
	}
	if (rcu_segcblist_ready_cbs(&rdp->callbacks) && READ_ONCE(rcu_scheduler_fully_active)) {
		rcu_do_batch(rdp);
		if (rcu_segcblist_ready_cbs(&rdp->callbacks))
			invoke_rcu_core();
	}
}

static void rcu_core_si(softirq_action *h)
{
	(void)h;
	rcu_core();
}

static void __call_rcu_core(rcu_cpudata *rdp, rcu_head *head, bool irqs_were_off)
{
	if (!rcu_is_watching())
		invoke_rcu_core();
	if (irqs_were_off || !rcu_cpu_online(rdp->cpu))
		return;
	if (rcu_segcblist_n_cbs(&rdp->callbacks) <= rdp->len_at_fqs_request + qhimark)
		return;
	// Many callbacks: hurry the grace period along.
	note_gp_changes(rdp);
	if (!rcu_gp_in_progress()) {
		rcu_accelerate_cbs_unlocked(rdp->leaf_node, rdp);
	} else {
		rdp->blimit = DEFAULT_MAX_RCU_BLIMIT;
		if (READ_ONCE(rcu_state.fqs_count) == rdp->fqs_count_seen &&
		    rcu_segcblist_first_pend_cb(&rdp->callbacks) != head)
			rcu_force_quiescent_state();
		rdp->fqs_count_seen = READ_ONCE(rcu_state.fqs_count);
		rdp->len_at_fqs_request = rcu_segcblist_n_cbs(&rdp->callbacks);
	}
}

void call_rcu(rcu_head *head, rcu_callback_t func)
{
	WARN_ON_ONCE((unsigned long)head & 3);
	if (WARN_ON_ONCE(!func))
		return;
	head->func = func;
	head->next = nullptr;
	bool irqs_were_off = irqs_disabled();
	unsigned long flags;
	local_irq_save(flags);
	rcu_cpudata *rdp = this_rdp();
	if (unlikely(!rcu_segcblist_is_enabled(&rdp->callbacks))) {
		WARN_ON_ONCE(rcu_scheduler_active != RCU_SCHEDULER_INACTIVE);
		if (rcu_segcblist_empty(&rdp->callbacks))
			rcu_segcblist_init(&rdp->callbacks);
	}
	if (qovld_limit > 0) {
		bool over = rcu_segcblist_n_cbs(&rdp->callbacks) >= qovld_limit;
		rcu_node *rnp = rdp->leaf_node;
		if (over != !!(READ_ONCE(rnp->overload_mask) & rdp->group_bit)) {
			spin_lock(&rnp->lock);
			check_cb_ovld_locked(rdp, rnp);
			spin_unlock(&rnp->lock);
		}
	}
	rcu_segcblist_enqueue(&rdp->callbacks, head);
	__call_rcu_core(rdp, head, irqs_were_off);
	local_irq_restore(flags);
}

void call_rcu_hurry(rcu_head *head, rcu_callback_t func)
{
	call_rcu(head, func);
}

// --- Synchronous and polled grace periods -------------------------------------------------

// Before the scheduler runs, the single CPU cannot be inside a read-side
// section while it waits: the grace period has already elapsed.
static void rcu_poll_vacuous_gp(void)
{
	rcu_node *root = rcu_get_root();
	unsigned long flags;
	spin_lock_irqsave(&root->lock, flags);
	rcu_poll_gp_seq_start(&rcu_state.polled_snap);
	rcu_poll_gp_seq_end(&rcu_state.polled_snap);
	WARN_ON_ONCE(num_online_cpus() > 1);
	rcu_state.gp_seq += 1ul << RCU_SEQ_CTR_SHIFT;
	spin_unlock_irqrestore(&root->lock, flags);
	for (rcu_node *rnp = this_rdp()->leaf_node; rnp; rnp = rnp->parent) {
		spin_lock_irqsave(&rnp->lock, flags);
		WRITE_ONCE(rnp->gp_seq, rcu_state.gp_seq);
		WRITE_ONCE(rnp->gp_seq_needed, rcu_state.gp_seq);
		spin_unlock_irqrestore(&rnp->lock, flags);
	}
}

void wakeme_after_rcu(rcu_head *head)
{
	complete(&container_of(head, rcu_synchronize, head)->done);
}

static void synchronize_rcu_normal(void);

void synchronize_rcu(void)
{
	if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE) {
		rcu_poll_vacuous_gp();
		return;
	}
	if (rcu_gp_is_expedited())
		synchronize_rcu_expedited();
	else
		synchronize_rcu_normal();
}

unsigned long get_state_synchronize_rcu(void)
{
	smp_mb();
	return rcu_seq_snap(&rcu_state.gp_seq_polled);
}

unsigned long get_completed_synchronize_rcu(void)
{
	return RCU_COOKIE_DONE;
}

unsigned long start_poll_synchronize_rcu(void)
{
	unsigned long gp_seq = get_state_synchronize_rcu();
	unsigned long flags;
	local_irq_save(flags);
	rcu_cpudata *rdp = this_rdp();
	rcu_node *rnp = rdp->leaf_node;
	spin_lock(&rnp->lock);
	bool needwake = rcu_start_this_gp(rnp, rdp, rcu_seq_snap(&rcu_state.gp_seq));
	spin_unlock_irqrestore(&rnp->lock, flags);
	if (needwake)
		rcu_gp_kthread_wake();
	return gp_seq;
}

bool poll_state_synchronize_rcu(unsigned long oldstate)
{
	// Done unless the counter is within the seven values just before the
	// cookie; one that wrapped far past it counts as done too.
	if (oldstate == RCU_COOKIE_DONE || READ_ONCE(rcu_state.gp_seq_polled) - oldstate <= ~0ul - 7) {
		smp_mb();
		return true;
	}
	return false;
}

// Done unless counter is within the seven values just before cookie.
static bool rcu_seq_done_exact(unsigned long *sp, unsigned long cookie)
{
	return READ_ONCE(*sp) - cookie <= ~0ul - 7;
}

void get_state_synchronize_rcu_full(rcu_gp_oldstate *rgosp)
{
	smp_mb();
	rgosp->rgos_norm = rcu_seq_snap(&rcu_get_root()->gp_seq);
	rgosp->rgos_exp = rcu_seq_snap(&rcu_state.exp_seq);
}

void get_completed_synchronize_rcu_full(rcu_gp_oldstate *rgosp)
{
	rgosp->rgos_norm = RCU_COOKIE_DONE;
	rgosp->rgos_exp = RCU_COOKIE_DONE;
}

bool poll_state_synchronize_rcu_full(rcu_gp_oldstate *rgosp)
{
	smp_mb();
	if (rgosp->rgos_norm == RCU_COOKIE_DONE || rcu_seq_done_exact(&rcu_get_root()->gp_seq, rgosp->rgos_norm) ||
	    rgosp->rgos_exp == RCU_COOKIE_DONE || rcu_seq_done_exact(&rcu_state.exp_seq, rgosp->rgos_exp)) {
		smp_mb();
		return true;
	}
	return false;
}

void cond_synchronize_rcu(unsigned long oldstate)
{
	if (!poll_state_synchronize_rcu(oldstate))
		synchronize_rcu();
	else
		smp_mb();
}

// --- Expedited grace periods -------------------------------------------------------------

static unsigned long rcu_exp_gp_seq_snap(void)
{
	smp_mb();
	return rcu_seq_snap(&rcu_state.exp_seq);
}

static bool rcu_exp_gp_seq_done(unsigned long s)
{
	return rcu_seq_done(&rcu_state.exp_seq, s);
}

static void rcu_poll_gp_seq_start_unlocked(unsigned long *snap)
{
	rcu_node *root = rcu_get_root();
	unsigned long flags;
	spin_lock_irqsave(&root->lock, flags);
	rcu_poll_gp_seq_start(snap);
	spin_unlock_irqrestore(&root->lock, flags);
}

static void rcu_poll_gp_seq_end_unlocked(unsigned long *snap)
{
	rcu_node *root = rcu_get_root();
	unsigned long flags;
	spin_lock_irqsave(&root->lock, flags);
	rcu_poll_gp_seq_end(snap);
	spin_unlock_irqrestore(&root->lock, flags);
}

void rcu_report_exp_cpu_mult(rcu_node *rnp, unsigned long mask, bool wake)
{
	unsigned long flags;
	spin_lock_irqsave(&rnp->lock, flags);
	if (!(rnp->exp_qsmask & mask)) {
		spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	WRITE_ONCE(rnp->exp_qsmask, rnp->exp_qsmask & ~mask);
	for (;;) {
		if (rnp->exp_qsmask) {
			spin_unlock_irqrestore(&rnp->lock, flags);
			return;
		}
		if (!rnp->parent) {
			spin_unlock_irqrestore(&rnp->lock, flags);
			if (wake) {
				smp_mb();
				swake_up_one(&rcu_state.expedited_wq);
			}
			return;
		}
		mask = rnp->group_bit;
		spin_unlock(&rnp->lock);
		rnp = rnp->parent;
		spin_lock(&rnp->lock);
		WARN_ON_ONCE(!(rnp->exp_qsmask & mask));
		WRITE_ONCE(rnp->exp_qsmask, rnp->exp_qsmask & ~mask);
	}
}

static void rcu_report_exp_rdp(rcu_cpudata *rdp)
{
	WRITE_ONCE(rdp->qs_owed.b.expedited, 0);
	rcu_report_exp_cpu_mult(rdp->leaf_node, rdp->group_bit, true);
}

// On the target CPU, interrupts off: report now when the call interrupted
// the idle loop, else make the next context switch or tick report.
static void rcu_exp_handler(void *unused)
{
	(void)unused;
	rcu_cpudata *rdp = this_rdp();
	rcu_node *rnp = rdp->leaf_node;
	if (!(READ_ONCE(rnp->exp_qsmask) & rdp->group_bit) || READ_ONCE(rdp->qs_owed.b.expedited))
		return;
	if (rcu_is_cpu_rrupt_from_idle()) {
		rcu_report_exp_rdp(rdp);
		return;
	}
	WRITE_ONCE(rdp->qs_owed.b.expedited, 1);
	smp_store_release(&rdp->urgent_qs_wanted, true);
	set_tsk_thread_flag(current, TIF_NEED_RESCHED);
}

static void sync_rcu_exp_select_node_cpus(rcu_node *rnp)
{
	unsigned long quiet = 0, flags;
	const unsigned int self = smp_processor_id();
	spin_lock_irqsave(&rnp->lock, flags);
	for_each_leaf_node_cpu(rnp, rnp->exp_qsmask, cpu) {
		rcu_cpudata *rdp = per_cpu_ptr_of(rcu_data, cpu);
		int snap = rcu_eqs_snap(cpu);
		if ((unsigned int)cpu == self || !(rnp->qsmaskinitnext & rdp->group_bit) || !(snap & CT_RCU_WATCHING))
			quiet |= rdp->group_bit;
		else
			rdp->exp_eqs_snap = snap;
	}
	unsigned long ipi = rnp->exp_qsmask & ~quiet;
	spin_unlock_irqrestore(&rnp->lock, flags);

	for_each_leaf_node_cpu(rnp, ipi, cpu) {
		rcu_cpudata *rdp = per_cpu_ptr_of(rcu_data, cpu);
		for (;;) {
			if (rcu_eqs_snap(cpu) != rdp->exp_eqs_snap || (unsigned int)cpu == smp_processor_id()) {
				quiet |= rdp->group_bit;
				break;
			}
			if (!smp_call_function_single(cpu, rcu_exp_handler, nullptr, 0))
				break;
			// The CPU is going away: retry while it is still online.
			spin_lock_irqsave(&rnp->lock, flags);
			if ((rnp->qsmaskinitnext & rdp->group_bit) && (rnp->exp_qsmask & rdp->group_bit)) {
				spin_unlock_irqrestore(&rnp->lock, flags);
				schedule_timeout_idle(1);
				continue;
			}
			if (rnp->exp_qsmask & rdp->group_bit)
				quiet |= rdp->group_bit;
			spin_unlock_irqrestore(&rnp->lock, flags);
			break;
		}
	}
	if (quiet)
		rcu_report_exp_cpu_mult(rnp, quiet, false);
}

static void sync_rcu_exp_select_cpus(void)
{
	if (READ_ONCE(rcu_state.ncpus) != rcu_state.exp_cpus_seen) {
		rcu_state.exp_cpus_seen = READ_ONCE(rcu_state.ncpus);
		rcu_for_each_leaf_node(rnp) {
			unsigned long flags;
			spin_lock_irqsave(&rnp->lock, flags);
			unsigned long oldmask = rnp->exp_qsmaskinit;
			rnp->exp_qsmaskinit = rnp->exp_qsmaskinitnext;
			spin_unlock_irqrestore(&rnp->lock, flags);
			if (oldmask)
				continue;
			for (rcu_node *c = rnp, *p = rnp->parent; p; c = p, p = p->parent) {
				spin_lock_irqsave(&p->lock, flags);
				bool had = p->exp_qsmaskinit;
				p->exp_qsmaskinit |= c->group_bit;
				spin_unlock_irqrestore(&p->lock, flags);
				if (had)
					break;
			}
		}
	}
	rcu_for_each_node(rnp) {
		unsigned long flags;
		spin_lock_irqsave(&rnp->lock, flags);
		WARN_ON_ONCE(rnp->exp_qsmask);
		WRITE_ONCE(rnp->exp_qsmask, rnp->exp_qsmaskinit);
		spin_unlock_irqrestore(&rnp->lock, flags);
	}
	rcu_for_each_leaf_node(rnp) {
		if (READ_ONCE(rnp->exp_qsmask))
			sync_rcu_exp_select_node_cpus(rnp);
	}
}

int rcu_exp_jiffies_till_stall_check(void)
{
	int exp_stall_delay_delta = 0;
	int till_stall_check = READ_ONCE(rcu_exp_cpu_stall_timeout);
	if (!till_stall_check)
		till_stall_check = rcu_jiffies_till_stall_check() * (1000 / HZ);
	int ms = till_stall_check;
	long j = ms / (1000 / HZ);
	j = j < 2 ? 2 : j > 30000 ? 30000 : j;
	if (READ_ONCE(rcu_exp_cpu_stall_timeout) && j * (1000 / HZ) != ms)
		WRITE_ONCE(rcu_exp_cpu_stall_timeout, (int)(j * (1000 / HZ)));
	return (int)j + exp_stall_delay_delta;
}

static bool sync_rcu_exp_done_unlocked(void)
{
	return !READ_ONCE(rcu_get_root()->exp_qsmask);
}

static void rcu_stall_panic_policy(void);

static void synchronize_rcu_expedited_stall(unsigned long jiffies_start, unsigned long s)
{
	(void)s;
	pr_err("rcu: INFO: %s detected expedited stalls on CPUs/tasks: {", rcu_state.name);
	int ndetected = 0;
	rcu_for_each_leaf_node(rnp) {
		for_each_leaf_node_cpu(rnp, READ_ONCE(rnp->exp_qsmask), cpu) {
			rcu_cpudata *rdp = per_cpu_ptr_of(rcu_data, cpu);
			unsigned long mask = rdp->group_bit;
			ndetected++;
			pr_cont(" %d-%c%c%c%c", cpu, "O."[!cpu_online(cpu)], "o."[!(READ_ONCE(rnp->exp_qsmaskinit) & mask)],
				"N."[!(READ_ONCE(rnp->exp_qsmaskinitnext) & mask)], "D."[!READ_ONCE(rdp->qs_owed.b.expedited)]);
		}
	}
	rcu_node *root = rcu_get_root();
	pr_cont(" } %lu jiffies s: %lu root: %#lx/%c\n", jiffies - jiffies_start, READ_ONCE(rcu_state.exp_seq),
		READ_ONCE(root->exp_qsmask), '.');
	if (ndetected)
		pr_err("rcu: blocking rcu_node structures (internal RCU debug):\n");
	rcu_stall_panic_policy();
}

static void synchronize_rcu_expedited_wait(void)
{
	unsigned long jiffies_start = jiffies;
	long t = rcu_exp_jiffies_till_stall_check();
	for (;;) {
		unsigned long deadline = jiffies + (unsigned long)t;
		for (;;) {
			swait_queue w;
			init_swait_queue(&w, current);
			prepare_to_swait_exclusive(&rcu_state.expedited_wq, &w, TASK_IDLE);
			if (sync_rcu_exp_done_unlocked() || !time_before(jiffies, deadline)) {
				finish_swait(&rcu_state.expedited_wq, &w);
				break;
			}
			schedule_timeout((long)(deadline - jiffies));
			finish_swait(&rcu_state.expedited_wq, &w);
		}
		if (sync_rcu_exp_done_unlocked())
			return;
		if (rcu_stall_is_suppressed())
			continue;
		synchronize_rcu_expedited_stall(jiffies_start, rcu_state.exp_seq);
		t = 3 * rcu_exp_jiffies_till_stall_check() + 3;
	}
}

static void rcu_exp_wait_wake(unsigned long s)
{
	synchronize_rcu_expedited_wait();
	mutex_lock(&rcu_state.exp_wakeup_mutex);
	rcu_poll_gp_seq_end_unlocked(&rcu_state.polled_exp_snap);
	rcu_seq_end(&rcu_state.exp_seq);
	smp_mb();
	rcu_for_each_node(rnp) {
		if (rcu_seq_lt(READ_ONCE(rnp->exp_seq_wanted), s)) {
			spin_lock(&rnp->exp_node_lock);
			if (rcu_seq_lt(rnp->exp_seq_wanted, s))
				WRITE_ONCE(rnp->exp_seq_wanted, s);
			spin_unlock(&rnp->exp_node_lock);
		}
		smp_mb();
		wake_up_all(&rnp->exp_wq[rcu_seq_ctr(s) & 0x3]);
	}
	mutex_unlock(&rcu_state.exp_wakeup_mutex);
}

// Returns true when another caller's grace period covers s; otherwise
// returns with exp_serial_mutex held.
static bool exp_funnel_lock(unsigned long s)
{
	rcu_node *rnp = this_rdp()->leaf_node;
	rcu_node *root = rcu_get_root();
	if (rcu_seq_lt(READ_ONCE(rnp->exp_seq_wanted), s) &&
	    (rnp == root || rcu_seq_lt(READ_ONCE(root->exp_seq_wanted), s)) &&
	    mutex_trylock(&rcu_state.exp_serial_mutex))
		goto fastpath;
	for (; rnp; rnp = rnp->parent) {
		if (rcu_exp_gp_seq_done(s)) {
			smp_mb();
			return true;
		}
		spin_lock(&rnp->exp_node_lock);
		if (rcu_seq_ge(rnp->exp_seq_wanted, s)) {
			spin_unlock(&rnp->exp_node_lock);
			wait_event(rnp->exp_wq[rcu_seq_ctr(s) & 0x3], rcu_exp_gp_seq_done(s));
			return true;
		}
		WRITE_ONCE(rnp->exp_seq_wanted, s);
		spin_unlock(&rnp->exp_node_lock);
	}
	mutex_lock(&rcu_state.exp_serial_mutex);
fastpath:
	if (rcu_exp_gp_seq_done(s)) {
		mutex_unlock(&rcu_state.exp_serial_mutex);
		return true;
	}
	return false;
}

struct rcu_exp_work {
	unsigned long rew_s;
	work_struct rew_work;
};

static void wait_rcu_exp_gp(work_struct *wp)
{
	rcu_exp_work *rewp = container_of(wp, rcu_exp_work, rew_work);
	sync_rcu_exp_select_cpus();
	rcu_exp_wait_wake(rewp->rew_s);
}

static void synchronize_rcu_normal(void)
{
	rcu_synchronize rs;
	init_completion(&rs.done);
	call_rcu_hurry(&rs.head, wakeme_after_rcu);
	wait_for_completion(&rs.done);
}

void synchronize_rcu_expedited(void)
{
	if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE) {
		// Early boot: a blocking wait is already a grace period.
		rcu_poll_gp_seq_start_unlocked(&rcu_state.polled_exp_snap);
		rcu_poll_gp_seq_end_unlocked(&rcu_state.polled_exp_snap);
		unsigned long flags;
		local_irq_save(flags);
		WARN_ON_ONCE(num_online_cpus() > 1);
		rcu_state.exp_seq += 1ul << RCU_SEQ_CTR_SHIFT;
		local_irq_restore(flags);
		return;
	}
	if (rcu_gp_is_normal()) {
		synchronize_rcu_normal();
		return;
	}
	unsigned long s = rcu_exp_gp_seq_snap();
	if (exp_funnel_lock(s))
		return;
	rcu_seq_start(&rcu_state.exp_seq);
	rcu_poll_gp_seq_start_unlocked(&rcu_state.polled_exp_snap);
	workqueue_struct *wq = READ_ONCE(rcu_gp_wq);
	if (rcu_scheduler_active == RCU_SCHEDULER_INIT || !wq) {
		sync_rcu_exp_select_cpus();
		rcu_exp_wait_wake(s);
	} else {
		rcu_exp_work rew;
		rew.rew_s = s;
		INIT_WORK(&rew.rew_work, wait_rcu_exp_gp);
		(void)queue_work(wq, &rew.rew_work);
		// The record lives on this stack until the worker is done with it.
		(void)flush_work(&rew.rew_work);
	}
	wait_event(rcu_get_root()->exp_wq[rcu_seq_ctr(s) & 0x3], rcu_exp_gp_seq_done(s));
	mutex_unlock(&rcu_state.exp_serial_mutex);
}

static void sync_rcu_do_polled_gp(work_struct *wp)
{
	rcu_node *rnp = container_of(wp, rcu_node, exp_poll_wq);
	unsigned long flags;
	spin_lock_irqsave(&rnp->exp_poll_guard, flags);
	unsigned long s = rnp->exp_poll_seq_wanted;
	rnp->exp_poll_seq_wanted = RCU_COOKIE_DONE;
	spin_unlock_irqrestore(&rnp->exp_poll_guard, flags);
	if (s == RCU_COOKIE_DONE)
		return;
	for (int i = 0; !poll_state_synchronize_rcu(s); i++) {
		synchronize_rcu_expedited();
		if (i == 10 || i == 20)
			pr_info("rcu: %s: i = %d s = %lx gp_seq_polled = %lx\n", "sync_rcu_do_polled_gp", i, s,
				READ_ONCE(rcu_state.gp_seq_polled));
	}
	spin_lock_irqsave(&rnp->exp_poll_guard, flags);
	s = rnp->exp_poll_seq_wanted;
	if (poll_state_synchronize_rcu(s))
		rnp->exp_poll_seq_wanted = RCU_COOKIE_DONE;
	spin_unlock_irqrestore(&rnp->exp_poll_guard, flags);
}

unsigned long start_poll_synchronize_rcu_expedited(void)
{
	unsigned long s = get_state_synchronize_rcu();
	rcu_node *rnp = this_rdp()->leaf_node;
	unsigned long flags = 0;
	const bool ready = READ_ONCE(rcu_state.online_cpus) != 0;
	if (ready)
		spin_lock_irqsave(&rnp->exp_poll_guard, flags);
	if (!poll_state_synchronize_rcu(s) && ready) {
		rnp->exp_poll_seq_wanted = s;
		workqueue_struct *wq = READ_ONCE(rcu_gp_wq);
		if (wq)
			(void)queue_work(wq, &rnp->exp_poll_wq);
	}
	if (ready)
		spin_unlock_irqrestore(&rnp->exp_poll_guard, flags);
	return s;
}

void cond_synchronize_rcu_expedited(unsigned long oldstate)
{
	if (!poll_state_synchronize_rcu(oldstate))
		synchronize_rcu_expedited();
	else
		smp_mb();
}

// --- Barrier ---------------------------------------------------------------------------------

static void rcu_barrier_callback(rcu_head *rhp)
{
	(void)rhp;
	if (atomic_dec_and_test(&rcu_state.barrier_cpus_left))
		complete(&rcu_state.barrier_done);
}

// Queues the CPU's barrier callback behind its other callbacks; the
// entrain lock is held.
static void rcu_barrier_entrain(rcu_cpudata *rdp)
{
	unsigned long gseq = READ_ONCE(rcu_state.barrier_gen);
	unsigned long lseq = READ_ONCE(rdp->barrier_gen_seen);
	if (rcu_seq_state(lseq) || !rcu_seq_state(gseq) || rcu_seq_ctr(gseq) != rcu_seq_ctr(lseq))
		return;
	rdp->barrier_cb.func = rcu_barrier_callback;
	if (rcu_segcblist_entrain(&rdp->callbacks, &rdp->barrier_cb))
		atomic_inc(&rcu_state.barrier_cpus_left);
	smp_store_release(&rdp->barrier_gen_seen, gseq);
}

static void rcu_barrier_handler(void *info)
{
	auto *rdp = (rcu_cpudata *)info;
	WARN_ON_ONCE(rdp->cpu != (int)smp_processor_id());
	spin_lock(&rcu_state.barrier_entrain_lock);
	rcu_barrier_entrain(rdp);
	spin_unlock(&rcu_state.barrier_entrain_lock);
}

// Early boot: one CPU and no read-side section across the call, so every
// queued callback may run now.
static void rcu_barrier_early(void)
{
	for (;;) {
		unsigned long flags;
		local_irq_save(flags);
		rcu_cpudata *rdp = this_rdp();
		rcu_head *list = rdp->callbacks.head;
		long n = rcu_segcblist_n_cbs(&rdp->callbacks);
		if (rcu_segcblist_is_enabled(&rdp->callbacks))
			rcu_segcblist_init(&rdp->callbacks);
		local_irq_restore(flags);
		if (!list)
			return;
		rcu_poll_vacuous_gp();
		while (list) {
			rcu_head *next = list->next;
			rcu_callback_t f = list->func;
			list->func = nullptr;
			f(list);
			list = next;
			n--;
		}
		WARN_ON_ONCE(n);
	}
}

void rcu_barrier(void)
{
	if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE) {
		rcu_barrier_early();
		return;
	}
	unsigned long s = rcu_seq_snap(&rcu_state.barrier_gen);
	mutex_lock(&rcu_state.barrier_gate);
	if (rcu_seq_done(&rcu_state.barrier_gen, s)) {
		// Another barrier covered every callback queued before this call.
		smp_mb();
		mutex_unlock(&rcu_state.barrier_gate);
		return;
	}
	unsigned long flags;
	spin_lock_irqsave(&rcu_state.barrier_entrain_lock, flags);
	rcu_seq_start(&rcu_state.barrier_gen);
	unsigned long gseq = rcu_state.barrier_gen;
	init_completion(&rcu_state.barrier_done);
	// Two extra counts keep the count above zero while callbacks are posted.
	atomic_set(&rcu_state.barrier_cpus_left, 2);
	spin_unlock_irqrestore(&rcu_state.barrier_entrain_lock, flags);

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		rcu_cpudata *rdp = per_cpu_ptr_of(rcu_data, cpu);
		for (;;) {
			if (smp_load_acquire(&rdp->barrier_gen_seen) == gseq)
				break;
			spin_lock_irqsave(&rcu_state.barrier_entrain_lock, flags);
			if (!rcu_segcblist_n_cbs(&rdp->callbacks)) {
				WRITE_ONCE(rdp->barrier_gen_seen, gseq);
				spin_unlock_irqrestore(&rcu_state.barrier_entrain_lock, flags);
				break;
			}
			if (!rcu_cpu_online((int)cpu)) {
				rcu_barrier_entrain(rdp);
				WARN_ON_ONCE(READ_ONCE(rdp->barrier_gen_seen) != gseq);
				spin_unlock_irqrestore(&rcu_state.barrier_entrain_lock, flags);
				break;
			}
			spin_unlock_irqrestore(&rcu_state.barrier_entrain_lock, flags);
			local_irq_save(flags);
			if (cpu == smp_processor_id()) {
				rcu_barrier_handler(rdp);
				local_irq_restore(flags);
			} else {
				local_irq_restore(flags);
				if (smp_call_function_single((int)cpu, rcu_barrier_handler, rdp, 1)) {
					schedule_timeout_uninterruptible(1);
					continue;
				}
			}
			WARN_ON_ONCE(READ_ONCE(rdp->barrier_gen_seen) != gseq);
			break;
		}
	}
	if (atomic_sub_return(2, &rcu_state.barrier_cpus_left) == 0)
		complete(&rcu_state.barrier_done);
	wait_for_completion(&rcu_state.barrier_done);
	rcu_seq_end(&rcu_state.barrier_gen);
	for_each_possible_cpu(cpu)
		WRITE_ONCE(per_cpu(rcu_data, cpu).barrier_gen_seen, rcu_state.barrier_gen);
	mutex_unlock(&rcu_state.barrier_gate);
}

// --- CPUs coming and going --------------------------------------------------------------------

bool rcu_cpu_online(int cpu)
{
	rcu_cpudata *rdp = per_cpu_ptr_of(rcu_data, cpu);
	return rdp->leaf_node && (READ_ONCE(rdp->leaf_node->qsmaskinitnext) & rdp->group_bit);
}

int rcutree_prepare_cpu(unsigned int cpu)
{
	rcu_cpudata *rdp = per_cpu_ptr_of(rcu_data, cpu);
	rcu_node *root = rcu_get_root();
	unsigned long flags;
	spin_lock_irqsave(&root->lock, flags);
	rdp->len_at_fqs_request = 0;
	rdp->fqs_count_seen = rcu_state.fqs_count;
	rdp->blimit = blimit;
	spin_unlock_irqrestore(&root->lock, flags);
	if (!rcu_segcblist_is_enabled(&rdp->callbacks))
		rcu_segcblist_init(&rdp->callbacks);
	rcu_node *rnp = rdp->leaf_node;
	spin_lock_irqsave(&rnp->lock, flags);
	rdp->gp_seq = rnp->gp_seq;
	rdp->gp_seq_needed = rnp->gp_seq;
	rdp->qs_owed.b.normal = true;
	rdp->core_wants_qs = false;
	spin_unlock_irqrestore(&rnp->lock, flags);
	rcu_state.online_cpus++;
	return 0;
}

void rcu_cpu_starting(unsigned int cpu)
{
	rcu_cpudata *rdp = per_cpu_ptr_of(rcu_data, cpu);
	if (rdp->cpu_start_done)
		return;
	rdp->cpu_start_done = true;
	rcu_node *rnp = rdp->leaf_node;
	unsigned long mask = rdp->group_bit;
	unsigned long flags;
	local_irq_save(flags);
	spin_lock(&rcu_state.onoff_lock);
	spin_lock(&rcu_state.barrier_entrain_lock);
	spin_lock(&rnp->lock);
	WRITE_ONCE(rnp->qsmaskinitnext, rnp->qsmaskinitnext | mask);
	spin_unlock(&rcu_state.barrier_entrain_lock);
	bool newcpu = !(rnp->exp_qsmaskinitnext & mask);
	WRITE_ONCE(rnp->exp_qsmaskinitnext, rnp->exp_qsmaskinitnext | mask);
	if (newcpu)
		smp_store_release(&rcu_state.ncpus, rcu_state.ncpus + 1);
	rcu_gpnum_ovf(rnp, rdp);
	rdp->online_gp_seq = rcu_state.gp_seq;
	rdp->online_gp_flags = rcu_state.gp_flags;
	if (WARN_ON_ONCE(rnp->qsmask & mask)) {
		// An incoming CPU must not hold up the grace period.
		unsigned long off;
		local_irq_save(off);
		WRITE_ONCE(rdp->urgent_qs_wanted, false);
		WRITE_ONCE(rdp->heavy_qs_wanted, false);
		rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, off);
	} else {
		spin_unlock(&rnp->lock);
	}
	spin_unlock(&rcu_state.onoff_lock);
	local_irq_restore(flags);
	smp_store_release(&rdp->ever_online, true);
	smp_mb();
}

int rcutree_online_cpu(unsigned int cpu)
{
	rcu_cpudata *rdp = per_cpu_ptr_of(rcu_data, cpu);
	rcu_node *rnp = rdp->leaf_node;
	unsigned long flags;
	spin_lock_irqsave(&rnp->lock, flags);
	rnp->functional_mask |= rdp->group_bit;
	spin_unlock_irqrestore(&rnp->lock, flags);
	return 0;
}

int rcutree_offline_cpu(unsigned int cpu)
{
	rcu_cpudata *rdp = per_cpu_ptr_of(rcu_data, cpu);
	rcu_node *rnp = rdp->leaf_node;
	unsigned long flags;
	spin_lock_irqsave(&rnp->lock, flags);
	rnp->functional_mask &= ~rdp->group_bit;
	spin_unlock_irqrestore(&rnp->lock, flags);
	return 0;
}

// The dying CPU, from its idle loop with interrupts off: it stops taking
// part in grace periods, and one waiting for it has its report.
void rcutree_report_cpu_dead(void)
{
	rcu_cpudata *rdp = this_rdp();
	if (rdp->qs_owed.b.expedited)
		rcu_report_exp_rdp(rdp);
	rcu_node *rnp = rdp->leaf_node;
	const unsigned long mask = rdp->group_bit;
	unsigned long flags;
	spin_lock(&rcu_state.onoff_lock);
	flags = _raw_spin_lock_irqsave(&rnp->lock);
	if (rnp->qsmask & mask) {
		WRITE_ONCE(rdp->urgent_qs_wanted, false);
		WRITE_ONCE(rdp->heavy_qs_wanted, false);
		// Releases the node's lock.
		rcu_report_qs_rnp(mask, rnp, rnp->gp_seq, flags);
		flags = _raw_spin_lock_irqsave(&rnp->lock);
	}
	WRITE_ONCE(rnp->qsmaskinitnext, rnp->qsmaskinitnext & ~mask);
	_raw_spin_unlock_irqrestore(&rnp->lock, flags);
	spin_unlock(&rcu_state.onoff_lock);
	rdp->cpu_start_done = false;
}

int rcutree_dying_cpu(unsigned int cpu)
{
	(void)cpu;
	return 0;
}

// After cpu died, on a surviving CPU: its callbacks are queued again here,
// waiting for a new grace period each (later than needed, never early).
void rcutree_migrate_callbacks(unsigned int cpu)
{
	rcu_cpudata *rdp = per_cpu_ptr_of(rcu_data, cpu);
	unsigned long flags;
	local_irq_save(flags);
	rcu_head *list = rdp->callbacks.head;
	const bool enabled = rcu_segcblist_is_enabled(&rdp->callbacks);
	rcu_segcblist_init(&rdp->callbacks);
	if (!enabled)
		rcu_segcblist_disable(&rdp->callbacks);
	local_irq_restore(flags);
	while (list) {
		rcu_head *next = list->next;
		call_rcu(list, list->func);
		list = next;
	}
}

int rcutree_dead_cpu(unsigned int cpu)
{
	(void)cpu;
	rcu_state.online_cpus--;
	return 0;
}

void rcu_scheduler_starting(void)
{
	WARN_ON(num_online_cpus() != 1);
	unsigned long flags;
	local_irq_save(flags);
	rcu_for_each_node(rnp) {
		spin_lock(&rnp->lock);
		rnp->gp_seq = rcu_state.gp_seq;
		rnp->gp_seq_needed = rcu_state.gp_seq;
		spin_unlock(&rnp->lock);
	}
	local_irq_restore(flags);
	rcu_scheduler_active = RCU_SCHEDULER_INIT;
}

// --- Start-up ------------------------------------------------------------------------------------

static void rcu_init_geometry(void)
{
	unsigned int n = NR_CPUS;
	if (jiffies_till_first_fqs == ~0ul)
		jiffies_till_first_fqs = 1 + n / 256;
	if (jiffies_till_next_fqs == ~0ul)
		jiffies_till_next_fqs = 1 + n / 256;
	if (jiffies_till_sched_qs != ~0ul) {
		jiffies_to_sched_qs = jiffies_till_sched_qs;
	} else {
		unsigned long j = jiffies_till_first_fqs + 2 * jiffies_till_next_fqs;
		unsigned long floor = 10 + n / 256;
		jiffies_to_sched_qs = j > floor ? j : floor;
		pr_info("rcu: RCU calculated value of scheduler-enlistment delay is %ld jiffies.\n",
			(long)jiffies_to_sched_qs);
	}
}

void rcu_init(void)
{
	pr_info("rcu: Hierarchical RCU implementation.\n");
	rcu_init_geometry();
	rcu_state.name = "rcu_sched";
	rcu_state.abbrev = 's';
	rcu_state.gp_seq = RCU_SEQ_BOOT;
	rcu_state.gp_seq_polled = RCU_SEQ_BOOT;
	rcu_state.barrier_gen = RCU_SEQ_BOOT;
	rcu_state.level[0] = &rcu_state.node[0];
	rcu_state.level[1] = nullptr;
	spin_lock_init(&rcu_state.onoff_lock);
	spin_lock_init(&rcu_state.barrier_entrain_lock);
	mutex_init(&rcu_state.barrier_gate);
	init_completion(&rcu_state.barrier_done);
	init_swait_queue_head(&rcu_state.gp_wq);
	mutex_init(&rcu_state.exp_serial_mutex);
	mutex_init(&rcu_state.exp_wakeup_mutex);
	init_swait_queue_head(&rcu_state.expedited_wq);
	rcu_state.exp_seq = 0;
	rcu_for_each_node(rnp) {
		spin_lock_init(&rnp->lock);
		spin_lock_init(&rnp->fqs_funnel_lock);
		spin_lock_init(&rnp->exp_node_lock);
		spin_lock_init(&rnp->exp_poll_guard);
		for (waitqueue_head &wq : rnp->exp_wq)
			init_waitqueue_head(&wq);
		rnp->exp_poll_seq_wanted = RCU_COOKIE_DONE;
		INIT_WORK(&rnp->exp_poll_wq, sync_rcu_do_polled_gp);
		rnp->gp_seq = rnp->gp_seq_needed = rnp->completedqs = rcu_state.gp_seq;
		rnp->cpu_lo = 0;
		rnp->cpu_hi = NR_CPUS - 1;
		rnp->parent = nullptr;
		rnp->level = 0;
		rnp->group_index = 0;
		rnp->group_bit = 0;
	}
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		rcu_cpudata *rdp = per_cpu_ptr_of(rcu_data, cpu);
		rdp->leaf_node = rcu_get_root();
		rdp->group_bit = 1ul << (cpu - rdp->leaf_node->cpu_lo);
		rdp->barrier_gen_seen = rcu_state.barrier_gen;
		rdp->offline_gp_seq = rdp->online_gp_seq = rcu_state.gp_seq;
		rdp->offline_gp_flags = rdp->online_gp_flags = RCU_GP_CLEANED;
		rdp->tick_seen_jiffies = jiffies;
		rdp->blimit = blimit;
		rdp->cpu = cpu;
	}
	qovld_limit = qovld < 0 ? 2 * qhimark : qovld;
	kfree_rcu_batch_init();
	open_softirq(RCU_SOFTIRQ, rcu_core_si);
	unsigned int cpu = smp_processor_id();
	WARN_ON_ONCE(!rcu_is_watching());
	(void)rcutree_prepare_cpu(cpu);
	rcu_cpu_starting(cpu);
	(void)rcutree_online_cpu(cpu);
	rcu_init_tasks_generic();
}

static int __init rcu_spawn_gp_kthread(void)
{
	WRITE_ONCE(rcu_gp_wq, alloc_workqueue("rcu_gp", WQ_MEM_RECLAIM, 0));
	WARN_ON(!rcu_gp_wq);
	rcu_scheduler_fully_active = true;
	task_struct *t = kthread_run(rcu_gp_kthread, nullptr, "%s", rcu_state.name);
	if (WARN_ONCE(IS_ERR(t), "%s: Could not start grace-period kthread, OOM is now expected behavior\n",
		      rcu_state.name))
		return 0;
	rcu_node *root = rcu_get_root();
	unsigned long flags;
	spin_lock_irqsave(&root->lock, flags);
	WRITE_ONCE(rcu_state.gp_activity, jiffies);
	WRITE_ONCE(rcu_state.gp_req_activity, jiffies);
	smp_store_release(&rcu_state.gp_thread, t);
	spin_unlock_irqrestore(&root->lock, flags);
	wake_up_process(t);
	// Callbacks queued before now wait on a grace period requested earlier.
	rcu_gp_kthread_wake();
	return 0;
}
early_initcall(rcu_spawn_gp_kthread);

static int __init rcu_set_runtime_mode(void)
{
	rcu_scheduler_active = RCU_SCHEDULER_RUNNING;
	kfree_rcu_scheduler_running();
	return 0;
}
core_initcall(rcu_set_runtime_mode);
