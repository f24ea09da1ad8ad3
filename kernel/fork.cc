// Making tasks: copy_process builds a task from the caller according to the
// clone flags, kernel_clone starts it, and the entry points around them
// (fork, vfork, clone, clone3, kernel and user-mode threads, I/O threads,
// boot idle tasks). Also the task record's memory: its slab cache, kernel
// stack, reference counts and release.
#include <omvek/tty.h>
#include <omvek/cgroup.h>
#include <omvek/nsproxy.h>
#include <omvek/sched.h>
#include <omvek/ptrace.h>
#include <omvek/sched/task.h>
#include <omvek/sched/signal.h>
#include <omvek/pid.h>
#include <omvek/posix-timers.h>
#include <omvek/rculist.h>
#include <omvek/rcupdate_trace.h>
#include <omvek/cred.h>
#include <omvek/completion.h>
#include <omvek/fdtable.h>
#include <omvek/ipc.h>
#include <omvek/fs_struct.h>
#include <omvek/kthread.h>
#include <omvek/mm_types.h>
#include <omvek/signalfd.h>
#include <omvek/slab.h>
#include <omvek/gfp.h>
#include <omvek/mm.h>
#include <omvek/oom.h>
#include <omvek/rmap.h>
#include <omvek/mmzone.h>
#include <omvek/vmstat.h>
#include <omvek/bitops.h>
#include <omvek/math64.h>
#include <omvek/random.h>
#include <omvek/ktime.h>
#include <omvek/string.h>
#include <omvek/errno.h>
#include <omvek/futex.h>
#include <omvek/uaccess.h>
#include <omvek/err.h>
#include <omvek/bug.h>
#include <omvek/init.h>
#include <omvek/irqflags.h>
#include <omvek/namei.h>
#include <omvek/printk.h>
#include <omvek/test_hooks.h>
#include <omvek/file.h>
#include <omvek/mman.h>
#include <omvek/mmu_notifier.h>
#include <asm/mmap.h>
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <asm/atomic64_32.h>

DEFINE_RWLOCK(tasklist_lock);
int nr_threads;
int max_threads;
unsigned long total_forks;
DEFINE_PER_CPU(unsigned long, process_counts);

static kmem_cache *task_struct_cachep;
kmem_cache *sighand_cachep;
kmem_cache *signal_cachep;
kmem_cache *files_cachep;
kmem_cache *fs_cachep;

#define MIN_THREADS 600

#ifdef OMVEK_TEST_HOOKS
fork_trace_hook fork_steps;

void fork_trace(const char *step)
{
	if (fork_steps.ntrace < ARRAY_SIZE(fork_steps.trace))
		fork_steps.trace[fork_steps.ntrace++] = step;
}
#endif

static void trace_step(const char *step)
{
	if constexpr (test_hooks)
		fork_trace(step);
}

int nr_processes(void)
{
	unsigned long total = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		total += per_cpu(process_counts, cpu);
	return (int)total;
}

// ---------------------------------------------------------------------------
// The task record and its kernel stack.

static task_struct *alloc_task_struct_node(int node)
{
	return (task_struct *)kmem_cache_alloc_node(task_struct_cachep, GFP_KERNEL, node);
}

static void free_task_struct(task_struct *tsk)
{
	kmem_cache_free(task_struct_cachep, tsk);
}

static int alloc_thread_stack_node(task_struct *tsk, int node)
{
	unsigned long stack = __get_free_pages(GFP_KERNEL_ACCOUNT | __GFP_ZERO, TASK_STACK_ORDER);
	if (!stack)
		return -ENOMEM;
	tsk->stack = (void *)stack;
	return 0;
}

// The stack is freed after a grace period, so that an RCU reader that found
// the task can still look at it; the RCU head lives in the stack itself.
static void thread_stack_free_rcu(rcu_head *rh)
{
	free_pages((unsigned long)rh, TASK_STACK_ORDER);
}

static void release_task_stack(task_struct *tsk)
{
	if (WARN_ON(READ_ONCE(tsk->run_state) != TASK_DEAD))
		return;
	call_rcu((rcu_head *)tsk->stack, thread_stack_free_rcu);
	tsk->stack = nullptr;
}

void put_task_stack(task_struct *tsk)
{
	if (refcount_dec_and_test(&tsk->stack_refcount))
		release_task_stack(tsk);
}

static void account_kernel_stack(int sign)
{
	unsigned long flags;
	local_irq_save(flags);
	mod_node_page_state(first_online_pgdat(), NR_KERNEL_STACK_KB,
			    sign * (long)(TASK_STACK_SIZE / 1024));
	local_irq_restore(flags);
}

void exit_task_stack_account(task_struct *tsk)
{
	account_kernel_stack(-1);
}

void set_task_stack_end_magic(task_struct *tsk)
{
	*end_of_stack(tsk) = STACK_END_MAGIC;
}

void free_task(task_struct *tsk)
{
	WARN_ON_ONCE(refcount_read(&tsk->stack_refcount));
	// stand-in(kernel/sched): the user-requested CPU mask.
	if (tsk->flags & PF_KTHREAD)
		free_kthread_struct(tsk);
	free_task_struct(tsk);
}

static void __delayed_free_task(rcu_head *rhp)
{
	free_task(container_of(rhp, task_struct, rcu));
}

static void delayed_free_task(task_struct *tsk)
{
	call_rcu(&tsk->rcu, __delayed_free_task);
}

static void free_signal_struct(group_signal_state *sig)
{
	if (sig->oom_victim_mm)
		mmdrop(sig->oom_victim_mm);
	kmem_cache_free(signal_cachep, sig);
}

static void put_signal_struct(group_signal_state *sig)
{
	if (refcount_dec_and_test(&sig->sigcnt))
		free_signal_struct(sig);
}

void __put_task_struct(task_struct *tsk)
{
	WARN_ON(!tsk->exit_state);
	WARN_ON(refcount_read(&tsk->usage));
	WARN_ON(tsk == current);

	cgroup_free(tsk);
	exit_creds(tsk);
	put_signal_struct(tsk->signal);
	free_task(tsk);
}

void __put_task_struct_rcu_cb(rcu_head *rhp)
{
	__put_task_struct(container_of(rhp, task_struct, rcu));
}

static void delayed_put_task_struct(rcu_head *rhp)
{
	// stand-in(kernel/events): performance-event children of the task.
	put_task_struct(container_of(rhp, task_struct, rcu));
}

void put_task_struct_rcu_user(task_struct *task)
{
	if (refcount_dec_and_test(&task->rcu_users))
		call_rcu(&task->rcu, delayed_put_task_struct);
}

static task_struct *dup_task_struct(task_struct *orig, int node)
{
	// stand-in(kernel/sched): the parent's preferred node for new tasks;
	// there is one node.
	task_struct *tsk = alloc_task_struct_node(node);
	if (!tsk)
		return nullptr;
	if (arch_dup_task_struct(tsk, orig) || alloc_thread_stack_node(tsk, node)) {
		free_task_struct(tsk);
		return nullptr;
	}
	refcount_set(&tsk->stack_refcount, 1);
	account_kernel_stack(1);

	// stand-in(kernel): the seccomp filter pointer, set under the
	// signal lock later so that an early failure never drops the parent's.
	set_task_stack_end_magic(tsk);
	tsk->stack_canary = get_random_u32();
	refcount_set(&tsk->rcu_users, 2);
	refcount_set(&tsk->usage, 1);
	tsk->worker_private = nullptr;
	// A victim's child is not a victim: it may not use the reserves.
	clear_bit(TIF_MEMDIE, &tsk->thread_info.flags);
	return tsk;
}

static void sighand_ctor(void *data)
{
	sighand *sigh = (sighand *)data;
	spin_lock_init(&sigh->siglock);
	init_waitqueue_head(&sigh->signalfd_wqh);
}

void __cleanup_sighand(sighand *sigh)
{
	if (refcount_dec_and_test(&sigh->count)) {
		signalfd_cleanup(sigh);
		kmem_cache_free(sighand_cachep, sigh);
	}
}

// The limit on tasks: kernel stacks may use at most an eighth of memory.
static void set_max_threads(unsigned int max_threads_suggested)
{
	u64 nr_pages = totalram_pages();
	u64 threads;
	if (fls64(nr_pages) + fls64(PAGE_SIZE) > 64)
		threads = MAX_THREADS;
	else
		threads = div64_u64(nr_pages * PAGE_SIZE, (u64)TASK_STACK_SIZE * 8);
	if (threads > max_threads_suggested)
		threads = max_threads_suggested;
	max_threads = (int)clamp(threads, (u64)MIN_THREADS, (u64)MAX_THREADS);
}

void __init fork_init(void)
{
	// stand-in(arch/x86/kernel/fpu): the task size grows by the FPU area
	// sized at start-up, which is also the only part that is copied to
	// and from user memory.
	task_struct_cachep = kmem_cache_create_usercopy("task_struct", sizeof(task_struct), 128,
							SLAB_PANIC | SLAB_ACCOUNT, 0, 0, nullptr);
	set_max_threads(MAX_THREADS);

	rlimit *rlim = init_task.signal->rlim;
	rlim[RLIMIT_NPROC].rlim_cur = rlim[RLIMIT_NPROC].rlim_max = max_threads / 2;
	rlim[RLIMIT_SIGPENDING].rlim_cur = rlim[RLIMIT_SIGPENDING].rlim_max = max_threads / 2;
	set_init_user_ns_limits(max_threads / 2);
}

void __init proc_caches_init(void)
{
	sighand_cachep = kmem_cache_create("sighand_cache", sizeof(sighand), 0,
					   SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_TYPESAFE_BY_RCU |
						   SLAB_ACCOUNT,
					   sighand_ctor);
	signal_cachep = kmem_cache_create("signal_cache", sizeof(group_signal_state), 0,
					  SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	files_cachep = kmem_cache_create("files_cache", sizeof(files_struct), 0,
					 SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	fs_cachep = kmem_cache_create("fs_cache", sizeof(fs_struct), 0,
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	mm_cache_init();
}

// ---------------------------------------------------------------------------
// The per-process state copy_process shares or copies.

// stand-in(kernel): signal delivery; a signal is pending when its bit is set
// in the private or shared set and not blocked.
static bool signal_pending_now(task_struct *t)
{
	return (t->pending | t->signal->shared_pending) & ~t->blocked;
}

static bool fatal_signal_now(task_struct *t)
{
	constexpr u64 sigkill = 1ull << (9 - 1);
	return t->pending & sigkill;
}

static int copy_files(unsigned long clone_flags, task_struct *tsk, bool no_files)
{
	files_struct *oldf = current->files;
	if (!oldf)
		return 0;
	if (no_files) {
		tsk->files = nullptr;
		return 0;
	}
	if (clone_flags & CLONE_FILES) {
		atomic_inc(&oldf->users);
		return 0;
	}
	files_struct *newf = dup_fd(oldf, nullptr);
	if (IS_ERR(newf))
		return (int)PTR_ERR(newf);
	tsk->files = newf;
	return 0;
}

static int copy_fs(unsigned long clone_flags, task_struct *tsk)
{
	fs_struct *fs = current->fs;
	if (clone_flags & CLONE_FS) {
		spin_lock_guard g(&fs->lock);
		if (fs->in_exec)
			return -EAGAIN;
		fs->users++;
		return 0;
	}
	tsk->fs = copy_fs_struct(fs);
	return tsk->fs ? 0 : -ENOMEM;
}

// Every action not set to ignore goes back to the default, and every action
// loses its flags, restorer and mask.
static void reset_sighand_actions(sighand *sigh)
{
	for (k_sigaction &ka : sigh->action) {
		if (ka.handler != SIG_IGN)
			ka.handler = SIG_DFL;
		ka.flags = 0;
		ka.restorer = nullptr;
		ka.mask = 0;
	}
}

static int copy_sighand(u64 clone_flags, task_struct *tsk)
{
	if (clone_flags & CLONE_SIGHAND) {
		refcount_inc(&current->sighand->count);
		return 0;
	}
	sighand *sig = (sighand *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
	if (!sig)
		return -ENOMEM;
	tsk->sighand = sig;
	refcount_set(&sig->count, 1);
	{
		spin_lock_guard g(&current->sighand->siglock);
		memcpy(sig->action, current->sighand->action, sizeof(sig->action));
	}
	if (clone_flags & CLONE_CLEAR_SIGHAND)
		reset_sighand_actions(sig);
	return 0;
}

static int copy_signal(unsigned long clone_flags, task_struct *tsk)
{
	if (clone_flags & CLONE_THREAD)
		return 0;
	group_signal_state *sig = (group_signal_state *)kmem_cache_zalloc(signal_cachep, GFP_KERNEL);
	if (!sig)
		return -ENOMEM;
	tsk->signal = sig;
	sig->nr_threads = 1;
	atomic_set(&sig->live, 1);
	refcount_set(&sig->sigcnt, 1);
	// The new task is the process's only thread.
	sig->thread_head.next = sig->thread_head.prev = &tsk->thread_node;
	tsk->thread_node.next = tsk->thread_node.prev = &sig->thread_head;
	sig->curr_target = tsk;
	INIT_HLIST_HEAD(&sig->multiprocess);
	init_signal_queues(sig);
	{
		spin_lock_guard g(&current->group_leader->alloc_lock);
		memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
	}
	itimers_init_group(sig);
	posix_cputimers_group_init(&sig->posix_cputimers, sig->rlim[RLIMIT_CPU].rlim_cur);
	sig->oom_score_adj = current->signal->oom_score_adj;
	sig->oom_score_adj_min = current->signal->oom_score_adj_min;
	mutex_init(&sig->cred_guard_mutex);
	init_rwsem(&sig->exec_update_lock);
	return 0;
}

// ---------------------------------------------------------------------------
// Address-space lifetime.

static kmem_cache *mm_cachep;
static atomic64_t next_context_id;
static unsigned long default_dump_filter = MMF_DUMP_MASK_DEFAULT_ELF;

void __init mm_cache_init(void)
{
	// exec copies the auxiliary vector kept in the record out to the new
	// stack: that is the one part user copies may touch.
	mm_cachep = kmem_cache_create_usercopy("mm_struct", sizeof(mm_struct), alignof(mm_struct),
					       SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
					       offsetof(mm_struct, saved_aux), sizeof(mm_struct::saved_aux),
					       nullptr);
	vm_area_cache_init();
}

static void free_mm(mm_struct *mm)
{
	kmem_cache_free(mm_cachep, mm);
}

// Initialises a zeroed or copied record for owner; null (the record freed)
// without memory.
static mm_struct *mm_init(mm_struct *mm, task_struct *owner)
{
	mt_init_flags(&mm->region_tree, MT_TRACK_GAPS | MT_RCU | MT_LOCK_EXTERNAL);
	atomic_set(&mm->user_count, 1);
	atomic_set(&mm->hold_count, 1);
	init_rwsem(&mm->mmap_lock);
	INIT_LIST_HEAD(&mm->swap_mm_link);
	mm->region_count = 0;
	mm->total_pages = mm->locked_pages = mm->data_pages = mm->exec_pages = mm->stack_pages = 0;
	mm->rss_high_water = mm->vm_high_water = 0;
	atomic64_set(&mm->pinned_pages, 0);
	spin_lock_init(&mm->table_lock);
	spin_lock_init(&mm->layout_lock);
	atomic_long_set(&mm->page_table_bytes, 0);
	for (int i = 0; i < NR_MM_COUNTERS; i++)
		atomic_long_set(&mm->rss_counters[i], 0);
	atomic_set(&mm->pending_flushes, 0);
	atomic_set(&mm->batched_flush_count, 0);
	mm->owner = owner;
	mm->exe_file = nullptr;
	mm->notifier_state = nullptr;
	mm->user_top = TASK_SIZE_MAX;
	mm->cpu_bitmap.bits[0] = 0;
	mm->context_id = (u64)atomic64_add_return(1, &next_context_id);
	atomic64_set(&mm->tlb_gen, 0);
	if (current->mm) {
		unsigned long flags = current->mm->mm_flags;
		if (flags & (1ul << MMF_HAS_MDWE_NO_INHERIT))
			flags &= ~((1ul << MMF_HAS_MDWE) | (1ul << MMF_HAS_MDWE_NO_INHERIT));
		mm->mm_flags = flags & MMF_INIT_MASK;
		mm->default_region_flags = current->mm->default_region_flags & REGION_NO_HUGE_PAGE;
	} else {
		mm->mm_flags = default_dump_filter;
		mm->default_region_flags = 0;
	}
	mm->page_dir = pgd_alloc(mm);
	if (!mm->page_dir) {
		free_mm(mm);
		return nullptr;
	}
	return mm;
}

mm_struct *mm_alloc(void)
{
	mm_struct *mm = (mm_struct *)kmem_cache_zalloc(mm_cachep, GFP_KERNEL);
	if (!mm)
		return nullptr;
	mm = mm_init(mm, current);
	if (mm) {
		unsigned long stack = current->signal ? task_rlimit(current, RLIMIT_STACK) : RLIM_INFINITY;
		arch_pick_mmap_layout(mm, stack);
	}
	return mm;
}

static const char *const rss_counter_names[NR_MM_COUNTERS] = {
	"MM_FILEPAGES", "MM_ANONPAGES", "MM_SWAPENTS", "MM_SHMEMPAGES",
};

void __mmdrop(mm_struct *mm)
{
	BUG_ON(mm == &init_mm);
	tlb_drop_lazy_mm(mm);
	WARN_ON_ONCE(mm == current->mm || mm == this_cpu_loaded_mm());
	pgd_free(mm, mm->page_dir);
	mmu_notifier_subscriptions_destroy(mm);
	for (int i = 0; i < NR_MM_COUNTERS; i++) {
		long v = atomic_long_read(&mm->rss_counters[i]);
		if (v)
			pr_alert("BUG: Bad rss-counter state mm:%p type:%s val:%ld\n", mm, rss_counter_names[i], v);
	}
	long bytes = atomic_long_read(&mm->page_table_bytes);
	if (bytes)
		pr_alert("BUG: non-zero pgtables_bytes on freeing mm: %ld\n", bytes);
	free_mm(mm);
}

int set_mm_exe_file(mm_struct *mm, file *new_exe)
{
	// A running program's file stays closed to writers for as long as an
	// address space runs it: a write or truncation would change the code
	// under it.
	if (new_exe) {
		if (deny_write_access(new_exe))
			return -EACCES;
		get_file(new_exe);
	}
	file *old = mm->exe_file;
	mm->exe_file = new_exe;
	if (old) {
		allow_write_access(old);
		fput(old);
	}
	return 0;
}

void mmput(mm_struct *mm)
{
	if (!atomic_dec_and_test(&mm->user_count))
		return;
	exit_mmap(mm);
	(void)set_mm_exe_file(mm, nullptr);
	mmdrop(mm);
}

mm_struct *get_task_mm(task_struct *task)
{
	spin_lock_guard g(&task->alloc_lock);
	mm_struct *mm = task->mm;
	if (mm && !(task->flags & PF_KTHREAD))
		mmget(mm);
	else
		mm = nullptr;
	return mm;
}

mm_struct *mm_access(task_struct *task, unsigned int mode)
{
	// Under the exec lock the address space and the credentials the check
	// reads belong to the same program.
	int err = down_read_killable(&task->signal->exec_update_lock);
	if (err)
		return (mm_struct *)ERR_PTR(err);
	mm_struct *mm = get_task_mm(task);
	if (!mm) {
		mm = (mm_struct *)ERR_PTR(-ESRCH);
	} else if (mm != current->mm && !ptrace_may_access(task, mode)) {
		mmput(mm);
		mm = (mm_struct *)ERR_PTR(-EACCES);
	}
	up_read(&task->signal->exec_update_lock);
	return mm;
}

// The part of leaving an address space that exit and exec share: a
// thread's clear-child-TID word is zeroed and one waiter on it woken (how
// threads are joined) while other users of the address space remain, and
// a vfork parent is let go.
static void mm_release(task_struct *tsk, mm_struct *mm)
{
	if (tsk->clear_child_tid) {
		if (mm && atomic_read(&mm->user_count) > 1) {
			(void)put_user(0, tsk->clear_child_tid);
			(void)futex_wake((u32 __user *)tsk->clear_child_tid, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
		}
		tsk->clear_child_tid = nullptr;
	}
	completion *vfork;
	{
		spin_lock_guard g(&tsk->alloc_lock);
		vfork = tsk->vfork_done;
		tsk->vfork_done = nullptr;
	}
	if (vfork)
		complete_all(vfork);
}

void exit_mm_release(task_struct *tsk, mm_struct *mm)
{
	futex_exit_release(tsk);
	mm_release(tsk, mm);
}

void exec_mm_release(task_struct *tsk, mm_struct *mm)
{
	futex_exec_release(tsk);
	mm_release(tsk, mm);
}

// Copies every region of oldmm into mm, with the page tables of those
// that hold anonymous pages.
static int dup_mmap(mm_struct *mm, mm_struct *oldmm)
{
	if (down_write_killable(&oldmm->mmap_lock))
		return -EINTR;
	down_write(&mm->mmap_lock);
	// The parent's own denial keeps writers out, so this fails only if the
	// count went wrong; the child then goes on without a program file rather
	// than later give back a denial it never held.
	if (oldmm->exe_file && set_mm_exe_file(mm, oldmm->exe_file))
		pr_warn_once("exe_file_deny_write_access() failed in %s\n", "dup_mm_exe_file");
	mm->total_pages = oldmm->total_pages;
	mm->data_pages = oldmm->data_pages;
	mm->exec_pages = oldmm->exec_pages;
	mm->stack_pages = oldmm->stack_pages;
	mt_clear_in_rcu(&mm->region_tree);
	int retval = 0;
	u32 index = 0;
	vm_area_struct *mpnt;
	while ((mpnt = (vm_area_struct *)mt_find(&oldmm->region_tree, &index, 0xffffffffu)) != nullptr) {
		if (mpnt->region_flags & REGION_NO_COPY) {
			vm_stat_account(mm, mpnt->region_flags, -(long)vma_pages(mpnt));
			continue;
		}
		if (fatal_signal_now(current)) {
			retval = -EINTR;
			break;
		}
		unsigned long charge = 0;
		if (mpnt->region_flags & REGION_ACCOUNTED) {
			charge = vma_pages(mpnt);
			if (__vm_enough_memory(mm, charge, true)) {
				retval = -ENOMEM;
				break;
			}
		}
		vm_area_struct *tmp = vm_area_dup(mpnt);
		if (!tmp) {
			vm_unacct_memory(charge);
			retval = -ENOMEM;
			break;
		}
		tmp->owner_mm = mm;
		tmp->anon = nullptr;
		if (!(tmp->region_flags & REGION_WIPE_ON_FORK) && anon_vma_fork(tmp, mpnt)) {
			vm_area_free(tmp);
			vm_unacct_memory(charge);
			retval = -ENOMEM;
			break;
		}
		tmp->region_flags &= ~REGION_LOCKED_MASK;
		if (vma_link(mm, tmp)) {
			unlink_anon_vmas(tmp);
			vm_area_free(tmp);
			vm_unacct_memory(charge);
			retval = -ENOMEM;
			break;
		}
		if (tmp->ops && tmp->ops->open)
			tmp->ops->open(tmp);
		if (tmp->file)
			get_file(tmp->file);
		if (!(tmp->region_flags & REGION_WIPE_ON_FORK)) {
			retval = copy_page_range(tmp, mpnt);
			if (retval)
				break;
		}
	}
	mt_set_in_rcu(&mm->region_tree);
	up_write(&mm->mmap_lock);
	flush_tlb_mm(oldmm);
	up_write(&oldmm->mmap_lock);
	long rss = 0;
	static constexpr int resident[] = {MM_FILEPAGES, MM_ANONPAGES, MM_SHMEMPAGES};
	for (int m : resident) {
		long v = mm_counter_read(mm, m);
		rss += v > 0 ? v : 0;
	}
	mm->rss_high_water = rss;
	mm->vm_high_water = mm->total_pages;
	return retval;
}

mm_struct *dup_mm(task_struct *tsk, mm_struct *oldmm)
{
	mm_struct *mm = (mm_struct *)kmem_cache_alloc(mm_cachep, GFP_KERNEL);
	if (!mm)
		return nullptr;
	memcpy(mm, oldmm, sizeof(*mm));
	if (!mm_init(mm, tsk))
		return nullptr;
	if (dup_mmap(mm, oldmm)) {
		mm->owner = nullptr;
		mmput(mm);
		return nullptr;
	}
	return mm;
}

static int copy_mm(unsigned long clone_flags, task_struct *tsk)
{
	tsk->mm = nullptr;
	tsk->active_mm = nullptr;
	mm_struct *oldmm = current->mm;
	// Kernel threads have no address space of their own.
	if (!oldmm || (tsk->flags & PF_KTHREAD))
		return 0;
	mm_struct *mm;
	if (clone_flags & CLONE_VM) {
		mmget(oldmm);
		mm = oldmm;
	} else {
		mm = dup_mm(tsk, oldmm);
		if (!mm)
			return -ENOMEM;
	}
	tsk->mm = mm;
	tsk->active_mm = mm;
	return 0;
}

static void init_task_pid(task_struct *task, enum pid_type type, pid *pid)
{
	if (type == PIDTYPE_PID)
		task->thread_pid = pid;
	else
		task->signal->pids[type] = pid;
}

static bool is_child_reaper(pid *pid)
{
	return pid->numbers[pid->level].nr == 1;
}

static pid_namespace *ns_of_pid(pid *pid)
{
	return pid->numbers[pid->level].ns;
}

// The tracer asked to hear of this event.
static bool ptrace_event_enabled(task_struct *task, int event)
{
	return ptrace_event_enabled_for(task, event);
}

static void copy_flags(task_struct *p, const clone_request *args)
{
	p->flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER | PF_IDLE | PF_NO_SETAFFINITY | PF_KTHREAD |
		      PF_USER_WORKER | PF_IO_WORKER);
	p->flags |= PF_FORKNOEXEC;
	if (args->kthread)
		p->flags |= PF_KTHREAD;
	if (args->user_worker) {
		p->flags |= PF_USER_WORKER;
		// Only SIGKILL and SIGSTOP reach a user worker.
		p->blocked = ~((1ull << (9 - 1)) | (1ull << (19 - 1)));
	}
	if (args->io_thread)
		p->flags |= PF_IO_WORKER;
	if (args->name) {
		memset(p->comm, 0, sizeof(p->comm));
		strscpy(p->comm, args->name, sizeof(p->comm));
	}
	p->set_child_tid = (args->flags & CLONE_CHILD_SETTID) ? args->child_tid : nullptr;
	p->clear_child_tid = (args->flags & CLONE_CHILD_CLEARTID) ? args->child_tid : nullptr;
}

// The combinations of flags no task can be made with.
static int check_clone_flags(u64 clone_flags)
{
	if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
		return -EINVAL;
	if ((clone_flags & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS))
		return -EINVAL;
	// Threads share signal actions, which needs a shared address space.
	if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
		return -EINVAL;
	if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM))
		return -EINVAL;
	// A namespace's init cannot make siblings, which it could not reap.
	if ((clone_flags & CLONE_PARENT) && (current->signal->flags & SIGNAL_UNKILLABLE))
		return -EINVAL;
	if (clone_flags & CLONE_THREAD) {
		if (clone_flags & (CLONE_NEWUSER | CLONE_NEWPID))
			return -EINVAL;
		// A thread lives in its group's namespace; after an unshare of
		// the PID namespace only new processes go to the new one.
		if (task_active_pid_ns(current) != current->nsproxy->pid_for_children)
			return -EINVAL;
	}
	if ((clone_flags & CLONE_PIDFD) && (clone_flags & (CLONE_DETACHED | CLONE_THREAD)))
		return -EINVAL;
	return 0;
}

task_struct *copy_process(pid *pid, int trace, int node, clone_request *args)
{
	const u64 clone_flags = args->flags;
	int pidfd = -1, retval;
	file *pidfile = nullptr;
	multiprocess_signals delayed;
	task_struct *p;

	retval = check_clone_flags(clone_flags);
	if (retval)
		return (task_struct *)ERR_PTR(retval);

	// Signals sent to whole process groups from here on reach the child
	// too; one that came before restarts the fork after its delivery.
	delayed.signal = 0;
	INIT_HLIST_NODE(&delayed.node);
	{
		spin_lock_guard g(&current->sighand->siglock);
		if (!(clone_flags & CLONE_THREAD))
			hlist_add_head(&delayed.node, &current->signal->multiprocess);
		retval = signal_pending_now(current) ? -ERESTARTNOINTR : 0;
	}
	if (retval)
		goto fork_out;

	retval = -ENOMEM;
	p = dup_task_struct(current, node);
	if (!p)
		goto fork_out;
	trace_step("+task");
	copy_flags(p, args);

	retval = copy_creds(p, clone_flags);
	if (retval < 0)
		goto bad_fork_free;
	trace_step("+creds");

	retval = -EAGAIN;
	if (is_rlimit_overlimit(task_ucounts(p), UCOUNT_RLIMIT_NPROC, task_rlimit(p, RLIMIT_NPROC))) {
		if (p->objective_cred->user_record != INIT_USER && !capable(CAP_SYS_RESOURCE) &&
		    !capable(CAP_SYS_ADMIN))
			goto bad_fork_cleanup_count;
	}
	current->flags &= ~PF_NPROC_EXCEEDED;

	// Read without the lock: a few concurrent forks may pass together.
	if (READ_ONCE(nr_threads) >= max_threads)
		goto bad_fork_cleanup_count;

	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);
	rcu_tasks_trace_init_task(p);
	p->vfork_done = nullptr;
	spin_lock_init(&p->alloc_lock);
	p->pending = 0;
	p->job_state_word = 0;
	p->utime = p->stime = p->gtime = 0;
	p->default_timer_slack_ns = current->timer_slack_ns;
	// Nothing of the parent's interrupted call is the child's to resume.
	p->restart_block.fn = do_no_restart_syscall;
	// A plug and the pending bio lists live on the parent's stack.
	p->plug = nullptr;
	p->bio_list = nullptr;
	cgroup_fork(p);
	// stand-in(block): the I/O context pointer and I/O accounting.

	if (args->kthread) {
		if (!set_kthread_struct(p))
			goto bad_fork_cleanup_count;
	}

	retval = sched_fork(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_count;
	// stand-in(kernel/events): inheriting performance events.
	// A new process has created no segments yet.
	INIT_LIST_HEAD(&p->sysvshm_list);
	retval = copy_semundo(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_count;

	retval = copy_files(clone_flags, p, args->no_files);
	if (retval)
		goto bad_fork_cleanup_semundo;
	trace_step("+files");
	retval = copy_fs(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_files;
	trace_step("+fs");
	retval = copy_sighand(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_fs;
	trace_step("+sighand");
	retval = copy_signal(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_sighand;
	if (!(clone_flags & CLONE_THREAD))
		trace_step("+signal");
	retval = copy_mm(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_signal;
	retval = copy_namespaces(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_mm;
	// stand-in(block): sharing or copying the I/O context (CLONE_IO).
	retval = copy_thread(p, args);
	if (retval)
		goto bad_fork_cleanup_namespaces;
	trace_step("+thread");

	if (pid != &init_struct_pid) {
		pid = alloc_pid(p->nsproxy->pid_for_children, args->set_tid, args->set_tid_size);
		if (IS_ERR(pid)) {
			retval = (int)PTR_ERR(pid);
			goto bad_fork_cleanup_thread;
		}
		trace_step("+pid");
	}

	if (clone_flags & CLONE_PIDFD) {
		retval = __pidfd_prepare(pid, O_RDWR | O_CLOEXEC, &pidfile);
		if (retval < 0)
			goto bad_fork_free_pid;
		pidfd = retval;
		trace_step("+pidfd");
		retval = -EFAULT;
		if (copy_to_user(args->pidfd, &pidfd, sizeof(pidfd)))
			goto bad_fork_put_pidfd;
	}

	futex_init_task(p);
	// stand-in(kernel): the alternate signal stack and the system-call
	// work bits; stand-in(arch/x86/kernel): single-stepping.

	p->pid = pid_nr(pid);
	if (clone_flags & CLONE_THREAD) {
		p->group_leader = current->group_leader;
		p->tgid = current->tgid;
	} else {
		p->group_leader = p;
		p->tgid = p->pid;
	}

	p->nr_dirtied = 0;
	p->nr_dirtied_pause = 128 >> (PAGE_SHIFT - 10);
	p->pdeath_signal = 0;
	p->task_works = nullptr;
	clear_posix_cputimers_work(p);
	posix_cputimers_init(&p->posix_cputimers);
	retval = cgroup_can_fork(p, args);
	if (retval)
		goto bad_fork_put_pidfd;
	sched_cgroup_fork(p, args);
	// stand-in(kernel/time): time spent suspended; until suspend exists
	// boot time is monotonic time.
	p->start_time = ktime_get_ns();
	p->start_boottime = p->start_time;

	unsigned long irqflags;
	write_lock_irqsave(&tasklist_lock, irqflags);
	if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
		p->real_parent = current->real_parent;
		p->parent_exec_id = current->parent_exec_id;
		if (clone_flags & CLONE_THREAD)
			p->exit_signal = -1;
		else
			p->exit_signal = current->group_leader->exit_signal;
	} else {
		p->real_parent = current;
		p->parent_exec_id = current->self_exec_id;
		p->exit_signal = args->exit_signal;
	}

	spin_lock(&current->sighand->siglock);
	retval = -ENOMEM;
	if (!(ns_of_pid(pid)->pid_allocated & PIDNS_ADDING))
		goto bad_fork_cancel_cgroup;
	retval = -EINTR;
	if (fatal_signal_now(current))
		goto bad_fork_cancel_cgroup;

	// From here on nothing fails. stand-in(kernel): seccomp state
	// and no-new-privileges.
	ptrace_init_task(p, (clone_flags & CLONE_PTRACE) || trace);

	if (p->pid) {
		init_task_pid(p, PIDTYPE_PID, pid);
		if (thread_group_leader(p)) {
			init_task_pid(p, PIDTYPE_TGID, pid);
			init_task_pid(p, PIDTYPE_PGID, current->signal->pids[PIDTYPE_PGID]);
			init_task_pid(p, PIDTYPE_SID, current->signal->pids[PIDTYPE_SID]);
			if (is_child_reaper(pid)) {
				ns_of_pid(pid)->child_reaper = p;
				p->signal->flags |= SIGNAL_UNKILLABLE;
			}
			p->signal->shared_pending |= delayed.signal;
			p->signal->tty = tty_kref_get(current->signal->tty);
			p->signal->has_child_subreaper = p->real_parent->signal->has_child_subreaper ||
							 p->real_parent->signal->is_child_subreaper;
			list_add_tail(&p->sibling, &p->real_parent->children);
			list_add_tail_rcu(&p->tasks, &init_task.tasks);
			attach_pid(p, PIDTYPE_TGID);
			attach_pid(p, PIDTYPE_PGID);
			attach_pid(p, PIDTYPE_SID);
			per_cpu(process_counts, smp_processor_id())++;
		} else {
			current->signal->nr_threads++;
			atomic_inc(&current->signal->live);
			refcount_inc(&current->signal->sigcnt);
			task_join_group_stop(p);
			list_add_tail_rcu(&p->thread_node, &p->signal->thread_head);
		}
		attach_pid(p, PIDTYPE_PID);
		nr_threads++;
	}
	total_forks++;
	hlist_del_init(&delayed.node);
	spin_unlock(&current->sighand->siglock);
	write_unlock_irqrestore(&tasklist_lock, irqflags);

	if (pidfile)
		fd_install((unsigned int)pidfd, pidfile);

	cgroup_post_fork(p, args);
	// stand-in(drivers): the fork announcement; stand-in(kernel/events):
	// the fork hook; stand-in(mm): OOM score sharing of a shared address
	// space.
	sched_post_fork(p);
	return p;

bad_fork_cancel_cgroup:
	spin_unlock(&current->sighand->siglock);
	write_unlock_irqrestore(&tasklist_lock, irqflags);
	cgroup_cancel_fork(p, args);
bad_fork_put_pidfd:
	if (clone_flags & CLONE_PIDFD) {
		trace_step("-pidfd");
		fput(pidfile);
		put_unused_fd((unsigned int)pidfd);
	}
bad_fork_free_pid:
	if (pid != &init_struct_pid) {
		trace_step("-pid");
		free_pid(pid);
	}
bad_fork_cleanup_thread:
	trace_step("-thread");
	exit_thread(p);
bad_fork_cleanup_namespaces:
	exit_task_namespaces(p);
	// stand-in(block): dropping the I/O context.
bad_fork_cleanup_mm:
	if (p->mm) {
		mm_struct *mm = p->mm;
		p->mm = p->active_mm = nullptr;
		mmput(mm);
	}
bad_fork_cleanup_signal:
	if (!(clone_flags & CLONE_THREAD)) {
		trace_step("-signal");
		free_signal_struct(p->signal);
	}
bad_fork_cleanup_sighand:
	trace_step("-sighand");
	__cleanup_sighand(p->sighand);
bad_fork_cleanup_fs:
	trace_step("-fs");
	exit_fs(p);
bad_fork_cleanup_files:
	trace_step("-files");
	exit_files(p);
bad_fork_cleanup_semundo:
	exit_sem(p);
bad_fork_cleanup_count:
	// The credentials take their share of the user's process count along.
	trace_step("-creds");
	exit_creds(p);
bad_fork_free:
	trace_step("-task");
	WRITE_ONCE(p->run_state, TASK_DEAD);
	exit_task_stack_account(p);
	put_task_stack(p);
	delayed_free_task(p);
fork_out:
	{
		spin_lock_guard g(&current->sighand->siglock);
		hlist_del_init(&delayed.node);
	}
	return (task_struct *)ERR_PTR(retval);
}

// ---------------------------------------------------------------------------
// Starting what copy_process made.

// The vfork parent's wait for its child's exec or exit: killable and
// freezable.
static bool wait_for_vfork_done(task_struct *child, completion *vfork)
{
	constexpr unsigned int killable_freezable = 0x2102;
	// stand-in(kernel/cgroup): entering and leaving the frozen state.
	int killed = wait_for_completion_state(vfork, killable_freezable);
	if (killed) {
		spin_lock_guard g(&child->alloc_lock);
		child->vfork_done = nullptr;
	}
	put_task_struct(child);
	return killed;
}

pid_t kernel_clone(clone_request *args)
{
	const u64 clone_flags = args->flags;
	completion vfork;
	int trace = 0;

	if ((clone_flags & CLONE_PIDFD) && (clone_flags & CLONE_PARENT_SETTID) &&
	    args->pidfd == args->parent_tid)
		return -EINVAL;

	if (!(clone_flags & CLONE_UNTRACED)) {
		if (clone_flags & CLONE_VFORK)
			trace = PTRACE_EVENT_VFORK;
		else if (args->exit_signal != SIGCHLD)
			trace = PTRACE_EVENT_CLONE;
		else
			trace = PTRACE_EVENT_FORK;
		if (!ptrace_event_enabled(current, trace))
			trace = 0;
	}

	task_struct *p = copy_process(nullptr, trace, NUMA_NO_NODE, args);
	if (IS_ERR(p))
		return (pid_t)PTR_ERR(p);

	pid *pid = get_task_pid(p, PIDTYPE_PID);
	pid_t nr = pid_vnr(pid);

	if (clone_flags & CLONE_PARENT_SETTID)
		(void)copy_to_user(args->parent_tid, &nr, sizeof(nr));

	if (clone_flags & CLONE_VFORK) {
		p->vfork_done = &vfork;
		init_completion(&vfork);
		get_task_struct(p);
	}
	// stand-in(mm): registering a new address space with the
	// multi-generation LRU.
	wake_up_new_task(p);
	if (unlikely(trace))
		ptrace_event_pid(trace, pid);
	if ((clone_flags & CLONE_VFORK) && !wait_for_vfork_done(p, &vfork))
		ptrace_event_pid(PTRACE_EVENT_VFORK_DONE, pid);
	put_pid(pid);
	return nr;
}

pid_t kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags)
{
	clone_request args = {};
	args.flags = (lower_32_bits(flags) | CLONE_VM | CLONE_UNTRACED) & ~CSIGNAL;
	args.exit_signal = (int)(lower_32_bits(flags) & CSIGNAL);
	args.fn = fn;
	args.fn_arg = arg;
	args.name = name;
	args.kthread = 1;
	return kernel_clone(&args);
}

pid_t user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	clone_request args = {};
	args.flags = (lower_32_bits(flags) | CLONE_VM | CLONE_UNTRACED) & ~CSIGNAL;
	args.exit_signal = (int)(lower_32_bits(flags) & CSIGNAL);
	args.fn = fn;
	args.fn_arg = arg;
	return kernel_clone(&args);
}

task_struct *create_io_thread(int (*fn)(void *), void *arg, int node)
{
	constexpr unsigned long flags = CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_IO;
	clone_request args = {};
	args.flags = (flags | CLONE_VM | CLONE_UNTRACED) & ~CSIGNAL;
	args.exit_signal = (int)(flags & CSIGNAL);
	args.fn = fn;
	args.fn_arg = arg;
	args.io_thread = 1;
	args.user_worker = 1;
	return copy_process(nullptr, 0, node, &args);
}

static int idle_dummy(void *dummy)
{
	return 0;
}

task_struct *fork_idle(int cpu)
{
	clone_request args = {};
	args.flags = CLONE_VM;
	args.fn = idle_dummy;
	args.kthread = 1;
	args.idle = 1;
	task_struct *task = copy_process(&init_struct_pid, 0, NUMA_NO_NODE, &args);
	if (IS_ERR(task))
		return task;
	// Every pid link of an idle task is the boot pid; the caller makes
	// the task its processor's idle task.
	for (int type = PIDTYPE_PID; type < PIDTYPE_MAX; ++type) {
		INIT_HLIST_NODE(&task->pid_links[type]);
		init_task_pid(task, (enum pid_type)type, &init_struct_pid);
	}
	return task;
}

// ---------------------------------------------------------------------------
// The system calls.

long __ia32_sys_fork(void)
{
	clone_request args = {};
	args.exit_signal = SIGCHLD;
	return kernel_clone(&args);
}

long __ia32_sys_vfork(void)
{
	clone_request args = {};
	args.flags = CLONE_VFORK | CLONE_VM;
	args.exit_signal = SIGCHLD;
	return kernel_clone(&args);
}

long __ia32_sys_clone(unsigned long clone_flags, unsigned long newsp, int __user *parent_tidptr,
		      unsigned long tls, int __user *child_tidptr)
{
	clone_request args = {};
	args.flags = lower_32_bits(clone_flags) & ~CSIGNAL;
	// clone returns a pidfd through the parent-TID pointer.
	args.pidfd = parent_tidptr;
	args.child_tid = child_tidptr;
	args.parent_tid = parent_tidptr;
	args.exit_signal = (int)(lower_32_bits(clone_flags) & CSIGNAL);
	args.stack = newsp;
	args.tls = tls;
	return kernel_clone(&args);
}

static int __user *u64_to_user_int(u64 v)
{
	return (int __user *)(unsigned long)lower_32_bits(v);
}

int clone3_args_to_request(clone_request *kargs, const clone3_args *args, size_t size)
{
	if (args->set_tid_size > MAX_PID_NS_LEVEL)
		return -EINVAL;
	if (!args->set_tid && args->set_tid_size > 0)
		return -EINVAL;
	if (args->set_tid && args->set_tid_size == 0)
		return -EINVAL;
	if ((args->exit_signal & ~(u64)CSIGNAL) || args->exit_signal > _NSIG)
		return -EINVAL;
	if ((args->flags & CLONE_INTO_CGROUP) &&
	    (args->cgroup > 0x7fffffff || size < CLONE_ARGS_SIZE_VER2))
		return -EINVAL;

	*kargs = {};
	kargs->flags = args->flags;
	kargs->pidfd = u64_to_user_int(args->pidfd);
	kargs->child_tid = u64_to_user_int(args->child_tid);
	kargs->parent_tid = u64_to_user_int(args->parent_tid);
	kargs->exit_signal = (int)args->exit_signal;
	kargs->stack = lower_32_bits(args->stack);
	kargs->stack_size = (unsigned long)min(args->stack_size, (u64)ULONG_MAX);
	kargs->tls = lower_32_bits(args->tls);
	kargs->set_tid_size = (size_t)args->set_tid_size;
	kargs->cgroup = (int)args->cgroup;
	return 0;
}

int copy_clone_args_from_user(clone_request *kargs, pid_t *set_tid, const clone3_args __user *uargs,
			      size_t usize)
{
	clone3_args args = {};
	if (usize > PAGE_SIZE)
		return -E2BIG;
	if (usize < CLONE_ARGS_SIZE_VER0)
		return -EINVAL;
	// A newer record may be larger; what this kernel does not know of
	// must be zero.
	for (size_t off = sizeof(args); off < usize; off++) {
		u8 byte;
		if (copy_from_user(&byte, (const u8 __user *)uargs + off, 1))
			return -EFAULT;
		if (byte)
			return -E2BIG;
	}
	if (copy_from_user(&args, uargs, min(usize, sizeof(args))))
		return -EFAULT;

	int err = clone3_args_to_request(kargs, &args, usize);
	if (err)
		return err;
	if (args.set_tid) {
		const void __user *src = (const void __user *)(unsigned long)lower_32_bits(args.set_tid);
		if (copy_from_user(set_tid, src, kargs->set_tid_size * sizeof(pid_t)))
			return -EFAULT;
		kargs->set_tid = set_tid;
	}
	return 0;
}

bool clone3_args_valid(clone_request *kargs)
{
	constexpr u64 known = 0xffffffffull | CLONE_CLEAR_SIGHAND | CLONE_INTO_CGROUP;
	if (kargs->flags & ~known)
		return false;
	// The obsolete detached bit and the exit-signal byte (but for the
	// time-namespace bit) have no place in clone3's flags.
	if (kargs->flags & (CLONE_DETACHED | (CSIGNAL & ~CLONE_NEWTIME)))
		return false;
	if ((kargs->flags & (CLONE_SIGHAND | CLONE_CLEAR_SIGHAND)) ==
	    (CLONE_SIGHAND | CLONE_CLEAR_SIGHAND))
		return false;
	if ((kargs->flags & (CLONE_THREAD | CLONE_PARENT)) && kargs->exit_signal)
		return false;

	constexpr unsigned long user_limit = 0xc0000000ul;
	if (kargs->stack == 0) {
		if (kargs->stack_size > 0)
			return false;
	} else {
		if (kargs->stack_size == 0 || kargs->stack_size > user_limit ||
		    kargs->stack > user_limit - kargs->stack_size)
			return false;
		kargs->stack += kargs->stack_size;
	}
	return true;
}

long __ia32_sys_clone3(const clone3_args __user *uargs, size_t size)
{
	pid_t set_tid[MAX_PID_NS_LEVEL];
	clone_request kargs = {};
	int err = copy_clone_args_from_user(&kargs, set_tid, uargs, size);
	if (err)
		return err;
	if (!clone3_args_valid(&kargs))
		return -EINVAL;
	return kernel_clone(&kargs);
}

long __ia32_sys_set_tid_address(int __user *tidptr)
{
	current->clear_child_tid = tidptr;
	return __task_pid_nr_ns(current, PIDTYPE_PID, nullptr);
}
