// The out-of-memory killer: when reclaim cannot find memory for an
// allocation, one process is chosen by its badness, killed with SIGKILL and
// allowed into the reserves so that its exit can free what it holds.
//
// A victim is handed to the "oom_reaper" thread two seconds after the kill:
// if it has not freed its memory by then (it may be stuck on a lock), the
// reaper unmaps its anonymous and private memory so that the memory comes
// back anyway.
// stand-in(mm): memory cgroups; every request is a system-wide one.
#include <omvek/atomic.h>
#include <omvek/bitops.h>
#include <omvek/cred.h>
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/oom.h>
#include <omvek/panic.h>
#include <omvek/printk.h>
#include <omvek/ratelimit.h>
#include <omvek/rculist.h>
#include <omvek/rcupdate.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/user_namespace.h>
#include <omvek/vmstat.h>
#include <omvek/wait.h>
#include <omvek/init.h>
#include <omvek/jiffies.h>
#include <omvek/kthread.h>
#include <omvek/mm_types.h>
#include <omvek/mmu_notifier.h>
#include <omvek/rwsem.h>
#include <omvek/tlb_gather.h>
#include "internal.h"

DEFINE_MUTEX(oom_lock);

int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks = 1;

namespace {

constinit bool oom_killer_disabled;
// Tasks marked as victims that have not yet dropped their address space.
constinit atomic_t oom_victims;
DECLARE_WAIT_QUEUE_HEAD(oom_victims_wait);
BLOCKING_NOTIFIER_HEAD(oom_notifier_chain);

// At most 10 dumps (and 10 leaked-fault warnings) in any 5 seconds.
DEFINE_RATELIMIT_STATE(oom_dump_rs, 500, 10);
DEFINE_RATELIMIT_STATE(pfoom_rs, 500, 10);

const char *const constraint_names[] = {
	[CONSTRAINT_NONE] = "CONSTRAINT_NONE",
	[CONSTRAINT_CPUSET] = "CONSTRAINT_CPUSET",
	[CONSTRAINT_MEMORY_POLICY] = "CONSTRAINT_MEMORY_POLICY",
	[CONSTRAINT_MEMCG] = "CONSTRAINT_MEMCG",
};

bool is_sysrq_oom(const oom_request *r) { return r->order == -1; }
bool is_memcg_oom(const oom_request *r) { return r->memcg != nullptr; }

unsigned long mm_counter(mm_struct *mm, int member)
{
	long v = atomic_long_read(&mm->rss_counters[member]);
	return v < 0 ? 0 : (unsigned long)v;
}

unsigned long mm_pgtables_bytes(mm_struct *mm)
{
	long v = atomic_long_read(&mm->page_table_bytes);
	return v < 0 ? 0 : (unsigned long)v;
}

// Kernel threads only borrow address spaces; they are never chosen.
bool oom_unkillable_task(task_struct *p)
{
	return is_global_init(p) || (p->flags & PF_KTHREAD);
}

bool mm_flag(mm_struct *mm, int bit) { return test_bit((unsigned long)bit, &mm->mm_flags); }

u32 task_uid_in_init_ns(task_struct *p)
{
	rcu_read_lock();
	u32 uid = from_kuid(&init_user_ns, __task_cred(p)->real_uid);
	rcu_read_unlock();
	return uid;
}

// Whether the process is on its way out without a core dump to write.
bool __task_will_free_mem(task_struct *task)
{
	group_signal_state *sig = task->signal;
	if (sig->flags & SIGNAL_GROUP_EXIT)
		return true;
	if (thread_group_empty(task) && (task->flags & PF_EXITING))
		return true;
	return false;
}

// Whether task's memory will come back soon without a kill: its process,
// and every other process sharing its address space, is exiting.
bool task_will_free_mem(task_struct *task)
{
	mm_struct *mm = task->mm;
	if (!mm)
		return false;
	if (!__task_will_free_mem(task))
		return false;
	if (mm_flag(mm, MMF_OOM_SKIP))
		return false;
	if (atomic_read(&mm->user_count) <= 1)
		return true;
	bool ret = true;
	rcu_read_lock();
	task_struct *p;
	list_for_each_entry_rcu(p, &init_task.tasks, tasks) {
		if (!process_shares_mm(p, mm))
			continue;
		if (same_thread_group(task, p))
			continue;
		ret = __task_will_free_mem(p);
		if (!ret)
			break;
	}
	rcu_read_unlock();
	return ret;
}

// ---- The reaper ------------------------------------------------------------------------

// Victims wait here until they are due. Each address space is queued once
// (its queued bit), and a victim needs memory only while it lives, so a
// few slots suffice; a victim that finds no slot is left to its own exit.
constexpr int OOM_REAP_SLOTS = 16;
constexpr long OOM_REAP_DELAY = 2 * HZ;
constexpr int OOM_REAP_ATTEMPTS = 10;

struct oom_reap_slot {
	task_struct *task;	// with a reference; null: free
	unsigned long due;	// ticks
};

DEFINE_SPINLOCK(oom_reaper_lock);
constinit oom_reap_slot oom_reap_queue[OOM_REAP_SLOTS];	// oom_reaper_lock
DECLARE_WAIT_QUEUE_HEAD(oom_reaper_wait);
constinit task_struct *oom_reaper_th;

// The first slot whose task is due, taken off the queue; null when none.
// *next gets the ticks until the earliest pending one (0: none pending).
task_struct *oom_reap_next(long *next)
{
	spin_lock_irqsave_guard g(&oom_reaper_lock);
	*next = 0;
	for (oom_reap_slot &s : oom_reap_queue) {
		if (!s.task)
			continue;
		long left = (long)(s.due - jiffies);
		if (left <= 0) {
			task_struct *t = s.task;
			s.task = nullptr;
			return t;
		}
		if (!*next || left < *next)
			*next = left;
	}
	return nullptr;
}

bool oom_reap_pending(void)
{
	spin_lock_irqsave_guard g(&oom_reaper_lock);
	for (oom_reap_slot &s : oom_reap_queue)
		if (s.task)
			return true;
	return false;
}

} // namespace

bool __oom_reap_task_mm(mm_struct *mm)
{
	bool ret = true;
	// Faults that race with the reaper fail instead of seeing a
	// half-torn address space.
	set_bit(MMF_OOM_UNSTABLE, &mm->mm_flags);
	for (vm_area_struct *vma = find_vma(mm, 0); vma; vma = vma_next_of(mm, vma)) {
		if (vma->region_flags & (REGION_HUGE_TLB | REGION_PFN_MAP))
			continue;
		// Shared file memory is not the victim's alone: freeing it
		// brings nothing back.
		if (vma->ops && (vma->region_flags & REGION_SHARED))
			continue;
		mmu_notifier_range range = {};
		range.mm = mm;
		range.start = vma->region_start;
		range.end = vma->region_end;
		range.event = MN_UNMAP;
		tlb_gather tlb;
		tlb_gather_mmu(&tlb, mm);
		if (mmu_notifier_invalidate_range_start(&range)) {
			tlb_finish_mmu(&tlb);
			ret = false;
			continue;
		}
		unmap_page_range(&tlb, vma, range.start, range.end);
		mmu_notifier_invalidate_range_end(&range);
		tlb_finish_mmu(&tlb);
	}
	return ret;
}

namespace {

// One attempt: false when the mmap lock was busy or a region refused.
static bool oom_reap_task_mm(task_struct *tsk, mm_struct *mm)
{
	if (!down_read_trylock(&mm->mmap_lock))
		return false;
	if (mm_flag(mm, MMF_OOM_SKIP)) {
		up_read(&mm->mmap_lock);
		return true;
	}
	bool ret = __oom_reap_task_mm(mm);
	if (ret)
		pr_info("oom_reaper: reaped process %d (%s), now anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB\n",
			tsk->tgid, tsk->comm, mm_counter(mm, MM_ANONPAGES) * 4, mm_counter(mm, MM_FILEPAGES) * 4,
			mm_counter(mm, MM_SHMEMPAGES) * 4);
	up_read(&mm->mmap_lock);
	return ret;
}

static void oom_reap_task(task_struct *tsk)
{
	mm_struct *mm = tsk->signal->oom_victim_mm;
	int attempts = 0;
	while (attempts++ < OOM_REAP_ATTEMPTS && !oom_reap_task_mm(tsk, mm))
		schedule_timeout_idle(HZ / 10);
	if (attempts > OOM_REAP_ATTEMPTS && !mm_flag(mm, MMF_OOM_SKIP)) {
		// stand-in(kernel/sched): printing the stuck task's state and stack.
		pr_info("oom_reaper: unable to reap pid:%d (%s)\n", tsk->tgid, tsk->comm);
	}
	// Reaped or given up: the killer looks past this address space now.
	set_bit(MMF_OOM_SKIP, &mm->mm_flags);
	put_task_struct(tsk);
}

static int oom_reaper(void *)
{
	for (;;) {
		long next;
		task_struct *tsk = oom_reap_next(&next);
		if (tsk) {
			oom_reap_task(tsk);
			continue;
		}
		// Sleep until a victim is queued or the earliest one is due.
		wait_entry wait;
		init_wait_entry(&wait, 0);
		prepare_to_wait(&oom_reaper_wait, &wait, TASK_INTERRUPTIBLE);
		if (next)
			schedule_timeout(next);
		else if (!oom_reap_pending())
			schedule();
		finish_wait(&oom_reaper_wait, &wait);
	}
	return 0;
}

void queue_oom_reaper(task_struct *tsk)
{
	mm_struct *mm = tsk->signal->oom_victim_mm;
	if (!mm || test_and_set_bit(MMF_OOM_REAP_QUEUED, &mm->mm_flags))
		return;
	{
		spin_lock_irqsave_guard g(&oom_reaper_lock);
		for (oom_reap_slot &s : oom_reap_queue) {
			if (s.task)
				continue;
			s.task = get_task_struct(tsk);
			s.due = jiffies + OOM_REAP_DELAY;
			break;
		}
	}
	if (READ_ONCE(oom_reaper_th))
		wake_up(&oom_reaper_wait);
}

static int __init oom_init(void)
{
	task_struct *t = kthread_run(oom_reaper, nullptr, "oom_reaper");
	if (!IS_ERR(t))
		WRITE_ONCE(oom_reaper_th, t);
	return 0;
}
subsys_initcall(oom_init);

// Marks tsk as a victim: it may use the reserves, and its process keeps its
// address space as the one whose teardown ends this OOM.
void mark_oom_victim(task_struct *tsk)
{
	WARN_ON(oom_killer_disabled);
	if (test_and_set_bit(TIF_MEMDIE, &tsk->thread_info.flags))
		return;
	mm_struct *mm = tsk->mm;
	mm_struct *none = nullptr;
	if (mm && __atomic_compare_exchange_n(&tsk->signal->oom_victim_mm, &none, mm, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_SEQ_CST))
		mmgrab(mm);
	// stand-in(kernel): thawing a frozen victim; no task is frozen yet.
	atomic_inc(&oom_victims);
}

void dump_tasks(oom_request *r)
{
	pr_info("Tasks state (memory values in pages):\n");
	pr_info("[  pid  ]   uid  tgid total_vm      rss pgtables_bytes swapents oom_score_adj name\n");
	rcu_read_lock();
	task_struct *p;
	list_for_each_entry_rcu(p, &init_task.tasks, tasks) {
		if (oom_unkillable_task(p))
			continue;
		task_struct *t = find_lock_task_mm(p);
		if (!t)
			continue;
		mm_struct *mm = t->mm;
		pr_info("[%7d] %5d %5d %8lu %8lu %8ld %8lu         %5hd %s\n", t->pid, task_uid_in_init_ns(t), t->tgid,
			mm->total_pages,
			mm_counter(mm, MM_FILEPAGES) + mm_counter(mm, MM_ANONPAGES) + mm_counter(mm, MM_SHMEMPAGES),
			(long)mm_pgtables_bytes(mm), mm_counter(mm, MM_SWAPENTS), t->signal->oom_score_adj, t->comm);
		spin_unlock(&t->alloc_lock);
	}
	rcu_read_unlock();
}

void dump_oom_victim(oom_request *r, task_struct *victim)
{
	pr_info("oom-kill:constraint=%s,nodemask=(null)", constraint_names[r->constraint]);
	// stand-in(kernel/cgroup): the current cpuset and the memory cgroups;
	// with one node and no cgroups they are the root and node 0.
	pr_cont(",cpuset=/,mems_allowed=0,global_oom,task_memcg=/");
	pr_cont(",task=%s,pid=%d,uid=%d\n", victim->comm, victim->tgid, (int)task_uid_in_init_ns(victim));
}

void dump_header(oom_request *r, task_struct *victim)
{
	unsigned int gfp_val = r->gfp;
	pr_warn("%s invoked oom-killer: gfp_mask=%#x(%pGg), order=%d, oom_score_adj=%hd\n", current->comm, gfp_val,
		&r->gfp, r->order, current->signal->oom_score_adj);
	dump_stack();
	__show_mem(0x1, nullptr, gfp_zone(r->gfp));
	if (sysctl_oom_dump_tasks)
		dump_tasks(r);
	if (victim)
		dump_oom_victim(r, victim);
}

// Kills victim (whose reference this takes over) and every other user of
// its address space that may be killed.
void __oom_kill_process(task_struct *victim, const char *message)
{
	task_struct *p = find_lock_task_mm(victim);
	if (!p) {
		pr_info("%s: OOM victim %d (%s) is already exiting. Skip killing the task\n", message,
			victim->tgid, victim->comm);
		put_task_struct(victim);
		return;
	}
	if (p != victim) {
		get_task_struct(p);
		put_task_struct(victim);
		victim = p;
	}
	mm_struct *mm = victim->mm;
	mmgrab(mm);
	count_vm_event(OOM_KILL);
	// stand-in(mm): the memory cgroup's "oom_kill" event.

	// It fails only for a process already gone, which frees its memory anyway.
	(void)do_send_sig_info(SIGKILL, SEND_SIG_PRIV, victim, PIDTYPE_TGID);
	mark_oom_victim(victim);
	pr_err("%s: Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB, shmem-rss:%lukB, "
	       "UID:%u pgtables:%lukB oom_score_adj:%hd\n",
	       message, victim->tgid, victim->comm, mm->total_pages * 4, mm_counter(mm, MM_ANONPAGES) * 4,
	       mm_counter(mm, MM_FILEPAGES) * 4, mm_counter(mm, MM_SHMEMPAGES) * 4, task_uid_in_init_ns(victim),
	       mm_pgtables_bytes(mm) >> 10, victim->signal->oom_score_adj);
	spin_unlock(&victim->alloc_lock);

	// Other processes sharing the address space must die too, or the
	// memory never comes back; the first process pinning it makes it
	// unreapable.
	bool can_oom_reap = true;
	rcu_read_lock();
	task_struct *q;
	list_for_each_entry_rcu(q, &init_task.tasks, tasks) {
		if (!process_shares_mm(q, mm))
			continue;
		if (same_thread_group(q, victim))
			continue;
		if (is_global_init(q)) {
			can_oom_reap = false;
			set_bit(MMF_OOM_SKIP, &mm->mm_flags);
			pr_info("oom killer %d (%s) has mm pinned by %d (%s)\n", victim->tgid, victim->comm, q->tgid,
				q->comm);
			continue;
		}
		if (q->flags & PF_KTHREAD)
			continue;
		(void)do_send_sig_info(SIGKILL, SEND_SIG_PRIV, q, PIDTYPE_TGID);
	}
	rcu_read_unlock();
	if (can_oom_reap)
		queue_oom_reaper(victim);
	mmdrop(mm);
	put_task_struct(victim);
}

void oom_kill_process(oom_request *r, const char *message)
{
	task_struct *victim = r->chosen;
	// A victim already on its way out needs no kill, only the reserves.
	spin_lock(&victim->alloc_lock);
	if (task_will_free_mem(victim)) {
		mark_oom_victim(victim);
		queue_oom_reaper(victim);
		spin_unlock(&victim->alloc_lock);
		put_task_struct(victim);
		return;
	}
	spin_unlock(&victim->alloc_lock);
	if (__ratelimit(&oom_dump_rs))
		dump_header(r, victim);
	// stand-in(mm): memory-cgroup oom.group kills; no cgroup exists.
	__oom_kill_process(victim, message);
}

// Weighs one process; false stops the walk (a victim is still dying).
bool oom_evaluate_task(task_struct *task, oom_request *r)
{
	if (oom_unkillable_task(task))
		return true;
	mm_struct *victim_mm = task->signal->oom_victim_mm;
	if (!is_sysrq_oom(r) && victim_mm) {
		if (mm_flag(victim_mm, MMF_OOM_SKIP))
			return true;
		if (r->chosen)
			put_task_struct(r->chosen);
		r->chosen = OOM_CHOSEN_DYING;
		return false;
	}
	long points;
	if (task->signal->oom_origin) {
		points = LONG_MAX;
	} else {
		points = oom_badness(task, r->total_pages);
		if (points == LONG_MIN || points < r->chosen_points)
			return true;
	}
	if (r->chosen)
		put_task_struct(r->chosen);
	get_task_struct(task);
	r->chosen = task;
	r->chosen_points = points;
	return true;
}

void select_bad_process(oom_request *r)
{
	r->chosen_points = LONG_MIN;
	rcu_read_lock();
	task_struct *p;
	list_for_each_entry_rcu(p, &init_task.tasks, tasks)
		if (!oom_evaluate_task(p, r))
			break;
	rcu_read_unlock();
}

} // namespace

task_struct *find_lock_task_mm(task_struct *p)
{
	rcu_read_lock();
	task_struct *t;
	for_each_thread(p, t) {
		spin_lock(&t->alloc_lock);
		if (t->mm) {
			rcu_read_unlock();
			return t;
		}
		spin_unlock(&t->alloc_lock);
	}
	rcu_read_unlock();
	return nullptr;
}

bool process_shares_mm(task_struct *p, mm_struct *mm)
{
	task_struct *t;
	for_each_thread(p, t) {
		mm_struct *t_mm = READ_ONCE(t->mm);
		if (t_mm)
			return t_mm == mm;
	}
	return false;
}

long oom_badness(task_struct *p, unsigned long total_pages)
{
	if (oom_unkillable_task(p))
		return LONG_MIN;
	task_struct *t = find_lock_task_mm(p);
	if (!t)
		return LONG_MIN;
	long adj = t->signal->oom_score_adj;
	mm_struct *mm = t->mm;
	// A vfork child borrows its parent's memory: killing it frees nothing.
	bool in_vfork = t->vfork_done && t->real_parent && t->real_parent->mm == mm;
	if (adj == OOM_SCORE_ADJ_MIN || mm_flag(mm, MMF_OOM_SKIP) || in_vfork) {
		spin_unlock(&t->alloc_lock);
		return LONG_MIN;
	}
	long points = (long)(mm_counter(mm, MM_FILEPAGES) + mm_counter(mm, MM_ANONPAGES) +
			     mm_counter(mm, MM_SHMEMPAGES) + mm_counter(mm, MM_SWAPENTS) +
			     mm_pgtables_bytes(mm) / PAGE_SIZE);
	spin_unlock(&t->alloc_lock);
	return points + adj * (long)(total_pages / 1000);
}

void exit_oom_victim(void)
{
	clear_bit(TIF_MEMDIE, &current->thread_info.flags);
	if (atomic_dec_return(&oom_victims) == 0)
		wake_up_all(&oom_victims_wait);
}

bool out_of_memory(oom_request *r)
{
	if (oom_killer_disabled)
		return false;
	if (!is_memcg_oom(r)) {
		unsigned long freed = 0;
		blocking_notifier_call_chain(&oom_notifier_chain, 0, &freed);
		if (freed > 0 && !is_sysrq_oom(r))
			return true;
	}
	// The current task is exiting anyway: let it have the reserves.
	if (task_will_free_mem(current)) {
		mark_oom_victim(current);
		queue_oom_reaper(current);
		return true;
	}
	// Callers that may not enter the file system retry or fail by
	// themselves; killing would not help them.
	if (!(r->gfp & __GFP_FS) && !is_memcg_oom(r))
		return true;

	// stand-in(mm): memory-cgroup limits; every request covers all memory.
	r->constraint = CONSTRAINT_NONE;
	// stand-in(mm): swap pages count too once swap areas exist.
	r->total_pages = totalram_pages();
	r->nodemask = nullptr;
	r->chosen = nullptr;

	if (sysctl_panic_on_oom && (sysctl_panic_on_oom == 2 || r->constraint == CONSTRAINT_NONE) &&
	    !is_sysrq_oom(r)) {
		dump_header(r, nullptr);
		panic("Out of memory: %s panic_on_oom is enabled\n",
		      sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
	}

	if (!is_memcg_oom(r) && sysctl_oom_kill_allocating_task && current->mm && !oom_unkillable_task(current) &&
	    current->signal->oom_score_adj != OOM_SCORE_ADJ_MIN) {
		get_task_struct(current);
		r->chosen = current;
		oom_kill_process(r, "Out of memory (oom_kill_allocating_task)");
		return true;
	}

	select_bad_process(r);
	if (!r->chosen) {
		dump_header(r, nullptr);
		pr_warn("Out of memory and no killable processes...\n");
		if (!is_sysrq_oom(r) && !is_memcg_oom(r))
			panic("System is deadlocked on memory\n");
		return false;
	}
	if (r->chosen != OOM_CHOSEN_DYING)
		oom_kill_process(r, is_memcg_oom(r) ? "Memory cgroup out of memory" : "Out of memory");
	return true;
}

void pagefault_out_of_memory(void)
{
	// stand-in(mm): a memory-cgroup OOM recorded during the fault is
	// handled here once memory cgroups exist.
	if (fatal_signal_pending(current))
		return;
	if (__ratelimit(&pfoom_rs))
		pr_warn("Huh VM_FAULT_OOM leaked out to the #PF handler. Retrying PF\n");
}

bool oom_killer_disable(long timeout)
{
	if (mutex_lock_killable(&oom_lock))
		return false;
	oom_killer_disabled = true;
	mutex_unlock(&oom_lock);
	// Victims wake oom_victims_wait as they exit; checking every tick
	// bounds the wait without a timed wait-queue sleep.
	while (atomic_read(&oom_victims) && timeout > 0 && !signal_pending(current))
		timeout -= 1 - schedule_timeout_interruptible(1);
	if (atomic_read(&oom_victims)) {
		oom_killer_enable();
		return false;
	}
	pr_info("OOM killer disabled.\n");
	return true;
}

void oom_killer_enable(void)
{
	oom_killer_disabled = false;
	pr_info("OOM killer enabled.\n");
}

int register_oom_notifier(notifier_block *nb)
{
	return blocking_notifier_chain_register(&oom_notifier_chain, nb);
}

int unregister_oom_notifier(notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&oom_notifier_chain, nb);
}
