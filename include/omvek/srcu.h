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

// Growth states of a domain; this build keeps every domain small, so all
// callbacks of a domain go through the boot processor's record.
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

struct srcu_struct;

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
	delayed_work work;		// runs the ready callbacks
	rcu_head barrier_cb;
	int cpu;
	srcu_struct *ssp;
};

// The update side of a domain.
struct srcu_usage {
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

#define srcu_dereference(p, ssp) READ_ONCE(p)
#define srcu_dereference_check(p, ssp, c) READ_ONCE(p)
