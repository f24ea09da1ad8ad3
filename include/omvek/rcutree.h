// The tree RCU engine: grace-period sequence numbers, the combining tree of
// rcu_node records, per-CPU records with their segmented callback lists,
// and the global state the grace-period thread drives.
#pragma once

#include <omvek/rcupdate.h>
#include <omvek/spinlock.h>
#include <omvek/swait.h>
#include <omvek/mutex.h>
#include <omvek/completion.h>
#include <omvek/percpu.h>
#include <omvek/wait.h>
#include <omvek/workqueue.h>

struct task_struct;
struct workqueue_struct;

// A caller's stack record for waiting on one callback.
struct rcu_synchronize {
	rcu_head head;
	completion done;
};

// --- Grace-period sequence numbers --------------------------------------------
// Low two bits: phase (0 idle, 1 in progress); the rest counts grace periods.
// Comparisons are wrap-around: a is at or after b when a - b < 2^31.

#define RCU_SEQ_CTR_SHIFT 2
#define RCU_SEQ_STATE_MASK 3u
// Every counter starts 300 grace periods before the 32-bit wrap, so that
// wrap handling runs within minutes of boot.
#define RCU_SEQ_BOOT ((unsigned long)(-300L << RCU_SEQ_CTR_SHIFT))

static inline bool rcu_seq_ge(unsigned long a, unsigned long b) { return (long)(a - b) >= 0; }
static inline bool rcu_seq_lt(unsigned long a, unsigned long b) { return (long)(a - b) < 0; }
static inline unsigned long rcu_seq_state(unsigned long s) { return s & RCU_SEQ_STATE_MASK; }
static inline unsigned long rcu_seq_ctr(unsigned long s) { return s >> RCU_SEQ_CTR_SHIFT; }

void rcu_seq_start(unsigned long *sp);
void rcu_seq_end(unsigned long *sp);
unsigned long rcu_seq_snap(unsigned long *sp);
static inline bool rcu_seq_done(unsigned long *sp, unsigned long s) { return rcu_seq_ge(READ_ONCE(*sp), s); }
static inline bool rcu_seq_started(unsigned long *sp, unsigned long s)
{
	return rcu_seq_lt((s - 1) & ~RCU_SEQ_STATE_MASK, READ_ONCE(*sp));
}
static inline bool rcu_seq_completed_gp(unsigned long old, unsigned long cur)
{
	return rcu_seq_lt(old, cur & ~RCU_SEQ_STATE_MASK);
}
static inline bool rcu_seq_new_gp(unsigned long old, unsigned long cur)
{
	return rcu_seq_lt((old + RCU_SEQ_STATE_MASK) & ~RCU_SEQ_STATE_MASK, cur);
}

// --- Callback lists --------------------------------------------------------------

struct rcu_cblist {
	rcu_head *head;
	rcu_head **tail;
	long len;
};

#define RCU_SEG_DONE 0
#define RCU_SEG_WAIT 1
#define RCU_SEG_NEXT_READY 2
#define RCU_SEG_NEXT 3
#define RCU_CBLIST_NSEGS 4

#define CBLIST_ON 0x1
#define CBLIST_LOCKED_MODE 0x4
#define CBLIST_OFFLOAD_MODE 0x20

struct rcu_segcblist {
	rcu_head *head;
	rcu_head **seg_end[RCU_CBLIST_NSEGS];
	unsigned long gp_seq[RCU_CBLIST_NSEGS];
	long len;
	long seg_count[RCU_CBLIST_NSEGS];
	u8 flags;
};

void rcu_cblist_init(rcu_cblist *rclp);
void rcu_cblist_enqueue(rcu_cblist *rclp, rcu_head *rhp);
rcu_head *rcu_cblist_dequeue(rcu_cblist *rclp);
void rcu_segcblist_init(rcu_segcblist *rsclp);
// Adds v to the count, with full barriers on both sides.
void rcu_segcblist_add_len(rcu_segcblist *rsclp, long v);
void rcu_segcblist_disable(rcu_segcblist *rsclp);
static inline bool rcu_segcblist_is_enabled(const rcu_segcblist *rsclp) { return rsclp->flags & CBLIST_ON; }
static inline long rcu_segcblist_n_cbs(const rcu_segcblist *rsclp) { return READ_ONCE(rsclp->len); }
static inline bool rcu_segcblist_empty(const rcu_segcblist *rsclp) { return !READ_ONCE(rsclp->head); }
static inline bool rcu_segcblist_segempty(const rcu_segcblist *rsclp, int seg)
{
	if (seg == RCU_SEG_DONE)
		return &rsclp->head == rsclp->seg_end[RCU_SEG_DONE];
	return rsclp->seg_end[seg - 1] == rsclp->seg_end[seg];
}
bool rcu_segcblist_ready_cbs(const rcu_segcblist *rsclp);
bool rcu_segcblist_pend_cbs(const rcu_segcblist *rsclp);
rcu_head *rcu_segcblist_first_pend_cb(rcu_segcblist *rsclp);
void rcu_segcblist_enqueue(rcu_segcblist *rsclp, rcu_head *rhp);
bool rcu_segcblist_entrain(rcu_segcblist *rsclp, rcu_head *rhp);
void rcu_segcblist_extract_done_cbs(rcu_segcblist *rsclp, rcu_cblist *rclp);
void rcu_segcblist_insert_done_cbs(rcu_segcblist *rsclp, rcu_cblist *rclp);
void rcu_segcblist_advance(rcu_segcblist *rsclp, unsigned long seq);
bool rcu_segcblist_accelerate(rcu_segcblist *rsclp, unsigned long seq);

// --- The tree and the per-CPU records ------------------------------------------------

#define RCU_GP_REQ_NEW 0x1
#define RCU_GP_REQ_SCAN 0x2
#define RCU_GP_REQ_OVERLOAD 0x4

#define RCU_GP_IDLE 0
#define RCU_GP_WAIT_GPS 1
#define RCU_GP_DONE_GPS 2
#define RCU_GP_ONOFF 3
#define RCU_GP_INIT 4
#define RCU_GP_WAIT_FQS 5
#define RCU_GP_DOING_FQS 6
#define RCU_GP_CLEANUP 7
#define RCU_GP_CLEANED 8

// The cookie that is always complete.
#define RCU_COOKIE_DONE 1ul

struct rcu_node {
	spinlock_t lock;
	unsigned long gp_seq;
	unsigned long gp_seq_needed;
	unsigned long completedqs;
	unsigned long qsmask;
	unsigned long rcu_gp_init_mask;
	unsigned long qsmaskinit;
	unsigned long qsmaskinitnext;
	unsigned long overload_mask;
	unsigned long functional_mask;
	unsigned long group_bit;
	int cpu_lo, cpu_hi;
	u8 group_index, level;
	bool wait_blocked_readers;
	rcu_node *parent;
	spinlock_t fqs_funnel_lock;

	// Expedited grace periods.
	unsigned long exp_qsmask;		// still owing an expedited report
	unsigned long exp_qsmaskinit;		// ever online, applied per grace period
	unsigned long exp_qsmaskinitnext;	// ever online, updated at once
	spinlock_t exp_node_lock;		// guards exp_seq_wanted
	unsigned long exp_seq_wanted;
	waitqueue_head exp_wq[4];		// by (requested number >> 2) & 3
	spinlock_t exp_poll_guard;
	unsigned long exp_poll_seq_wanted;	// 1: none
	work_struct exp_poll_wq;
} __attribute__((aligned(64)));

struct rcu_qs_owed {
	u8 normal;
	u8 expedited;
};

struct rcu_cpudata {
	unsigned long gp_seq;
	unsigned long gp_seq_needed;
	union {
		rcu_qs_owed b;
		u16 s;
	} qs_owed;
	bool core_wants_qs;
	bool ever_online;
	bool seq_wrapped;
	bool cpu_start_done;
	rcu_node *leaf_node;
	unsigned long group_bit;
	unsigned int gp_ticks;

	rcu_segcblist callbacks;
	long len_at_fqs_request;
	unsigned long cbs_invoked;
	unsigned long fqs_count_seen;
	long blimit;

	int eqs_snap;
	int exp_eqs_snap;
	bool heavy_qs_wanted;
	bool urgent_qs_wanted;

	unsigned long barrier_gen_seen;
	rcu_head barrier_cb;

	unsigned int softirq_count_seen;
	unsigned long offline_gp_seq;
	u16 offline_gp_flags;
	unsigned long online_gp_seq;
	u16 online_gp_flags;
	unsigned long fqs_resched_jiffies;
	unsigned long tick_seen_jiffies;
	int cpu;
};

#define RCU_NUM_NODES 1

struct rcu_state {
	rcu_node node[RCU_NUM_NODES];
	rcu_node *level[2];
	int ncpus, online_cpus;
	unsigned long gp_seq;
	unsigned long gp_max;
	task_struct *gp_thread;
	swait_queue_head gp_wq;
	u16 gp_flags;
	u16 gp_phase;
	unsigned long gp_wake_time, gp_wake_seq;
	unsigned long gp_seq_polled, polled_snap, polled_exp_snap;
	mutex barrier_gate;
	atomic_t barrier_cpus_left;
	completion barrier_done;
	unsigned long barrier_gen;
	spinlock_t barrier_entrain_lock;
	u8 overloaded, overloaded_next;
	unsigned long next_fqs_jiffies;
	unsigned long kick_thread_jiffies;
	unsigned long fqs_count;
	unsigned long gp_start, gp_finish;
	unsigned long gp_activity;
	unsigned long gp_req_activity;
	unsigned long stall_jiffies;
	int stall_fqs_countdown;
	unsigned long resched_jiffies;
	unsigned long fqs_count_at_start;
	const char *name;
	char abbrev;
	spinlock_t onoff_lock;

	unsigned long exp_seq;
	mutex exp_serial_mutex;			// one expedited grace period at a time
	mutex exp_wakeup_mutex;			// one wake-up phase at a time
	swait_queue_head expedited_wq;
	int exp_cpus_seen;
};

extern struct rcu_state rcu_state;
DECLARE_PER_CPU(rcu_cpudata, rcu_data);

// Scheduler state as RCU sees it: 0 early boot on one CPU, 1 starting, 2 running.
#define RCU_SCHEDULER_INACTIVE 0
#define RCU_SCHEDULER_INIT 1
#define RCU_SCHEDULER_RUNNING 2
extern int rcu_scheduler_active;


// The workqueue "rcu_gp" for grace-period work; null until it exists.
extern workqueue_struct *rcu_gp_wq;

void rcu_init(void);
unsigned long rcu_get_gp_seq(void);
void rcu_gp_kthread_wake(void);
bool rcu_start_this_gp(rcu_node *rnp_start, rcu_cpudata *rdp, unsigned long gp_seq_req);
void rcu_report_qs_rnp(unsigned long mask, rcu_node *rnp, unsigned long gps, unsigned long flags);
void rcu_force_quiescent_state(void);
void rcu_scheduler_starting(void);
bool rcu_cpu_online(int cpu);
int rcutree_prepare_cpu(unsigned int cpu);
void rcu_cpu_starting(unsigned int cpu);
int rcutree_online_cpu(unsigned int cpu);
int rcutree_offline_cpu(unsigned int cpu);
int rcutree_dying_cpu(unsigned int cpu);
int rcutree_dead_cpu(unsigned int cpu);
void rcutree_report_cpu_dead(void);
void rcutree_migrate_callbacks(unsigned int cpu);
// Clears mask in the node's expedited mask and, once the root is done,
// wakes the expedited waiter when wake is set.
void rcu_report_exp_cpu_mult(rcu_node *rnp, unsigned long mask, bool wake);

// --- Batched freeing ----------------------------------------------------------------

// Object pointers in one page-sized block.
#define KVFREE_BULK_MAX_ENTR ((PAGE_SIZE - 20) / sizeof(void *))
void kfree_rcu_batch_init(void);
void kfree_rcu_scheduler_running(void);
// The reclaim interface: objects and spare pages held back, and a forced
// drain of every CPU's batches; the freed count, or all ones when none.
unsigned long kfree_rcu_shrink_count(void);
unsigned long kfree_rcu_shrink_scan(unsigned long nr_to_scan);
// Objects this CPU holds that have not been handed to a batch yet.
long kfree_rcu_queued(int cpu);

// --- Stall warnings ------------------------------------------------------------------

#define CONFIG_RCU_CPU_STALL_TIMEOUT 60
// "rcupdate." parameters: seconds until a warning, milliseconds for
// expedited ones (0: the same), non-zero suppresses warnings.
extern int rcu_cpu_stall_timeout;
extern int rcu_exp_cpu_stall_timeout;
extern int rcu_cpu_stall_suppress;
extern int rcu_cpu_stall_suppress_at_boot;
bool rcu_stall_is_suppressed(void);
// The stall time-out in jiffies, clamped to 3..300 seconds.
int rcu_jiffies_till_stall_check(void);
int rcu_exp_jiffies_till_stall_check(void);
// No warning until three forced scans have re-armed the deadline.
void rcu_cpu_stall_reset(void);
// Stall reports so far.
extern int rcu_stall_count;
