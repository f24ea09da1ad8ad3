// Memory overcommit policy and the committed-memory account.
#pragma once

#include <omvek/types.h>
#include <omvek/percpu_counter.h>

struct mm_struct;

#define OVERCOMMIT_GUESS 0
#define OVERCOMMIT_ALWAYS 1
#define OVERCOMMIT_NEVER 2

extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
extern unsigned long sysctl_user_reserve_kbytes;

// Pages committed by all address spaces.
extern percpu_counter vm_committed_as;
extern s32 vm_committed_as_batch;

// Commits pages for mm (may be null); 0, or -ENOMEM with the commitment
// taken back.
[[nodiscard]] int __vm_enough_memory(mm_struct *mm, long pages, bool cap_sys_admin);
unsigned long vm_commit_limit(void);
unsigned long vm_memory_committed(void);
void mm_compute_batch(int overcommit_policy);

static inline void vm_acct_memory(long pages) { percpu_counter_add_batch(&vm_committed_as, pages, vm_committed_as_batch); }
static inline void vm_unacct_memory(long pages) { vm_acct_memory(-pages); }
