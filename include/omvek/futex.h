// Futexes: 32-bit words in user memory on which threads sleep and wake each
// other. A user address becomes a key that names the same word in every
// process mapping it; waiters queue under that key in one global hash
// table. Priority-inheriting futexes put an rt-mutex behind the word, and
// robust lists tell waiters that a thread died holding their lock.
//
// Lock order: a hash bucket's lock (two buckets: the lower address first),
// then an rt-mutex's wait lock, then a task's prio_lock.
#pragma once

#include <omvek/types.h>
#include <omvek/atomic.h>
#include <omvek/list.h>
#include <omvek/plist.h>
#include <omvek/spinlock.h>
#include <omvek/rtmutex.h>
#include <omvek/ktime.h>
#include <omvek/percpu.h>

#ifndef __user
#define __user
#endif

struct task_struct;
struct mm_struct;
struct hrtimer_sleeper;
struct wake_q_head;
struct restart_record;
struct __kernel_timespec;
struct old_timespec32;

// ---- User ABI -------------------------------------------------------------

// Commands (the operation word without the two flag bits).
#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_REQUEUE 3
#define FUTEX_CMP_REQUEUE 4
#define FUTEX_WAKE_OP 5
#define FUTEX_LOCK_PI 6
#define FUTEX_UNLOCK_PI 7
#define FUTEX_TRYLOCK_PI 8
#define FUTEX_WAIT_BITSET 9
#define FUTEX_WAKE_BITSET 10
#define FUTEX_WAIT_REQUEUE_PI 11
#define FUTEX_CMP_REQUEUE_PI 12
#define FUTEX_LOCK_PI2 13

#define FUTEX_PRIVATE_FLAG 128
#define FUTEX_CLOCK_REALTIME 256
#define FUTEX_CMD_MASK (~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME))

#define FUTEX_BITSET_MATCH_ANY 0xffffffffu

// The word of a PI or robust futex.
#define FUTEX_WAITERS 0x80000000u
#define FUTEX_OWNER_DIED 0x40000000u
#define FUTEX_TID_MASK 0x3fffffffu

// The encoded operation of wake-op: operation, comparison and arguments.
#define FUTEX_OP_SET 0
#define FUTEX_OP_ADD 1
#define FUTEX_OP_OR 2
#define FUTEX_OP_ANDN 3
#define FUTEX_OP_XOR 4
#define FUTEX_OP_OPARG_SHIFT 8
#define FUTEX_OP_CMP_EQ 0
#define FUTEX_OP_CMP_NE 1
#define FUTEX_OP_CMP_LT 2
#define FUTEX_OP_CMP_LE 3
#define FUTEX_OP_CMP_GT 4
#define FUTEX_OP_CMP_GE 5

// Vectored waits: entry flags and the most entries one call takes.
#define FUTEX_32 0x02u
#define FUTEX_WAITV_MAX 128

struct futex_waitv {
	u64 val;	// the low 32 bits are compared
	u64 uaddr;
	u32 flags;
	u32 __reserved;
};
static_assert(sizeof(futex_waitv) == 24);

// The robust list head a thread registers, and each entry's first word.
struct robust_list {
	u32 next;	// user pointer, bit 0: the entry's futex is PI
};
struct robust_list_head {
	robust_list list;
	s32 futex_offset;	// from an entry to its futex word
	u32 list_op_pending;	// the entry being locked or unlocked, or 0
};
static_assert(sizeof(robust_list_head) == 12);

// Robust-list entries handled at exit before the walk stops (cycles and
// overlong lists end here).
#define ROBUST_LIST_LIMIT 2048

// ---- Keys, buckets and waiters --------------------------------------------

// Internal flags of one operation.
#define FLAGS_SHARED 0x01u
#define FLAGS_CLOCKRT 0x02u
#define FLAGS_HAS_TIMEOUT 0x04u

// Offset bits of a key: an inode key, an address-space key (shared
// anonymous memory); a private key has neither.
#define FUT_OFF_INODE 1u
#define FUT_OFF_MMSHARED 2u

// Four words compared whole. Private and shared anonymous: the address
// space, 0, the page address; inode: the inode's sequence number (two
// words) and the page index. The fourth word is the offset in the page
// with the kind bits.
struct futex_key {
	u32 word[3];
	u32 offset;
};
static_assert(sizeof(futex_key) == 16);

#define FUTEX_KEY_INIT {{0, 0, 0}, 0}

static inline bool futex_match(const futex_key *a, const futex_key *b)
{
	return a && b && a->word[0] == b->word[0] && a->word[1] == b->word[1] && a->word[2] == b->word[2] &&
	       a->offset == b->offset;
}

// One hash slot: the waiter count lets wakers skip empty buckets without
// the lock.
struct futex_hash_bucket {
	atomic_t waiters;	// queued or about to queue
	spinlock_t lock;	// guards chain and every queued waiter's lock pointer and key
	plist_head chain;
} ____cacheline_aligned;

struct futex_pi_state;

// Requeue states of a wait-requeue-PI waiter.
enum {
	Q_REQUEUE_PI_NONE = 0,
	Q_REQUEUE_PI_IGNORE,
	Q_REQUEUE_PI_IN_PROGRESS,
	Q_REQUEUE_PI_WAIT,
	Q_REQUEUE_PI_DONE,
	Q_REQUEUE_PI_LOCKED,
};

// One waiting task, on its stack.
struct futex_q {
	plist_node list;
	task_struct *task;
	spinlock_t *lock_ptr;	// the bucket lock it is queued under; null once woken
	futex_key key;
	futex_pi_state *pi_state;
	rt_mutex_waiter *rt_waiter;	// wait-requeue-PI only
	futex_key *requeue_pi_key;	// wait-requeue-PI only
	u32 bitset;
	atomic_t requeue_state;
};

// The PI state of a contended PI futex: the rt-mutex that stands for the
// user lock, owned by proxy for the user owner.
struct futex_pi_state {
	list_head list;		// in owner->pi_state_list, under owner->prio_lock
	rt_mutex_base pi_mutex;
	task_struct *owner;	// null after the owner died
	atomic_t refcount;
	futex_key key;
};

// Futex states of a task (task_struct::futex_state).
#define FUTEX_STATE_OK 0
#define FUTEX_STATE_EXITING 1
#define FUTEX_STATE_DEAD 2

// The hash table (sized at start-up).
extern futex_hash_bucket *futex_queues;
extern unsigned long futex_hashmask;

[[nodiscard]] int get_futex_key(u32 __user *uaddr, unsigned int flags, futex_key *key, bool write);
futex_hash_bucket *futex_hash(const futex_key *key);
// The inode's futex sequence number, assigned on first use.
struct inode;
u64 get_inode_sequence_number(inode *inode);

futex_hash_bucket *futex_q_lock(futex_q *q);
void futex_q_unlock(futex_hash_bucket *hb);
void __futex_queue(futex_q *q, futex_hash_bucket *hb);
// Queues q and drops the bucket lock.
void futex_queue(futex_q *q, futex_hash_bucket *hb);
void __futex_unqueue(futex_q *q);
int futex_unqueue(futex_q *q);
void futex_unqueue_pi(futex_q *q);
futex_q *futex_top_waiter(futex_hash_bucket *hb, const futex_key *key);
void futex_wake_mark(wake_q_head *wake_q, futex_q *q);
void double_lock_hb(futex_hash_bucket *hb1, futex_hash_bucket *hb2);
void double_unlock_hb(futex_hash_bucket *hb1, futex_hash_bucket *hb2);
static inline void futex_hb_waiters_inc(futex_hash_bucket *hb)
{
	atomic_inc(&hb->waiters);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}
static inline void futex_hb_waiters_dec(futex_hash_bucket *hb) { atomic_dec(&hb->waiters); }
static inline int futex_hb_waiters_pending(futex_hash_bucket *hb)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return atomic_read(&hb->waiters);
}

[[nodiscard]] int futex_get_value_locked(u32 *dest, u32 __user *from);
[[nodiscard]] int futex_cmpxchg_value_locked(u32 *curval, u32 __user *uaddr, u32 uval, u32 newval);
[[nodiscard]] int fault_in_user_writeable(u32 __user *uaddr);
hrtimer_sleeper *futex_setup_timer(ktime_t *time, hrtimer_sleeper *timeout, unsigned int flags, u64 range_ns);
void futex_destroy_timer(hrtimer_sleeper *timeout);

// ---- Operations -----------------------------------------------------------

long do_futex(u32 __user *uaddr, int op, u32 val, ktime_t *timeout, u32 __user *uaddr2, u32 val2, u32 val3);
[[nodiscard]] int futex_wake(u32 __user *uaddr, unsigned int flags, int nr_wake, u32 bitset);
[[nodiscard]] int futex_wait(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset);
[[nodiscard]] int futex_wait_setup(u32 __user *uaddr, u32 val, unsigned int flags, futex_q *q,
				   futex_hash_bucket **hb);
void futex_wait_queue(futex_hash_bucket *hb, futex_q *q, hrtimer_sleeper *timeout);
[[nodiscard]] int futex_wake_op(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake,
				int nr_wake2, int op);
long futex_wait_restart(restart_record *restart);

// One entry of a vectored wait.
struct futex_vector {
	futex_waitv w;
	futex_q q;
};
[[nodiscard]] int futex_wait_multiple(futex_vector *vs, unsigned int count, hrtimer_sleeper *to);

[[nodiscard]] int futex_requeue(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake,
				int nr_requeue, u32 *cmpval, int requeue_pi);
[[nodiscard]] int futex_wait_requeue_pi(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time,
					u32 bitset, u32 __user *uaddr2);

// PI futexes.
[[nodiscard]] int futex_lock_pi(u32 __user *uaddr, unsigned int flags, ktime_t *time, int trylock);
[[nodiscard]] int futex_unlock_pi(u32 __user *uaddr, unsigned int flags);
[[nodiscard]] int futex_lock_pi_atomic(u32 __user *uaddr, futex_hash_bucket *hb, futex_key *key,
				       futex_pi_state **ps, task_struct *task, task_struct **exiting,
				       int set_waiters);
[[nodiscard]] int refill_pi_state_cache(void);
void get_pi_state(futex_pi_state *pi_state);
void put_pi_state(futex_pi_state *pi_state);
[[nodiscard]] int fixup_pi_owner(u32 __user *uaddr, futex_q *q, int locked);
void wait_for_owner_exiting(int ret, task_struct *exiting);

// Tasks: the fresh state of a new task, and the clean-up when a task exits
// or executes a new program.
void futex_init_task(task_struct *tsk);
void futex_exit_recursive(task_struct *tsk);
void futex_exit_release(task_struct *tsk);
void futex_exec_release(task_struct *tsk);

// System calls.
struct entry_register_frame;
long __ia32_sys_futex(entry_register_frame *regs);
long __ia32_sys_futex_time32(entry_register_frame *regs);
long __ia32_sys_futex_waitv(entry_register_frame *regs);
long __ia32_sys_set_robust_list(entry_register_frame *regs);
long __ia32_sys_get_robust_list(entry_register_frame *regs);
