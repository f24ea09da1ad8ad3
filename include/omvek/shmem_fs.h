// tmpfs and shmem files: the memory-backed file system, its per-instance
// and per-inode records, the kernel's internal shmem files (memfd, shared
// anonymous mappings) and file seals.
#pragma once

#include <omvek/types.h>
#include <omvek/fs.h>
#include <omvek/mm_types.h>
#include <omvek/percpu_counter.h>
#include <omvek/spinlock.h>

struct vm_area_struct;
struct mm_struct;
struct entry_register_frame;

#define TMPFS_MAGIC 0x01021994ul

// File seals.
#define SEAL_NO_MORE_SEALS 0x01u
#define SEAL_NO_SHRINK 0x02u
#define SEAL_NO_GROW 0x04u
#define SEAL_NO_WRITE 0x08u
#define SEAL_NO_FUTURE_WRITE 0x10u
#define SEAL_NO_EXEC_CHANGE 0x20u
#define SEAL_VALID_MASK 0x3fu

// File-control commands of seals.
#define FCNTL_ADD_SEALS 1033
#define FCNTL_GET_SEALS 1034

// memfd_create flags.
#define MFD_CLOSE_EXEC 0x1u
#define MFD_SEALABLE 0x2u
#define MFD_HUGE_PAGES 0x4u
#define MFD_NOEXEC_SEAL 0x8u
#define MFD_EXEC 0x10u

// One mounted instance. limits_lock guards inode_space_left and
// next_inode_number.
struct tmpfs_sb {
	unsigned long block_limit;	// pages; 0: unlimited
	percpu_counter blocks_used;
	unsigned long inode_limit;	// 0: unlimited
	unsigned long inode_space_left;	// bytes
	spinlock_t limits_lock;
	umode_t root_mode;
	u8 huge;
	u32 root_uid, root_gid;
	bool wide_inode_numbers;
	bool noswap;
	bool kernel_internal;
	u32 next_inode_number;
	// Mount context only: the options given (1 size, 2 nr_inodes, 4 huge,
	// 8 inode32).
	unsigned int seen_mask;
};

// acct_flags bits.
#define SHMEM_ACCT_NO_RESERVE 0x200000ul
#define SHMEM_ACCT_LOCKED 0x2000ul

// The per-inode record around the VFS inode; lock guards the page counters.
struct shmem_inode {
	spinlock_t lock;
	u32 seal_bits;
	unsigned long acct_flags;
	unsigned long pages_allocated;
	unsigned long pages_swapped;
	list_head swap_list_link;
	s64 birth_sec;
	u32 birth_nsec;
	unsigned long falloc_end;
	u32 attr_flags;
	atomic_t eviction_holds;
	inode vfs_inode;
};

static inline shmem_inode *SHMEM_I(inode *ino) { return container_of(ino, shmem_inode, vfs_inode); }

// Modes of shmem_get_folio.
enum shmem_get_mode {
	SHMEM_GET_READ = 0,
	SHMEM_GET_NOALLOC = 1,
	SHMEM_GET_CACHE = 2,
	SHMEM_GET_WRITE = 3,
	SHMEM_GET_FALLOC = 4,
};

extern fs_type shmem_fs_type;
// Start-up, before the root is mounted: the inode cache, the "tmpfs" type
// and the internal instance.
void shmem_init(void);
// The tmpfs mount context (also the root's, when the root is tmpfs).
int shmem_init_fs_context(fs_context *fc);

// Whether f (or its mapping) is a shmem file.
bool shmem_mapping(const address_space *mapping);
bool vma_is_shmem(const vm_area_struct *vma);
bool vma_is_anon_shmem(const vm_area_struct *vma);
// The folio at index, locked and referenced in *foliop (or null, for a hole
// in read mode); 0 or an error (-EINVAL beyond the size in the read modes,
// -ENOSPC over the instance's limit, -ENOMEM).
[[nodiscard]] int shmem_get_folio(inode *ino, unsigned long index, struct folio **foliop, shmem_get_mode mode);
// Removes the pages of bytes [lstart, lend] (lend -1: to the end); partial
// pages at the edges are zeroed.
void shmem_truncate_range(inode *ino, loff_t lstart, loff_t lend);
// An unlinked shmem file of size bytes on the internal instance, opened
// read-write; flags may carry REGION_NO_RESERVE. An error pointer on failure.
file *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags);
// Backs a shared anonymous region with a new internal shmem file.
[[nodiscard]] int shmem_zero_setup(vm_area_struct *vma);
struct ucounts;
// Locks (lock 1) the file's pages in memory, charging its size to counts'
// locked-memory allowance (-ENOMEM when refused), or unlocks them (lock 0)
// and gives the charge back; repeating either is a no-op.
[[nodiscard]] int shmem_lock(file *f, int lock, ucounts *counts);
// Makes the pages of a mapping that was locked evictable again.
void shmem_unlock_mapping(address_space *mapping);
vm_fault_t shmem_fault(fault_context *ctx);

// Seals.
u32 *memfd_file_seals_ptr(file *f);
long memfd_fcntl(file *f, unsigned int cmd, unsigned int arg);
long __ia32_sys_memfd_create(entry_register_frame *regs);
