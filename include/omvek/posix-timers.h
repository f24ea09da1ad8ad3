// POSIX timers: per-process interval timers on any clock that can host
// them, found by (process, id) in one global table and reporting expiries
// with a preallocated queued signal; the CPU-time clocks and timers; the
// process interval timers of getitimer/setitimer/alarm.
//
// Lock order: a timer's lock, then the process's signal lock; the id table
// lock is innermost and held only to insert or remove.
#pragma once

#include <omvek/types.h>
#include <omvek/alarmtimer.h>
#include <omvek/hrtimer.h>
#include <omvek/ktime.h>
#include <omvek/list.h>
#include <omvek/posix-timers_types.h>
#include <omvek/rcupdate.h>
#include <omvek/spinlock.h>
#include <omvek/time.h>

typedef int clockid_t;
struct pid;
struct sigqueue;
struct signal_info_record;
struct task_struct;
struct group_signal_state;
struct posix_clock_ops_table;

#define MAX_CLOCKS 12

// Notification modes of a sigevent.
#define SIGEV_SIGNAL 0
#define SIGEV_NONE 1
#define SIGEV_THREAD 2
#define SIGEV_THREAD_ID 4

// The user's sigevent: 64 bytes.
struct sigevent_record {
	int sigev_value;
	int sigev_signo;
	int sigev_notify;
	union {
		int pad[13];
		int tid;
		struct {
			u32 function;
			u32 attribute;
		} thread;
	};
};
static_assert(sizeof(sigevent_record) == 64);
static_assert(__builtin_offsetof(sigevent_record, tid) == 12);

// CPU-clock ids: bits 0-1 the kind, bit 2 per-thread, the rest the
// complement of the pid (0: the caller).
#define CPUCLOCK_PERTHREAD_MASK 4
#define CPUCLOCK_CLOCK_MASK 3
#define CLOCKFD 3
#define CLOCKFD_MASK 7
static constexpr clockid_t make_process_cpuclock(int pid, int kind) { return (int)((~(unsigned)pid << 3) | (unsigned)kind); }
static constexpr clockid_t make_thread_cpuclock(int pid, int kind) { return make_process_cpuclock(pid, kind) | CPUCLOCK_PERTHREAD_MASK; }
static constexpr int cpuclock_pid(clockid_t c) { return ~(c >> 3); }
static constexpr bool cpuclock_perthread(clockid_t c) { return c & CPUCLOCK_PERTHREAD_MASK; }
static constexpr unsigned int cpuclock_which(clockid_t c) { return (unsigned)c & CPUCLOCK_CLOCK_MASK; }
static constexpr clockid_t fd_to_clockid(int fd) { return (int)((~(unsigned)fd << 3) | CLOCKFD); }
static constexpr int clockid_to_fd(clockid_t c) { return ~(c >> 3); }

// A POSIX timer's state on a CPU clock. expiry is node.expires (0: off).
struct cpu_timer {
	timerqueue_node node;
	timerqueue_head *head;		// the queue it is on, or none
	pid *target_pid;
	list_head elist;		// on a firing list
	int firing;			// 1 collected, -1 a set collided, 0
	task_struct *handling;		// who fires it; read under RCU
};

// One created timer. lock is taken with interrupts off and guards the
// fields below it; owner_signal is written under the owner's signal lock.
struct posix_timer {
	list_head list;			// in the owner's posix_timers
	hlist_node hash_link;		// in the id table
	spinlock_t lock;
	const posix_clock_ops_table *clock_ops;
	clockid_t clock_id;
	int timer_id;
	int active;
	s64 overrun;
	s64 overrun_reported;
	unsigned int rearm_pending;	// generation; bit 0: a queued signal re-arms
	int notify;
	ktime_t interval;
	group_signal_state *owner_signal;	// null: not (or no longer) valid
	union {
		pid *target;
		task_struct *sleeper;	// the internal timer of a CPU-time sleep
	};
	sigqueue *queued_signal;
	union {
		hrtimer timer;
		cpu_timer cpu;
		alarm alarm_timer;
	} it;
	rcu_head rcu;
	// The creating process: the id table's key, set before the timer is
	// valid so that a search for a free id sees it.
	group_signal_state *creator;
};

// Timer operations shared by the high-resolution clocks.
int common_timer_create(posix_timer *timer);
int common_timer_set(posix_timer *timer, int flags, itimerspec64 *new_setting, itimerspec64 *old_setting);
int common_timer_del(posix_timer *timer);
void common_timer_get(posix_timer *timer, itimerspec64 *cur_setting);
void common_hrtimer_rearm(posix_timer *timer);
s64 common_hrtimer_forward(posix_timer *timer, ktime_t now);
ktime_t common_hrtimer_remaining(posix_timer *timer, ktime_t now);
int common_hrtimer_try_to_cancel(posix_timer *timer);
void common_hrtimer_arm(posix_timer *timer, ktime_t expires, bool absolute, bool sigev_none);
void common_timer_wait_running(posix_timer *timer);

// Queues the timer's signal with private value si_private; nonzero when
// the signal is ignored and was not queued. Timer lock held.
int posix_timer_event(posix_timer *timer, int si_private);
// Signal dequeue took a timer's signal (no signal lock held): re-arms an
// interval timer not set or deleted since, and fills the overrun.
void posixtimer_rearm(signal_info_record *info);
// At process exit and exec: deletes every timer of the process.
void exit_itimers(task_struct *tsk);

// The CPU-time clock table (every negative id not naming a descriptor) and
// the tables of ids 2 and 3.
extern const posix_clock_ops_table clock_posix_cpu;
extern const posix_clock_ops_table clock_process;
extern const posix_clock_ops_table clock_thread;
// The alarm clocks (8 and 9) and the descriptor clocks.
extern const posix_clock_ops_table alarm_clock;
extern const posix_clock_ops_table clock_posix_dynamic;

// On every tick for the current task, interrupts off.
void run_posix_cpu_timers(void);
// The real-time class's watchdog: make the next tick's check look at the
// task's limits, whose run time is runtime now.
void posix_cputimers_rt_watchdog(cpu_timer_set *pct, u64 runtime);
// Called with the signal lock held: arms the process's PROF or VIRT timer;
// with oldval, *newval is relative and *oldval becomes the time left.
void set_process_cpu_timer(task_struct *tsk, unsigned int clkid, u64 *newval, u64 *oldval);
// RLIMIT_CPU changed to rlim_new seconds; 0 or -ESRCH.
int update_rlimit_cpu(task_struct *task, unsigned long rlim_new);
void posix_cputimers_group_init(cpu_timer_set *pct, u64 cpu_limit);
void posix_cputimers_init(cpu_timer_set *pct);
void clear_posix_cputimers_work(task_struct *p);
void posix_cpu_timers_exit(task_struct *tsk);
void posix_cpu_timers_exit_group(task_struct *tsk);
// The process totals: PROF, VIRT and SCHED samples.
void thread_group_sample_cputime(task_struct *tsk, u64 *samples);
// The scheduler's per-tick accounting feeds the running totals.
void account_group_tick(task_struct *tsk, u64 ns, bool user);
void account_group_exec_runtime(task_struct *tsk, u64 ns);

// ITIMER_REAL's hrtimer callback.
hrtimer_restart it_real_fn(hrtimer *timer);
// A new process's timers: none created, ITIMER_REAL off with its hrtimer
// set up.
void itimers_init_group(group_signal_state *sig);

static_assert(cpuclock_pid(make_process_cpuclock(0, CPUCLOCK_SCHED)) == 0);
static_assert(cpuclock_pid(make_thread_cpuclock(1234, CPUCLOCK_VIRT)) == 1234);
static_assert(clockid_to_fd(fd_to_clockid(7)) == 7 && (fd_to_clockid(7) & CLOCKFD_MASK) == CLOCKFD);
