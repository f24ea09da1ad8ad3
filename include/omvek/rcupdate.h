// Read-copy update: readers take no lock; writers publish with release
// ordering and free what readers may still see only after a grace period.
//
// stand-in(kernel/rcu): grace-period tracking across processors and the RCU
// softirq. The kernel is not preemptible, so a read-side section is only a
// compiler barrier.
#pragma once

#include <omvek/compiler.h>

struct rcu_head {
	rcu_head *next;
	void (*func)(rcu_head *head);
};
typedef void (*rcu_callback_t)(rcu_head *head);

void call_rcu(rcu_head *head, rcu_callback_t func);
void synchronize_rcu(void);
void rcu_barrier(void);
void kvfree_call_rcu(rcu_head *head, void *ptr);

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
