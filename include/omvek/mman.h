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
// Sets up the committed-memory counter; start-up calls it once per-CPU
// memory can be had.
void mmap_init(void);
extern s32 vm_committed_as_batch;

// Commits pages for mm (may be null); 0, or -ENOMEM with the commitment
// taken back.
[[nodiscard]] int __vm_enough_memory(mm_struct *mm, long pages, bool cap_sys_admin);
unsigned long vm_commit_limit(void);
unsigned long vm_memory_committed(void);
void mm_compute_batch(int overcommit_policy);

static inline void vm_acct_memory(long pages) { percpu_counter_add_batch(&vm_committed_as, pages, vm_committed_as_batch); }
static inline void vm_unacct_memory(long pages) { vm_acct_memory(-pages); }

// mmap protection and flag bits of the system-call interface.
#define PROT_NONE 0x0ul
#define PROT_READ 0x1ul
#define PROT_WRITE 0x2ul
#define PROT_EXEC 0x4ul
#define PROT_ATOMIC 0x8ul
#define PROT_EXTEND_DOWN 0x01000000ul
#define PROT_EXTEND_UP 0x02000000ul
#define MAP_SHARED 0x01ul
#define MAP_PRIVATE 0x02ul
#define MAP_SHARED_CHECKED 0x03ul
#define MAP_TYPE 0x0ful
#define MAP_FIXED 0x10ul
#define MAP_ANONYMOUS 0x20ul
#define MAP_LOW32 0x40ul
#define MAP_HIGH4G 0x80ul
#define MAP_GROWS_DOWN 0x100ul
#define MAP_DENY_WRITE_OLD 0x800ul
#define MAP_EXEC_OLD 0x1000ul
#define MAP_LOCK 0x2000ul
#define MAP_NO_RESERVE 0x4000ul
#define MAP_PREFAULT 0x8000ul
#define MAP_NO_BLOCK 0x10000ul
#define MAP_STACK_HINT 0x20000ul
#define MAP_HUGE_PAGES 0x40000ul
#define MAP_SYNC_FAULTS 0x80000ul
#define MAP_FIXED_NOCLOBBER 0x100000ul
#define MAP_NO_CLEAR 0x4000000ul
#define LEGACY_MAP_FLAGS 0x7c07f9f3ul

// mremap flags.
#define REMAP_MAY_MOVE 0x1ul
#define REMAP_FIXED 0x2ul
#define REMAP_KEEP_OLD 0x4ul

// mlock2, mlockall and msync flags.
#define MLOCK_DEFER 0x1ul
#define MCL_CURRENT 0x1ul
#define MCL_FUTURE 0x2ul
#define MCL_ON_FAULT 0x4ul
#define MS_ASYNC 0x1ul
#define MS_INVALIDATE 0x2ul
#define MS_SYNC 0x4ul

// madvise advice values.
#define ADVICE_NORMAL 0
#define ADVICE_RANDOM 1
#define ADVICE_SEQUENTIAL 2
#define ADVICE_WILL_NEED 3
#define ADVICE_DROP 4
#define ADVICE_FREE 8
#define ADVICE_REMOVE 9
#define ADVICE_NO_FORK 10
#define ADVICE_FORK 11
#define ADVICE_NO_DUMP 16
#define ADVICE_DUMP 17
#define ADVICE_WIPE_ON_FORK 18
#define ADVICE_KEEP_ON_FORK 19
#define ADVICE_COLD 20
#define ADVICE_PAGE_OUT 21
#define ADVICE_POPULATE_READ 22
#define ADVICE_POPULATE_WRITE 23
#define ADVICE_DROP_LOCKED 24
