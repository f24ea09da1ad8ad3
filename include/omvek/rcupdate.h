// Read-copy update: readers take no lock; writers publish with release
// ordering and free what readers may still see only after a grace period.
// The kernel is not preemptible, so a read-side section is any stretch of
// code that does not schedule and the markers are only compiler barriers.
#pragma once

#include <omvek/compiler.h>
#include <omvek/types.h>

struct rcu_head {
	rcu_head *next;
	void (*func)(rcu_head *head);
};
using rcu_callback = rcu_head;
typedef void (*rcu_callback_t)(rcu_head *head);

void call_rcu(rcu_head *head, rcu_callback_t func);
void call_rcu_hurry(rcu_head *head, rcu_callback_t func);
void synchronize_rcu(void);
void rcu_barrier(void);
void kvfree_call_rcu(rcu_head *head, void *ptr);
// Waits for a grace period by asking every processor that may be inside a
// read-side section instead of waiting for them to pass through the tick.
void synchronize_rcu_expedited(void);
unsigned long start_poll_synchronize_rcu_expedited(void);
void cond_synchronize_rcu_expedited(unsigned long oldstate);

// Completes the completion that follows head in its rcu_synchronize
// (include/omvek/rcutree.h).
void wakeme_after_rcu(rcu_head *head);

// Update-side controls: every grace period is expedited until the in-kernel
// boot has ended, and "rcupdate.rcu_normal" turns expedited ones off.
// Settings behind /sys/kernel/rcu_expedited and rcu_normal.
extern int rcu_expedited;
extern int rcu_normal;
bool rcu_gp_is_normal(void);
bool rcu_gp_is_expedited(void);
void rcu_expedite_gp(void);
void rcu_unexpedite_gp(void);
bool rcu_inkernel_boot_has_ended(void);
void rcu_end_inkernel_boot(void);

// Polled grace periods: a cookie taken now is complete once a full grace
// period has passed since.
unsigned long get_state_synchronize_rcu(void);
unsigned long start_poll_synchronize_rcu(void);
bool poll_state_synchronize_rcu(unsigned long oldstate);
void cond_synchronize_rcu(unsigned long oldstate);
unsigned long get_completed_synchronize_rcu(void);
// A full cookie: completed by a normal or an expedited grace period.
struct rcu_gp_oldstate {
	unsigned long rgos_norm;
	unsigned long rgos_exp;
};
void get_state_synchronize_rcu_full(rcu_gp_oldstate *rgosp);
bool poll_state_synchronize_rcu_full(rcu_gp_oldstate *rgosp);
void get_completed_synchronize_rcu_full(rcu_gp_oldstate *rgosp);

// Quiescent-state reports from the scheduler, the tick and the softirq loop.
void rcu_note_context_switch(bool preempt);
void rcu_sched_clock_irq(int user);
void rcu_all_qs(void);
void rcu_softirq_qs(void);
void rcu_momentary_eqs(void);
bool rcu_is_watching(void);
bool rcu_needs_cpu(void);

static inline void rcu_read_lock(void) { barrier(); }
static inline void rcu_read_unlock(void) { barrier(); }

#define rcu_dereference(p) READ_ONCE(p)
#define rcu_dereference_raw(p) READ_ONCE(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_dereference_check(p, c) READ_ONCE(p)
#define rcu_access_pointer(p) READ_ONCE(p)
#define rcu_assign_pointer(p, v) smp_store_release(&(p), (v))
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)

// Frees the object that holds `field` (an rcu_head) after a grace period.
#define kfree_rcu(ptr, field) kvfree_call_rcu(&(ptr)->field, (void *)(ptr))
