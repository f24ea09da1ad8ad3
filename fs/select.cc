// select and poll: waiting for readiness on many open files at once.
//
// Each call keeps one poll_waiters record on its stack. The first pass
// over the files registers the caller on every queue a poll operation
// names (until some file is ready); a wake-up sets the triggered flag, and
// every later pass only samples. Small calls allocate nothing: select's
// six bit sets and the first poll records live on the stack, and the
// first registrations use the record's inline entries.
#include <omvek/personality.h>
#include <omvek/poll.h>
#include <omvek/bug.h>
#include <omvek/compiler.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fdtable.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/gfp.h>
#include <omvek/hrtimer.h>
#include <omvek/kernel.h>
#include <omvek/personality.h>
#include <omvek/restart_block.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/syscalls.h>
#include <omvek/time.h>
#include <omvek/timekeeping.h>
#include <omvek/uaccess.h>
#include <omvek/usercopy.h>
#include <asm/ptrace.h>

poll_mask_t vfs_poll(file *filp, poll_wait_table *table)
{
	if (unlikely(!filp->ops || !filp->ops->poll))
		return DEFAULT_POLLMASK;
	return filp->ops->poll(filp, table);
}

// ---- Slack and time-outs --------------------------------------------------

#define MAX_SLACK_NS (100 * NSEC_PER_MSEC)

static u64 estimate_accuracy(const timespec64 *tv)
{
	long divfactor = task_nice(current) > 0 ? 200 : 1000;
	long per_sec = NSEC_PER_SEC / divfactor;
	if (tv->tv_sec < 0)
		return 0;
	if (tv->tv_sec > MAX_SLACK_NS / per_sec)
		return MAX_SLACK_NS;
	u64 slack = (u64)(tv->tv_nsec / divfactor) + (u64)tv->tv_sec * (u64)per_sec;
	return slack > (u64)MAX_SLACK_NS ? (u64)MAX_SLACK_NS : slack;
}

u64 select_estimate_accuracy(const timespec64 *end)
{
	// Real-time tasks ask for no slack at all.
	if (!current->timer_slack_ns)
		return 0;
	ktime_t left = timespec64_to_ktime(*end) - ktime_get();
	timespec64 rts = ns_to_timespec64(left);
	u64 slack = left < 0 ? 0 : estimate_accuracy(&rts);
	return slack < current->timer_slack_ns ? (u64)current->timer_slack_ns : slack;
}

int poll_select_set_timeout(timespec64 *end, time64_t sec, long nsec)
{
	timespec64 ts = {sec, nsec};
	if (!timespec64_valid(&ts))
		return -EINVAL;
	if (!sec && !nsec) {
		*end = {0, 0};
		return 0;
	}
	*end = timespec64_add_safe(ns_to_timespec64(ktime_get()), ts);
	return 0;
}

static bool end_is_zero(const timespec64 *end)
{
	return !end->tv_sec && !end->tv_nsec;
}

// ---- Registration and wake-ups ----------------------------------------------

static void __pollwait(file *filp, waitqueue_head *queue, poll_wait_table *table);

void poll_initwait(poll_waiters *pwq)
{
	init_poll_funcptr(&pwq->table, __pollwait);
	pwq->pages = nullptr;
	pwq->polling_task = current;
	pwq->triggered = 0;
	pwq->error = 0;
	pwq->inline_index = 0;
}

static int pollwake(wait_entry *wait, unsigned int mode, int sync, void *key)
{
	poll_wait_entry *entry = container_of(wait, poll_wait_entry, wait);
	if (key && !((unsigned long)key & entry->key))
		return 0;
	poll_waiters *pwq = (poll_waiters *)wait->private_data;
	// The flag must be visible before the task runs and re-samples.
	smp_wmb();
	pwq->triggered = 1;
	wait_entry dummy;
	init_waitqueue_entry(&dummy, pwq->polling_task);
	return default_wake_function(&dummy, mode, sync, key);
}

static poll_wait_entry *poll_get_entry(poll_waiters *pwq)
{
	if (pwq->inline_index < POLL_INLINE_ENTRIES)
		return &pwq->inline_entries[pwq->inline_index++];
	poll_entry_page *page = pwq->pages;
	if (!page || page->next_free == page->entries + POLL_ENTRIES_PER_PAGE) {
		poll_entry_page *fresh = (poll_entry_page *)__get_free_page(GFP_KERNEL);
		if (!fresh) {
			pwq->error = -ENOMEM;
			return nullptr;
		}
		fresh->next_free = fresh->entries;
		fresh->next = page;
		pwq->pages = fresh;
		page = fresh;
	}
	return page->next_free++;
}

static void __pollwait(file *filp, waitqueue_head *queue, poll_wait_table *table)
{
	poll_waiters *pwq = container_of(table, poll_waiters, table);
	poll_wait_entry *entry = poll_get_entry(pwq);
	if (!entry)
		return;
	entry->filp = get_file(filp);
	entry->queue = queue;
	entry->key = table->key;
	init_waitqueue_func_entry(&entry->wait, pollwake);
	entry->wait.private_data = pwq;
	add_wait_queue(queue, &entry->wait);
}

static void free_poll_entry(poll_wait_entry *entry)
{
	remove_wait_queue(entry->queue, &entry->wait);
	fput(entry->filp);
}

void poll_freewait(poll_waiters *pwq)
{
	for (int i = 0; i < pwq->inline_index; i++)
		free_poll_entry(&pwq->inline_entries[i]);
	poll_entry_page *page = pwq->pages;
	while (page) {
		poll_wait_entry *entry = page->next_free;
		while (entry > page->entries)
			free_poll_entry(--entry);
		poll_entry_page *old = page;
		page = page->next;
		free_page((unsigned long)old);
	}
	pwq->pages = nullptr;
	pwq->inline_index = 0;
}

int poll_schedule_timeout(poll_waiters *pwq, int state, ktime_t *expires, u64 slack)
{
	int rc = -EINTR;
	set_current_state((unsigned int)state);
	if (!pwq->triggered)
		rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
	__set_current_state(TASK_RUNNING);
	// A wake-up after this point must trigger the next sleep's check, and
	// the next pass must see what that waker changed.
	WRITE_ONCE(pwq->triggered, 0);
	smp_mb();
	return rc;
}

// ---- select -----------------------------------------------------------------

#define POLLIN_SET (POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR)
#define POLLOUT_SET (POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR)
#define POLLEX_SET (POLLPRI)

// The six sets of one call: three requested, three results.
struct fd_set_bits {
	u32 *in, *out, *ex;
	u32 *res_in, *res_out, *res_ex;
};

static unsigned int fds_words(unsigned int n) { return (n + 31) / 32; }

static int get_fd_set(unsigned int n, void __user *ufdset, u32 *fdset)
{
	unsigned int words = fds_words(n);
	if (!ufdset) {
		memset(fdset, 0, words * 4);
		return 0;
	}
	if (copy_from_user(fdset, ufdset, words * 4))
		return -EFAULT;
	// Bits at or above n are not part of the request.
	if (n % 32)
		fdset[words - 1] &= (1u << (n % 32)) - 1;
	return 0;
}

static int set_fd_set(unsigned int n, void __user *ufdset, const u32 *fdset)
{
	if (ufdset && copy_to_user(ufdset, fdset, fds_words(n) * 4))
		return -EFAULT;
	return 0;
}

// One past the highest requested descriptor, or -EBADF when a requested
// descriptor is not open.
static int max_select_fd(unsigned int n, const fd_set_bits *fds)
{
	int max = -1;
	rcu_read_lock();
	fdtable *fdt = rcu_dereference(current_files()->table);
	for (unsigned int w = 0; w < fds_words(n); w++) {
		u32 set = fds->in[w] | fds->out[w] | fds->ex[w];
		if (!set)
			continue;
		for (unsigned int b = 0; b < 32; b++) {
			if (!(set & (1u << b)))
				continue;
			unsigned int fd = w * 32 + b;
			if (fd >= fdt->capacity || !fd_is_open(fd, fdt)) {
				rcu_read_unlock();
				return -EBADF;
			}
			max = (int)fd;
		}
	}
	rcu_read_unlock();
	return max + 1;
}

static poll_mask_t select_poll_one(int fd, poll_wait_table *wait, poll_mask_t key)
{
	fd_ref f = fdget((unsigned int)fd);
	if (fd_empty(f))
		return POLLNVAL;
	wait->key = key;
	poll_mask_t mask = vfs_poll(fd_file(f), wait);
	fdput(f);
	return mask;
}

static noinline int do_select(unsigned int n, fd_set_bits *fds, timespec64 *end_time)
{
	int retval = max_select_fd(n, fds);
	if (retval < 0)
		return retval;
	n = (unsigned int)retval;

	poll_waiters table;
	poll_initwait(&table);
	poll_wait_table *wait = &table.table;
	ktime_t expire, *to = nullptr;
	bool timed_out = false;
	u64 slack = 0;
	if (end_time && end_is_zero(end_time)) {
		wait->register_queue = nullptr;
		timed_out = true;
	}
	if (end_time && !timed_out)
		slack = select_estimate_accuracy(end_time);

	retval = 0;
	for (;;) {
		for (unsigned int w = 0; w < fds_words(n); w++) {
			u32 in = fds->in[w], out = fds->out[w], ex = fds->ex[w];
			u32 res_in = 0, res_out = 0, res_ex = 0;
			u32 all_bits = in | out | ex;
			if (!all_bits)
				continue;
			for (unsigned int b = 0; b < 32 && w * 32 + b < n; b++) {
				u32 bit = 1u << b;
				if (!(bit & all_bits))
					continue;
				poll_mask_t key = POLLEX_SET | POLLNVAL;
				if (in & bit)
					key |= POLLIN_SET;
				if (out & bit)
					key |= POLLOUT_SET;
				poll_mask_t mask = select_poll_one((int)(w * 32 + b), wait, key);
				if ((in & bit) && (mask & (POLLIN_SET | POLLNVAL))) {
					res_in |= bit;
					retval++;
					wait->register_queue = nullptr;
				}
				if ((out & bit) && (mask & (POLLOUT_SET | POLLNVAL))) {
					res_out |= bit;
					retval++;
					wait->register_queue = nullptr;
				}
				if ((ex & bit) && (mask & (POLLEX_SET | POLLNVAL))) {
					res_ex |= bit;
					retval++;
					wait->register_queue = nullptr;
				}
			}
			if (res_in)
				fds->res_in[w] = res_in;
			if (res_out)
				fds->res_out[w] = res_out;
			if (res_ex)
				fds->res_ex[w] = res_ex;
			cond_resched();
		}
		wait->register_queue = nullptr;
		if (retval || timed_out || signal_pending(current))
			break;
		if (table.error) {
			retval = table.error;
			break;
		}
		// The end time is converted once, when the first sleep needs it.
		if (end_time && !to) {
			expire = timespec64_to_ktime(*end_time);
			to = &expire;
		}
		if (!poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, to, slack))
			timed_out = true;
	}
	poll_freewait(&table);
	return retval;
}

// Room on the stack for six sets of up to 320 descriptors.
#define SELECT_STACK_ALLOC 256

int core_sys_select(int n, void __user *inp, void __user *outp, void __user *exp, timespec64 *end_time)
{
	if (n < 0)
		return -EINVAL;
	rcu_read_lock();
	unsigned int max_fds = rcu_dereference(current_files()->table)->capacity;
	rcu_read_unlock();
	if ((unsigned int)n > max_fds)
		n = (int)max_fds;

	u32 stack_fds[SELECT_STACK_ALLOC / sizeof(u32)];
	unsigned int size = fds_words((unsigned int)n);
	u32 *bits = stack_fds;
	if (size > sizeof(stack_fds) / 6 / sizeof(u32)) {
		bits = (u32 *)kvmalloc((size_t)size * 6 * sizeof(u32), GFP_KERNEL);
		if (!bits)
			return -ENOMEM;
	}
	fd_set_bits fds = {bits, bits + size, bits + 2 * size, bits + 3 * size, bits + 4 * size, bits + 5 * size};
	int ret;
	if ((ret = get_fd_set((unsigned int)n, inp, fds.in)) ||
	    (ret = get_fd_set((unsigned int)n, outp, fds.out)) ||
	    (ret = get_fd_set((unsigned int)n, exp, fds.ex)))
		goto out;
	memset(fds.res_in, 0, (size_t)size * 3 * sizeof(u32));

	ret = do_select((unsigned int)n, &fds, end_time);
	if (ret < 0)
		goto out;
	if (!ret) {
		ret = -ERESTARTNOHAND;
		if (signal_pending(current))
			goto out;
		ret = 0;
	}
	if (set_fd_set((unsigned int)n, inp, fds.res_in) || set_fd_set((unsigned int)n, outp, fds.res_out) ||
	    set_fd_set((unsigned int)n, exp, fds.res_ex))
		ret = -EFAULT;
out:
	if (bits != stack_fds)
		kvfree(bits);
	return ret;
}

// ---- Signal masks and time-out write-back ----------------------------------

int set_user_sigmask(const void __user *umask, size_t sigsetsize)
{
	if (!umask)
		return 0;
	if (sigsetsize != sizeof(u64))
		return -EINVAL;
	u64 kmask;
	if (copy_from_user(&kmask, umask, sizeof(kmask)))
		return -EFAULT;
	current->saved_sigmask = current->blocked;
	current->restore_sigmask = true;
	set_current_blocked(kmask);
	return 0;
}

void restore_saved_sigmask_unless(bool interrupted)
{
	if (interrupted) {
		// The handler's frame carries the saved mask back.
		WARN_ON(!signal_pending(current));
		return;
	}
	if (current->restore_sigmask) {
		current->restore_sigmask = false;
		set_current_blocked(current->saved_sigmask);
	}
}

static bool sticky_timeouts(void)
{
	return current->personality & STICKY_TIMEOUTS;
}

int poll_select_finish(timespec64 *end_time, void __user *p, poll_time_type pt_type, int ret)
{
	restore_saved_sigmask_unless(ret == -ERESTARTNOHAND);
	if (!p)
		return ret;
	if (sticky_timeouts())
		goto sticky;
	// A zero time-out leaves nothing to report.
	if (end_is_zero(end_time))
		return ret;
	{
		ktime_t left = timespec64_to_ktime(*end_time) - ktime_get();
		timespec64 rts = left > 0 ? ns_to_timespec64(left) : timespec64{0, 0};
		switch (pt_type) {
		case PT_TIMEVAL:
		case PT_OLD_TIMEVAL: {
			old_timeval32 rtv = {(s32)rts.tv_sec, (s32)(rts.tv_nsec / NSEC_PER_USEC)};
			if (!copy_to_user(p, &rtv, sizeof(rtv)))
				return ret;
			break;
		}
		case PT_TIMESPEC:
			if (!put_timespec64(&rts, (__kernel_timespec __user *)p))
				return ret;
			break;
		case PT_OLD_TIMESPEC:
			if (!put_old_timespec32(&rts, (old_timespec32 __user *)p))
				return ret;
			break;
		}
	}
sticky:
	// The caller cannot learn the time left, so a restart with the full
	// time-out would wait too long: report the interruption instead.
	if (ret == -ERESTARTNOHAND)
		ret = -EINTR;
	return ret;
}

static int kern_select(int n, void __user *inp, void __user *outp, void __user *exp,
		       old_timeval32 __user *tvp)
{
	timespec64 end_time = {0, 0}, *to = nullptr;
	if (tvp) {
		old_timeval32 tv;
		if (copy_from_user(&tv, tvp, sizeof(tv)))
			return -EFAULT;
		to = &end_time;
		if (poll_select_set_timeout(to, (time64_t)tv.tv_sec + tv.tv_usec / USEC_PER_SEC,
					    (long)(tv.tv_usec % USEC_PER_SEC) * NSEC_PER_USEC))
			return -EINVAL;
	}
	int ret = core_sys_select(n, inp, outp, exp, to);
	return poll_select_finish(&end_time, tvp, PT_TIMEVAL, ret);
}

long __ia32_sys_select(entry_register_frame *regs)
{
	return kern_select((int)regs->bx, (void __user *)regs->cx, (void __user *)regs->dx,
			   (void __user *)regs->si, (old_timeval32 __user *)regs->di);
}

struct sel_arg_struct {
	u32 n;
	u32 inp, outp, exp, tvp;
};
static_assert(sizeof(sel_arg_struct) == 20);

long __ia32_sys_old_select(entry_register_frame *regs)
{
	sel_arg_struct a;
	if (copy_from_user(&a, (const void __user *)regs->bx, sizeof(a)))
		return -EFAULT;
	return kern_select((int)a.n, (void __user *)(unsigned long)a.inp, (void __user *)(unsigned long)a.outp,
			   (void __user *)(unsigned long)a.exp, (old_timeval32 __user *)(unsigned long)a.tvp);
}

// Turns the caller's relative time-out (timespec or 32-bit timespec, by
// type) into the absolute deadline the waits use: 0, -EFAULT or -EINVAL.
static int user_timeout_to_deadline(void __user *tsp, poll_time_type type, timespec64 *end_time)
{
	timespec64 ts;
	int err = type == PT_TIMESPEC ? get_timespec64(&ts, (const __kernel_timespec __user *)tsp)
				      : get_old_timespec32(&ts, (const old_timespec32 __user *)tsp);
	if (err)
		return -EFAULT;
	return poll_select_set_timeout(end_time, ts.tv_sec, ts.tv_nsec) ? -EINVAL : 0;
}

static long do_pselect(int n, void __user *inp, void __user *outp, void __user *exp, void __user *tsp,
		       const void __user *sigmask, size_t sigsetsize, poll_time_type type)
{
	timespec64 end_time = {0, 0}, *to = nullptr;
	if (tsp) {
		int err = user_timeout_to_deadline(tsp, type, &end_time);
		if (err)
			return err;
		to = &end_time;
	}
	int ret = set_user_sigmask(sigmask, sigsetsize);
	if (ret)
		return ret;
	ret = core_sys_select(n, inp, outp, exp, to);
	return poll_select_finish(&end_time, tsp, type, ret);
}

// The sixth argument of pselect6: a pointer to the mask and its size.
struct sigset_argpack {
	u32 p;
	u32 size;
};
static_assert(sizeof(sigset_argpack) == 8);

static long pselect6_common(entry_register_frame *regs, poll_time_type type)
{
	sigset_argpack x = {0, 0};
	if (regs->bp && copy_from_user(&x, (const void __user *)regs->bp, sizeof(x)))
		return -EFAULT;
	return do_pselect((int)regs->bx, (void __user *)regs->cx, (void __user *)regs->dx,
			  (void __user *)regs->si, (void __user *)regs->di, (const void __user *)(unsigned long)x.p,
			  x.size, type);
}

long __ia32_sys_pselect6_time32(entry_register_frame *regs)
{
	return pselect6_common(regs, PT_OLD_TIMESPEC);
}

long __ia32_sys_pselect6(entry_register_frame *regs)
{
	return pselect6_common(regs, PT_TIMESPEC);
}

// ---- poll -------------------------------------------------------------------

struct pollfd_rec {
	int fd;
	short events;
	short revents;
};
static_assert(sizeof(pollfd_rec) == 8 && offsetof(pollfd_rec, revents) == 6);

struct poll_list {
	poll_list *next;
	unsigned int len;
	pollfd_rec entries[];
};

#define POLL_STACK_ALLOC 256
#define N_STACK_PPS ((POLL_STACK_ALLOC - sizeof(poll_list)) / sizeof(pollfd_rec))
#define POLLFD_PER_PAGE ((4096 - sizeof(poll_list)) / sizeof(pollfd_rec))
static_assert(N_STACK_PPS == 31 && POLLFD_PER_PAGE == 511);

static bool do_pollfd(pollfd_rec *pollfd, poll_wait_table *pwait)
{
	int fd = pollfd->fd;
	if (fd < 0) {
		pollfd->revents = 0;
		return false;
	}
	poll_mask_t mask = POLLNVAL;
	fd_ref f = fdget((unsigned int)fd);
	if (!fd_empty(f)) {
		poll_mask_t filter = ((poll_mask_t)(unsigned short)pollfd->events & POLL_KNOWN_EVENTS) | POLLERR |
				     POLLHUP;
		pwait->key = filter;
		mask = vfs_poll(fd_file(f), pwait) & filter;
		fdput(f);
	}
	pollfd->revents = (short)mask;
	return mask != 0;
}

static int do_poll(poll_list *list, poll_waiters *wait, timespec64 *end_time)
{
	poll_wait_table *pt = &wait->table;
	ktime_t expire, *to = nullptr;
	bool timed_out = false;
	u64 slack = 0;
	int count = 0;

	if (end_time && end_is_zero(end_time)) {
		pt->register_queue = nullptr;
		timed_out = true;
	}
	if (end_time && !timed_out)
		slack = select_estimate_accuracy(end_time);

	for (;;) {
		for (poll_list *walk = list; walk; walk = walk->next) {
			for (unsigned int i = 0; i < walk->len; i++) {
				if (do_pollfd(&walk->entries[i], pt)) {
					count++;
					pt->register_queue = nullptr;
				}
			}
		}
		pt->register_queue = nullptr;
		if (!count) {
			count = wait->error;
			if (signal_pending(current))
				count = -ERESTARTNOHAND;
		}
		if (count || timed_out)
			break;
		if (end_time && !to) {
			expire = timespec64_to_ktime(*end_time);
			to = &expire;
		}
		if (!poll_schedule_timeout(wait, TASK_INTERRUPTIBLE, to, slack))
			timed_out = true;
	}
	return count;
}

// The waiting part of poll, in a frame of its own: the waiters record and
// the first chunk of records do not share one.
static noinline int poll_with_waiters(poll_list *head, timespec64 *end_time)
{
	poll_waiters table;
	poll_initwait(&table);
	int fdcount = do_poll(head, &table, end_time);
	poll_freewait(&table);
	return fdcount;
}

int do_sys_poll(void __user *ufds, unsigned int nfds, timespec64 *end_time)
{
	if (nfds > rlimit_nofile())
		return -EINVAL;

	long stack_pps[POLL_STACK_ALLOC / sizeof(long)];
	poll_list *const head = (poll_list *)stack_pps;
	poll_list *walk = head;
	unsigned int todo = nfds;
	int err = -EFAULT;
	const char __user *src = (const char __user *)ufds;

	walk->next = nullptr;
	walk->len = todo < N_STACK_PPS ? todo : (unsigned int)N_STACK_PPS;
	for (;;) {
		if (walk->len && copy_from_user(walk->entries, src, walk->len * sizeof(pollfd_rec)))
			goto out_fds;
		src += walk->len * sizeof(pollfd_rec);
		todo -= walk->len;
		if (!todo)
			break;
		unsigned int len = todo < POLLFD_PER_PAGE ? todo : (unsigned int)POLLFD_PER_PAGE;
		walk->next = (poll_list *)kmalloc(sizeof(poll_list) + len * sizeof(pollfd_rec), GFP_KERNEL);
		walk = walk->next;
		if (!walk) {
			err = -ENOMEM;
			goto out_fds;
		}
		walk->next = nullptr;
		walk->len = len;
	}

	{
		int fdcount = poll_with_waiters(head, end_time);
		if (!access_ok(ufds, (size_t)nfds * sizeof(pollfd_rec)))
			goto out_fds;
		char __user *dst = (char __user *)ufds;
		for (walk = head; walk; walk = walk->next) {
			for (unsigned int j = 0; j < walk->len; j++, dst += sizeof(pollfd_rec))
				if (put_user(walk->entries[j].revents, (short __user *)(dst + 6)))
					goto out_fds;
		}
		err = fdcount;
	}
out_fds:
	walk = head->next;
	while (walk) {
		poll_list *pos = walk;
		walk = walk->next;
		kfree(pos);
	}
	return err;
}

static long do_restart_poll(restart_record *restart)
{
	void __user *ufds = restart->poll.ufds;
	unsigned int nfds = restart->poll.nfds;
	timespec64 end_time, *to = nullptr;
	if (restart->poll.has_timeout) {
		end_time.tv_sec = restart->poll.tv_sec;
		end_time.tv_nsec = restart->poll.tv_nsec;
		to = &end_time;
	}
	int ret = do_sys_poll(ufds, nfds, to);
	if (ret == -ERESTARTNOHAND) {
		restart->fn = do_restart_poll;
		ret = -ERESTART_RESTARTBLOCK;
	}
	return ret;
}

long __ia32_sys_poll(entry_register_frame *regs)
{
	void __user *ufds = (void __user *)regs->bx;
	unsigned int nfds = (unsigned int)regs->cx;
	long timeout_msecs = (long)regs->dx;
	timespec64 end_time, *to = nullptr;
	if (timeout_msecs >= 0) {
		to = &end_time;
		if (poll_select_set_timeout(to, timeout_msecs / MSEC_PER_SEC,
					    NSEC_PER_MSEC * (timeout_msecs % MSEC_PER_SEC)))
			return -EINVAL;
	}
	int ret = do_sys_poll(ufds, nfds, to);
	if (ret == -ERESTARTNOHAND) {
		// The restart keeps the absolute end: an interrupted poll never
		// waits longer in total than asked.
		restart_record *restart = &current->restart_block;
		restart->poll.ufds = ufds;
		restart->poll.nfds = nfds;
		if (to) {
			restart->poll.tv_sec = (s32)end_time.tv_sec;
			restart->poll.tv_nsec = end_time.tv_nsec;
			restart->poll.has_timeout = 1;
		} else {
			restart->poll.has_timeout = 0;
		}
		restart->fn = do_restart_poll;
		ret = -ERESTART_RESTARTBLOCK;
	}
	return ret;
}

static long do_ppoll(entry_register_frame *regs, poll_time_type type)
{
	void __user *ufds = (void __user *)regs->bx;
	unsigned int nfds = (unsigned int)regs->cx;
	void __user *tsp = (void __user *)regs->dx;
	timespec64 end_time = {0, 0}, *to = nullptr;
	if (tsp) {
		int err = user_timeout_to_deadline(tsp, type, &end_time);
		if (err)
			return err;
		to = &end_time;
	}
	int ret = set_user_sigmask((const void __user *)regs->si, (size_t)regs->di);
	if (ret)
		return ret;
	ret = do_sys_poll(ufds, nfds, to);
	return poll_select_finish(&end_time, tsp, type, ret);
}

long __ia32_sys_ppoll_time32(entry_register_frame *regs)
{
	return do_ppoll(regs, PT_OLD_TIMESPEC);
}

long __ia32_sys_ppoll(entry_register_frame *regs)
{
	return do_ppoll(regs, PT_TIMESPEC);
}
