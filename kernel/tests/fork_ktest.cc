// In-kernel tests of task creation and release: copy_process undoing its
// steps in reverse order without leaking at every allocation that can
// fail, the flag and clone3 argument checks, pid allocation with its wrap
// and reuse, and pidfds.
#include "../../mm/slab.h"
#include <omvek/ktest.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/sched/signal.h>
#include <omvek/pid.h>
#include <omvek/cred.h>
#include <omvek/fdtable.h>
#include <omvek/fs_struct.h>
#include <omvek/gfp.h>
#include <omvek/mmzone.h>
#include <omvek/vmstat.h>
#include <omvek/rcupdate.h>
#include <omvek/string.h>
#include <omvek/errno.h>
#include <omvek/err.h>
#include <omvek/workqueue.h>
#include <omvek/completion.h>
#include <omvek/fault-inject.h>

namespace {

// Objects in use in every slab cache, from their slabs' counts once the
// processors' own slabs are back on the node lists. Empty slabs a cache
// keeps for later go back to the page allocator first: a cache that had to
// grow for a case's objects would otherwise hold on to pages whose objects
// all came back, and the free-page count would read as a leak.
unsigned long slab_objects_in_use(void)
{
	unsigned long total = 0;
	kmem_cache *s;
	mutex_lock(&slab_mutex);
	list_for_each_entry(s, &slab_caches, list) {
		(void)__kmem_cache_shrink(s);
		kmem_cache_node *n = get_node(s, 0);
		unsigned long flags;
		spin_lock_irqsave(&n->list_lock, flags);
		unsigned long partial = 0;
		slab *sl;
		list_for_each_entry(sl, &n->partial, slab_list)
			partial += sl->inuse;
		unsigned long full = (unsigned long)atomic_read(&n->nr_slabs) - n->nr_partial;
		spin_unlock_irqrestore(&n->list_lock, flags);
		total += partial + full * oo_objects(s->oo);
	}
	mutex_unlock(&slab_mutex);
	return total;
}

// What a task holds while it exists, and what must come back when it or a
// failed attempt to make it is gone.
struct census {
	unsigned long slab_objects;
	unsigned long free_pages;
	unsigned long stack_kb;
	int threads;
	unsigned int pids;
	int user_processes;
	int processes;

	// Threads of earlier tests may still be reaped and freed in the
	// background (kthreadd, workers, RCU callbacks): a census counts once
	// two snapshots a tick apart agree.
	static census take()
	{
		ktest_flush_fput();
		census prev = snapshot();
		for (int i = 0; i < 20; i++) {
			schedule_timeout_uninterruptible(1);
			census c = snapshot();
			if (c.equals(prev))
				return c;
			prev = c;
		}
		return prev;
	}

	bool equals(const census &o) const
	{
		return slab_objects == o.slab_objects && free_pages == o.free_pages && stack_kb == o.stack_kb &&
		       threads == o.threads && pids == o.pids && user_processes == o.user_processes &&
		       processes == o.processes;
	}

	static census snapshot()
	{
		rcu_barrier();
		census c = {};
		c.slab_objects = slab_objects_in_use();
		drain_all_pages(nullptr);
		refresh_cpu_vm_stats(false);
		zone *z;
		for_each_populated_zone(z)
			c.free_pages += zone_page_state_snapshot(z, NR_FREE_PAGES);
		c.stack_kb = node_page_state(first_online_pgdat(), NR_KERNEL_STACK_KB);
		c.threads = nr_threads;
		c.pids = init_pid_ns.pid_allocated;
		c.user_processes = get_rlimit_value(current->objective_cred->counts, UCOUNT_RLIMIT_NPROC);
		c.processes = nr_processes();
		return c;
	}
};

// Workqueue pools add and cull kworkers on their own schedule (a pool whose
// last idle worker starts an item adds one; a surplus of idle workers goes
// after five minutes), and each comes or goes with a stack, a pid, a task
// and slab objects. A case that compares censuses holds that off for its
// whole length; its own threads are then all that change the figures.
struct quiet_workers {
	quiet_workers() { wq_hold_worker_churn(); }
	~quiet_workers() { wq_release_worker_churn(); }
	quiet_workers(const quiet_workers &) = delete;
	quiet_workers &operator=(const quiet_workers &) = delete;
};

bool same(ktest *t, const census &a, const census &b)
{
	bool ok = KEXPECT_EQ(t, b.slab_objects, a.slab_objects);
	// Every object is back; a slab emptied by the frees may go back to the
	// page allocator, so more free pages are no leak, fewer are.
	ok &= KEXPECT_TRUE(t, b.free_pages >= a.free_pages);
	ok &= KEXPECT_EQ(t, b.stack_kb, a.stack_kb);
	ok &= KEXPECT_EQ(t, b.threads, a.threads);
	ok &= KEXPECT_EQ(t, b.pids, a.pids);
	ok &= KEXPECT_EQ(t, b.user_processes, a.user_processes);
	ok &= KEXPECT_EQ(t, b.processes, a.processes);
	return ok;
}

int idle_fn(void *)
{
	do_exit(0);
}

// A task that copy_process made and that never ran goes the way of an
// exited and reaped one.
void reap_unstarted(task_struct *p)
{
	exit_files(p);
	exit_fs(p);
	if (!thread_group_leader(p))
		atomic_dec(&p->signal->live);
	p->exit_state = EXIT_DEAD;
	WRITE_ONCE(p->run_state, TASK_DEAD);
	exit_task_stack_account(p);
	put_task_stack(p);
	release_task(p);
	// The reference the scheduler drops after the final switch.
	put_task_struct_rcu_user(p);
}

// A started task that ends in do_exit: its parent reaps it through wait,
// then lets it switch away for the last time so that its stack is back.
void reap_started(task_struct *p)
{
	get_task_struct(p);
	pid_t nr = p->pid;
	while (kernel_wait4(nr, nullptr, __WALL, nullptr) == -512)
		schedule();
	while (READ_ONCE(p->run_state) != TASK_DEAD || READ_ONCE(p->running_now))
		schedule();
	put_task_struct(p);
}

// Disarms the fault injection and puts the pid cursor back on every exit.
struct fault_fixture {
	ktest_restore<unsigned int> cursor{&init_pid_ns.idr.next};
	~fault_fixture()
	{
		alloc_faults = {};
		fork_steps = {};
	}
	void arm(unsigned int n)
	{
		fork_steps = {};
		alloc_faults = {};
		alloc_faults.task = current;
		alloc_faults.fail_at = n;
		// The same number each time: the pid allocator's tree looks the
		// same after every attempt.
		init_pid_ns.idr.next = 5000;
	}
};

// Each attempt's trace is the steps it completed ("+x") followed by the
// ones it undid ("-x"), which must be the same steps, last first.
bool undone_in_reverse(ktest *t)
{
	const char *done[32];
	unsigned int ndone = 0, i = 0;
	for (; i < fork_steps.ntrace && fork_steps.trace[i][0] == '+'; i++)
		done[ndone++] = fork_steps.trace[i] + 1;
	bool ok = KEXPECT_EQ(t, fork_steps.ntrace - i, ndone);
	for (unsigned int k = 0; ok && k < ndone; k++)
		ok &= KEXPECT_STREQ(t, fork_steps.trace[i + k] + 1, done[ndone - 1 - k]);
	return ok;
}

struct fault_case {
	const char *name;
	u64 flags;
	bool bad_pidfd_address;	// CLONE_PIDFD with nowhere to write it
	int result;		// of the attempt that no allocation fails
	int errs[12];		// of each allocation failing, in order; 0 ends
};

constexpr u64 kthread_flags = CLONE_VM | CLONE_UNTRACED;
constexpr u64 thread_flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
			     CLONE_UNTRACED;

constexpr fault_case fault_cases[] = {
	// Record, stack, credentials, kernel-thread record, files, fs,
	// signal actions, process record, pid.
	{"process", kthread_flags, false, 0,
	 {-ENOMEM, -ENOMEM, -ENOMEM, -EAGAIN, -ENOMEM, -ENOMEM, -ENOMEM, -ENOMEM, -ENOMEM}},
	// Shares credentials, files, fs, actions and process record.
	{"thread", thread_flags, false, 0, {-ENOMEM, -ENOMEM, -EAGAIN, -ENOMEM}},
	// The pidfd file (its dentry, then the file) is made last; writing its
	// number fails.
	{"pidfd", kthread_flags | CLONE_PIDFD, true, -EFAULT,
	 {-ENOMEM, -ENOMEM, -ENOMEM, -EAGAIN, -ENOMEM, -ENOMEM, -ENOMEM, -ENOMEM, -ENOMEM, -ENOMEM, -ENOMEM}},
};

task_struct *attempt(const fault_case &c)
{
	clone_request args = {};
	args.flags = c.flags;
	args.fn = idle_fn;
	args.kthread = 1;
	args.name = "ktest-fault";
	// Its last byte is past the user part of the address space.
	args.pidfd = c.bad_pidfd_address ? (int __user *)0xbffffffd : nullptr;
	return copy_process(nullptr, 0, NUMA_NO_NODE, &args);
}

void copy_process_undoes_every_failure(ktest *t)
{
	quiet_workers quiet;
	fault_fixture fx;
	for (const fault_case &c : fault_cases) {
		// Warm the caches so that a baseline holds their slabs.
		fx.arm(0);
		task_struct *warm = attempt(c);
		if (!IS_ERR(warm))
			reap_unstarted(warm);

		unsigned int n = 1;
		for (;; n++) {
			census before = census::take();
			fx.arm(n);
			task_struct *p = attempt(c);
			unsigned int seen = alloc_faults.seen;
			bool injected = c.errs[n - 1] != 0 && n <= ARRAY_SIZE(c.errs);
			int want = injected ? c.errs[n - 1] : c.result;
			if (!KEXPECT_EQ(t, IS_ERR(p) ? PTR_ERR(p) : 0, want)) {
				ktest_fail(t, __FILE__, __LINE__, "%s: allocation %u", c.name, n);
				if (!IS_ERR(p))
					reap_unstarted(p);
				return;
			}
			if (!IS_ERR(p)) {
				// Every step done, none undone.
				KEXPECT_EQ(t, fork_steps.trace[fork_steps.ntrace - 1][0], '+');
				KEXPECT_EQ(t, p->pid, 5000);
				reap_unstarted(p);
			} else {
				undone_in_reverse(t);
			}
			if (!same(t, before, census::take()))
				ktest_fail(t, __FILE__, __LINE__, "%s: leak after allocation %u", c.name, n);
			if (!injected) {
				// The allocations listed are all there are.
				KEXPECT_EQ(t, seen, n - 1);
				break;
			}
			KEXPECT_EQ(t, seen, n);
		}
	}
}

// A thread that stays alive until the case has counted it: a census may
// sleep (it waits for every processor to flush its slabs), and a thread
// that ran meanwhile would have exited and given back its stack. Let go on
// every exit.
struct held_thread {
	// Outlives the case: a thread let go by a failed case may still be
	// leaving the wait.
	static inline completion go;
	held_thread() { init_completion(&go); }
	~held_thread() { complete_all(&go); }
	static int fn(void *)
	{
		wait_for_completion(&go);
		do_exit(0);
	}
};

// A created kernel thread is linked as a process, with its own stack and
// pid, and release gives everything back.
void kernel_thread_is_linked_and_released(ktest *t)
{
	quiet_workers quiet;
	census before = census::take();
	held_thread held;
	pid_t nr = kernel_thread(held_thread::fn, nullptr, "ktest-kthread-long-name", 0);
	KASSERT_TRUE(t, nr > 0);
	task_struct *p = find_task_by_vpid(nr);
	KASSERT_TRUE(t, p != nullptr);
	KEXPECT_STREQ(t, p->comm, "ktest-kthread-l");
	KEXPECT_EQ(t, p->comm[15], 0);
	KEXPECT_TRUE(t, p->flags & PF_KTHREAD);
	KEXPECT_TRUE(t, p->flags & PF_FORKNOEXEC);
	KEXPECT_EQ(t, p->tgid, nr);
	KEXPECT_EQ(t, p->exit_signal, 0);
	KEXPECT_TRUE(t, p->real_parent == current);
	KEXPECT_TRUE(t, p->group_leader == p);
	KEXPECT_TRUE(t, p->sibling.prev == current->children.prev || !list_empty(&current->children));
	KEXPECT_TRUE(t, p->stack != current->stack);
	KEXPECT_EQ(t, *end_of_stack(p), STACK_END_MAGIC);
	KEXPECT_TRUE(t, p->signal != current->signal);
	KEXPECT_TRUE(t, p->sighand != current->sighand);
	KEXPECT_TRUE(t, pid_task(p->thread_pid, PIDTYPE_PID) == p);
	KEXPECT_TRUE(t, pid_task(task_tgid(p), PIDTYPE_TGID) == p);
	KEXPECT_EQ(t, __task_pid_nr_ns(p, PIDTYPE_TGID, nullptr), nr);
	KEXPECT_EQ(t, refcount_read(&p->rcu_users), 2);
	census during = census::snapshot();
	KEXPECT_EQ(t, during.threads, before.threads + 1);
	KEXPECT_EQ(t, during.processes, before.processes + 1);
	KEXPECT_EQ(t, during.stack_kb, before.stack_kb + TASK_STACK_SIZE / 1024);

	complete_all(&held.go);
	reap_started(p);
	census after = census::take();
	KEXPECT_TRUE(t, find_vpid(nr) == nullptr);
	same(t, before, after);
}

// A thread joins the caller's process: same tgid, no exit signal, counted
// in the process record, not as a process.
void io_thread_joins_the_process(ktest *t)
{
	quiet_workers quiet;
	census before = census::take();
	int threads = current->signal->nr_threads;
	task_struct *p = create_io_thread(idle_fn, nullptr, NUMA_NO_NODE);
	KASSERT_TRUE(t, !IS_ERR(p));
	KEXPECT_EQ(t, p->tgid, current->tgid);
	KEXPECT_EQ(t, p->exit_signal, -1);
	KEXPECT_TRUE(t, p->signal == current->signal);
	KEXPECT_EQ(t, current->signal->nr_threads, threads + 1);
	KEXPECT_TRUE(t, (p->flags & (PF_IO_WORKER | PF_USER_WORKER)) == (PF_IO_WORKER | PF_USER_WORKER));
	KEXPECT_FALSE(t, p->flags & PF_KTHREAD);
	KEXPECT_EQ(t, nr_processes(), before.processes);
	reap_unstarted(p);
	KEXPECT_EQ(t, current->signal->nr_threads, threads);
	same(t, before, census::take());
}

// Boot-time idle tasks have no pid of their own: every link is the boot
// pid, and they are neither counted nor on the task list.
void idle_task_uses_the_boot_pid(ktest *t)
{
	quiet_workers quiet;
	census before = census::take();
	task_struct *p = fork_idle(1);
	KASSERT_TRUE(t, !IS_ERR(p));
	KEXPECT_EQ(t, p->pid, 0);
	KEXPECT_TRUE(t, p->thread_pid == &init_struct_pid);
	KEXPECT_TRUE(t, p->signal->pids[PIDTYPE_SID] == &init_struct_pid);
	KEXPECT_EQ(t, nr_threads, before.threads);
	KEXPECT_TRUE(t, list_empty(&p->children));

	exit_files(p);
	exit_fs(p);
	p->exit_state = EXIT_DEAD;
	WRITE_ONCE(p->run_state, TASK_DEAD);
	exit_task_stack_account(p);
	put_task_stack(p);
	__cleanup_sighand(p->sighand);
	put_task_struct_rcu_user(p);
	put_task_struct_rcu_user(p);
	same(t, before, census::take());
}

struct flag_case {
	u64 flags;
	int err;
};

constexpr flag_case flag_cases[] = {
	{CLONE_NEWNS | CLONE_FS, -EINVAL},
	{CLONE_NEWUSER | CLONE_FS, -EINVAL},
	{CLONE_THREAD | CLONE_VM, -EINVAL},
	{CLONE_SIGHAND, -EINVAL},
	{CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_NEWPID, -EINVAL},
	{CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_NEWUSER, -EINVAL},
	{CLONE_PIDFD | CLONE_DETACHED, -EINVAL},
	{CLONE_PIDFD | CLONE_THREAD | CLONE_SIGHAND | CLONE_VM, -EINVAL},
};

void flag_combinations_are_refused(ktest *t)
{
	quiet_workers quiet;
	census before = census::take();
	for (const flag_case &c : flag_cases) {
		clone_request args = {};
		args.flags = c.flags;
		args.fn = idle_fn;
		args.kthread = 1;
		task_struct *p = copy_process(nullptr, 0, NUMA_NO_NODE, &args);
		if (!KEXPECT_EQ(t, IS_ERR(p) ? PTR_ERR(p) : 0, c.err)) {
			ktest_fail(t, __FILE__, __LINE__, "flags %llx", c.flags);
			if (!IS_ERR(p))
				reap_unstarted(p);
		}
	}
	// The init of a PID namespace cannot make siblings.
	{
		ktest_restore<unsigned int> f(&current->signal->flags,
					      current->signal->flags | SIGNAL_UNKILLABLE);
		KEXPECT_EQ(t, kernel_thread(idle_fn, nullptr, "x", CLONE_PARENT), -EINVAL);
	}
	// One pointer cannot receive both the pidfd and the id.
	clone_request args = {};
	int __user *where = (int __user *)0x1000;
	args.flags = CLONE_PIDFD | CLONE_PARENT_SETTID;
	args.pidfd = args.parent_tid = where;
	KEXPECT_EQ(t, kernel_clone(&args), -EINVAL);
	same(t, before, census::take());
}

// Limits and pending signals end a fork before anything is made.
void limits_and_signals_end_a_fork(ktest *t)
{
	quiet_workers quiet;
	census before = census::take();
	{
		ktest_restore<int> m(&max_threads, 1);
		KEXPECT_EQ(t, kernel_thread(idle_fn, nullptr, "x", 0), -EAGAIN);
	}
	{
		// An ordinary user over RLIMIT_NPROC fails; root does not.
		cred *user = prepare_creds();
		KASSERT_TRUE(t, user);
		user->real_uid = user->effective_uid = 1000;
		user->effective_caps = 0;
		free_uid(user->user_record);
		user->user_record = alloc_uid(1000);
		KASSERT_TRUE(t, user->user_record && !set_cred_ucounts(user));
		inc_rlimit_ucounts(user->counts, UCOUNT_RLIMIT_NPROC, 5);
		{
			ktest_restore<const cred *> c(&current->subjective_cred, user);
			ktest_restore<const cred *> rc(&current->objective_cred, user);
			ktest_restore<unsigned long> lim(&current->signal->rlim[RLIMIT_NPROC].rlim_cur, 3);
			KEXPECT_EQ(t, kernel_thread(idle_fn, nullptr, "x", 0), -EAGAIN);
			KEXPECT_EQ(t, get_rlimit_value(user->counts, UCOUNT_RLIMIT_NPROC), 5);
		}
		dec_rlimit_ucounts(user->counts, UCOUNT_RLIMIT_NPROC, 5);
		put_cred(user);
	}
	{
		ktest_restore<unsigned long> lim(&current->signal->rlim[RLIMIT_NPROC].rlim_cur, 0);
		pid_t nr = kernel_thread(idle_fn, nullptr, "x", 0);
		KEXPECT_TRUE(t, nr > 0);
		if (nr > 0)
			reap_started(find_task_by_vpid(nr));
	}
	{
		// A pending signal restarts the call once it is handled.
		ktest_restore<u64> pending(&current->pending, 1ull << (10 - 1));
		KEXPECT_EQ(t, kernel_thread(idle_fn, nullptr, "x", 0), -ERESTARTNOINTR);
		KEXPECT_TRUE(t, hlist_empty(&current->signal->multiprocess));
	}
	same(t, before, census::take());
}

struct clone3_case {
	u64 flags;
	u64 exit_signal;
	u64 stack;
	u64 stack_size;
	u64 set_tid;
	u64 set_tid_size;
	u64 cgroup;
	size_t size;
	int err;
};

constexpr u64 tids = 0x1000;
constexpr clone3_case clone3_cases[] = {
	{0, SIGCHLD, 0, 0, 0, 0, 0, 64, 0},
	{0, 65, 0, 0, 0, 0, 0, 64, -EINVAL},
	{0, 0x111, 0, 0, 0, 0, 0, 64, -EINVAL},
	{0, 64, 0, 0, 0, 0, 0, 64, 0},
	{CLONE_THREAD | CLONE_SIGHAND | CLONE_VM, SIGCHLD, 0, 0, 0, 0, 0, 64, -EINVAL},
	{CLONE_PARENT, SIGCHLD, 0, 0, 0, 0, 0, 64, -EINVAL},
	{CLONE_PARENT, 0, 0, 0, 0, 0, 0, 64, 0},
	{0, SIGCHLD, 0x1000, 0, 0, 0, 0, 64, -EINVAL},
	{0, SIGCHLD, 0, 16, 0, 0, 0, 64, -EINVAL},
	{0, SIGCHLD, 0xbfff0000, 0x20000, 0, 0, 0, 64, -EINVAL},
	{0, SIGCHLD, 0x1000, 0xc0000000, 0, 0, 0, 64, -EINVAL},
	{0, SIGCHLD, 0, 0, tids, 33, 0, 80, -EINVAL},
	{0, SIGCHLD, 0, 0, 0, 1, 0, 80, -EINVAL},
	{0, SIGCHLD, 0, 0, tids, 0, 0, 80, -EINVAL},
	{1ull << 34, SIGCHLD, 0, 0, 0, 0, 0, 64, -EINVAL},
	{CLONE_DETACHED, SIGCHLD, 0, 0, 0, 0, 0, 64, -EINVAL},
	{0x11, 0, 0, 0, 0, 0, 0, 64, -EINVAL},
	{CLONE_NEWTIME, SIGCHLD, 0, 0, 0, 0, 0, 64, 0},
	{CLONE_CLEAR_SIGHAND | CLONE_SIGHAND | CLONE_VM, SIGCHLD, 0, 0, 0, 0, 0, 64, -EINVAL},
	{CLONE_CLEAR_SIGHAND, SIGCHLD, 0, 0, 0, 0, 0, 64, 0},
	{CLONE_INTO_CGROUP, SIGCHLD, 0, 0, 0, 0, 3, 80, -EINVAL},
	{CLONE_INTO_CGROUP, SIGCHLD, 0, 0, 0, 0, 0x80000000, 88, -EINVAL},
	{CLONE_INTO_CGROUP, SIGCHLD, 0, 0, 0, 0, 3, 88, 0},
};

void clone3_arguments_are_checked(ktest *t)
{
	for (const clone3_case &c : clone3_cases) {
		clone3_args a = {};
		a.flags = c.flags;
		a.exit_signal = c.exit_signal;
		a.stack = c.stack;
		a.stack_size = c.stack_size;
		a.set_tid = c.set_tid;
		a.set_tid_size = c.set_tid_size;
		a.cgroup = c.cgroup;
		clone_request k;
		int err = clone3_args_to_request(&k, &a, c.size);
		if (!err && !clone3_args_valid(&k))
			err = -EINVAL;
		if (!KEXPECT_EQ(t, err, c.err))
			ktest_fail(t, __FILE__, __LINE__, "flags %llx signal %llu", c.flags, c.exit_signal);
	}
	// A stack becomes the top of its area.
	clone3_args a = {};
	a.stack = 0x1000;
	a.stack_size = 0x3000;
	clone_request k;
	KASSERT_EQ(t, clone3_args_to_request(&k, &a, 64), 0);
	KEXPECT_TRUE(t, clone3_args_valid(&k));
	KEXPECT_EQ(t, k.stack, 0x4000);

	// Sizes are checked before the record is read; kernel memory is not
	// user memory.
	pid_t set_tid[MAX_PID_NS_LEVEL];
	KEXPECT_EQ(t, copy_clone_args_from_user(&k, set_tid, nullptr, 63), -EINVAL);
	KEXPECT_EQ(t, copy_clone_args_from_user(&k, set_tid, nullptr, 4097), -E2BIG);
	KEXPECT_EQ(t, copy_clone_args_from_user(&k, set_tid, &a, 88), -EFAULT);
	KEXPECT_EQ(t, __ia32_sys_clone3(nullptr, 63), -EINVAL);
}

// Puts pid_max back and frees the pids a case took, whatever happened.
struct pid_fixture {
	ktest_restore<int> max{&pid_max};
	ktest_restore<unsigned int> cursor{&init_pid_ns.idr.next};
	pid *held[8] = {};
	unsigned int n = 0;
	int take(pid *p)
	{
		if (IS_ERR(p))
			return (int)PTR_ERR(p);
		held[n++] = p;
		return pid_nr(p);
	}
	void release(unsigned int i)
	{
		if (held[i])
			free_pid(held[i]);
		held[i] = nullptr;
	}
	~pid_fixture()
	{
		for (unsigned int i = 0; i < n; i++)
			release(i);
		rcu_barrier();
	}
};

// Past the reserved numbers, allocation wraps to 300, never below; a full
// range gives -EAGAIN; a freed number is handed out again.
void pid_numbers_wrap_and_are_reused(ktest *t)
{
	unsigned int allocated = init_pid_ns.pid_allocated;
	{
		pid_fixture fx;
		pid_max = 303;
		init_pid_ns.idr.next = 301;
		KEXPECT_EQ(t, fx.take(alloc_pid(&init_pid_ns, nullptr, 0)), 301);
		KEXPECT_EQ(t, fx.take(alloc_pid(&init_pid_ns, nullptr, 0)), 302);
		KEXPECT_EQ(t, fx.take(alloc_pid(&init_pid_ns, nullptr, 0)), 300);
		KEXPECT_EQ(t, fx.take(alloc_pid(&init_pid_ns, nullptr, 0)), -EAGAIN);
		KEXPECT_EQ(t, init_pid_ns.pid_allocated, allocated + 3);

		fx.release(1);
		KEXPECT_TRUE(t, find_pid_ns(302, &init_pid_ns) == nullptr);
		KEXPECT_EQ(t, fx.take(alloc_pid(&init_pid_ns, nullptr, 0)), 302);
		pid *p = find_pid_ns(302, &init_pid_ns);
		KEXPECT_TRUE(t, p != nullptr && pid_nr_ns(p, &init_pid_ns) == 302);
		KEXPECT_EQ(t, p->level, 0);
		KEXPECT_TRUE(t, pid_task(p, PIDTYPE_PID) == nullptr);

		// With the default limit the number after 32767 is 300.
		pid_max = PID_MAX_DEFAULT;
		for (unsigned int i = 0; i < fx.n; i++)
			fx.release(i);
		init_pid_ns.idr.next = 32767;
		KEXPECT_EQ(t, fx.take(alloc_pid(&init_pid_ns, nullptr, 0)), 32767);
		KEXPECT_EQ(t, fx.take(alloc_pid(&init_pid_ns, nullptr, 0)), 300);
	}
	KEXPECT_EQ(t, init_pid_ns.pid_allocated, allocated);
}

// Wanted numbers: taken exactly, -EEXIST when in use, -EINVAL outside the
// range or for more levels than the namespace has, -EPERM without the
// capability.
void set_tid_asks_for_a_number(ktest *t)
{
	pid_fixture fx;
	const pid_t want = 350, two[2] = {351, 352}, zero = 0, big = pid_max;
	KEXPECT_EQ(t, fx.take(alloc_pid(&init_pid_ns, &want, 1)), 350);
	KEXPECT_EQ(t, fx.take(alloc_pid(&init_pid_ns, &want, 1)), -EEXIST);
	KEXPECT_EQ(t, fx.take(alloc_pid(&init_pid_ns, two, 2)), -EINVAL);
	KEXPECT_EQ(t, fx.take(alloc_pid(&init_pid_ns, &zero, 1)), -EINVAL);
	KEXPECT_EQ(t, fx.take(alloc_pid(&init_pid_ns, &big, 1)), -EINVAL);

	cred user = *current->subjective_cred;
	user.effective_caps = 0;
	atomic_set(&user.usage, 100);
	ktest_restore<const cred *> c(&current->subjective_cred, &user);
	KEXPECT_EQ(t, fx.take(alloc_pid(&init_pid_ns, &two[0], 1)), -EPERM);
}

// pidfds hold the pid, name its process, and refuse bad flags and pids
// that have no process.
void pidfds_name_a_process(ktest *t)
{
	quiet_workers quiet;
	census before = census::take();
	pid_t nr = kernel_thread(idle_fn, nullptr, "ktest-pidfd", 0);
	KASSERT_TRUE(t, nr > 0);
	task_struct *p = find_task_by_vpid(nr);
	pid *pp = p->thread_pid;
	unsigned int refs = refcount_read(&pp->count);

	int fd = (int)__ia32_sys_pidfd_open(nr, 0);
	KASSERT_TRUE(t, fd >= 0);
	KEXPECT_EQ(t, refcount_read(&pp->count), refs + 1);
	unsigned int flags = 0;
	task_struct *got = pidfd_get_task(fd, &flags);
	KEXPECT_TRUE(t, got == p);
	KEXPECT_EQ(t, flags & O_RDWR, O_RDWR);
	if (!IS_ERR(got))
		put_task_struct(got);
	file *f = fget((unsigned int)fd);
	KEXPECT_TRUE(t, f && pidfd_pid(f) == pp);
	if (f)
		fput(f);
	KEXPECT_EQ(t, close_fd((unsigned int)fd), 0);
	ktest_flush_fput();
	KEXPECT_EQ(t, refcount_read(&pp->count), refs);

	file *out;
	KEXPECT_EQ(t, __pidfd_prepare(pp, 1, &out), -EINVAL);
	KEXPECT_EQ(t, __ia32_sys_pidfd_open(nr, 1), -EINVAL);
	KEXPECT_EQ(t, __ia32_sys_pidfd_open(0, 0), -EINVAL);
	KEXPECT_EQ(t, __ia32_sys_pidfd_open(31000, 0), -ESRCH);
	unsigned int fl;
	KEXPECT_EQ(t, PTR_ERR(pidfd_get_pid(NR_OPEN_DEFAULT - 1, &fl)), -EBADF);
	{
		// A pid that names no process.
		pid_fixture fx;
		fx.take(alloc_pid(&init_pid_ns, nullptr, 0));
		KEXPECT_EQ(t, pidfd_prepare(fx.held[0], 0, &out), -EINVAL);
	}
	reap_started(p);
	same(t, before, census::take());
}

} // namespace

KTEST_SUITE(fork,
	KTEST_CASE(copy_process_undoes_every_failure),
	KTEST_CASE(kernel_thread_is_linked_and_released),
	KTEST_CASE(io_thread_joins_the_process),
	KTEST_CASE(idle_task_uses_the_boot_pid),
	KTEST_CASE(flag_combinations_are_refused),
	KTEST_CASE(limits_and_signals_end_a_fork),
	KTEST_CASE(clone3_arguments_are_checked),
	KTEST_CASE(pid_numbers_wrap_and_are_reused),
	KTEST_CASE(set_tid_asks_for_a_number),
	KTEST_CASE(pidfds_name_a_process),
);
