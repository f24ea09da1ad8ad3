// Sleepable RCU: each srcu_struct is its own domain whose readers may
// sleep; a grace period of one domain waits only for that domain's readers.
#pragma once

#include <omvek/compiler.h>

// Reader counters of one processor, for the two reader indices.
struct srcu_data {
	unsigned long srcu_lock_count[2];
	unsigned long srcu_unlock_count[2];
};

struct srcu_usage;

struct srcu_struct {
	unsigned int cur_idx;	// readers use cur_idx & 1
	srcu_data *sda;
	srcu_usage *srcu_sup;	// update-side state
};

#define DEFINE_STATIC_SRCU(name) \
	static srcu_data name##_srcu_data; \
	static srcu_struct name = {0, &name##_srcu_data, nullptr}
#define DEFINE_SRCU(name) \
	static srcu_data name##_srcu_data; \
	srcu_struct name = {0, &name##_srcu_data, nullptr}

// 0 or -ENOMEM.
[[nodiscard]] int init_srcu_struct(srcu_struct *ssp);
void cleanup_srcu_struct(srcu_struct *ssp);
// Enters a read section; the returned index must be passed to the unlock.
int __srcu_read_lock(srcu_struct *ssp);
void __srcu_read_unlock(srcu_struct *ssp, int idx);
// Waits until every reader that entered before the call has left.
void synchronize_srcu(srcu_struct *ssp);

static inline int srcu_read_lock(srcu_struct *ssp) { return __srcu_read_lock(ssp); }
static inline void srcu_read_unlock(srcu_struct *ssp, int idx) { __srcu_read_unlock(ssp, idx); }

#define srcu_dereference(p, ssp) READ_ONCE(p)
#define srcu_dereference_check(p, ssp, c) READ_ONCE(p)
