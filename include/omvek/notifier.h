// Notifier chains: priority-ordered lists of callbacks that one component
// calls to tell interested parties about an event. Four kinds differ only in
// how registration and calls are protected:
//   atomic   a spinlock guards changes; calls run under the RCU read lock,
//            so callbacks must not sleep; usable from any context.
//   blocking a read-write semaphore: calls read, changes write; callbacks
//            may sleep.
//   raw      no protection; the owner serialises.
//   srcu     a mutex guards changes, an SRCU domain protects calls.
#pragma once

#include <omvek/types.h>
#include <omvek/spinlock.h>
#include <omvek/rwsem.h>
#include <omvek/mutex.h>
#include <omvek/srcu.h>

struct notifier_block;
typedef int (*notifier_fn_t)(notifier_block *nb, unsigned long action, void *data);

// One callback, owned by the registering component. Higher priority runs
// earlier; equal priorities run in registration order.
struct notifier_block {
	notifier_fn_t notifier_call;
	notifier_block *next;
	int priority;
};
using notifier_entry = notifier_block;

// Callback results. The stop bit ends the walk; a failure is turned into an
// error number with notifier_to_errno.
#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)

static inline int notifier_from_errno(int err)
{
	if (err)
		return NOTIFY_STOP_MASK | (NOTIFY_OK - err);
	return NOTIFY_OK;
}

static inline int notifier_to_errno(int ret)
{
	ret &= ~NOTIFY_STOP_MASK;
	return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

struct atomic_notifier_chain_head {
	spinlock_t lock;	// guards changes of the list
	notifier_block *head;
};

struct blocking_notifier_chain_head {
	rw_semaphore rwsem;
	notifier_block *head;
};

struct raw_notifier_chain_head {
	notifier_block *head;
};

struct srcu_notifier_chain_head {
	mutex lock;		// guards changes of the list
	srcu_struct srcu;
	notifier_block *head;
};

#define ATOMIC_NOTIFIER_INIT(name) {{0}, nullptr}
#define BLOCKING_NOTIFIER_INIT(name) {__RWSEM_INITIALIZER((name).rwsem), nullptr}
#define RAW_NOTIFIER_INIT(name) {nullptr}

#define ATOMIC_NOTIFIER_HEAD(name) atomic_notifier_chain_head name = ATOMIC_NOTIFIER_INIT(name)
#define BLOCKING_NOTIFIER_HEAD(name) \
	blocking_notifier_chain_head name = BLOCKING_NOTIFIER_INIT(name)
#define RAW_NOTIFIER_HEAD(name) raw_notifier_chain_head name = RAW_NOTIFIER_INIT(name)

static inline void ATOMIC_INIT_NOTIFIER_HEAD(atomic_notifier_chain_head *nh)
{
	spin_lock_init(&nh->lock);
	nh->head = nullptr;
}
static inline void BLOCKING_INIT_NOTIFIER_HEAD(blocking_notifier_chain_head *nh)
{
	init_rwsem(&nh->rwsem);
	nh->head = nullptr;
}
static inline void RAW_INIT_NOTIFIER_HEAD(raw_notifier_chain_head *nh)
{
	nh->head = nullptr;
}

// Register: 0 or -EEXIST (already linked; also warned about). The
// unique-priority forms also refuse an equal priority with -EBUSY.
int atomic_notifier_chain_register(atomic_notifier_chain_head *nh, notifier_block *nb);
int atomic_notifier_chain_register_unique_prio(atomic_notifier_chain_head *nh,
					       notifier_block *nb);
int blocking_notifier_chain_register(blocking_notifier_chain_head *nh, notifier_block *nb);
int blocking_notifier_chain_register_unique_prio(blocking_notifier_chain_head *nh,
						 notifier_block *nb);
int raw_notifier_chain_register(raw_notifier_chain_head *nh, notifier_block *nb);
int srcu_notifier_chain_register(srcu_notifier_chain_head *nh, notifier_block *nb);

// Unregister: 0 or -ENOENT. The atomic and SRCU kinds return only when no
// call can still be running the removed callback.
int atomic_notifier_chain_unregister(atomic_notifier_chain_head *nh, notifier_block *nb);
int blocking_notifier_chain_unregister(blocking_notifier_chain_head *nh, notifier_block *nb);
int raw_notifier_chain_unregister(raw_notifier_chain_head *nh, notifier_block *nb);
int srcu_notifier_chain_unregister(srcu_notifier_chain_head *nh, notifier_block *nb);

// Call: the last callback's result (NOTIFY_DONE for an empty chain).
int atomic_notifier_call_chain(atomic_notifier_chain_head *nh, unsigned long val, void *v);
int blocking_notifier_call_chain(blocking_notifier_chain_head *nh, unsigned long val, void *v);
int raw_notifier_call_chain(raw_notifier_chain_head *nh, unsigned long val, void *v);
int srcu_notifier_call_chain(srcu_notifier_chain_head *nh, unsigned long val, void *v);

// Calls with val_up; when a callback stops the walk, calls the entries
// before it again with val_down and returns the stopping result.
int blocking_notifier_call_chain_robust(blocking_notifier_chain_head *nh, unsigned long val_up,
					unsigned long val_down, void *v);
int raw_notifier_call_chain_robust(raw_notifier_chain_head *nh, unsigned long val_up,
				   unsigned long val_down, void *v);

bool atomic_notifier_call_chain_is_empty(atomic_notifier_chain_head *nh);

// 0 or -ENOMEM.
int srcu_init_notifier_head(srcu_notifier_chain_head *nh);

// The die chain: the trap code tells it about oopses, traps and faults.
struct entry_register_frame;

enum die_val {
	DIE_OOPS = 1,
	DIE_INT3,
	DIE_DEBUG,
	DIE_PANIC,
	DIE_NMI,
	DIE_DIE,
	DIE_KERNELDEBUG,
	DIE_TRAP,
	DIE_GPF,
	DIE_CALL,
	DIE_PAGE_FAULT,
	DIE_NMIUNKNOWN,
};

// The data of a die notification.
struct die_args {
	entry_register_frame *regs;
	const char *str;
	long err;
	int trapnr;
	int signr;
};

extern atomic_notifier_chain_head die_notifier_chain;
int register_die_notifier(notifier_block *nb);
int unregister_die_notifier(notifier_block *nb);
int notify_die(enum die_val val, const char *str, entry_register_frame *regs, long err,
	       int trap, int sig);
