// CPU-time clocks and timers: reading the CPU time of a thread or a whole
// process, POSIX timers and sleeps on it, the process CPU-time interval
// timers and the CPU-time limit. CPU time only advances while a task runs,
// so expiry is checked on the ticks of the CPU running it and handled by
// the task itself on its way back to user mode.
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/hrtimer.h>
#include <omvek/mutex.h>
#include <omvek/pid.h>
#include <omvek/posix-timers.h>
#include <omvek/printk.h>
#include <omvek/rcupdate.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/string.h>
#include <omvek/task_work.h>
#include <omvek/tick.h>
#include <omvek/time.h>
#include "posix-timers.h"

#define TIMER_RETRY 1
// Timers collected per kind and pass; the rest wait for the next tick.
#define MAX_COLLECTED 20

static constexpr clockid_t PROCESS_CLOCK = make_process_cpuclock(0, CPUCLOCK_SCHED);
static constexpr clockid_t THREAD_CLOCK = make_thread_cpuclock(0, CPUCLOCK_SCHED);

static enum pid_type clock_pid_type(clockid_t clock)
{
	return cpuclock_perthread(clock) ? PIDTYPE_PID : PIDTYPE_TGID;
}

// The pid a CPU clock names (RCU held), or null. A process clock read
// through the caller's own thread id reads the caller's process.
static pid *pid_for_clock(clockid_t clock, bool gettime)
{
	bool thread = cpuclock_perthread(clock);
	int upid = cpuclock_pid(clock);
	if (cpuclock_which(clock) >= CPUCLOCK_MAX)
		return nullptr;
	if (upid == 0)
		return thread ? task_pid(current) : task_tgid(current);
	pid *p = find_vpid(upid);
	if (!p)
		return nullptr;
	if (thread) {
		task_struct *tsk = pid_task(p, PIDTYPE_PID);
		return tsk && same_thread_group(tsk, current) ? p : nullptr;
	}
	if (gettime && p == task_pid(current))
		return task_tgid(current);
	return pid_has_task(p, PIDTYPE_TGID) ? p : nullptr;
}

static int validate_clock_permissions(clockid_t clock)
{
	rcu_read_lock();
	int ret = pid_for_clock(clock, false) ? 0 : -EINVAL;
	rcu_read_unlock();
	return ret;
}

static task_struct *cpu_timer_task_rcu(posix_timer *timer)
{
	pid *p = timer->it.cpu.target_pid;
	return p ? pid_task(p, clock_pid_type(timer->clock_id)) : nullptr;
}

// --- Sampling ----------------------------------------------------------------------

static void store_samples(u64 *samples, u64 stime, u64 utime, u64 rtime)
{
	samples[CPUCLOCK_PROF] = stime + utime;
	samples[CPUCLOCK_VIRT] = utime;
	samples[CPUCLOCK_SCHED] = rtime;
}

static void task_sample_cputime(task_struct *p, u64 *samples)
{
	store_samples(samples, READ_ONCE(p->stime), READ_ONCE(p->utime), READ_ONCE(p->se.sum_exec_runtime));
}

static u64 cpu_clock_sample(unsigned int clkid, task_struct *p)
{
	u64 samples[CPUCLOCK_MAX];
	task_sample_cputime(p, samples);
	return samples[clkid];
}

// The sum over the process's dead and live threads.
static void thread_group_cputime(task_struct *tsk, u64 *samples)
{
	group_signal_state *sig = tsk->signal;
	u64 utime = sig->utime, stime = sig->stime, rtime = sig->sum_sched_runtime;
	task_struct *t;
	rcu_read_lock();
	for_each_thread(tsk, t) {
		utime += READ_ONCE(t->utime);
		stime += READ_ONCE(t->stime);
		rtime += READ_ONCE(t->se.sum_exec_runtime);
	}
	rcu_read_unlock();
	store_samples(samples, stime, utime, rtime);
}

static void proc_sample_cputime(thread_group_cputimer *ct, u64 *samples)
{
	spin_lock_irqsave_guard g(&ct->lock);
	store_samples(samples, ct->stime, ct->utime, ct->sum_exec_runtime);
}

// Raises the totals to at least the threads' sums; never lowers them.
static void update_gt_cputime(thread_group_cputimer *ct, const u64 *sum)
{
	spin_lock_irqsave_guard g(&ct->lock);
	u64 utime = sum[CPUCLOCK_VIRT], stime = sum[CPUCLOCK_PROF] - sum[CPUCLOCK_VIRT];
	if (utime > ct->utime)
		ct->utime = utime;
	if (stime > ct->stime)
		ct->stime = stime;
	if (sum[CPUCLOCK_SCHED] > ct->sum_exec_runtime)
		ct->sum_exec_runtime = sum[CPUCLOCK_SCHED];
}

// A process's CPU time of one kind; start begins keeping the totals.
static u64 cpu_clock_sample_group(unsigned int clkid, task_struct *p, bool start)
{
	thread_group_cputimer *ct = &p->signal->cputimer;
	cpu_timer_set *pct = &p->signal->posix_cputimers;
	u64 samples[CPUCLOCK_MAX];
	if (!READ_ONCE(pct->timers_armed)) {
		thread_group_cputime(p, samples);
		if (!start)
			return samples[clkid];
		update_gt_cputime(ct, samples);
		WRITE_ONCE(pct->timers_armed, 1);
	}
	proc_sample_cputime(ct, samples);
	return samples[clkid];
}

void thread_group_sample_cputime(task_struct *tsk, u64 *samples)
{
	WARN_ON_ONCE(!tsk->signal->posix_cputimers.timers_armed);
	proc_sample_cputime(&tsk->signal->cputimer, samples);
}

void account_group_tick(task_struct *tsk, u64 ns, bool user)
{
	u64 rt = READ_ONCE(tsk->se.sum_exec_runtime);
	u64 ran = rt - tsk->cputimers_work.runtime_charged;
	tsk->cputimers_work.runtime_charged = rt;
	if (!READ_ONCE(tsk->signal->posix_cputimers.timers_armed))
		return;
	thread_group_cputimer *ct = &tsk->signal->cputimer;
	spin_lock_guard g(&ct->lock);
	if (user)
		ct->utime += ns;
	else
		ct->stime += ns;
	ct->sum_exec_runtime += ran;
}

void account_group_exec_runtime(task_struct *tsk, u64 ns)
{
	if (!READ_ONCE(tsk->signal->posix_cputimers.timers_armed))
		return;
	thread_group_cputimer *ct = &tsk->signal->cputimer;
	spin_lock_irqsave_guard g(&ct->lock);
	ct->sum_exec_runtime += ns;
}

// --- The clock operations ------------------------------------------------------------

static int posix_cpu_clock_getres(clockid_t which_clock, timespec64 *tp)
{
	int error = validate_clock_permissions(which_clock);
	if (!error) {
		tp->tv_sec = 0;
		tp->tv_nsec = cpuclock_which(which_clock) == CPUCLOCK_SCHED ? 1 : TICK_NSEC;
	}
	return error;
}

static int posix_cpu_clock_set(clockid_t clock, const timespec64 *)
{
	int error = validate_clock_permissions(clock);
	// CPU time only ever advances.
	return error ? error : -EPERM;
}

static int posix_cpu_clock_get(clockid_t clock, timespec64 *tp)
{
	unsigned int clkid = cpuclock_which(clock);
	rcu_read_lock();
	pid *p = pid_for_clock(clock, true);
	task_struct *tsk = p ? pid_task(p, clock_pid_type(clock)) : nullptr;
	if (!tsk) {
		rcu_read_unlock();
		return -EINVAL;
	}
	u64 t = cpuclock_perthread(clock) ? cpu_clock_sample(clkid, tsk) : cpu_clock_sample_group(clkid, tsk, false);
	rcu_read_unlock();
	*tp = ns_to_timespec64((s64)t);
	return 0;
}

static int posix_cpu_timer_create(posix_timer *new_timer)
{
	rcu_read_lock();
	pid *p = pid_for_clock(new_timer->clock_id, false);
	if (!p) {
		rcu_read_unlock();
		return -EINVAL;
	}
	new_timer->clock_ops = &clock_posix_cpu;
	cpu_timer *ctmr = &new_timer->it.cpu;
	timerqueue_init(&ctmr->node);
	ctmr->node.expires = 0;
	ctmr->head = nullptr;
	INIT_LIST_HEAD(&ctmr->elist);
	ctmr->firing = 0;
	ctmr->handling = nullptr;
	ctmr->target_pid = get_pid(p);
	rcu_read_unlock();
	return 0;
}

static bool cpu_timer_dequeue(cpu_timer *ctmr)
{
	if (!ctmr->head)
		return false;
	timerqueue_del(ctmr->head, &ctmr->node);
	ctmr->head = nullptr;
	return true;
}

static u64 cpu_timer_getexpires(const cpu_timer *ctmr) { return (u64)ctmr->node.expires; }
static void cpu_timer_setexpires(cpu_timer *ctmr, u64 exp) { ctmr->node.expires = (s64)exp; }

static cpu_timer_set *timer_set_of(posix_timer *timer, task_struct *p)
{
	return cpuclock_perthread(timer->clock_id) ? &p->posix_cputimers : &p->signal->posix_cputimers;
}

// A timer leaving the front of its queue: the next check recomputes.
static void trigger_base_recalc_expires(posix_timer *timer, task_struct *p)
{
	cpu_timer_queue *base = &timer_set_of(timer, p)->bases[cpuclock_which(timer->clock_id)];
	if (timerqueue_getnext(&base->queue) == &timer->it.cpu.node)
		base->next_cpu_expiry = 0;
}

static int posix_cpu_timer_del(posix_timer *timer)
{
	cpu_timer *ctmr = &timer->it.cpu;
	int ret = 0;
	rcu_read_lock();
	task_struct *p = cpu_timer_task_rcu(timer);
	unsigned long flags;
	if (!p || !__lock_task_sighand(p, &flags)) {
		// A reaped task unqueued its timers at exit.
		WARN_ON_ONCE(ctmr->head);
	} else {
		if (ctmr->firing) {
			ret = TIMER_RETRY;
		} else {
			trigger_base_recalc_expires(timer, p);
			cpu_timer_dequeue(ctmr);
		}
		unlock_task_sighand(p, &flags);
	}
	rcu_read_unlock();
	if (!ret) {
		put_pid(ctmr->target_pid);
		ctmr->target_pid = nullptr;
	}
	return ret;
}

static void cleanup_timerqueue(timerqueue_head *head)
{
	while (timerqueue_node *node = timerqueue_getnext(head)) {
		timerqueue_del(head, node);
		container_of(node, cpu_timer, node)->head = nullptr;
	}
}

static void cleanup_timers(cpu_timer_set *pct)
{
	for (cpu_timer_queue &b : pct->bases)
		cleanup_timerqueue(&b.queue);
}

void posix_cpu_timers_exit(task_struct *tsk)
{
	cleanup_timers(&tsk->posix_cputimers);
}

void posix_cpu_timers_exit_group(task_struct *tsk)
{
	cleanup_timers(&tsk->signal->posix_cputimers);
}

// Moves an interval timer's expiry to the first multiple of the interval
// after now, counting the skipped ones as overruns.
static void bump_cpu_timer(posix_timer *timer, u64 now)
{
	cpu_timer *ctmr = &timer->it.cpu;
	u64 expires = cpu_timer_getexpires(ctmr);
	if (!timer->interval || now < expires)
		return;
	u64 incr = (u64)timer->interval;
	u64 delta = now + incr - expires;
	int i;
	for (i = 0; incr < delta - incr; i++)
		incr = incr << 1;
	for (; i >= 0; incr >>= 1, i--) {
		if (delta < incr)
			continue;
		expires += incr;
		timer->overrun += 1ll << i;
		delta -= incr;
	}
	cpu_timer_setexpires(ctmr, expires);
}

// Queues the timer on its kind's queue (signal lock held).
static void arm_timer(posix_timer *timer, task_struct *p)
{
	cpu_timer *ctmr = &timer->it.cpu;
	cpu_timer_queue *base = &timer_set_of(timer, p)->bases[cpuclock_which(timer->clock_id)];
	u64 newexp = cpu_timer_getexpires(ctmr);
	ctmr->head = &base->queue;
	if (!timerqueue_add(&base->queue, &ctmr->node))
		return;
	if (newexp < base->next_cpu_expiry)
		base->next_cpu_expiry = newexp;
}

static void posix_cpu_timer_rearm(posix_timer *timer)
{
	unsigned int clkid = cpuclock_which(timer->clock_id);
	rcu_read_lock();
	task_struct *p = cpu_timer_task_rcu(timer);
	unsigned long flags;
	if (p && __lock_task_sighand(p, &flags)) {
		u64 now = cpuclock_perthread(timer->clock_id) ? cpu_clock_sample(clkid, p)
							      : cpu_clock_sample_group(clkid, p, true);
		bump_cpu_timer(timer, now);
		arm_timer(timer, p);
		unlock_task_sighand(p, &flags);
	}
	rcu_read_unlock();
}

// Delivers one expiry (timer lock held).
static void cpu_timer_fire(posix_timer *timer)
{
	cpu_timer *ctmr = &timer->it.cpu;
	if (timer->notify == SIGEV_NONE) {
		cpu_timer_setexpires(ctmr, 0);
	} else if (!timer->queued_signal) {
		// The internal timer of a CPU-time sleep.
		task_struct *t = timer->sleeper;
		cpu_timer_setexpires(ctmr, 0);
		wake_up_process(t);
	} else if (!timer->interval) {
		(void)posix_timer_event(timer, 0);
		cpu_timer_setexpires(ctmr, 0);
	} else if (posix_timer_event(timer, (int)++timer->rearm_pending)) {
		// Ignored: nobody takes the signal to re-arm it.
		posix_cpu_timer_rearm(timer);
		++timer->rearm_pending;
	}
}

static int posix_cpu_timer_set(posix_timer *timer, int timer_flags, itimerspec64 *new_setting,
			       itimerspec64 *old_setting)
{
	bool sigev_none = timer->notify == SIGEV_NONE;
	unsigned int clkid = cpuclock_which(timer->clock_id);
	cpu_timer *ctmr = &timer->it.cpu;
	rcu_read_lock();
	task_struct *p = cpu_timer_task_rcu(timer);
	unsigned long flags;
	if (!p || !__lock_task_sighand(p, &flags)) {
		rcu_read_unlock();
		return -ESRCH;
	}
	u64 new_expires = (u64)timespec64_to_ktime(new_setting->it_value);
	u64 old_expires = cpu_timer_getexpires(ctmr);
	u64 old_incr = (u64)timer->interval;
	int ret = 0;
	if (ctmr->firing) {
		// The firing pass owns it now; the caller waits and retries.
		ctmr->firing = -1;
		ret = TIMER_RETRY;
	} else {
		cpu_timer_dequeue(ctmr);
		timer->active = 0;
	}
	u64 val = cpuclock_perthread(timer->clock_id) ? cpu_clock_sample(clkid, p)
						      : cpu_clock_sample_group(clkid, p, !sigev_none);
	if (old_setting) {
		old_setting->it_interval = ns_to_timespec64((s64)old_incr);
		old_setting->it_value = {};
		if (old_expires) {
			bump_cpu_timer(timer, val);
			u64 exp = cpu_timer_getexpires(ctmr);
			if (val < exp)
				old_setting->it_value = ns_to_timespec64((s64)(exp - val));
			else
				old_setting->it_value.tv_nsec = 1;
		}
	}
	if (ret) {
		unlock_task_sighand(p, &flags);
		rcu_read_unlock();
		return ret;
	}
	if (new_expires && !(timer_flags & TIMER_ABSTIME))
		new_expires += val;
	cpu_timer_setexpires(ctmr, new_expires);
	if (!sigev_none) {
		if (new_expires && val < new_expires) {
			arm_timer(timer, p);
			timer->active = 1;
		}
	} else {
		timer_set_of(timer, p)->bases[clkid].next_cpu_expiry = 0;
	}
	unlock_task_sighand(p, &flags);
	timer->interval = timespec64_to_ktime(new_setting->it_interval);
	timer->rearm_pending = (timer->rearm_pending + 2) & ~1u;
	timer->overrun_reported = 0;
	timer->overrun = -1;
	// Due already: fire now, the target may never run again.
	if (!sigev_none && new_expires && val >= new_expires)
		cpu_timer_fire(timer);
	rcu_read_unlock();
	return 0;
}

static void posix_cpu_timer_get(posix_timer *timer, itimerspec64 *itp)
{
	unsigned int clkid = cpuclock_which(timer->clock_id);
	u64 expires = cpu_timer_getexpires(&timer->it.cpu);
	itp->it_interval = ns_to_timespec64(timer->interval);
	if (!expires)
		return;
	rcu_read_lock();
	task_struct *p = cpu_timer_task_rcu(timer);
	if (p) {
		u64 now = cpuclock_perthread(timer->clock_id) ? cpu_clock_sample(clkid, p)
							      : cpu_clock_sample_group(clkid, p, false);
		if (now < expires)
			itp->it_value = ns_to_timespec64((s64)(expires - now));
		else
			itp->it_value.tv_nsec = 1;
	}
	rcu_read_unlock();
}

// Waits for the firing pass that holds the timer: that task's mutex is
// held for the whole pass. Entered and left under RCU.
static void posix_cpu_timer_wait_running(posix_timer *timer)
{
	task_struct *tsk = rcu_dereference(timer->it.cpu.handling);
	if (!tsk)
		return;
	get_task_struct(tsk);
	rcu_read_unlock();
	mutex_lock(&tsk->cputimers_work.firing_mutex);
	mutex_unlock(&tsk->cputimers_work.firing_mutex);
	put_task_struct(tsk);
	rcu_read_lock();
}

// --- Sleeping on a CPU clock -----------------------------------------------------------

static long posix_cpu_nsleep_restart(restart_record *restart_block);

static int do_cpu_nanosleep(clockid_t which_clock, int flags, const timespec64 *rqtp)
{
	posix_timer timer;
	memset(&timer, 0, sizeof(timer));
	spin_lock_init(&timer.lock);
	timer.clock_id = which_clock;
	int error = posix_cpu_timer_create(&timer);
	if (error)
		return error;
	timer.sleeper = current;
	itimerspec64 it = {};
	it.it_value = *rqtp;
	spin_lock_irq(&timer.lock);
	error = posix_cpu_timer_set(&timer, flags, &it, nullptr);
	if (error) {
		spin_unlock_irq(&timer.lock);
		put_pid(timer.it.cpu.target_pid);
		return error;
	}
	while (!signal_pending(current)) {
		if (cpu_timer_getexpires(&timer.it.cpu) == 0) {
			// Fired: the timer is off every queue.
			error = posix_cpu_timer_del(&timer);
			spin_unlock_irq(&timer.lock);
			return 0;
		}
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock_irq(&timer.lock);
		schedule();
		spin_lock_irq(&timer.lock);
	}
	// A signal: disarm, reading what was left.
	u64 expires = cpu_timer_getexpires(&timer.it.cpu);
	itimerspec64 zero = {};
	error = posix_cpu_timer_set(&timer, 0, &zero, &it);
	if (!error)
		error = posix_cpu_timer_del(&timer);
	spin_unlock_irq(&timer.lock);
	while (error == TIMER_RETRY) {
		// A firing pass holds it; wait until that pass let it go.
		rcu_read_lock();
		posix_cpu_timer_wait_running(&timer);
		rcu_read_unlock();
		spin_lock_irq(&timer.lock);
		error = posix_cpu_timer_del(&timer);
		spin_unlock_irq(&timer.lock);
	}
	if (!it.it_value.tv_sec && !it.it_value.tv_nsec)
		return 0;
	restart_record *restart = &current->restart_block;
	restart->nanosleep.expires = expires;
	if (restart->nanosleep.type != TT_NONE)
		return (int)nanosleep_copyout(restart, &it.it_value);
	return -ERESTART_RESTARTBLOCK;
}

static int posix_cpu_nsleep(clockid_t which_clock, int flags, const timespec64 *rqtp)
{
	// The caller's own thread clock cannot advance while it sleeps.
	if (cpuclock_perthread(which_clock) &&
	    (cpuclock_pid(which_clock) == 0 || cpuclock_pid(which_clock) == pid_nr(task_pid(current))))
		return -EINVAL;
	restart_record *restart = &current->restart_block;
	int error = do_cpu_nanosleep(which_clock, flags, rqtp);
	if (error == -ERESTART_RESTARTBLOCK) {
		if (flags & TIMER_ABSTIME)
			return -ERESTARTNOHAND;
		restart->nanosleep.clockid = which_clock;
		restart->fn = posix_cpu_nsleep_restart;
	}
	return error;
}

static long posix_cpu_nsleep_restart(restart_record *restart)
{
	clockid_t clockid = restart->nanosleep.clockid;
	timespec64 t = ns_to_timespec64((s64)restart->nanosleep.expires);
	int ret = do_cpu_nanosleep(clockid, TIMER_ABSTIME, &t);
	if (ret == -ERESTART_RESTARTBLOCK)
		restart->fn = posix_cpu_nsleep_restart;
	return ret;
}

// --- Expiry ------------------------------------------------------------------------------

static bool expiry_cache_is_inactive(const cpu_timer_set *pct)
{
	return !(~pct->bases[CPUCLOCK_PROF].next_cpu_expiry | ~pct->bases[CPUCLOCK_VIRT].next_cpu_expiry |
		 ~pct->bases[CPUCLOCK_SCHED].next_cpu_expiry);
}

static bool task_cputimers_expired(const u64 *samples, const cpu_timer_set *pct)
{
	for (unsigned int i = 0; i < CPUCLOCK_MAX; i++)
		if (samples[i] >= READ_ONCE(pct->bases[i].next_cpu_expiry))
			return true;
	return false;
}

static bool fastpath_timer_check(task_struct *tsk)
{
	cpu_timer_set *pct = &tsk->posix_cputimers;
	u64 samples[CPUCLOCK_MAX];
	if (!expiry_cache_is_inactive(pct)) {
		task_sample_cputime(tsk, samples);
		if (task_cputimers_expired(samples, pct))
			return true;
	}
	pct = &tsk->signal->posix_cputimers;
	if (READ_ONCE(pct->timers_armed) && !READ_ONCE(pct->expiry_running)) {
		proc_sample_cputime(&tsk->signal->cputimer, samples);
		if (task_cputimers_expired(samples, pct))
			return true;
	}
	return false;
}

// Takes the due timers off a queue onto the firing list; the expiry of the
// first one left.
static u64 collect_timerqueue(timerqueue_head *head, list_head *firing, u64 now)
{
	int i = 0;
	while (timerqueue_node *next = timerqueue_getnext(head)) {
		cpu_timer *ctmr = container_of(next, cpu_timer, node);
		u64 expires = (u64)next->expires;
		if (++i == MAX_COLLECTED || now < expires)
			return expires;
		ctmr->firing = 1;
		rcu_assign_pointer(ctmr->handling, current);
		cpu_timer_dequeue(ctmr);
		list_add_tail(&ctmr->elist, firing);
	}
	return CPU_EXPIRY_NONE;
}

static void collect_posix_cputimers(cpu_timer_set *pct, const u64 *samples, list_head *firing)
{
	for (unsigned int i = 0; i < CPUCLOCK_MAX; i++)
		pct->bases[i].next_cpu_expiry = collect_timerqueue(&pct->bases[i].queue, firing, samples[i]);
}

static void limit_signal(task_struct *tsk, int signo, bool rt, bool hard)
{
	if (print_fatal_signals)
		pr_info("%s Watchdog Timeout (%s): %s[%d]\n", rt ? "RT" : "CPU", hard ? "hard" : "soft", tsk->comm,
			pid_nr(task_pid(tsk)));
	(void)send_signal_locked(signo, SEND_SIG_PRIV, tsk, PIDTYPE_TGID);
}

static void check_cpu_itimer(task_struct *tsk, cpu_itimer *it, u64 *expires, u64 cur_time, int signo)
{
	if (!it->expires)
		return;
	if (cur_time >= it->expires) {
		it->expires = it->incr ? it->expires + it->incr : 0;
		(void)send_signal_locked(signo, SEND_SIG_PRIV, tsk, PIDTYPE_TGID);
	}
	if (it->expires && it->expires < *expires)
		*expires = it->expires;
}

static void check_thread_timers(task_struct *tsk, list_head *firing)
{
	cpu_timer_set *pct = &tsk->posix_cputimers;
	if (!expiry_cache_is_inactive(pct)) {
		u64 samples[CPUCLOCK_MAX];
		task_sample_cputime(tsk, samples);
		collect_posix_cputimers(pct, samples, firing);
	}
	unsigned long soft = task_rlimit(tsk, RLIMIT_RTTIME);
	if (soft == RLIM_INFINITY)
		return;
	// The real-time class counts ticks; the limit is in microseconds.
	unsigned long rttime = tsk->rt.timeout * (USEC_PER_SEC / HZ);
	unsigned long hard = READ_ONCE(tsk->signal->rlim[RLIMIT_RTTIME].rlim_max);
	if (hard != RLIM_INFINITY && rttime >= hard) {
		limit_signal(tsk, SIGKILL, true, true);
		return;
	}
	if (rttime >= soft) {
		limit_signal(tsk, SIGXCPU, true, false);
		// Again after another second of real-time running.
		tsk->signal->rlim[RLIMIT_RTTIME].rlim_cur = soft + USEC_PER_SEC;
	}
}

void posix_cputimers_rt_watchdog(cpu_timer_set *pct, u64 runtime)
{
	pct->bases[CPUCLOCK_SCHED].next_cpu_expiry = runtime;
}

static void check_process_timers(task_struct *tsk, list_head *firing)
{
	group_signal_state *sig = tsk->signal;
	cpu_timer_set *pct = &sig->posix_cputimers;
	if (!READ_ONCE(pct->timers_armed) || READ_ONCE(pct->expiry_running))
		return;
	pct->expiry_running = 1;
	u64 samples[CPUCLOCK_MAX];
	proc_sample_cputime(&sig->cputimer, samples);
	collect_posix_cputimers(pct, samples, firing);
	check_cpu_itimer(tsk, &sig->it[CPUCLOCK_PROF], &pct->bases[CPUCLOCK_PROF].next_cpu_expiry,
			 samples[CPUCLOCK_PROF], SIGPROF);
	check_cpu_itimer(tsk, &sig->it[CPUCLOCK_VIRT], &pct->bases[CPUCLOCK_VIRT].next_cpu_expiry,
			 samples[CPUCLOCK_VIRT], SIGVTALRM);
	unsigned long soft = task_rlimit(tsk, RLIMIT_CPU);
	if (soft != RLIM_INFINITY) {
		unsigned long hard = READ_ONCE(sig->rlim[RLIMIT_CPU].rlim_max);
		u64 ptime = samples[CPUCLOCK_PROF];
		u64 softns = (u64)soft * NSEC_PER_SEC;
		if (hard != RLIM_INFINITY && ptime >= (u64)hard * NSEC_PER_SEC) {
			limit_signal(tsk, SIGKILL, false, true);
			pct->expiry_running = 0;
			return;
		}
		if (ptime >= softns) {
			limit_signal(tsk, SIGXCPU, false, false);
			// Again a second later.
			sig->rlim[RLIMIT_CPU].rlim_cur = soft + 1;
			softns += NSEC_PER_SEC;
		}
		if (softns < pct->bases[CPUCLOCK_PROF].next_cpu_expiry)
			pct->bases[CPUCLOCK_PROF].next_cpu_expiry = softns;
	}
	if (expiry_cache_is_inactive(pct))
		pct->timers_armed = 0;
	pct->expiry_running = 0;
}

static void handle_posix_cpu_timers(task_struct *tsk)
{
	list_head firing;
	INIT_LIST_HEAD(&firing);
	unsigned long flags;
	if (!__lock_task_sighand(tsk, &flags))
		return;
	check_thread_timers(tsk, &firing);
	check_process_timers(tsk, &firing);
	WRITE_ONCE(tsk->cputimers_work.scheduled, 0);
	unlock_task_sighand(tsk, &flags);

	cpu_timer *ctmr, *next;
	list_for_each_entry_safe(ctmr, next, &firing, elist) {
		posix_timer *timer = container_of(ctmr, posix_timer, it.cpu);
		spin_lock_irqsave_guard g(&timer->lock);
		list_del_init(&ctmr->elist);
		int cpu_firing = ctmr->firing;
		ctmr->firing = 0;
		// -1: a set took it over meanwhile.
		if (cpu_firing >= 0)
			cpu_timer_fire(timer);
		rcu_assign_pointer(ctmr->handling, nullptr);
	}
}

static void posix_cpu_timers_work(rcu_head *)
{
	task_struct *tsk = current;
	mutex_lock(&tsk->cputimers_work.firing_mutex);
	handle_posix_cpu_timers(tsk);
	mutex_unlock(&tsk->cputimers_work.firing_mutex);
}

void run_posix_cpu_timers(void)
{
	task_struct *tsk = current;
	// Kernel threads never reach the return path that handles expiry.
	if (tsk->flags & (PF_EXITING | PF_KTHREAD))
		return;
	if (READ_ONCE(tsk->cputimers_work.scheduled))
		return;
	if (!fastpath_timer_check(tsk))
		return;
	tsk->cputimers_work.scheduled = 1;
	if (task_work_add(tsk, &tsk->cputimers_work.work, TWA_RESUME))
		tsk->cputimers_work.scheduled = 0;
}

// --- Process interval timers and limits ------------------------------------------------

void set_process_cpu_timer(task_struct *tsk, unsigned int clkid, u64 *newval, u64 *oldval)
{
	if (WARN_ON_ONCE(clkid >= CPUCLOCK_SCHED))
		return;
	u64 now = cpu_clock_sample_group(clkid, tsk, true);
	u64 *nextevt = &tsk->signal->posix_cputimers.bases[clkid].next_cpu_expiry;
	if (oldval) {
		if (*oldval) {
			if (*oldval <= now)
				*oldval = TICK_NSEC;
			else
				*oldval -= now;
		}
		if (*newval)
			*newval += now;
	}
	if (*newval < *nextevt)
		*nextevt = *newval;
}

int update_rlimit_cpu(task_struct *task, unsigned long rlim_new)
{
	u64 nsecs = (u64)rlim_new * NSEC_PER_SEC;
	unsigned long flags;
	if (!__lock_task_sighand(task, &flags))
		return -ESRCH;
	set_process_cpu_timer(task, CPUCLOCK_PROF, &nsecs, nullptr);
	unlock_task_sighand(task, &flags);
	return 0;
}

void posix_cputimers_init(cpu_timer_set *pct)
{
	memset(pct, 0, sizeof(*pct));
	for (cpu_timer_queue &b : pct->bases) {
		b.next_cpu_expiry = CPU_EXPIRY_NONE;
		timerqueue_init_head(&b.queue);
	}
}

void posix_cputimers_group_init(cpu_timer_set *pct, u64 cpu_limit)
{
	posix_cputimers_init(pct);
	if (cpu_limit != RLIM_INFINITY) {
		pct->bases[CPUCLOCK_PROF].next_cpu_expiry = cpu_limit * NSEC_PER_SEC;
		pct->timers_armed = 1;
	}
}

void clear_posix_cputimers_work(task_struct *p)
{
	memset(&p->cputimers_work, 0, sizeof(p->cputimers_work));
	init_task_work(&p->cputimers_work.work, posix_cpu_timers_work);
	mutex_init(&p->cputimers_work.firing_mutex);
	p->cputimers_work.runtime_charged = p->se.sum_exec_runtime;
}

// --- Clock tables ------------------------------------------------------------------------

static int process_cpu_clock_getres(clockid_t, timespec64 *tp) { return posix_cpu_clock_getres(PROCESS_CLOCK, tp); }
static int process_cpu_clock_get(clockid_t, timespec64 *tp) { return posix_cpu_clock_get(PROCESS_CLOCK, tp); }
static int process_cpu_timer_create(posix_timer *timer)
{
	timer->clock_id = PROCESS_CLOCK;
	return posix_cpu_timer_create(timer);
}
static int process_cpu_nsleep(clockid_t, int flags, const timespec64 *rqtp)
{
	return posix_cpu_nsleep(PROCESS_CLOCK, flags, rqtp);
}
static int thread_cpu_clock_getres(clockid_t, timespec64 *tp) { return posix_cpu_clock_getres(THREAD_CLOCK, tp); }
static int thread_cpu_clock_get(clockid_t, timespec64 *tp) { return posix_cpu_clock_get(THREAD_CLOCK, tp); }
static int thread_cpu_timer_create(posix_timer *timer)
{
	timer->clock_id = THREAD_CLOCK;
	return posix_cpu_timer_create(timer);
}

constexpr posix_clock_ops_table clock_posix_cpu = {
	.get_resolution = posix_cpu_clock_getres,
	.set_time = posix_cpu_clock_set,
	.get_timespec = posix_cpu_clock_get,
	.create_timer = posix_cpu_timer_create,
	.nanosleep_op = posix_cpu_nsleep,
	.set_timer = posix_cpu_timer_set,
	.delete_timer = posix_cpu_timer_del,
	.get_timer = posix_cpu_timer_get,
	.rearm_timer = posix_cpu_timer_rearm,
	.wait_timer_expiry = posix_cpu_timer_wait_running,
};

constexpr posix_clock_ops_table clock_process = {
	.get_resolution = process_cpu_clock_getres,
	.get_timespec = process_cpu_clock_get,
	.create_timer = process_cpu_timer_create,
	.nanosleep_op = process_cpu_nsleep,
};

constexpr posix_clock_ops_table clock_thread = {
	.get_resolution = thread_cpu_clock_getres,
	.get_timespec = thread_cpu_clock_get,
	.create_timer = thread_cpu_timer_create,
};
