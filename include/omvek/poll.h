// Readiness of open files: the table a file's poll operation registers its
// wait queues through, the event bits, and the waiting machinery that
// select and poll build on (epoll fills the same table with its own
// callback).
//
// A poll operation registers every queue that may signal a change before it
// samples its state, so that a change between the sample and the caller's
// sleep is not lost.
#pragma once

#include <omvek/compiler.h>
#include <omvek/ktime.h>
#include <omvek/types.h>
#include <omvek/wait.h>

struct file;
struct poll_wait_table;

typedef unsigned int poll_mask_t;

// Event bits; the low 16 travel in the user's poll records.
#define POLLIN		0x0001u
#define POLLPRI		0x0002u
#define POLLOUT		0x0004u
#define POLLERR		0x0008u
#define POLLHUP		0x0010u
#define POLLNVAL	0x0020u
#define POLLRDNORM	0x0040u
#define POLLRDBAND	0x0080u
#define POLLWRNORM	0x0100u
#define POLLWRBAND	0x0200u
#define POLLMSG		0x0400u
#define POLLRDHUP	0x2000u
// Kernel-only: in a wake-up key, the queue is being freed.
#define POLLFREE	0x4000u
// Kernel-only: in a table's key, the caller busy-polls; a file that can
// answers with the same bit.
#define POLL_BUSY_LOOP	0x8000u

// What a file without a poll operation reports: always ready.
#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)
static_assert(DEFAULT_POLLMASK == 0x145);

// The bits a poll record may ask for.
#define POLL_KNOWN_EVENTS (POLLIN | POLLPRI | POLLOUT | POLLERR | POLLHUP | POLLNVAL | POLLRDNORM | \
			   POLLRDBAND | POLLWRNORM | POLLWRBAND | POLLMSG | POLLRDHUP)

// Registration callback: hooks the caller onto queue for file.
typedef void (*poll_queue_proc)(file *, waitqueue_head *queue, poll_wait_table *);

struct poll_wait_table {
	poll_queue_proc register_queue;	// null: only report, register nothing
	poll_mask_t key;		// the events the caller wants; all ones at first
};

// Called by a poll operation for each queue that may wake the caller.
static inline void poll_wait(file *filp, waitqueue_head *queue, poll_wait_table *table)
{
	if (table && table->register_queue && queue)
		table->register_queue(filp, queue, table);
}

// Whether the table still registers (no file was ready yet).
static inline bool poll_does_not_wait(const poll_wait_table *table)
{
	return !table || !table->register_queue;
}

static inline poll_mask_t poll_requested_events(const poll_wait_table *table)
{
	return table ? table->key : ~0u;
}

static inline void init_poll_funcptr(poll_wait_table *table, poll_queue_proc proc)
{
	table->register_queue = proc;
	table->key = ~0u;
}

// The file's poll operation with table, or the always-ready mask when it
// has none.
poll_mask_t vfs_poll(file *filp, poll_wait_table *table);

struct poll_waiters;

// One registration of a select or poll caller on one queue.
struct poll_wait_entry {
	file *filp;		// counted while registered
	poll_mask_t key;	// the table's key at registration
	wait_entry wait;	// private_data: the poll_waiters record
	waitqueue_head *queue;
};

#define POLL_INLINE_ENTRIES 18

// Per call of select or poll, on the caller's stack.
struct poll_waiters {
	poll_wait_table table;
	struct poll_entry_page *pages;	// newest first
	task_struct *polling_task;
	int triggered;			// set by a wake-up, cleared after each sleep
	int error;			// -ENOMEM once a registration failed
	int inline_index;
	poll_wait_entry inline_entries[POLL_INLINE_ENTRIES];
};

// An entry page: header, then as many entries as fit in 4096 bytes.
struct poll_entry_page {
	poll_entry_page *next;
	poll_wait_entry *next_free;
	poll_wait_entry entries[];
};
#define POLL_ENTRIES_PER_PAGE ((4096 - sizeof(poll_entry_page)) / sizeof(poll_wait_entry))
static_assert(POLL_ENTRIES_PER_PAGE == 127);

void poll_initwait(poll_waiters *pwq);
void poll_freewait(poll_waiters *pwq);

// Sleeps interruptibly until a registered queue wakes the caller or the
// absolute monotonic expiry (null: none) passes, with slack. 0 on expiry,
// -EINTR otherwise.
int poll_schedule_timeout(poll_waiters *pwq, int state, ktime_t *expires, u64 slack);

// Sets *end to now + (sec, nsec) on the monotonic clock, saturating; zero
// for a zero time-out. -EINVAL for a negative or unnormalised time-out.
[[nodiscard]] int poll_select_set_timeout(timespec64 *end, time64_t sec, long nsec);

// The slack in nanoseconds a sleep until end may be deferred by.
u64 select_estimate_accuracy(const timespec64 *end);

// Time-out formats a select-style call writes back.
enum poll_time_type : int {
	PT_TIMEVAL = 0,		// old microsecond record
	PT_OLD_TIMEVAL = 1,
	PT_TIMESPEC = 2,	// 64-bit record
	PT_OLD_TIMESPEC = 3,	// 32-bit record
};

[[nodiscard]] int core_sys_select(int n, void __user *inp, void __user *outp, void __user *exp,
				  timespec64 *end_time);
[[nodiscard]] int do_sys_poll(void __user *ufds, unsigned int nfds, timespec64 *end_time);
[[nodiscard]] int poll_select_finish(timespec64 *end_time, void __user *p, poll_time_type pt_type,
				     int ret);

// Installs a temporary signal mask for a wait (null: none). 0, -EINVAL for
// a size other than 8, -EFAULT.
[[nodiscard]] int set_user_sigmask(const void __user *umask, size_t sigsetsize);
// After a wait with a temporary mask: unless the call was interrupted
// (the mask then stays until the handler ran), put the old mask back.
void restore_saved_sigmask_unless(bool interrupted);
