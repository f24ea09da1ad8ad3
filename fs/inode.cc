// The inode cache: allocation and initialisation of inodes, the global hash
// that finds them by number or by a file system's key, the per-super-block
// lists, and the end of their life: the last iput, eviction and the LRU of
// unreferenced inodes that reclaim trims.
#include "internal.h"
#include <omvek/fsnotify.h>
#include <omvek/cdev.h>
#include <omvek/fs.h>
#include <omvek/buffer_head.h>
#include <omvek/backing-dev.h>
#include <omvek/writeback.h>
#include <omvek/mount.h>
#include <omvek/dcache.h>
#include <omvek/timekeeping.h>
#include <omvek/capability.h>
#include <omvek/pagemap.h>
#include <omvek/bug.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/filelock.h>
#include <omvek/pipe_fs_i.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/kstrtox.h>
#include <omvek/memblock.h>
#include <omvek/percpu.h>
#include <omvek/printk.h>
#include <omvek/rcupdate.h>
#include <omvek/sched.h>
#include <omvek/shrinker.h>
#include <omvek/slab.h>
#include <omvek/smp.h>
#include <omvek/string.h>
#include <omvek/wait_bit.h>
#include <asm/atomic64_32.h>
#include <asm/vdso/processor.h>

const address_space_ops_table empty_aops = {};
static const inode_ops_table empty_iops = {};

static unsigned int i_hash_mask;
static unsigned int i_hash_shift;
static hlist_head *inode_hashtable;
// Guards every hash chain; taken before an inode's state_lock.
static DEFINE_SPINLOCK(inode_hash_lock);

static kmem_cache *inode_cachep;

// Updated without locks on the local processor; sums may be transiently
// negative and are clamped.
static DEFINE_PER_CPU(long, nr_inodes);
static DEFINE_PER_CPU(long, nr_unused);

static inline void this_cpu_add_long(long *var, long v) { var[smp_processor_id()] += v; }

static long sum_counter(const long *var)
{
	long sum = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		sum += READ_ONCE(var[cpu]);
	return sum < 0 ? 0 : sum;
}

unsigned long get_nr_inodes(void) { return sum_counter(nr_inodes); }
unsigned long get_nr_inodes_unused(void) { return sum_counter(nr_unused); }

unsigned long get_nr_dirty_inodes(void)
{
	long nr_dirty = (long)get_nr_inodes() - (long)get_nr_inodes_unused();
	return nr_dirty > 0 ? nr_dirty : 0;
}

// ---- Bit waits --------------------------------------------------------------

// Lookups that find an inode under construction or being freed sleep on
// the hashed bit queue of its state word's new bit; both ends of those
// states wake it.
static void wake_up_state_bit(inode *inode, int bit)
{
	smp_mb();
	wake_up_bit(&inode->state, bit);
}

// Waits until a lookup's inode is no longer under construction.
static void wait_on_inode(inode *inode)
{
	(void)wait_on_bit(&inode->state, __I_NEW, TASK_UNINTERRUPTIBLE);
	smp_mb();
}

// Called with the hash lock and the inode's state_lock held on an inode
// that is being freed; drops both, sleeps until eviction has taken it out
// of the hash and re-takes the hash lock. The inode may be gone on return.
static void wait_on_freeing_inode(inode *inode)
{
	waitqueue_head *wq = bit_waitqueue(&inode->state, __I_NEW);
	bitwait_entry wait = {};
	wait.key.flags = &inode->state;
	wait.key.bit_nr = __I_NEW;
	wait.wq_entry.private_data = current;
	wait.wq_entry.func = wake_bit_function;
	INIT_LIST_HEAD(&wait.wq_entry.entry);
	// Queued under state_lock: eviction wakes under it too, so the
	// wake-up cannot pass between the test and the sleep.
	prepare_to_wait(wq, &wait.wq_entry, TASK_UNINTERRUPTIBLE);
	spin_unlock(&inode->state_lock);
	spin_unlock(&inode_hash_lock);
	schedule();
	finish_wait(wq, &wait.wq_entry);
	spin_lock(&inode_hash_lock);
}

// ---- Stand-ins for the page cache, buffers and writeback -------------------

static void inode_detach_wb(inode *inode)
{
	if (inode->wb) {
		WARN_ON_ONCE(!(inode->state & I_CLEAR));
		inode->wb = nullptr;
	}
}

// ---- Allocation and initialisation -----------------------------------------

void address_space_init_once(address_space *mapping)
{
	memset(mapping, 0, sizeof(*mapping));
	xa_init_flags(&mapping->pages, MAPPING_XA_FLAGS);
	init_rwsem(&mapping->i_mmap_rwsem);
	spin_lock_init(&mapping->assoc_lock);
	INIT_LIST_HEAD(&mapping->assoc_list);
}

void inode_init_once(inode *inode)
{
	memset(inode, 0, sizeof(*inode));
	INIT_HLIST_NODE(&inode->hash_link);
	INIT_LIST_HEAD(&inode->cdev_link);
	INIT_LIST_HEAD(&inode->io_list_link);
	INIT_LIST_HEAD(&inode->wb_list_link);
	INIT_LIST_HEAD(&inode->lru_link);
	INIT_LIST_HEAD(&inode->sb_link);
	inode->size_seq = 0;
	address_space_init_once(&inode->data);
}

static void init_once(void *obj)
{
	inode_init_once((inode *)obj);
}

// What an inode opens with until its file system or a driver says
// otherwise: a node with nothing behind it (a socket node, a device number
// no driver serves) fails the open quietly.
static const file_ops_table no_open_fops = {
	.open = no_open,
};

int inode_init_always(superblock *sb, inode *inode)
{
	address_space *const mapping = &inode->data;

	inode->sb = sb;
	inode->block_bits = sb->s_block_bits;
	inode->attr_flags = 0;
	atomic64_set(&inode->futex_seq, 0);
	atomic_set(&inode->refcount, 1);
	inode->ops = &empty_iops;
	inode->file_ops = &no_open_fops;
	inode->ino = 0;
	inode->nlink = 1;
	inode->op_flags = sb->s_xattr_handlers ? IOP_XATTR : 0;
	// stand-in(kernel): user namespaces; id 0 maps to 0 in the only one.
	inode->owner_uid = 0;
	inode->owner_gid = 0;
	atomic_set(&inode->write_count, 0);
	inode->size = 0;
	inode->write_hint = 0;
	inode->blocks = 0;
	inode->tail_bytes = 0;
	inode->generation = 0;
	inode->special = nullptr;
	inode->rdev = 0;
	inode->dirtied_at = 0;
	inode->wb_foreign_winner = 0;
	inode->wb_foreign_avg_time = 0;
	inode->wb_foreign_history = 0;
	spin_lock_init(&inode->state_lock);
	init_rwsem(&inode->i_rwsem);
	atomic_set(&inode->dio_count, 0);

	mapping->ops = &empty_aops;
	mapping->owner_inode = inode;
	mapping->mapping_flags = 0;
	mapping->error_seq = 0;
	atomic_set(&mapping->mmap_writable, 0);
	mapping->alloc_flags = MAPPING_GFP_DEFAULT;
	mapping->assoc_mapping = nullptr;
	mapping->writeback_start = 0;
	init_rwsem(&mapping->invalidate_lock);
	if (sb->s_iflags & SB_I_STABLE_WRITES)
		mapping->mapping_flags |= 1ul << AS_STABLE_WRITES;

	inode->i_private = nullptr;
	inode->mapping = mapping;
	INIT_HLIST_HEAD(&inode->aliases);
	inode->acl_access_cache = ACL_NOT_CACHED;
	inode->acl_default_cache = ACL_NOT_CACHED;
	inode->notify_mask = 0;
	inode->lock_context = nullptr;
	this_cpu_add_long(nr_inodes, 1);
	return 0;
}

static inode *alloc_inode(superblock *sb)
{
	const super_ops_table *ops = sb->s_ops;
	inode *inode;

	if (ops && ops->alloc_inode)
		inode = ops->alloc_inode(sb);
	else
		inode = (struct inode *)kmem_cache_alloc_lru(inode_cachep, &sb->s_inode_lru_list,
							     GFP_KERNEL);
	if (!inode)
		return nullptr;
	(void)inode_init_always(sb, inode);
	return inode;
}

void inode_sb_list_add(inode *inode)
{
	superblock *sb = inode->sb;
	spin_lock_guard g(&sb->s_inodes_lock);
	list_add(&inode->sb_link, &sb->s_all_inodes);
}

static void inode_sb_list_del(inode *inode)
{
	superblock *sb = inode->sb;

	if (!list_empty(&inode->sb_link)) {
		spin_lock_guard g(&sb->s_inodes_lock);
		list_del_init(&inode->sb_link);
	}
}

inode *new_inode_pseudo(superblock *sb)
{
	inode *inode = alloc_inode(sb);

	if (inode) {
		spin_lock_guard g(&inode->state_lock);
		inode->state = 0;
	}
	return inode;
}

inode *new_inode(superblock *sb)
{
	inode *inode = new_inode_pseudo(sb);

	if (inode)
		inode_sb_list_add(inode);
	return inode;
}

// ---- The hash -------------------------------------------------------------

static unsigned long ihash_entries;

static int __init set_ihash_entries(char *str)
{
	if (!str)
		return -EINVAL;
	return kstrtoul(str, 0, &ihash_entries) ? -EINVAL : 0;
}
__setup("ihash_entries=", set_ihash_entries);

constexpr unsigned long GOLDEN_RATIO_32 = 0x61c88647;

// Mixes the super block's address in so that equal numbers of different
// file systems land in different chains.
static hlist_head *inode_hash(superblock *sb, unsigned long hashval)
{
	unsigned long tmp = (hashval * (unsigned long)sb) ^ ((GOLDEN_RATIO_32 + hashval) >> 7);
	tmp = tmp ^ ((tmp ^ GOLDEN_RATIO_32) >> i_hash_shift);
	return inode_hashtable + (tmp & i_hash_mask);
}

// Chain updates publish under the hash lock; RCU readers may be walking, so
// an unlinked node keeps its next pointer.
static void hash_add(inode *inode, hlist_head *head)
{
	hlist_node *n = &inode->hash_link, *first = head->first;

	n->next = first;
	n->pprev = &head->first;
	if (first)
		first->pprev = &n->next;
	smp_wmb();
	WRITE_ONCE(head->first, n);
}

static void hash_del(inode *inode)
{
	hlist_node *n = &inode->hash_link;

	if (!hlist_unhashed(n)) {
		__hlist_del(n);
		WRITE_ONCE(n->pprev, nullptr);
	}
}

#define for_each_chain_inode(pos, head) \
	for (hlist_node *__n = READ_ONCE((head)->first); \
	     __n && ((pos) = hlist_entry(__n, struct inode, hash_link), true); \
	     __n = READ_ONCE(__n->next))

// Under the hash lock: the first inode of the chain that match accepts,
// referenced; null, or -ESTALE while it is being created. Sleeps (dropping
// the lock) on an inode that is being freed and walks the chain again.
template <typename Match>
static inode *find_inode_matching(hlist_head *head, Match match)
{
	inode *inode;

repeat:
	for_each_chain_inode(inode, head) {
		if (!match(inode))
			continue;
		spin_lock(&inode->state_lock);
		if (inode->state & (I_FREEING | I_WILL_FREE)) {
			wait_on_freeing_inode(inode);
			goto repeat;
		}
		if (unlikely(inode->state & I_CREATING)) {
			spin_unlock(&inode->state_lock);
			return (struct inode *)ERR_PTR(-ESTALE);
		}
		__iget(inode);
		spin_unlock(&inode->state_lock);
		return inode;
	}
	return nullptr;
}

// The inode of sb with number ino.
static inode *find_inode_fast(superblock *sb, hlist_head *head, unsigned long ino)
{
	return find_inode_matching(head, [&](struct inode *i) { return i->ino == ino && i->sb == sb; });
}

// The same with the file system's test in place of the number; the test
// runs without state_lock.
static inode *find_inode(superblock *sb, hlist_head *head, inode_test_fn test, void *data)
{
	return find_inode_matching(head, [&](struct inode *i) { return i->sb == sb && test(i, data); });
}

static void destroy_inode(inode *inode);

// Finishes a lookup that found old: null for an inode being created,
// otherwise waits until it is set up. False when its creator failed and the
// lookup must start again.
static bool settle_found(inode **found)
{
	inode *old = *found;

	if (IS_ERR(old)) {
		*found = nullptr;
		return true;
	}
	wait_on_inode(old);
	if (unlikely(inode_unhashed(old))) {
		iput(old);
		return false;
	}
	return true;
}

inode *ilookup(superblock *sb, unsigned long ino)
{
	hlist_head *head = inode_hash(sb, ino);
	inode *inode;

	do {
		spin_lock(&inode_hash_lock);
		inode = find_inode_fast(sb, head, ino);
		spin_unlock(&inode_hash_lock);
		if (!inode)
			return nullptr;
	} while (!settle_found(&inode));
	return inode;
}

inode *iget_locked(superblock *sb, unsigned long ino)
{
	hlist_head *head = inode_hash(sb, ino);
	inode *inode, *old;

	for (;;) {
		spin_lock(&inode_hash_lock);
		old = find_inode_fast(sb, head, ino);
		spin_unlock(&inode_hash_lock);
		if (!old)
			break;
		if (settle_found(&old))
			return old;
	}

	inode = alloc_inode(sb);
	if (!inode)
		return nullptr;
	for (;;) {
		spin_lock(&inode_hash_lock);
		old = find_inode_fast(sb, head, ino);
		if (!old) {
			inode->ino = ino;
			spin_lock(&inode->state_lock);
			inode->state = I_NEW;
			hash_add(inode, head);
			spin_unlock(&inode->state_lock);
			inode_sb_list_add(inode);
			spin_unlock(&inode_hash_lock);
			return inode;
		}
		spin_unlock(&inode_hash_lock);
		// Someone else inserted it meanwhile: use theirs.
		if (settle_found(&old)) {
			destroy_inode(inode);
			return old;
		}
	}
}

inode *ilookup5_nowait(superblock *sb, unsigned long hashval, inode_test_fn test, void *data)
{
	hlist_head *head = inode_hash(sb, hashval);
	inode *inode;

	spin_lock(&inode_hash_lock);
	inode = find_inode(sb, head, test, data);
	spin_unlock(&inode_hash_lock);
	return IS_ERR(inode) ? nullptr : inode;
}

inode *ilookup5(superblock *sb, unsigned long hashval, inode_test_fn test, void *data)
{
	inode *inode;

	do {
		inode = ilookup5_nowait(sb, hashval, test, data);
		if (!inode)
			return nullptr;
	} while (!settle_found(&inode));
	return inode;
}

inode *inode_insert5(inode *inode, unsigned long hashval, inode_test_fn test, inode_set_fn set,
		     void *data)
{
	hlist_head *head = inode_hash(inode->sb, hashval);
	struct inode *old;

	for (;;) {
		spin_lock(&inode_hash_lock);
		old = find_inode(inode->sb, head, test, data);
		if (!old)
			break;
		spin_unlock(&inode_hash_lock);
		if (settle_found(&old))
			return old;
	}

	if (set && unlikely(set(inode, data))) {
		spin_unlock(&inode_hash_lock);
		return nullptr;
	}
	spin_lock(&inode->state_lock);
	inode->state |= I_NEW;
	hash_add(inode, head);
	spin_unlock(&inode->state_lock);
	if (list_empty(&inode->sb_link))
		inode_sb_list_add(inode);
	spin_unlock(&inode_hash_lock);
	return inode;
}

inode *iget5_locked(superblock *sb, unsigned long hashval, inode_test_fn test, inode_set_fn set,
		    void *data)
{
	inode *inode = ilookup5(sb, hashval, test, data);

	if (!inode) {
		struct inode *fresh = alloc_inode(sb);

		if (fresh) {
			fresh->state = 0;
			inode = inode_insert5(fresh, hashval, test, set, data);
			if (unlikely(inode != fresh))
				destroy_inode(fresh);
		}
	}
	return inode;
}

inode *find_inode_nowait(superblock *sb, unsigned long hashval, inode_match_fn match, void *data)
{
	hlist_head *head = inode_hash(sb, hashval);
	inode *inode;
	spin_lock_guard g(&inode_hash_lock);

	for_each_chain_inode(inode, head) {
		if (inode->sb != sb)
			continue;
		int mval = match(inode, hashval, data);
		if (mval == 0)
			continue;
		return mval == 1 ? inode : nullptr;
	}
	return nullptr;
}

// Lock-free lookups for callers inside an RCU read-side section: no
// reference is taken and nothing sleeps.
inode *find_inode_rcu(superblock *sb, unsigned long hashval, inode_test_fn test, void *data)
{
	hlist_head *head = inode_hash(sb, hashval);
	inode *inode;

	for_each_chain_inode(inode, head) {
		if (inode->sb == sb && !(READ_ONCE(inode->state) & (I_FREEING | I_WILL_FREE)) &&
		    test(inode, data))
			return inode;
	}
	return nullptr;
}

inode *find_inode_by_ino_rcu(superblock *sb, unsigned long ino)
{
	hlist_head *head = inode_hash(sb, ino);
	inode *inode;

	for_each_chain_inode(inode, head) {
		if (inode->ino == ino && inode->sb == sb &&
		    !(READ_ONCE(inode->state) & (I_FREEING | I_WILL_FREE)))
			return inode;
	}
	return nullptr;
}

int insert_inode_locked(inode *inode)
{
	superblock *sb = inode->sb;
	unsigned long ino = inode->ino;
	hlist_head *head = inode_hash(sb, ino);

	for (;;) {
		struct inode *old = nullptr, *pos;

		spin_lock(&inode_hash_lock);
		for_each_chain_inode(pos, head) {
			if (pos->ino != ino || pos->sb != sb)
				continue;
			spin_lock(&pos->state_lock);
			if (pos->state & (I_FREEING | I_WILL_FREE)) {
				spin_unlock(&pos->state_lock);
				continue;
			}
			old = pos;
			break;
		}
		if (likely(!old)) {
			spin_lock(&inode->state_lock);
			inode->state |= I_NEW | I_CREATING;
			hash_add(inode, head);
			spin_unlock(&inode->state_lock);
			spin_unlock(&inode_hash_lock);
			return 0;
		}
		if (unlikely(old->state & I_CREATING)) {
			spin_unlock(&old->state_lock);
			spin_unlock(&inode_hash_lock);
			return -EBUSY;
		}
		__iget(old);
		spin_unlock(&old->state_lock);
		spin_unlock(&inode_hash_lock);
		wait_on_inode(old);
		bool live = !inode_unhashed(old);
		iput(old);
		if (live)
			return -EBUSY;
	}
}

int insert_inode_locked4(inode *inode, unsigned long hashval, inode_test_fn test, void *data)
{
	struct inode *old;

	{
		spin_lock_guard g(&inode->state_lock);
		inode->state |= I_CREATING;
	}
	old = inode_insert5(inode, hashval, test, nullptr, data);
	if (old != inode) {
		iput(old);
		return -EBUSY;
	}
	return 0;
}

void __insert_inode_hash(inode *inode, unsigned long hashval)
{
	hlist_head *head = inode_hash(inode->sb, hashval);
	spin_lock_guard h(&inode_hash_lock);
	spin_lock_guard g(&inode->state_lock);
	hash_add(inode, head);
}

void __remove_inode_hash(inode *inode)
{
	spin_lock_guard h(&inode_hash_lock);
	spin_lock_guard g(&inode->state_lock);
	hash_del(inode);
}

void unlock_new_inode(inode *inode)
{
	spin_lock_guard g(&inode->state_lock);
	WARN_ON(!(inode->state & I_NEW));
	inode->state &= ~(I_NEW | I_CREATING);
	smp_mb();
	wake_up_state_bit(inode, __I_NEW);
}

void discard_new_inode(inode *inode)
{
	{
		spin_lock_guard g(&inode->state_lock);
		WARN_ON(!(inode->state & I_NEW));
		inode->state &= ~I_NEW;
		smp_mb();
		wake_up_state_bit(inode, __I_NEW);
	}
	iput(inode);
}

// ---- References, numbers and link counts -----------------------------------

void __iget(inode *inode)
{
	atomic_inc(&inode->refcount);
}

void ihold(inode *inode)
{
	WARN_ON(atomic_inc_return(&inode->refcount) < 2);
}

inode *igrab(inode *inode)
{
	spin_lock_guard g(&inode->state_lock);
	if (inode->state & (I_FREEING | I_WILL_FREE))
		return nullptr;
	__iget(inode);
	return inode;
}

static DEFINE_SPINLOCK(iunique_lock);
static unsigned long iunique_counter; // under iunique_lock

static bool ino_in_use(superblock *sb, unsigned long ino)
{
	hlist_head *head = inode_hash(sb, ino);
	inode *inode;

	for_each_chain_inode(inode, head) {
		if (inode->ino == ino && inode->sb == sb)
			return true;
	}
	return false;
}

unsigned long iunique(superblock *sb, unsigned long max_reserved)
{
	spin_lock_guard g(&iunique_lock);
	unsigned long res;

	do {
		if (iunique_counter <= max_reserved)
			iunique_counter = max_reserved + 1;
		res = iunique_counter++;
	} while (ino_in_use(sb, res));
	return res;
}

constexpr unsigned int LAST_INO_BATCH = 1024;
static DEFINE_PER_CPU(unsigned int, last_ino);
static atomic_t shared_last_ino;

unsigned int get_next_ino(void)
{
	unsigned int *p = this_cpu_ptr_of(last_ino);
	unsigned int res = *p;

	if (unlikely((res & (LAST_INO_BATCH - 1)) == 0))
		res = (unsigned int)atomic_add_return(LAST_INO_BATCH, &shared_last_ino) - LAST_INO_BATCH;
	res++;
	// 0 is never an inode number.
	if (unlikely(!res))
		res++;
	*p = res;
	return res;
}

void inc_nlink(inode *inode)
{
	if (unlikely(inode->nlink == 0)) {
		WARN_ON(!(inode->state & I_LINKABLE));
		atomic_dec(&inode->sb->s_pending_removals);
	}
	inode->nlink++;
}

void drop_nlink(inode *inode)
{
	WARN_ON(inode->nlink == 0);
	inode->nlink--;
	if (!inode->nlink)
		atomic_inc(&inode->sb->s_pending_removals);
}

void clear_nlink(inode *inode)
{
	if (inode->nlink) {
		inode->nlink = 0;
		atomic_inc(&inode->sb->s_pending_removals);
	}
}

void set_nlink(inode *inode, unsigned int nlink)
{
	if (!nlink) {
		clear_nlink(inode);
		return;
	}
	if (inode->nlink == 0)
		atomic_dec(&inode->sb->s_pending_removals);
	inode->nlink = nlink;
}

void init_special_inode(inode *inode, umode_t mode, u32 rdev)
{
	inode->i_mode = mode;
	// stand-in(fs): the block-device open table; the device
	// number is all such an inode carries until then.
	if (S_ISCHR(mode)) {
		inode->file_ops = &def_chr_fops;
		inode->rdev = rdev;
	} else if (S_ISBLK(mode))
		inode->rdev = rdev;
	else if (S_ISFIFO(mode))
		inode->file_ops = &pipefifo_fops;
	else if (!S_ISSOCK(mode))
		pr_debug("init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode,
			 inode->sb->s_ident, inode->ino);
}

void inode_nohighmem(inode *inode)
{
	inode->mapping->alloc_flags = MAPPING_GFP_NOHIGHMEM;
}

void inode_set_flags(inode *inode, unsigned int flags, unsigned int mask)
{
	WARN_ON_ONCE(flags & ~mask);
	unsigned int old = READ_ONCE(inode->attr_flags);
	while (!__atomic_compare_exchange_n(&inode->attr_flags, &old, (old & ~mask) | flags, false,
					    __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
		;
}

void lock_two_inodes(inode *inode1, inode *inode2, unsigned int subclass1, unsigned int subclass2)
{
	if (!inode1 || !inode2) {
		inode *only = inode1 ? inode1 : inode2;
		if (only)
			inode_lock(only);
		return;
	}
	// Directories before non-directories, else by address.
	bool dir1 = S_ISDIR(inode1->i_mode), dir2 = S_ISDIR(inode2->i_mode);
	if (dir1 == dir2 ? inode1 > inode2 : dir2) {
		inode *t = inode1;
		inode1 = inode2;
		inode2 = t;
	}
	inode_lock(inode1);
	if (inode2 != inode1)
		inode_lock(inode2);
}

void lock_two_nondirectories(inode *inode1, inode *inode2)
{
	if (inode1)
		WARN_ON(S_ISDIR(inode1->i_mode));
	if (inode2)
		WARN_ON(S_ISDIR(inode2->i_mode));
	lock_two_inodes(inode1, inode2, 0, 1);
}

void unlock_two_nondirectories(inode *inode1, inode *inode2)
{
	if (inode1) {
		WARN_ON(S_ISDIR(inode1->i_mode));
		inode_unlock(inode1);
	}
	if (inode2 && inode2 != inode1) {
		WARN_ON(S_ISDIR(inode2->i_mode));
		inode_unlock(inode2);
	}
}

void inode_dio_wait(inode *inode)
{
	// stand-in(kernel/sched): polls instead of sleeping on the dio bit.
	while (atomic_read(&inode->dio_count))
		cpu_relax();
}

int bmap(inode *inode, u64 *block)
{
	const address_space_ops_table *ops = inode->mapping->ops;

	if (!ops->bmap)
		return -EINVAL;
	*block = ops->bmap(inode->mapping, *block);
	return 0;
}

// ---- Release, eviction and reclaim -----------------------------------------

static void inode_lru_list_del(inode *inode)
{
	if (list_lru_del(&inode->sb->s_inode_lru_list, &inode->lru_link))
		this_cpu_add_long(nr_unused, -1);
}

// Under state_lock: an unreferenced, clean inode of an active super block
// goes to the LRU; one already there is marked for a second pass when
// rotate is set.
static void __inode_add_lru(inode *inode, bool rotate)
{
	if (inode->state & (I_DIRTY_ALL | I_SYNC | I_FREEING | I_WILL_FREE))
		return;
	if (atomic_read(&inode->refcount))
		return;
	if (!(inode->sb->s_mount_flags & SB_ACTIVE))
		return;
	if (list_lru_add(&inode->sb->s_inode_lru_list, &inode->lru_link))
		this_cpu_add_long(nr_unused, 1);
	else if (rotate)
		inode->state |= I_REFERENCED;
}

void inode_add_lru(inode *inode)
{
	__inode_add_lru(inode, false);
}

void clear_inode(inode *inode)
{
	// A concurrent removal of the last page may still hold the lock.
	xa_lock_irq(&inode->data.pages);
	xa_unlock_irq(&inode->data.pages);
	BUG_ON(inode->data.page_count);
	BUG_ON(inode_has_buffers(inode));
	BUG_ON(!(inode->state & I_FREEING));
	BUG_ON(inode->state & I_CLEAR);
	BUG_ON(!list_empty(&inode->wb_list_link));
	// The inode is private to the evicting task: no lock needed.
	inode->state = I_FREEING | I_CLEAR;
}

static void i_callback(rcu_head *head)
{
	inode *inode = container_of(head, struct inode, free_rcu);

	if (inode->free_fn)
		inode->free_fn(inode);
	else
		kmem_cache_free(inode_cachep, inode);
}

static void __destroy_inode(inode *inode)
{
	BUG_ON(inode_has_buffers(inode));
	inode_detach_wb(inode);
	// stand-in(fs): notification marks and ACLs do not exist yet, so
	// there is nothing of theirs to release.
	locks_free_lock_context(inode);
	if (!inode->nlink) {
		WARN_ON(atomic_read(&inode->sb->s_pending_removals) == 0);
		atomic_dec(&inode->sb->s_pending_removals);
	}
	this_cpu_add_long(nr_inodes, -1);
}

static void destroy_inode(inode *inode)
{
	const super_ops_table *ops = inode->sb->s_ops;

	BUG_ON(!list_empty(&inode->lru_link));
	__destroy_inode(inode);
	if (ops && ops->destroy_inode) {
		ops->destroy_inode(inode);
		if (!ops->free_inode)
			return;
	}
	inode->free_fn = ops ? ops->free_inode : nullptr;
	call_rcu(&inode->free_rcu, i_callback);
}

// Tears down a freeing inode that is on no LRU: off every list, the file
// system drops its data, off the hash, then freed after a grace period.
static void evict(inode *inode)
{
	const super_ops_table *op = inode->sb->s_ops;

	BUG_ON(!(inode->state & I_FREEING));
	BUG_ON(!list_empty(&inode->lru_link));

	if (!list_empty(&inode->io_list_link))
		inode_io_list_del(inode);
	inode_sb_list_del(inode);

	// The LRU shrinker may still be dropping its pages.
	spin_lock(&inode->state_lock);
	while (inode->state & I_LRU_ISOLATING) {
		spin_unlock(&inode->state_lock);
		// stand-in(kernel/sched): polls instead of sleeping on the bit.
		cpu_relax();
		spin_lock(&inode->state_lock);
	}
	spin_unlock(&inode->state_lock);

	inode_wait_for_writeback(inode);
	// Only marks that do not pin the inode can still be on it.
	if (READ_ONCE(inode->notify_marks))
		__fsnotify_inode_delete(inode);

	if (op && op->evict_inode) {
		op->evict_inode(inode);
	} else {
		truncate_inode_pages_final(&inode->data);
		clear_inode(inode);
	}
	if (S_ISCHR(inode->i_mode) && inode->special)
		cd_forget(inode);

	remove_inode_hash(inode);

	spin_lock(&inode->state_lock);
	wake_up_state_bit(inode, __I_NEW);
	BUG_ON(inode->state != (I_FREEING | I_CLEAR));
	spin_unlock(&inode->state_lock);

	destroy_inode(inode);
}

// Evicts every inode on a private list.
static void dispose_list(list_head *head)
{
	while (!list_empty(head)) {
		inode *inode = list_first_entry(head, struct inode, lru_link);

		list_del_init(&inode->lru_link);
		evict(inode);
		cond_resched();
	}
}

int generic_delete_inode(inode *inode)
{
	return 1;
}

// Keep an inode that still has links and is hashed.
static int generic_drop_inode(inode *inode)
{
	return !inode->nlink || inode_unhashed(inode);
}

// Called with state_lock held once the last reference is gone; returns with
// it released, the inode cached or evicted.
static void iput_final(inode *inode)
{
	assert_spin_locked(&inode->state_lock);
	superblock *sb = inode->sb;
	const super_ops_table *op = sb->s_ops;
	unsigned long state;
	int drop;

	WARN_ON(inode->state & I_NEW);
	if (op && op->drop_inode)
		drop = op->drop_inode(inode);
	else
		drop = generic_drop_inode(inode);

	if (!drop && !(inode->state & I_DONTCACHE) && (sb->s_mount_flags & SB_ACTIVE)) {
		__inode_add_lru(inode, true);
		spin_unlock(&inode->state_lock);
		return;
	}

	state = inode->state;
	if (!drop) {
		WRITE_ONCE(inode->state, state | I_WILL_FREE);
		spin_unlock(&inode->state_lock);
		(void)write_inode_now(inode, 0);
		spin_lock(&inode->state_lock);
		state = inode->state;
		WARN_ON(state & I_NEW);
		state &= ~I_WILL_FREE;
	}
	WRITE_ONCE(inode->state, state | I_FREEING);
	if (!list_empty(&inode->lru_link))
		inode_lru_list_del(inode);
	spin_unlock(&inode->state_lock);

	evict(inode);
}

// Drops a reference unless it is the last; for the last one takes
// state_lock in the same step, so that only lookups (which take the lock
// and see the state) can find the inode afterwards.
static bool put_and_lock_last(inode *inode)
{
	int c = atomic_read(&inode->refcount);

	while (c > 1) {
		int old = atomic_cmpxchg(&inode->refcount, c, c - 1);
		if (old == c)
			return false;
		c = old;
	}
	spin_lock(&inode->state_lock);
	if (atomic_dec_and_test(&inode->refcount))
		return true;
	spin_unlock(&inode->state_lock);
	return false;
}

void iput(inode *inode)
{
	if (!inode)
		return;
	BUG_ON(inode->state & I_CLEAR);
	for (;;) {
		if (!put_and_lock_last(inode))
			return;
		if (inode->nlink && (inode->state & I_DIRTY_TIME)) {
			// Timestamps alone were dirty: make them count for sync
			// and drop the reference again.
			atomic_inc(&inode->refcount);
			spin_unlock(&inode->state_lock);
			mark_inode_dirty_sync(inode);
			continue;
		}
		iput_final(inode);
		return;
	}
}

// The LRU walk's callback, with the LRU lock held; state_lock can only be
// tried here, the normal order being the other way round.
static walk_verdict inode_lru_isolate(list_head *item, list_lru_list *lru, spinlock_t *lru_lock,
				      void *arg)
{
	list_head *freeable = (list_head *)arg;
	inode *inode = container_of(item, struct inode, lru_link);

	if (!spin_trylock(&inode->state_lock))
		return walk_verdict::skip;

	// In use again: off the LRU now, back on at its next last iput.
	if (atomic_read(&inode->refcount) || (inode->state & ~I_REFERENCED)) {
		list_lru_isolate(lru, &inode->lru_link);
		spin_unlock(&inode->state_lock);
		this_cpu_add_long(nr_unused, -1);
		return walk_verdict::removed;
	}

	// Used since it was put here: one more pass.
	if (inode->state & I_REFERENCED) {
		inode->state &= ~I_REFERENCED;
		spin_unlock(&inode->state_lock);
		return walk_verdict::rotate;
	}

	// Drop its page cache first, pinned against eviction while both locks
	// are released.
	if (inode_has_buffers(inode) || !mapping_empty(&inode->data)) {
		WARN_ON(inode->state & (I_LRU_ISOLATING | I_FREEING | I_WILL_FREE));
		inode->state |= I_LRU_ISOLATING;
		spin_unlock(&inode->state_lock);
		spin_unlock(lru_lock);
		if (remove_inode_buffers(inode)) {
			// stand-in(mm): the stolen-page and reclaimed counters of
			// the running reclaim.
			(void)invalidate_mapping_pages(&inode->data, 0, ~0ul);
		}
		spin_lock(&inode->state_lock);
		WARN_ON(!(inode->state & I_LRU_ISOLATING));
		inode->state &= ~I_LRU_ISOLATING;
		smp_mb();
		wake_up_state_bit(inode, __I_LRU_ISOLATING);
		spin_unlock(&inode->state_lock);
		spin_lock(lru_lock);
		return walk_verdict::retry;
	}

	WARN_ON(inode->state & I_NEW);
	inode->state |= I_FREEING;
	list_lru_isolate_move(lru, &inode->lru_link, freeable);
	spin_unlock(&inode->state_lock);
	this_cpu_add_long(nr_unused, -1);
	return walk_verdict::removed;
}

long prune_icache_sb(superblock *sb, shrink_request *sc)
{
	LIST_HEAD(freeable);
	unsigned long nr = sc->to_scan;
	long freed = list_lru_walk_one(&sb->s_inode_lru_list, sc->node, sc->memcg, inode_lru_isolate,
				       &freeable, &nr);
	dispose_list(&freeable);
	return freed;
}

// stand-in(kernel/sched): need_resched; until the scheduler can ask for the
// processor back, mass eviction collects the whole list in one batch.
static bool should_yield(void)
{
	return false;
}

// Evicts every unreferenced inode of sb, collecting them under the inode
// list lock and evicting them without it.
static void evict_unused_inodes(superblock *sb, bool precheck)
{
	LIST_HEAD(dispose);
	inode *inode, *next;

again:
	spin_lock(&sb->s_inodes_lock);
	list_for_each_entry_safe(inode, next, &sb->s_all_inodes, sb_link) {
		if (precheck && atomic_read(&inode->refcount))
			continue;
		spin_lock(&inode->state_lock);
		if (atomic_read(&inode->refcount) ||
		    (inode->state & (I_NEW | I_FREEING | I_WILL_FREE))) {
			spin_unlock(&inode->state_lock);
			continue;
		}
		inode->state |= I_FREEING;
		inode_lru_list_del(inode);
		spin_unlock(&inode->state_lock);
		list_add(&inode->lru_link, &dispose);

		if (should_yield()) {
			spin_unlock(&sb->s_inodes_lock);
			cond_resched();
			dispose_list(&dispose);
			goto again;
		}
	}
	spin_unlock(&sb->s_inodes_lock);
	dispose_list(&dispose);
}

void evict_inodes(superblock *sb)
{
	evict_unused_inodes(sb, true);
}

void invalidate_inodes(superblock *sb)
{
	evict_unused_inodes(sb, false);
}

// ---- Ownership, timestamps and privileges --------------------------------------

// stand-in(kernel): user namespaces and mount id mappings; ids map to
// themselves and an unmappable one is INVALID_ID.
void inode_init_owner(mnt_idmap *, inode *ino, const inode *dir, umode_t mode)
{
	ino->owner_uid = fs_caller_uid();
	if (dir && (dir->i_mode & S_ISGID)) {
		ino->owner_gid = dir->owner_gid;
		// A new directory passes the group on to its own children.
		if (S_ISDIR(mode))
			mode |= S_ISGID;
	} else {
		ino->owner_gid = fs_caller_gid();
	}
	ino->i_mode = mode;
}

timespec64 timestamp_truncate(timespec64 t, const inode *ino)
{
	const superblock *sb = ino->sb;
	u32 gran = sb->s_time_granularity;

	if (t.tv_sec < sb->s_time_earliest)
		t.tv_sec = sb->s_time_earliest;
	if (t.tv_sec > sb->s_time_latest)
		t.tv_sec = sb->s_time_latest;
	if (t.tv_sec == sb->s_time_earliest || t.tv_sec == sb->s_time_latest)
		t.tv_nsec = 0;

	if (gran == 1)
		;
	else if (gran == 1000000000u)
		t.tv_nsec = 0;
	else if (gran > 1 && gran < 1000000000u)
		t.tv_nsec -= t.tv_nsec % gran;
	else
		WARN(1, "invalid file time granularity: %u", gran);
	return t;
}

timespec64 current_time(const inode *ino)
{
	timespec64 now;
	ktime_get_coarse_real_ts64(&now);
	return timestamp_truncate(now, ino);
}

timespec64 inode_set_ctime_current(inode *ino)
{
	timespec64 now = current_time(ino);
	ino->change_time = now;
	return now;
}

static bool ts_equal(const timespec64 &a, const timespec64 &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

int inode_update_timestamps(inode *ino, int flags)
{
	int updated = 0;
	timespec64 now;

	if (flags & (S_MTIME | S_CTIME | S_VERSION)) {
		timespec64 ctime = ino->change_time;
		now = inode_set_ctime_current(ino);
		if (!ts_equal(now, ctime))
			updated |= S_CTIME;
		if (!ts_equal(now, ino->modify_time)) {
			ino->modify_time = now;
			updated |= S_MTIME;
		}
		if ((ino->sb->s_mount_flags & SB_I_VERSION) && inode_maybe_inc_iversion(ino, updated))
			updated |= S_VERSION;
	} else {
		now = current_time(ino);
	}
	if ((flags & S_ATIME) && !ts_equal(now, ino->access_time)) {
		ino->access_time = now;
		updated |= S_ATIME;
	}
	return updated;
}

int generic_update_time(inode *ino, int flags)
{
	int updated = inode_update_timestamps(ino, flags);
	int dirty_flags = 0;

	if (updated & (S_ATIME | S_MTIME | S_CTIME))
		dirty_flags = (ino->sb->s_mount_flags & SB_LAZYTIME) ? (int)I_DIRTY_TIME : (int)I_DIRTY_SYNC;
	if (updated & S_VERSION)
		dirty_flags |= (int)I_DIRTY_SYNC;
	if (dirty_flags)
		__mark_inode_dirty(ino, dirty_flags);
	return updated;
}

int inode_update_time(inode *ino, int flags)
{
	if (ino->ops && ino->ops->update_time)
		return ino->ops->update_time(ino, flags);
	(void)generic_update_time(ino, flags);
	return 0;
}

int inode_needs_update_time(inode *ino)
{
	if (ino->attr_flags & S_NOCMTIME)
		return 0;
	int sync_it = 0;
	timespec64 now = current_time(ino);
	if (!ts_equal(ino->modify_time, now))
		sync_it |= S_MTIME;
	if (!ts_equal(ino->change_time, now))
		sync_it |= S_CTIME;
	if ((ino->sb->s_mount_flags & SB_I_VERSION) &&
	    (atomic64_read(&ino->change_version) & 1))
		sync_it |= S_VERSION;
	return sync_it;
}

static int file_do_update_time(file *f, int sync_mode)
{
	if (mnt_want_write_file(f))
		return 0;
	int ret = inode_update_time(file_inode(f), sync_mode);
	mnt_drop_write_file(f);
	return ret;
}

int file_update_time(file *f)
{
	int ret = inode_needs_update_time(file_inode(f));
	if (ret <= 0)
		return ret;
	return file_do_update_time(f, ret);
}

int __file_remove_privs(file *f, unsigned int flags)
{
	dentry *d = f->path.dentry;
	inode *ino = file_inode(f);
	int kill;
	int error = 0;

	if ((ino->attr_flags & S_NOSEC) || !S_ISREG(ino->i_mode))
		return 0;

	kill = (int)setattr_should_drop_suidgid(f->path.mnt ? f->path.mnt->idmap : nullptr, ino);
	// stand-in(security): file capabilities live in extended attributes,
	// which do not exist yet; nothing to kill beside the set-id bits.
	if (kill < 0)
		return kill;
	if (kill) {
		if (flags & KIO_NOWAIT)
			return -EAGAIN;
		iattr change = {};
		change.change_mask = (unsigned int)kill | CHANGE_FORCE;
		error = notify_change(f->path.mnt ? f->path.mnt->idmap : nullptr, d, &change, nullptr);
	}
	if (!error && !(ino->i_mode & (S_ISUID | S_ISGID)) && (ino->sb->s_mount_flags & SB_NOSEC))
		ino->attr_flags |= S_NOSEC;
	return error;
}

int file_remove_privs(file *f)
{
	return __file_remove_privs(f, 0);
}

static int file_modified_flags(file *f, unsigned int flags)
{
	int ret = __file_remove_privs(f, flags);
	if (ret)
		return ret;
	if (f->mode_bits & FILE_MODE_NOCMTIME)
		return 0;
	ret = inode_needs_update_time(file_inode(f));
	if (ret <= 0)
		return ret;
	if (flags & KIO_NOWAIT)
		return -EAGAIN;
	return file_do_update_time(f, ret);
}

int file_modified(file *f)
{
	return file_modified_flags(f, 0);
}

int kiocb_modified(kiocb *iocb)
{
	return file_modified_flags(iocb->req_file, iocb->req_flags);
}

bool atime_needs_update(const path *p, inode *ino)
{
	const mount_handle *mnt = p->mnt;
	const u32 mflags = mnt ? READ_ONCE(mnt->flags) : 0;

	if (ino->attr_flags & S_NOATIME)
		return false;
	if (ino->owner_uid == INVALID_ID || ino->owner_gid == INVALID_ID)
		return false;
	if (ino->sb->s_mount_flags & (SB_RDONLY | SB_NOATIME))
		return false;
	if ((ino->sb->s_mount_flags & SB_NODIRATIME) && S_ISDIR(ino->i_mode))
		return false;
	if (mflags & MOUNT_NOATIME)
		return false;
	if ((mflags & MOUNT_NODIRATIME) && S_ISDIR(ino->i_mode))
		return false;

	timespec64 now = current_time(ino);
	if (mflags & MOUNT_RELATIME) {
		const timespec64 &atime = ino->access_time;
		auto not_before = [](const timespec64 &a, const timespec64 &b) {
			return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
		};
		if (!not_before(ino->modify_time, atime) && !not_before(ino->change_time, atime) &&
		    (s32)(now.tv_sec - atime.tv_sec) < 24 * 60 * 60)
			return false;
	}
	return !ts_equal(ino->access_time, now);
}

void touch_atime(const path *p)
{
	if (!p->dentry || !d_inode(p->dentry))
		return;
	inode *ino = d_inode(p->dentry);
	if (!atime_needs_update(p, ino))
		return;
	// A frozen file system keeps its access times.
	if (!sb_start_write_trylock(ino->sb))
		return;
	if (!p->mnt || __mnt_want_write(p->mnt) == 0) {
		(void)inode_update_time(ino, S_ATIME);
		if (p->mnt)
			__mnt_drop_write(p->mnt);
	}
	sb_end_write(ino->sb);
}

bool inode_maybe_inc_iversion(inode *ino, bool force)
{
	s64 cur, n;
	smp_mb();
	cur = atomic64_read(&ino->change_version);
	do {
		if (!force && !(cur & 1))
			return false;
		n = (cur & ~1ll) + 2;
	} while (!atomic64_try_cmpxchg(&ino->change_version, &cur, n));
	return true;
}

u64 inode_query_iversion(inode *ino)
{
	s64 cur = atomic64_read(&ino->change_version);
	for (;;) {
		if (cur & 1) {
			// Someone queried it before: order this read after theirs.
			smp_mb();
			break;
		}
		if (atomic64_try_cmpxchg(&ino->change_version, &cur, cur | 1))
			break;
	}
	return (u64)cur >> 1;
}

bool inode_needs_sync(const inode *ino)
{
	if ((ino->sb->s_mount_flags & SB_SYNCHRONOUS) || (ino->attr_flags & S_SYNC))
		return true;
	if (S_ISDIR(ino->i_mode) && ((ino->attr_flags & S_DIRSYNC) || (ino->sb->s_mount_flags & SB_DIRSYNC)))
		return true;
	return false;
}

timespec64 simple_inode_init_ts(inode *ino)
{
	timespec64 now = inode_set_ctime_current(ino);
	ino->access_time = now;
	ino->modify_time = now;
	return now;
}

// ---- Start-up -------------------------------------------------------------

void __init inode_init(void)
{
	bdi_init_noop();
	inode_cachep = kmem_cache_create("inode_cache", sizeof(inode), 0,
					 SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD |
						 SLAB_ACCOUNT,
					 init_once);
	inode_hashtable = (hlist_head *)alloc_large_system_hash(
		"Inode-cache", sizeof(hlist_head), ihash_entries, 14, HASH_ZERO, &i_hash_shift,
		&i_hash_mask, 0, 0);
}
