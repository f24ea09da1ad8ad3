// Sleepable RCU: each srcu_struct is its own domain whose readers may
// sleep; a grace period of one domain waits only for that domain's readers.
//
// Readers bump a per-processor counter of the index they entered with; a
// grace period flips the index and waits, twice, until the lock and unlock
// sums of the index no longer in use agree. Lock order: srcu_gp_mutex before
// srcu_cb_mutex; the domain lock is taken with interrupts off and a
// processor's lock is never held while the domain lock is taken.
#pragma once

#include <omvek/compiler.h>
#include <omvek/rcutree.h>
#include <omvek/workqueue.h>
#include <omvek/atomic.h>
#include <omvek/percpu.h>

// Growth states of a domain. A small domain queues every callback on the
// boot processor's record and has no tree; a domain that grows builds its
// tree at a grace-period end and then moves one state per grace period, so
// that every user of the old layout has drained before the next step.
#define SRCU_SIZE_SMALL 0
#define SRCU_SIZE_ALLOC 1
#define SRCU_SIZE_WAIT_BARRIER 2
#define SRCU_SIZE_WAIT_CALL 3
#define SRCU_SIZE_WAIT_CBS1 4
#define SRCU_SIZE_WAIT_CBS2 5
#define SRCU_SIZE_WAIT_CBS3 6
#define SRCU_SIZE_WAIT_CBS4 7
#define SRCU_SIZE_BIG 8

// Grace-period phases in the low bits of gp_seq.
#define SRCU_STATE_IDLE 0
#define SRCU_STATE_SCAN1 1
#define SRCU_STATE_SCAN2 2

// gp_seq_wanted of a statically defined domain before its first use.
#define SRCU_GP_SEQ_UNINIT 0x2ul
// A tree node's sequence field that was never set; comparisons skip it.
#define SRCU_NODE_SEQ_START 0x2ul

// convert_to_big values: never grow, grow at initialisation, grow when the
// torture harness prints statistics, decide at boot; CONTEND adds growth
// on lock contention.
#define SRCU_SIZING_NONE 0
#define SRCU_SIZING_INIT 1
#define SRCU_SIZING_TORTURE 2
#define SRCU_SIZING_AUTO 3
#define SRCU_SIZING_CONTEND 0x10

struct srcu_struct;

// A node of a domain's combining tree (breadth first in one array).
// Requests for the same grace period stop at the first node that already
// has them, and the grace-period end wakes only the processors a leaf
// recorded.
struct srcu_tree_node {
	spinlock_t lock;
	unsigned long have_cbs[4];	// grace period with callbacks below, by counter mod 4
	unsigned long cpu_have_cbs[4];	// leaves: processors with callbacks for it
	unsigned long gp_seq_wanted_exp;
	srcu_tree_node *parent;
	int cpu_lo, cpu_hi;		// -1 when no processor is below
};

// One processor's part of a domain. The counters are written only by their
// processor; everything from the lock on is guarded by the lock.
struct srcu_data {
	unsigned int lock_count[2];
	unsigned int unlock_count[2];
	int reader_flavour;
	spinlock_t lock __attribute__((aligned(64)));
	rcu_segcblist cbs;
	unsigned long gp_seq_wanted;
	unsigned long gp_seq_wanted_exp;
	bool cbs_invoking;
	timer_list delay_timer;		// queues work after a delay
	work_struct work;		// runs the ready callbacks
	rcu_head barrier_cb;
	srcu_tree_node *leaf_node;	// null while the domain is small
	unsigned long group_bit;	// this processor's bit in its leaf
	int cpu;
	srcu_struct *ssp;
};

// The update side of a domain.
struct srcu_usage {
	srcu_tree_node *node;			// combining tree, null while small
	srcu_tree_node *level[2];		// first node of each level
	int size_state;
	mutex srcu_cb_mutex;
	spinlock_t lock;			// guards the sequence numbers below
	mutex srcu_gp_mutex;
	unsigned long gp_seq;
	unsigned long gp_seq_wanted;		// phase bits set until initialised
	unsigned long gp_seq_wanted_exp;
	unsigned long srcu_gp_start;		// jiffies
	unsigned long last_gp_end_ns;		// fast monotonic clock, low 32 bits
	unsigned long contention_jiffy;
	unsigned long lock_retries;
	unsigned long exp_nodelay_count;
	bool cpu_data_static;
	bool on_boot_list;
	unsigned long barrier_gen;
	mutex srcu_barrier_mutex;
	completion barrier_done;
	atomic_t barrier_cpus_left;
	unsigned long requeue_jiffy;
	unsigned long requeue_count;
	delayed_work work;			// runs process_srcu
	srcu_struct *domain;
	srcu_usage *boot_next;
};

struct srcu_struct {
	unsigned int cur_idx;	// readers use cur_idx & 1
	srcu_data *sda;		// NR_CPUS records
	srcu_usage *srcu_sup;
};

#define __DEFINE_SRCU(name, scope) \
	static srcu_data name##_srcu_data[NR_CPUS]; \
	static srcu_usage name##_srcu_usage = {.gp_seq_wanted = SRCU_GP_SEQ_UNINIT}; \
	scope srcu_struct name = {0, name##_srcu_data, &name##_srcu_usage}
#define DEFINE_STATIC_SRCU(name) __DEFINE_SRCU(name, static)
#define DEFINE_SRCU(name) __DEFINE_SRCU(name, )

// 0 or -ENOMEM.
[[nodiscard]] int init_srcu_struct(srcu_struct *ssp);
// Frees a dynamic domain; a domain with readers or callbacks is left
// allocated with a warning.
void cleanup_srcu_struct(srcu_struct *ssp);
// Enters a read section; the returned index must be passed to the unlock.
int __srcu_read_lock(srcu_struct *ssp);
void __srcu_read_unlock(srcu_struct *ssp, int idx);
// Runs func(rhp) once every reader that entered before the call has left.
void call_srcu(srcu_struct *ssp, rcu_head *rhp, rcu_callback_t func);
// Waits until every reader that entered before the call has left.
void synchronize_srcu(srcu_struct *ssp);
void synchronize_srcu_expedited(srcu_struct *ssp);
// Waits until every callback queued before the call has run.
void srcu_barrier(srcu_struct *ssp);
unsigned long get_state_synchronize_srcu(srcu_struct *ssp);
unsigned long start_poll_synchronize_srcu(srcu_struct *ssp);
bool poll_state_synchronize_srcu(srcu_struct *ssp, unsigned long cookie);
unsigned long srcu_batches_completed(srcu_struct *ssp);
// Whether any reader of the domain is inside a read section.
bool srcu_readers_active(srcu_struct *ssp);

static inline int srcu_read_lock(srcu_struct *ssp) { return __srcu_read_lock(ssp); }
static inline void srcu_read_unlock(srcu_struct *ssp, int idx) { __srcu_read_unlock(ssp, idx); }

// The torture harness's view: flavour flags and grace-period counter, and
// a one-line state print with per-processor counters.
void srcutorture_get_gp_data(srcu_struct *ssp, int *flags, unsigned long *gp_seq);
void srcu_torture_stats_print(srcu_struct *ssp, const char *tt, const char *tf);

#ifdef OMVEK_TEST_HOOKS
// Test build: the boot-time sizing knobs, which tests set and restore.
extern int srcu_convert_to_big;
extern int srcu_small_contention_lim;
#endif

#define srcu_dereference(p, ssp) READ_ONCE(p)
#define srcu_dereference_check(p, ssp, c) READ_ONCE(p)
