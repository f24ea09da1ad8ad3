// The out-of-memory killer: choosing a victim by badness, killing it and
// letting it use the reserves while it exits.
//
// Lock order: oom_lock (held by every caller of out_of_memory) comes before
// the task list's RCU walk and a task's alloc_lock.
#pragma once

#include <omvek/mutex.h>
#include <omvek/notifier.h>
#include <omvek/reclaim.h>
#include <omvek/sched.h>

// Serialises every out_of_memory call and oom_killer_disable.
extern mutex oom_lock;

// Settings of the killer ("vm.panic_on_oom", "vm.oom_kill_allocating_task",
// "vm.oom_dump_tasks").
extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;

// The oom_score_adj bounds: OOM_SCORE_ADJ_MIN protects a process for good.
#define OOM_SCORE_ADJ_MIN (-1000)
#define OOM_SCORE_ADJ_MAX 1000

// mm_flags bits the killer and its reaper use besides MMF_OOM_SKIP.
#define MMF_OOM_UNSTABLE 22
#define MMF_OOM_REAP_QUEUED 25

// The badness of task against total_pages of memory: its resident and
// swapped pages plus page tables, shifted by oom_score_adj; LONG_MIN when it
// may not be chosen.
long oom_badness(task_struct *p, unsigned long total_pages);

// A thread of p's process that still has an address space, returned with
// its alloc_lock held; null when every thread has dropped it.
task_struct *find_lock_task_mm(task_struct *p);

// Whether some thread of process p uses mm.
bool process_shares_mm(task_struct *p, mm_struct *mm);

// Whether the current task is an OOM victim, which may dip into the
// reserves to exit.
static inline bool tsk_is_oom_victim(task_struct *t) { return t->thread_info.flags & _TIF_MEMDIE; }

// Called by an exiting victim: it no longer counts as one.
void exit_oom_victim(void);

// A page fault ran out of memory: the allocator has already called the
// killer, so the fault is retried (or the task dies of the pending kill).
void pagefault_out_of_memory(void);

// The reaper's teardown of a victim's anonymous and private memory, with
// the mmap lock held for reading; false when a region's notifier refused.
bool __oom_reap_task_mm(mm_struct *mm);

// Freezing the system stops the killer until oom_killer_enable; false when
// victims did not exit within timeout ticks (the killer is then on again).
[[nodiscard]] bool oom_killer_disable(long timeout);
void oom_killer_enable(void);

// Callbacks that may free memory before a victim is chosen; they get a
// pointer to an unsigned long count of freed pages.
int register_oom_notifier(notifier_block *nb);
int unregister_oom_notifier(notifier_block *nb);
