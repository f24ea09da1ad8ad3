// The dentry cache: allocation, the hash table with its lockless and locked
// lookups, parallel lookups, binding entries to inodes, and the lifetime of
// entries (references, the LRU, killing, moves).
//
// Lock order: rename_lock, then an inode's state_lock, then a parent's entry
// lock before a child's, then the bit lock of a hash or in-lookup chain.
#include <omvek/fsnotify.h>
#include <omvek/dcache.h>
#include <omvek/seq_file.h>
#include <omvek/file.h>
#include <omvek/atomic.h>
#include <omvek/bitops.h>
#include <omvek/bug.h>
#include <omvek/err.h>
#include <omvek/cdev.h>
#include <omvek/fs.h>
#include <omvek/sprintf.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/kstrtox.h>
#include <omvek/memblock.h>
#include <omvek/mount.h>
#include <omvek/namei.h>
#include <omvek/percpu.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/smp.h>
#include <omvek/spinlock.h>
#include <omvek/string.h>
#include <omvek/wait.h>
#include <asm/vdso/processor.h>

const hashed_name slash_name = {0, 1, (const unsigned char *)"/"};
const hashed_name dotdot_name = {0, 2, (const unsigned char *)".."};
const hashed_name empty_name = {0, 0, (const unsigned char *)""};

int sysctl_vfs_cache_pressure = 100;

namespace {

// The file-system type's name of an entry's super block, for messages.
const char *type_name_of(const superblock *sb)
{
	return sb && sb->s_fs_type ? sb->s_fs_type->type_name : "";
}

constexpr u32 golden_ratio_32 = 0x61C88647;

kmem_cache *dentry_cache;

unsigned long *dentry_hash_table;
unsigned int dentry_hash_shift;
unsigned long dhash_entries;

constexpr unsigned int in_lookup_shift = 10;
unsigned long in_lookup_table[1U << in_lookup_shift];

// rename_lock: a spin lock beside a sequence that is odd while a writer holds
// it.
struct {
	spinlock_t lock;
	u32 seq;
} rename_lock;

enum { nr_all, nr_unused, nr_negative, nr_counters };
DEFINE_PER_CPU(long[nr_counters], dentry_counters);

inline void count_add(unsigned int which, long n) { this_cpu_ptr_of(dentry_counters)[0][which] += n; }

struct external_name {
	union {
		atomic_t count;
		rcu_head head;
	} u;
	unsigned char name[];
};
static_assert(sizeof(external_name) == 8);

external_name *external_of(const dentry *d)
{
	return container_of(const_cast<unsigned char *>(d->name.name), external_name, name);
}

inline bool dname_external(const dentry *d) { return d->name.name != d->d_iname; }

// --- Bit-locked chains: one word per head, bit 0 its lock. ---------------

inline void chain_lock(unsigned long *head)
{
	while (test_and_set_bit_lock(0, head))
		while (READ_ONCE(*head) & 1)
			cpu_relax();
}

inline void chain_unlock(unsigned long *head) { clear_bit_unlock(0, head); }

inline hlist_node *chain_first(const unsigned long *head)
{
	return (hlist_node *)(READ_ONCE(*head) & ~1UL);
}

// Insert at the head; the head is written with its lock bit still set.
void chain_add_head(hlist_node *n, unsigned long *head)
{
	hlist_node *first = chain_first(head);
	n->next = first;
	if (first)
		first->pprev = &n->next;
	n->pprev = (hlist_node **)head;
	WRITE_ONCE(*head, (unsigned long)n | 1);
}

// Unlink, keeping the lock bit of a head word in place.
void chain_del(hlist_node *n)
{
	hlist_node *next = n->next;
	hlist_node **pprev = n->pprev;
	unsigned long lockbit = (unsigned long)READ_ONCE(*pprev) & 1;
	WRITE_ONCE(*(unsigned long *)pprev, (unsigned long)next | lockbit);
	if (next)
		next->pprev = pprev;
}

inline unsigned long *d_hash(u32 hash) { return dentry_hash_table + (hash >> dentry_hash_shift); }

inline unsigned long *in_lookup_hash(const dentry *parent, u32 hash)
{
	u32 h = ((u32)(unsigned long)parent / 128 + hash) * golden_ratio_32;
	return in_lookup_table + (h >> (32 - in_lookup_shift));
}

inline unsigned long *alt_roots(dentry *d) { return (unsigned long *)&d->super->s_alt_roots.first; }

// --- Sequence helpers. ---------------------------------------------------

inline void seq_write_begin(u32 *s)
{
	WRITE_ONCE(*s, *s + 1);
	smp_wmb();
}

inline void seq_write_end(u32 *s)
{
	smp_wmb();
	WRITE_ONCE(*s, *s + 1);
}

inline u32 seq_read_even(const u32 *s)
{
	u32 v;
	while ((v = READ_ONCE(*s)) & 1)
		cpu_relax();
	smp_rmb();
	return v;
}

inline bool seq_changed(const u32 *s, u32 start)
{
	smp_rmb();
	return READ_ONCE(*s) != start;
}

void write_seqlock_rename(void)
{
	spin_lock(&rename_lock.lock);
	seq_write_begin(&rename_lock.seq);
}

void write_sequnlock_rename(void)
{
	seq_write_end(&rename_lock.seq);
	spin_unlock(&rename_lock.lock);
}

// --- Names. ---------------------------------------------------------------

inline u32 load_name_word(const unsigned char *p)
{
	u32 w;
	__builtin_memcpy(&w, p, 4);
	return w;
}

// Both buffers hold at least len bytes; compared a word at a time, the tail
// under a mask. Stored names are NUL-terminated, keys need not be, so the
// tail is read byte-wise from the key.
bool dentry_string_cmp(const unsigned char *cs, const unsigned char *ct, unsigned int len)
{
	for (; len >= 4; len -= 4, cs += 4, ct += 4)
		if (load_name_word(cs) != load_name_word(ct))
			return false;
	if (!len)
		return true;
	u32 a = 0, b = 0;
	for (unsigned int i = 0; i < len; i++) {
		a |= (u32)cs[i] << (8 * i);
		b |= (u32)ct[i] << (8 * i);
	}
	return a == b;
}

bool dentry_cmp(const dentry *d, const unsigned char *ct, unsigned int tcount)
{
	const unsigned char *cs = smp_load_acquire(&d->name.name);
	return dentry_string_cmp(cs, ct, tcount);
}

// --- Hash membership. -----------------------------------------------------

void __d_lookup_unhash(dentry *d, waitqueue_head **wq_out)
{
	unsigned long *b = in_lookup_hash(d->parent, d->name.hash);
	chain_lock(b);
	d->entry_flags &= ~DENTRY_IN_LOOKUP;
	chain_del(&d->in_lookup_link);
	waitqueue_head *wq = d->lookup_waitq;
	d->lookup_waitq = nullptr;
	chain_unlock(b);
	INIT_HLIST_NODE(&d->alias_link);
	INIT_LIST_HEAD(&d->lru_link);
	*wq_out = wq;
}

// The directory-add section of a directory inode: odd while an in-lookup
// child becomes hashed or moves.
u32 *dir_seq(dentry *dir) { return dir->inode ? &dir->inode->dir_seq : nullptr; }

void start_dir_add(dentry *dir)
{
	u32 *s = dir_seq(dir);
	if (!s)
		return;
	for (;;) {
		u32 n = READ_ONCE(*s);
		if (!(n & 1) && __atomic_compare_exchange_n(s, &n, n + 1, false, __ATOMIC_ACQUIRE,
							    __ATOMIC_RELAXED))
			return;
		cpu_relax();
	}
}

// Wakes the tasks waiting for a lookup that has ended; wq is the lookup's
// queue, taken from the entry as it left the lookup state.
static void wake_lookup_waiters(waitqueue_head *wq)
{
	if (wq)
		wake_up_all(wq);
}

void end_dir_add(dentry *dir, waitqueue_head *wq)
{
	u32 *s = dir_seq(dir);
	if (s)
		smp_store_release(s, *s + 1);
	wake_lookup_waiters(wq);
}

// --- Allocation. ----------------------------------------------------------

dentry *__d_alloc(superblock *sb, const hashed_name *key)
{
	dentry *d = (dentry *)kmem_cache_alloc(dentry_cache, GFP_KERNEL);
	if (!d)
		return nullptr;
	d->d_iname[DNAME_INLINE_LEN - 1] = 0;

	unsigned char *dname;
	if (!key) {
		key = &slash_name;
		dname = d->d_iname;
	} else if (key->len > DNAME_INLINE_LEN - 1) {
		external_name *p = (external_name *)kmalloc(key->len + 9, GFP_KERNEL_ACCOUNT);
		if (!p) {
			kmem_cache_free(dentry_cache, d);
			return nullptr;
		}
		atomic_set(&p->u.count, 1);
		dname = p->name;
	} else {
		dname = d->d_iname;
	}
	memcpy(dname, key->name, key->len);
	dname[key->len] = 0;
	d->name.len = key->len;
	d->name.hash = key->hash;
	smp_store_release(&d->name.name, (const unsigned char *)dname);

	d->ref_count = 1;
	spin_lock_init(&d->entry_lock);
	d->entry_flags = 0;
	d->entry_seq = 0;
	d->inode = nullptr;
	d->parent = d;
	d->super = sb;
	d->ops = nullptr;
	d->fs_time = 0;
	d->fs_private = nullptr;
	INIT_HLIST_NODE(&d->hash_link);
	INIT_LIST_HEAD(&d->lru_link);
	INIT_LIST_HEAD(&d->sibling_link);
	INIT_LIST_HEAD(&d->children);
	INIT_HLIST_NODE(&d->alias_link);
	d_set_d_op(d, sb ? sb->s_dentry_ops : nullptr);

	if (d->ops && d->ops->init && d->ops->init(d)) {
		if (dname_external(d))
			kfree(external_of(d));
		kmem_cache_free(dentry_cache, d);
		return nullptr;
	}
	count_add(nr_all, 1);
	return d;
}

// --- Freeing. -------------------------------------------------------------

void free_external_name(rcu_head *head)
{
	kfree(container_of(head, external_name, u.head));
}

void put_external_name(external_name *p)
{
	if (atomic_dec_and_test(&p->u.count))
		call_rcu(&p->u.head, free_external_name);
}

void __d_free(rcu_head *head)
{
	dentry *d = container_of(head, dentry, rcu);
	kmem_cache_free(dentry_cache, d);
}

void __d_free_external(rcu_head *head)
{
	dentry *d = container_of(head, dentry, rcu);
	kfree(external_of(d));
	kmem_cache_free(dentry_cache, d);
}

void dentry_free(dentry *d)
{
	WARN_ON(!hlist_unhashed(&d->alias_link));
	if (unlikely(dname_external(d))) {
		external_name *p = external_of(d);
		if (atomic_dec_and_test(&p->u.count)) {
			call_rcu(&d->rcu, __d_free_external);
			return;
		}
	}
	if (d->entry_flags & DENTRY_NO_RCU_FREE)
		__d_free(&d->rcu);
	else
		call_rcu(&d->rcu, __d_free);
}

// --- LRU. -----------------------------------------------------------------

void d_lru_add(dentry *d)
{
	WARN_ON(d->entry_flags & DENTRY_ON_LRU);
	d->entry_flags |= DENTRY_ON_LRU;
	count_add(nr_unused, 1);
	if (!d->inode)
		count_add(nr_negative, 1);
	WARN_ON(!list_lru_add(&d->super->s_dentry_lru_list, &d->lru_link));
}

void d_lru_del(dentry *d)
{
	WARN_ON(!(d->entry_flags & DENTRY_ON_LRU));
	d->entry_flags &= ~DENTRY_ON_LRU;
	count_add(nr_unused, -1);
	if (!d->inode)
		count_add(nr_negative, -1);
	WARN_ON(!list_lru_del(&d->super->s_dentry_lru_list, &d->lru_link));
}

// --- Binding. -------------------------------------------------------------

void d_set_parent_watched(dentry *d)
{
	const dentry *p = d->parent;
	u32 mask = p->inode ? p->inode->notify_mask : 0;
	if ((mask & 0x08000000U) && (mask & 0x7103FU))
		d->entry_flags |= DENTRY_PARENT_WATCHED;
	else
		d->entry_flags &= ~DENTRY_PARENT_WATCHED;
}

// Entry lock held.
void __d_set_inode_and_type(dentry *d, inode *ino, u32 type)
{
	hlist_add_head(&d->alias_link, &ino->aliases);
	seq_write_begin(&d->entry_seq);
	d->inode = ino;
	d->entry_flags = (d->entry_flags & ~(DENTRY_TYPE_MASK | DENTRY_FALLTHROUGH)) | type;
	seq_write_end(&d->entry_seq);
	d_set_parent_watched(d);
}

// The inode's state_lock held.
void __d_instantiate(dentry *d, inode *ino)
{
	u32 type = d_flags_for_inode(ino);
	WARN_ON(d_in_lookup(d));
	spin_lock_guard g(&d->entry_lock);
	if ((d->entry_flags & (DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST)) == DENTRY_ON_LRU)
		count_add(nr_negative, -1);
	__d_set_inode_and_type(d, ino, type);
}

// The inode's state_lock held when ino is non-null.
void __d_add(dentry *d, inode *ino)
{
	waitqueue_head *wq = nullptr;
	dentry *dir = nullptr;
	spin_lock(&d->entry_lock);
	if (unlikely(d_in_lookup(d))) {
		dir = d->parent;
		start_dir_add(dir);
		__d_lookup_unhash(d, &wq);
	}
	if (ino) {
		if ((d->entry_flags & (DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST)) == DENTRY_ON_LRU)
			count_add(nr_negative, -1);
		__d_set_inode_and_type(d, ino, d_flags_for_inode(ino));
	}
	__d_rehash(d);
	if (dir)
		end_dir_add(dir, wq);
	spin_unlock(&d->entry_lock);
}

// --- Killing. -------------------------------------------------------------

// The entry lock and the inode's state_lock held; releases both. Leaves the
// entry negative and puts the inode.
void dentry_unlink_inode(dentry *d)
{
	inode *ino = d->inode;
	seq_write_begin(&d->entry_seq);
	d->entry_flags &= ~(DENTRY_TYPE_MASK | DENTRY_FALLTHROUGH);
	d->inode = nullptr;
	if ((d->entry_flags & (DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST)) == DENTRY_ON_LRU)
		count_add(nr_negative, 1);
	seq_write_end(&d->entry_seq);
	hlist_del_init(&d->alias_link);
	spin_unlock(&d->entry_lock);
	spin_unlock(&ino->state_lock);
	// The last name went: watchers hear it before the inode goes.
	if (!ino->nlink)
		fsnotify_inode_removed(ino);
	if (d->ops && d->ops->inode_put)
		d->ops->inode_put(d, ino);
	else
		iput(ino);
}

// Entry lock held, count 1: whether an unreferenced entry is worth keeping.
bool retain_dentry(dentry *d)
{
	if (d_unhashed(d) || (d->entry_flags & (DENTRY_DISCONNECTED | DENTRY_NO_CACHE)))
		return false;
	if ((d->entry_flags & DENTRY_DELETE_OP) && d->ops->delete_entry(d))
		return false;
	return true;
}

// Entry lock held; the count drops to 0 and the entry stays cached.
void retain_unlocked(dentry *d)
{
	d->ref_count = 0;
	if (!(d->entry_flags & DENTRY_ON_LRU))
		d_lru_add(d);
	else if (!(d->entry_flags & DENTRY_RECENT))
		d->entry_flags |= DENTRY_RECENT;
	spin_unlock(&d->entry_lock);
}

void d_shrink_add(dentry *d, list_head *list)
{
	d->entry_flags |= DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST;
	list_add(&d->lru_link, list);
	count_add(nr_unused, 1);
}

void d_shrink_del(dentry *d)
{
	list_del_init(&d->lru_link);
	d->entry_flags &= ~(DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST);
	count_add(nr_unused, -1);
}

// Entry lock held: onto the caller's private list unless it is on one.
void to_shrink_list(dentry *d, list_head *list)
{
	if (d->entry_flags & DENTRY_ON_SHRINK_LIST)
		return;
	if (d->entry_flags & DENTRY_ON_LRU)
		d_lru_del(d);
	d_shrink_add(d, list);
}

// Entry lock held. Takes the inode's state_lock and the parent's entry lock
// in their proper order, dropping and retaking the entry lock when a try
// fails; on return all three are held for the entry as it now is. Returns
// whether any lock was dropped on the way.
bool lock_for_kill(dentry *d)
{
	bool dropped = false;
	for (;;) {
		inode *ino = d->inode;
		if (ino && !spin_trylock(&ino->state_lock)) {
			spin_unlock(&d->entry_lock);
			spin_lock(&ino->state_lock);
			spin_lock(&d->entry_lock);
			dropped = true;
			if (unlikely(d->inode != ino)) {
				spin_unlock(&ino->state_lock);
				continue;
			}
		}
		dentry *parent = d->parent;
		if (!IS_ROOT(d) && !spin_trylock(&parent->entry_lock)) {
			spin_unlock(&d->entry_lock);
			spin_lock(&parent->entry_lock);
			spin_lock(&d->entry_lock);
			dropped = true;
			if (unlikely(d->parent != parent || d->inode != ino)) {
				spin_unlock(&parent->entry_lock);
				if (ino)
					spin_unlock(&ino->state_lock);
				continue;
			}
		}
		return dropped;
	}
}

void unlock_for_kill(dentry *d)
{
	if (!IS_ROOT(d))
		spin_unlock(&d->parent->entry_lock);
	if (d->inode)
		spin_unlock(&d->inode->state_lock);
}

// The list's entry after pos that is not a cursor.
list_head *skip_cursors(list_head *pos, list_head *head)
{
	while (pos != head && (list_entry(pos, dentry, sibling_link)->entry_flags & DENTRY_CURSOR))
		pos = pos->next;
	return pos;
}

// With the entry lock, its parent's entry lock and its inode's state_lock
// held. Returns the parent, locked with its count still 1, when the entry
// held the parent's last reference; null otherwise.
dentry *__dentry_kill(dentry *d)
{
	d->ref_count = LOCKREF_DEAD;
	if (d->entry_flags & DENTRY_PRUNE_OP)
		d->ops->prune(d);
	if ((d->entry_flags & (DENTRY_ON_LRU | DENTRY_ON_SHRINK_LIST)) == DENTRY_ON_LRU)
		d_lru_del(d);
	__d_drop(d);
	dentry *parent = IS_ROOT(d) ? nullptr : d->parent;
	d->entry_flags |= DENTRY_KILLED;
	if (parent && !list_empty(&d->sibling_link)) {
		// A walker resuming from this entry goes on with the next
		// real sibling, never a cursor that may move.
		__list_del(d->sibling_link.prev, d->sibling_link.next);
		d->sibling_link.next = skip_cursors(d->sibling_link.next, &parent->children);
	}
	if (parent)
		spin_unlock(&parent->entry_lock);
	if (d->inode)
		dentry_unlink_inode(d);
	else
		spin_unlock(&d->entry_lock);
	count_add(nr_all, -1);
	if (d->ops && d->ops->release)
		d->ops->release(d);

	spin_lock(&d->entry_lock);
	bool owned = d->entry_flags & DENTRY_ON_SHRINK_LIST;
	if (owned)
		d->entry_flags |= DENTRY_MAY_FREE;
	spin_unlock(&d->entry_lock);
	if (!owned)
		dentry_free(d);
	cond_resched();

	if (!parent)
		return nullptr;
	spin_lock(&parent->entry_lock);
	if (likely(parent->ref_count > 1)) {
		parent->ref_count--;
		spin_unlock(&parent->entry_lock);
		return nullptr;
	}
	return parent;
}

// Entry lock held with the count 1 (the reference being dropped): keep it
// on the LRU or kill it. Returns a parent to go on with, locked, count 1.
dentry *finish_dput(dentry *d)
{
	WARN_ON(d_in_lookup(d));
	if (retain_dentry(d)) {
		retain_unlocked(d);
		return nullptr;
	}
	if (lock_for_kill(d)) {
		// Recheck what may have changed while unlocked.
		if (d->ref_count != 1) {
			d->ref_count--;
			unlock_for_kill(d);
			spin_unlock(&d->entry_lock);
			return nullptr;
		}
		if (retain_dentry(d)) {
			unlock_for_kill(d);
			retain_unlocked(d);
			return nullptr;
		}
	}
	return __dentry_kill(d);
}

// Entry lock held: takes the kill locks for an entry on a private list,
// failing (entry lock still held) if it gained a reference meanwhile.
bool shrink_lock_dentry(dentry *d)
{
	if (d->ref_count)
		return false;
	inode *ino = d->inode;
	dentry *parent = d->parent;
	if (lock_for_kill(d) && (d->ref_count || d->inode != ino || d->parent != parent)) {
		unlock_for_kill(d);
		return false;
	}
	return true;
}

// Kills a victim whose kill locks are held, and goes on with parents that
// it held the last reference of: those join the private list.
void shrink_kill(dentry *victim, list_head *list)
{
	victim->ref_count = 1;
	dentry *parent = __dentry_kill(victim);
	if (!parent)
		return;
	// The child's reference was the parent's last.
	parent->ref_count = 0;
	if (!(parent->entry_flags & DENTRY_ON_SHRINK_LIST))
		to_shrink_list(parent, list);
	spin_unlock(&parent->entry_lock);
}

// --- Moves. ---------------------------------------------------------------

void copy_name(dentry *d, const dentry *target)
{
	external_name *old = dname_external(d) ? external_of(d) : nullptr;
	if (dname_external(target)) {
		atomic_inc(&external_of(target)->u.count);
		d->name = target->name;
	} else {
		memcpy(d->d_iname, target->name.name, target->name.len + 1);
		smp_store_release(&d->name.name, (const unsigned char *)d->d_iname);
		d->name.hash = target->name.hash;
		d->name.len = target->name.len;
	}
	if (old)
		put_external_name(old);
}

void swap_names(dentry *d, dentry *target)
{
	bool ed = dname_external(d), et = dname_external(target);
	if (ed && et) {
		const unsigned char *t = d->name.name;
		d->name.name = target->name.name;
		target->name.name = t;
	} else if (ed || et) {
		dentry *ext = ed ? d : target, *in = ed ? target : d;
		memcpy(ext->d_iname, in->name.name, in->name.len + 1);
		in->name.name = ext->name.name;
		ext->name.name = ext->d_iname;
	} else {
		unsigned char tmp[DNAME_INLINE_LEN];
		memcpy(tmp, d->d_iname, DNAME_INLINE_LEN);
		memcpy(d->d_iname, target->d_iname, DNAME_INLINE_LEN);
		memcpy(target->d_iname, tmp, DNAME_INLINE_LEN);
	}
	u32 h = d->name.hash, l = d->name.len;
	d->name.hash = target->name.hash;
	d->name.len = target->name.len;
	target->name.hash = h;
	target->name.len = l;
}

} // namespace

// --- Kernel-wide entry points. ---------------------------------------------

static int __init set_dhash_entries(char *str)
{
	if (!str)
		return 0;
	unsigned long v;
	if (kstrtoul(str, 0, &v))
		return 0;
	dhash_entries = v;
	return 1;
}
__setup("dhash_entries=", set_dhash_entries);

void __init vfs_caches_init(void)
{
	names_cachep = kmem_cache_create_usercopy("names_cache", 4096, 0,
						  SLAB_HWCACHE_ALIGN | SLAB_PANIC, 0, 4096, nullptr);
	dentry_cache = kmem_cache_create_usercopy("dentry", sizeof(dentry), 4,
						  SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_ACCOUNT,
						  offsetof(dentry, d_iname), DNAME_INLINE_LEN, nullptr);
	unsigned int mask;
	dentry_hash_table = (unsigned long *)alloc_large_system_hash(
		"Dentry cache", sizeof(unsigned long), dhash_entries, 13, HASH_ZERO, &dentry_hash_shift,
		&mask, 2, 0);
	dentry_hash_shift = 32 - dentry_hash_shift;
	inode_init();
	mnt_init();
	files_init();
	files_maxfiles_init();
	seq_file_init();
	chrdev_init();
}

long dentry_count(unsigned int which)
{
	long sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += per_cpu(dentry_counters, cpu)[which];
	return sum < 0 ? 0 : sum;
}

u32 read_rename_seq(void) { return seq_read_even(&rename_lock.seq); }

void d_set_d_op(dentry *d, const dentry_ops_table *op)
{
	WARN_ON_ONCE(d->ops);
	WARN_ON_ONCE(d->entry_flags & (DENTRY_HASH_OP | DENTRY_COMPARE_OP | DENTRY_REVALIDATE_OP |
				       DENTRY_WEAK_REVALIDATE_OP | DENTRY_DELETE_OP | DENTRY_REAL_OP));
	d->ops = op;
	if (!op)
		return;
	const struct {
		bool present;
		u32 flag;
	} slots[] = {
		{op->hash != nullptr, DENTRY_HASH_OP},
		{op->compare != nullptr, DENTRY_COMPARE_OP},
		{op->revalidate != nullptr, DENTRY_REVALIDATE_OP},
		{op->weak_revalidate != nullptr, DENTRY_WEAK_REVALIDATE_OP},
		{op->delete_entry != nullptr, DENTRY_DELETE_OP},
		{op->prune != nullptr, DENTRY_PRUNE_OP},
		{op->real != nullptr, DENTRY_REAL_OP},
	};
	for (const auto &slot : slots)
		if (slot.present)
			d->entry_flags |= slot.flag;
}

u32 d_flags_for_inode(inode *ino)
{
	if (!ino)
		return DENTRY_MISS_TYPE;
	u32 type;
	if (S_ISDIR(ino->i_mode)) {
		type = DENTRY_DIRECTORY_TYPE;
		if (!(ino->op_flags & IOP_LOOKUP)) {
			if (!ino->ops || !ino->ops->lookup)
				type = DENTRY_AUTODIR_TYPE;
			else
				ino->op_flags |= IOP_LOOKUP;
		}
	} else {
		type = 0;
		if (!(ino->op_flags & IOP_NOFOLLOW)) {
			if (ino->ops && ino->ops->get_link)
				type = DENTRY_SYMLINK_TYPE;
			else
				ino->op_flags |= IOP_NOFOLLOW;
		}
		if (!type)
			type = S_ISREG(ino->i_mode) ? DENTRY_REGULAR_TYPE : DENTRY_SPECIAL_TYPE;
	}
	if (ino->attr_flags & S_AUTOMOUNT)
		type |= DENTRY_NEEDS_AUTOMOUNT;
	return type;
}

bool d_same_name(const dentry *d, const dentry *parent, const hashed_name *key)
{
	if (likely(!(parent->entry_flags & DENTRY_COMPARE_OP))) {
		if (d->name.len != key->len)
			return false;
		return dentry_cmp(d, key->name, key->len);
	}
	return parent->ops->compare(d, d->name.len, (const char *)d->name.name, key) == 0;
}

void take_dentry_name_snapshot(name_snapshot *snap, dentry *d)
{
	spin_lock_guard g(&d->entry_lock);
	snap->name.hash = d->name.hash;
	snap->name.len = d->name.len;
	if (unlikely(dname_external(d))) {
		atomic_inc(&external_of(d)->u.count);
		snap->name.name = d->name.name;
	} else {
		memcpy(snap->inline_name, d->d_iname, d->name.len + 1);
		snap->name.name = snap->inline_name;
	}
}

void release_dentry_name_snapshot(name_snapshot *snap)
{
	if (unlikely(snap->name.name != snap->inline_name)) {
		external_name *p = container_of(const_cast<unsigned char *>(snap->name.name),
						external_name, name);
		put_external_name(p);
	}
}

// --- Lookups. --------------------------------------------------------------

static dentry *__d_lookup_rcu_op_compare(const dentry *parent, const hashed_name *key,
					 unsigned int *seqp)
{
	for (hlist_node *n = chain_first(d_hash(key->hash)); n; n = READ_ONCE(n->next)) {
		dentry *d = container_of(n, dentry, hash_link);
		for (;;) {
			u32 seq = READ_ONCE(d->entry_seq) & ~1U;
			smp_rmb();
			if (READ_ONCE(d->parent) != parent || d_unhashed(d) ||
			    READ_ONCE(d->name.hash) != key->hash)
				break;
			u32 tlen = READ_ONCE(d->name.len);
			const char *tname = (const char *)READ_ONCE(d->name.name);
			smp_rmb();
			if (READ_ONCE(d->entry_seq) != seq) {
				cpu_relax();
				continue;
			}
			if (parent->ops->compare(d, tlen, tname, key) == 0) {
				*seqp = seq;
				return d;
			}
			break;
		}
	}
	return nullptr;
}

dentry *__d_lookup_rcu(const dentry *parent, const hashed_name *key, unsigned int *seqp)
{
	if (unlikely(parent->entry_flags & DENTRY_COMPARE_OP))
		return __d_lookup_rcu_op_compare(parent, key, seqp);
	u64 hashlen = hashed_name_word(key);
	for (hlist_node *n = chain_first(d_hash(key->hash)); n; n = READ_ONCE(n->next)) {
		dentry *d = container_of(n, dentry, hash_link);
		u32 seq = READ_ONCE(d->entry_seq) & ~1U;
		smp_rmb();
		if (READ_ONCE(d->parent) != parent || d_unhashed(d))
			continue;
		if (hashed_name_word(&d->name) != hashlen)
			continue;
		if (!dentry_cmp(d, key->name, key->len))
			continue;
		*seqp = seq;
		return d;
	}
	return nullptr;
}

dentry *__d_lookup(const dentry *parent, const hashed_name *key)
{
	rcu_read_lock();
	for (hlist_node *n = chain_first(d_hash(key->hash)); n; n = READ_ONCE(n->next)) {
		dentry *d = container_of(n, dentry, hash_link);
		if (d->name.hash != key->hash)
			continue;
		spin_lock(&d->entry_lock);
		if (d->parent == parent && !d_unhashed(d) && d_same_name(d, parent, key)) {
			d->ref_count++;
			spin_unlock(&d->entry_lock);
			rcu_read_unlock();
			return d;
		}
		spin_unlock(&d->entry_lock);
	}
	rcu_read_unlock();
	return nullptr;
}

dentry *d_lookup(const dentry *parent, const hashed_name *key)
{
	for (;;) {
		u32 seq = seq_read_even(&rename_lock.seq);
		dentry *d = __d_lookup(parent, key);
		if (d || !seq_changed(&rename_lock.seq, seq))
			return d;
	}
}

dentry *d_hash_and_lookup(dentry *dir, hashed_name *key)
{
	key->hash = full_name_hash(dir, (const char *)key->name, key->len);
	if (dir->entry_flags & DENTRY_HASH_OP) {
		int err = dir->ops->hash(dir, key);
		if (unlikely(err < 0))
			return (dentry *)ERR_PTR(err);
	}
	return d_lookup(dir, key);
}

// --- Hash membership. -------------------------------------------------------

void __d_rehash(dentry *d)
{
	unsigned long *b = d_hash(d->name.hash);
	chain_lock(b);
	chain_add_head(&d->hash_link, b);
	chain_unlock(b);
}

void d_rehash(dentry *d)
{
	spin_lock_guard g(&d->entry_lock);
	__d_rehash(d);
}

void ___d_drop(dentry *d)
{
	if (d_unhashed(d))
		return;
	unsigned long *b = IS_ROOT(d) ? alt_roots(d) : d_hash(d->name.hash);
	chain_lock(b);
	chain_del(&d->hash_link);
	chain_unlock(b);
}

void __d_drop(dentry *d)
{
	if (d_unhashed(d))
		return;
	___d_drop(d);
	d->hash_link.pprev = nullptr;
	WRITE_ONCE(d->entry_seq, d->entry_seq + 2);
}

void d_drop(dentry *d)
{
	spin_lock_guard g(&d->entry_lock);
	__d_drop(d);
}

void d_set_fallthru(dentry *d)
{
	spin_lock_guard g(&d->entry_lock);
	d->entry_flags |= DENTRY_FALLTHROUGH;
}

// Sleeps until d leaves the lookup state; entry lock held, dropped while
// asleep. The queue belongs to the task doing the lookup and may be gone
// once it has woken everyone: the entry is taken off by the wake-up, so
// that a woken waiter does not touch the queue again.
static void wait_for_lookup(dentry *d)
{
	while (d_in_lookup(d)) {
		waitqueue_head *wq = d->lookup_waitq;
		wait_entry wait;
		init_wait_entry(&wait, 0);
		prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
		spin_unlock(&d->entry_lock);
		schedule();
		finish_wait(wq, &wait);
		spin_lock(&d->entry_lock);
	}
}

void __d_lookup_unhash_wake(dentry *d)
{
	waitqueue_head *wq;
	spin_lock(&d->entry_lock);
	__d_lookup_unhash(d, &wq);
	spin_unlock(&d->entry_lock);
	wake_lookup_waiters(wq);
}

// --- Allocation. ------------------------------------------------------------

dentry *d_alloc(dentry *parent, const hashed_name *key)
{
	dentry *d = __d_alloc(parent->super, key);
	if (!d)
		return nullptr;
	spin_lock_guard g(&parent->entry_lock);
	parent->ref_count++;
	d->parent = parent;
	list_add(&d->sibling_link, &parent->children);
	d->entry_flags |= parent->entry_flags & DENTRY_DISCONNECTED;
	return d;
}

dentry *d_alloc_anon(superblock *sb) { return __d_alloc(sb, nullptr); }

dentry *d_alloc_name(dentry *parent, const char *name)
{
	u64 hl = hashlen_string(parent, name);
	hashed_name key = {(u32)hl, (u32)(hl >> 32), (const unsigned char *)name};
	return d_alloc(parent, &key);
}

dentry *d_alloc_cursor(dentry *parent)
{
	dentry *d = d_alloc_anon(parent->super);
	if (d) {
		d->entry_flags |= DENTRY_CURSOR;
		d->parent = dget(parent);
	}
	return d;
}

dentry *d_alloc_pseudo(superblock *sb, const hashed_name *key)
{
	dentry *d = __d_alloc(sb, key);
	if (d)
		d->entry_flags |= DENTRY_NO_RCU_FREE;
	return d;
}

dentry *d_alloc_parallel(dentry *parent, const hashed_name *key, waitqueue_head *wq)
{
	dentry *cand = d_alloc(parent, key);
	if (!cand)
		return (dentry *)ERR_PTR(-ENOMEM);
	u32 *dseq = dir_seq(parent);
	u32 zero = 0;
	if (!dseq)
		dseq = &zero;
retry:
	rcu_read_lock();
	u32 dir_start = smp_load_acquire(dseq);
	u32 r_seq = seq_read_even(&rename_lock.seq);
	unsigned int d_seq;
	dentry *d = __d_lookup_rcu(parent, key, &d_seq);
	if (d) {
		if (!lockref_get_not_dead(&d->lockref)) {
			rcu_read_unlock();
			goto retry;
		}
		if (READ_ONCE(d->entry_seq) != d_seq) {
			rcu_read_unlock();
			dput(d);
			goto retry;
		}
		rcu_read_unlock();
		dput(cand);
		return d;
	}
	if (seq_changed(&rename_lock.seq, r_seq) || (dir_start & 1)) {
		rcu_read_unlock();
		goto retry;
	}
	unsigned long *b = in_lookup_hash(parent, key->hash);
	chain_lock(b);
	if (READ_ONCE(*dseq) != dir_start) {
		chain_unlock(b);
		rcu_read_unlock();
		goto retry;
	}
	for (hlist_node *n = chain_first(b); n; n = n->next) {
		d = container_of(n, dentry, in_lookup_link);
		if (d->name.hash != key->hash || d->parent != parent || !d_same_name(d, parent, key))
			continue;
		chain_unlock(b);
		if (!lockref_get_not_dead(&d->lockref)) {
			rcu_read_unlock();
			goto retry;
		}
		rcu_read_unlock();
		spin_lock(&d->entry_lock);
		wait_for_lookup(d);
		if (d->name.hash == key->hash && d->parent == parent && !d_unhashed(d) &&
		    d_same_name(d, parent, key)) {
			spin_unlock(&d->entry_lock);
			dput(cand);
			return d;
		}
		spin_unlock(&d->entry_lock);
		dput(d);
		goto retry;
	}
	rcu_read_unlock();
	cand->entry_flags |= DENTRY_IN_LOOKUP;
	cand->lookup_waitq = wq;
	chain_add_head(&cand->in_lookup_link, b);
	chain_unlock(b);
	return cand;
}

// --- Tree queries. ----------------------------------------------------------

dentry *d_ancestor(dentry *p1, dentry *p2)
{
	for (dentry *p = p2; !IS_ROOT(p); p = p->parent)
		if (p->parent == p1)
			return p;
	return nullptr;
}

bool is_subdir(dentry *new_dentry, dentry *old_dentry)
{
	if (new_dentry == old_dentry)
		return true;
	rcu_read_lock();
	u32 seq = seq_read_even(&rename_lock.seq);
	bool res = d_ancestor(old_dentry, new_dentry);
	bool stable = !seq_changed(&rename_lock.seq, seq);
	rcu_read_unlock();
	if (stable)
		return res;
	spin_lock_guard g(&rename_lock.lock);
	return d_ancestor(old_dentry, new_dentry);
}

// --- Binding. ---------------------------------------------------------------

void d_instantiate(dentry *d, inode *ino)
{
	BUG_ON(!hlist_unhashed(&d->alias_link));
	if (!ino)
		return;
	spin_lock_guard g(&ino->state_lock);
	__d_instantiate(d, ino);
}

void d_instantiate_new(dentry *d, inode *ino)
{
	BUG_ON(!hlist_unhashed(&d->alias_link));
	BUG_ON(!ino);
	{
		spin_lock_guard g(&ino->state_lock);
		__d_instantiate(d, ino);
		WARN_ON(!(ino->state & I_NEW));
		ino->state &= ~(I_NEW | I_CREATING);
	}
	smp_mb();
	// stand-in(fs): waking the waiters on the inode's new bit.
}

void d_add(dentry *d, inode *ino)
{
	if (ino) {
		spin_lock_guard g(&ino->state_lock);
		__d_add(d, ino);
	} else {
		__d_add(d, nullptr);
	}
}

dentry *d_splice_alias(inode *ino, dentry *d)
{
	if (IS_ERR(ino))
		return (dentry *)ino;
	BUG_ON(!d_unhashed(d));
	if (ino) {
		spin_lock(&ino->state_lock);
		if (S_ISDIR(ino->i_mode) && !hlist_empty(&ino->aliases)) {
			dentry *alias = container_of(ino->aliases.first, dentry, alias_link);
			dget(alias);
			spin_unlock(&ino->state_lock);
			write_seqlock_rename();
			if (unlikely(d_ancestor(alias, d) || alias == d)) {
				write_sequnlock_rename();
				dput(alias);
				iput(ino);
				superblock *s = d->super;
				if (printk_ratelimit())
					pr_warn("VFS: Lookup of '%s' in %s %s would have caused loop\n",
						(const char *)d->name.name, type_name_of(s),
						s ? s->s_ident : "");
				return (dentry *)ERR_PTR(-ELOOP);
			}
			int err = 0;
			if (IS_ROOT(alias)) {
				__d_move(alias, d, false);
			} else {
				// rename_lock is held, so the locks that normally come
				// before it are only tried.
				dentry *old_parent = dget(alias->parent);
				if (old_parent == d->parent) {
					__d_move(alias, d, false);
				} else {
					err = -ESTALE;
					mutex *m = &alias->super->s_vfs_rename_mutex;
					rw_semaphore *sem = &old_parent->inode->i_rwsem;
					if (mutex_trylock(m)) {
						if (down_read_trylock(sem)) {
							__d_move(alias, d, false);
							err = 0;
							up_read(sem);
						}
						mutex_unlock(m);
					}
				}
				write_sequnlock_rename();
				if (err) {
					dput(alias);
					dput(old_parent);
					iput(ino);
					return (dentry *)ERR_PTR(err);
				}
				dput(old_parent);
				iput(ino);
				return alias;
			}
			write_sequnlock_rename();
			iput(ino);
			return alias;
		}
		__d_add(d, ino);
		spin_unlock(&ino->state_lock);
		return nullptr;
	}
	__d_add(d, nullptr);
	return nullptr;
}

dentry *d_exact_alias(dentry *d, inode *ino)
{
	spin_lock_guard g(&ino->state_lock);
	for (hlist_node *n = ino->aliases.first; n; n = n->next) {
		dentry *alias = container_of(n, dentry, alias_link);
		if (alias->name.hash != d->name.hash || alias->parent != d->parent ||
		    !d_same_name(alias, d->parent, &d->name))
			continue;
		spin_lock_guard ga(&alias->entry_lock);
		if (!d_unhashed(alias))
			return nullptr;
		alias->ref_count++;
		__d_rehash(alias);
		return alias;
	}
	return nullptr;
}

static dentry *__d_instantiate_anon(dentry *d, inode *ino, bool disconnected)
{
	spin_lock(&ino->state_lock);
	if (!hlist_empty(&ino->aliases)) {
		dentry *alias = container_of(ino->aliases.first, dentry, alias_link);
		dget(alias);
		spin_unlock(&ino->state_lock);
		dput(d);
		iput(ino);
		return alias;
	}
	spin_lock(&d->entry_lock);
	d->inode = ino;
	d->entry_flags |= d_flags_for_inode(ino);
	if (disconnected)
		d->entry_flags |= DENTRY_DISCONNECTED;
	hlist_add_head(&d->alias_link, &ino->aliases);
	if (!disconnected) {
		unsigned long *b = alt_roots(d);
		chain_lock(b);
		chain_add_head(&d->hash_link, b);
		chain_unlock(b);
	}
	spin_unlock(&d->entry_lock);
	spin_unlock(&ino->state_lock);
	return d;
}

dentry *d_instantiate_anon(dentry *d, inode *ino) { return __d_instantiate_anon(d, ino, true); }

static dentry *__d_obtain_alias(inode *ino, bool disconnected)
{
	if (!ino)
		return (dentry *)ERR_PTR(-ESTALE);
	if (IS_ERR(ino))
		return (dentry *)ino;
	dentry *alias = d_find_any_alias(ino);
	if (alias) {
		iput(ino);
		return alias;
	}
	dentry *d = d_alloc_anon(ino->sb);
	if (!d) {
		iput(ino);
		return (dentry *)ERR_PTR(-ENOMEM);
	}
	return __d_instantiate_anon(d, ino, disconnected);
}

dentry *d_obtain_alias(inode *ino) { return __d_obtain_alias(ino, true); }
dentry *d_obtain_root(inode *ino) { return __d_obtain_alias(ino, false); }

dentry *d_find_any_alias(inode *ino)
{
	spin_lock_guard g(&ino->state_lock);
	if (hlist_empty(&ino->aliases))
		return nullptr;
	return dget(container_of(ino->aliases.first, dentry, alias_link));
}

static dentry *__d_find_alias(inode *ino)
{
	if (hlist_empty(&ino->aliases))
		return nullptr;
	if (S_ISDIR(ino->i_mode))
		return container_of(ino->aliases.first, dentry, alias_link);
	for (hlist_node *n = ino->aliases.first; n; n = n->next) {
		dentry *d = container_of(n, dentry, alias_link);
		if (!d_unhashed(d))
			return d;
	}
	return nullptr;
}

dentry *d_find_alias(inode *ino)
{
	spin_lock_guard g(&ino->state_lock);
	dentry *d = __d_find_alias(ino);
	return d ? dget(d) : nullptr;
}

dentry *d_find_alias_rcu(inode *ino)
{
	spin_lock_guard g(&ino->state_lock);
	if (ino->state & I_FREEING)
		return nullptr;
	return __d_find_alias(ino);
}

void d_mark_dontcache(inode *ino)
{
	spin_lock_guard g(&ino->state_lock);
	for (hlist_node *n = ino->aliases.first; n; n = n->next) {
		dentry *d = container_of(n, dentry, alias_link);
		spin_lock_guard gd(&d->entry_lock);
		d->entry_flags |= DENTRY_NO_CACHE;
	}
	ino->state |= I_DONTCACHE;
}

dentry *d_make_root(inode *root_inode)
{
	if (!root_inode)
		return nullptr;
	dentry *d = d_alloc_anon(root_inode->sb);
	if (!d) {
		iput(root_inode);
		return nullptr;
	}
	d_instantiate(d, root_inode);
	return d;
}

dentry *d_add_ci(dentry *d, inode *ino, hashed_name *name)
{
	dentry *found = d_hash_and_lookup(d->parent, name);
	if (found) {
		iput(ino);
		return found;
	}
	if (d_in_lookup(d)) {
		found = d_alloc_parallel(d->parent, name, d->lookup_waitq);
		if (IS_ERR(found) || !d_in_lookup(found)) {
			iput(ino);
			return found;
		}
	} else {
		found = d_alloc(d->parent, name);
		if (!found) {
			iput(ino);
			return (dentry *)ERR_PTR(-ENOMEM);
		}
	}
	dentry *res = d_splice_alias(ino, found);
	if (res) {
		if (d_in_lookup(found))
			__d_lookup_unhash_wake(found);
		dput(found);
		return res;
	}
	return found;
}

void d_tmpfile(file *f, inode *ino)
{
	dentry *d = f->path.dentry;
	drop_nlink(ino);
	// stand-in(fs): marking the inode fully dirty comes with writeback.
	BUG_ON(dname_external(d) || !hlist_unhashed(&d->alias_link) || !d_unlinked(d));
	{
		spin_lock_guard gp(&d->parent->entry_lock);
		spin_lock_guard g(&d->entry_lock);
		d->name.len = (u32)snprintf((char *)d->d_iname, DNAME_INLINE_LEN, "#%llu",
					    (unsigned long long)ino->ino);
	}
	d_instantiate(d, ino);
}

int no_open(inode *ino, file *f) { return -ENXIO; }

int d_set_mounted(dentry *d)
{
	int ret = -ENOENT;
	write_seqlock_rename();
	for (dentry *p = d->parent; !IS_ROOT(p); p = p->parent) {
		spin_lock_guard g(&p->entry_lock);
		if (d_unhashed(p))
			goto out;
	}
	{
		spin_lock_guard g(&d->entry_lock);
		if (!d_unlinked(d)) {
			ret = -EBUSY;
			if (!(d->entry_flags & DENTRY_MOUNTED)) {
				d->entry_flags |= DENTRY_MOUNTED;
				ret = 0;
			}
		}
	}
out:
	write_sequnlock_rename();
	return ret;
}

// --- References and lifetime. ------------------------------------------------

dentry *dget(dentry *d)
{
	if (d)
		lockref_get(&d->lockref);
	return d;
}

dentry *dget_parent(dentry *d)
{
	rcu_read_lock();
	u32 seq = READ_ONCE(d->entry_seq) & ~1U;
	smp_rmb();
	dentry *p = READ_ONCE(d->parent);
	if (lockref_get_not_zero(&p->lockref)) {
		smp_rmb();
		if (likely(READ_ONCE(d->entry_seq) == seq)) {
			rcu_read_unlock();
			return p;
		}
		rcu_read_unlock();
		dput(p);
	} else {
		rcu_read_unlock();
	}
	for (;;) {
		p = READ_ONCE(d->parent);
		spin_lock(&p->entry_lock);
		if (likely(p == d->parent)) {
			BUG_ON(!p->ref_count);
			p->ref_count++;
			spin_unlock(&p->entry_lock);
			return p;
		}
		spin_unlock(&p->entry_lock);
	}
}

void dput(dentry *d)
{
	if (!d)
		return;
	spin_lock(&d->entry_lock);
	if (WARN_ON(d->ref_count <= 0)) {
		spin_unlock(&d->entry_lock);
		return;
	}
	if (d->ref_count > 1) {
		d->ref_count--;
		spin_unlock(&d->entry_lock);
		return;
	}
	while (d)
		d = finish_dput(d);
}

void dput_to_list(dentry *d, list_head *list)
{
	spin_lock(&d->entry_lock);
	if (d->ref_count > 1) {
		d->ref_count--;
		spin_unlock(&d->entry_lock);
		return;
	}
	if (retain_dentry(d)) {
		retain_unlocked(d);
		return;
	}
	d->ref_count = 0;
	to_shrink_list(d, list);
	spin_unlock(&d->entry_lock);
}

void d_delete(dentry *d)
{
	inode *ino = d->inode;
	spin_lock(&ino->state_lock);
	spin_lock(&d->entry_lock);
	if (d->ref_count == 1) {
		// The only user: the entry stays cached as a negative one.
		d->entry_flags &= ~DENTRY_NO_MOUNT;
		dentry_unlink_inode(d);
		return;
	}
	__d_drop(d);
	spin_unlock(&d->entry_lock);
	spin_unlock(&ino->state_lock);
}

void d_prune_aliases(inode *ino)
{
	LIST_HEAD(dispose);
	{
		spin_lock_guard g(&ino->state_lock);
		for (hlist_node *n = ino->aliases.first; n; n = n->next) {
			dentry *d = container_of(n, dentry, alias_link);
			spin_lock_guard gd(&d->entry_lock);
			if (!d->ref_count)
				to_shrink_list(d, &dispose);
		}
	}
	shrink_dentry_list(&dispose);
}

void shrink_dentry_list(list_head *list)
{
	while (!list_empty(list)) {
		dentry *d = list_last_entry(list, dentry, lru_link);
		spin_lock(&d->entry_lock);
		rcu_read_lock();
		if (!shrink_lock_dentry(d)) {
			rcu_read_unlock();
			d_shrink_del(d);
			bool can_free = d->ref_count < 0 && (d->entry_flags & DENTRY_MAY_FREE);
			spin_unlock(&d->entry_lock);
			if (can_free)
				dentry_free(d);
			continue;
		}
		d_shrink_del(d);
		rcu_read_unlock();
		shrink_kill(d, list);
	}
}

// --- Tree walks. -------------------------------------------------------------

void d_walk(dentry *root, void *data, d_walk_ret (*enter)(void *data, dentry *d))
{
	u32 seq = 0;
	bool retry = true, locked = false;
	dentry *this_parent;
	list_head *next;
again:
	if (locked)
		spin_lock(&rename_lock.lock);
	else
		seq = seq_read_even(&rename_lock.seq);
	this_parent = root;
	spin_lock(&this_parent->entry_lock);
	switch (enter(data, this_parent)) {
	case TREE_CONTINUE:
		break;
	case TREE_NO_RETRY:
		retry = false;
		break;
	case TREE_QUIT:
	case TREE_SKIP:
		goto out_unlock;
	}
repeat:
	next = this_parent->children.next;
resume:
	while (next != &this_parent->children) {
		dentry *d = list_entry(next, dentry, sibling_link);
		next = next->next;
		if (unlikely(d->entry_flags & DENTRY_CURSOR))
			continue;
		spin_lock(&d->entry_lock);
		switch (enter(data, d)) {
		case TREE_CONTINUE:
			break;
		case TREE_NO_RETRY:
			retry = false;
			break;
		case TREE_QUIT:
			spin_unlock(&d->entry_lock);
			goto out_unlock;
		case TREE_SKIP:
			spin_unlock(&d->entry_lock);
			continue;
		}
		if (!list_empty(&d->children)) {
			spin_unlock(&this_parent->entry_lock);
			this_parent = d;
			goto repeat;
		}
		spin_unlock(&d->entry_lock);
	}
	// Climb back up; a killed child's link still leads on to its siblings.
	rcu_read_lock();
ascend:
	if (this_parent != root) {
		dentry *child = this_parent;
		this_parent = child->parent;
		spin_unlock(&child->entry_lock);
		spin_lock(&this_parent->entry_lock);
		if (!locked && seq_changed(&rename_lock.seq, seq))
			goto rename_retry;
		for (;;) {
			next = child->sibling_link.next;
			if (next == &this_parent->children)
				goto ascend;
			child = list_entry(next, dentry, sibling_link);
			if (!(child->entry_flags & DENTRY_KILLED))
				break;
		}
		rcu_read_unlock();
		goto resume;
	}
	if (!locked && seq_changed(&rename_lock.seq, seq))
		goto rename_retry;
	rcu_read_unlock();
out_unlock:
	spin_unlock(&this_parent->entry_lock);
	if (locked)
		spin_unlock(&rename_lock.lock);
	return;
rename_retry:
	spin_unlock(&this_parent->entry_lock);
	rcu_read_unlock();
	if (!retry)
		return;
	locked = true;
	goto again;
}

namespace {

struct select_data {
	dentry *start;
	dentry *victim;
	long found;
	list_head dispose;
};

d_walk_ret select_collect(void *p, dentry *d)
{
	select_data *data = (select_data *)p;
	if (d == data->start)
		return TREE_CONTINUE;
	if (d->entry_flags & DENTRY_ON_SHRINK_LIST) {
		data->found++;
	} else if (d->ref_count < 0) {
		data->found++;
	} else {
		if (d->entry_flags & DENTRY_ON_LRU)
			d_lru_del(d);
		if (!d->ref_count) {
			d_shrink_add(d, &data->dispose);
			data->found++;
		}
	}
	return list_empty(&data->dispose) ? TREE_CONTINUE : TREE_NO_RETRY;
}

d_walk_ret select_collect2(void *p, dentry *d)
{
	select_data *data = (select_data *)p;
	if (d == data->start)
		return TREE_CONTINUE;
	if (d->entry_flags & DENTRY_ON_SHRINK_LIST) {
		if (!d->ref_count) {
			rcu_read_lock();
			data->victim = d;
			return TREE_QUIT;
		}
	} else {
		if (d->entry_flags & DENTRY_ON_LRU)
			d_lru_del(d);
		if (!d->ref_count)
			d_shrink_add(d, &data->dispose);
	}
	return list_empty(&data->dispose) ? TREE_CONTINUE : TREE_NO_RETRY;
}

d_walk_ret d_genocide_kill(void *p, dentry *d)
{
	dentry *root = (dentry *)p;
	if (d != root) {
		if (d_unhashed(d) || !d->inode)
			return TREE_SKIP;
		if (!(d->entry_flags & DENTRY_TREE_DROPPED)) {
			d->entry_flags |= DENTRY_TREE_DROPPED;
			d->ref_count--;
		}
	}
	return TREE_CONTINUE;
}

struct umount_check_data {
	dentry *root;
	superblock *sb;
};

d_walk_ret umount_check(void *p, dentry *d)
{
	umount_check_data *data = (umount_check_data *)p;
	if (!list_empty(&d->children))
		return TREE_CONTINUE;
	if (d == data->root && d->ref_count == 1)
		return TREE_CONTINUE;
	superblock *s = data->sb;
	pr_err("BUG: Dentry %p{i=%lx,n=%pd}  still in use (%d) [unmount of %s %s]\n", d,
	       d->inode ? d->inode->ino : 0UL, d, d->ref_count, type_name_of(s), s->s_ident);
	WARN_ON(1);
	return TREE_CONTINUE;
}

// The first mount point below, referenced.
d_walk_ret find_submount(void *p, dentry *d)
{
	if (!(d->entry_flags & DENTRY_MOUNTED))
		return TREE_CONTINUE;
	d->ref_count++;
	*(dentry **)p = d;
	return TREE_QUIT;
}

void do_one_tree(dentry *root, superblock *sb)
{
	shrink_dcache_parent(root);
	umount_check_data data = {root, sb};
	d_walk(root, &data, umount_check);
	d_drop(root);
	dput(root);
}

} // namespace

void shrink_dcache_parent(dentry *root)
{
	for (;;) {
		select_data data = {root, nullptr, 0, LIST_HEAD_INIT(data.dispose)};
		d_walk(root, &data, select_collect);
		if (!list_empty(&data.dispose)) {
			shrink_dentry_list(&data.dispose);
			continue;
		}
		cond_resched();
		if (!data.found)
			break;
		d_walk(root, &data, select_collect2);
		if (data.victim) {
			dentry *v = data.victim;
			spin_lock(&v->entry_lock);
			if (!shrink_lock_dentry(v)) {
				spin_unlock(&v->entry_lock);
				rcu_read_unlock();
			} else {
				rcu_read_unlock();
				shrink_kill(v, &data.dispose);
			}
		}
		if (!list_empty(&data.dispose))
			shrink_dentry_list(&data.dispose);
	}
}

void d_invalidate(dentry *d)
{
	spin_lock(&d->entry_lock);
	if (d_unhashed(d)) {
		spin_unlock(&d->entry_lock);
		return;
	}
	__d_drop(d);
	spin_unlock(&d->entry_lock);
	if (!d->inode)
		return;
	shrink_dcache_parent(d);
	// Mounts below the entry go with it.
	bool found_any = false;
	for (;;) {
		dentry *victim = nullptr;
		d_walk(d, &victim, find_submount);
		if (!victim)
			break;
		found_any = true;
		__detach_mounts(victim);
		dput(victim);
	}
	if (found_any)
		shrink_dcache_parent(d);
}

void d_genocide(dentry *root) { d_walk(root, root, d_genocide_kill); }

void shrink_dcache_for_umount(superblock *sb)
{
	superblock *s = sb;
	// The caller holds s_umount for writing; the semaphore cannot tell
	// who holds it, so that is not checked.
	dentry *root = s->s_root_dentry;
	s->s_root_dentry = nullptr;
	if (root)
		do_one_tree(root, sb);
	for (;;) {
		unsigned long *head = (unsigned long *)&s->s_alt_roots.first;
		chain_lock(head);
		hlist_node *n = chain_first(head);
		dentry *d = n ? dget(container_of(n, dentry, hash_link)) : nullptr;
		chain_unlock(head);
		if (!d)
			break;
		do_one_tree(d, sb);
	}
}

void __d_move(dentry *d, dentry *target, bool exchange)
{
	WARN_ON(!d->inode);
	if (WARN_ON(d == target))
		return;
	BUG_ON(d_ancestor(target, d));
	dentry *old_parent = d->parent;
	dentry *p = target->parent;
	// Parents first, the outer one before one below it, then the two.
	dentry *first = p, *second = nullptr;
	if (!IS_ROOT(d) && old_parent != p) {
		if (d_ancestor(old_parent, p)) {
			first = old_parent;
			second = p;
		} else {
			second = old_parent;
		}
	}
	spin_lock(&first->entry_lock);
	if (second)
		spin_lock(&second->entry_lock);
	spin_lock(&d->entry_lock);
	spin_lock(&target->entry_lock);

	waitqueue_head *wq = nullptr;
	dentry *dir = nullptr;
	if (unlikely(d_in_lookup(target))) {
		dir = target->parent;
		start_dir_add(dir);
		__d_lookup_unhash(target, &wq);
	}
	seq_write_begin(&d->entry_seq);
	seq_write_begin(&target->entry_seq);
	___d_drop(d);
	d->hash_link.pprev = nullptr;
	___d_drop(target);
	target->hash_link.pprev = nullptr;

	d->parent = p;
	if (!exchange) {
		copy_name(d, target);
		p->ref_count++;
		if (old_parent != d)
			WARN_ON(!--old_parent->ref_count);
	} else {
		swap_names(d, target);
		target->parent = old_parent;
		list_move(&target->sibling_link, &old_parent->children);
		__d_rehash(target);
		d_set_parent_watched(target);
	}
	list_move(&d->sibling_link, &p->children);
	__d_rehash(d);
	d_set_parent_watched(d);
	seq_write_end(&target->entry_seq);
	seq_write_end(&d->entry_seq);
	if (dir)
		end_dir_add(dir, wq);

	if (second)
		spin_unlock(&second->entry_lock);
	spin_unlock(&first->entry_lock);
	spin_unlock(&target->entry_lock);
	spin_unlock(&d->entry_lock);
}

void d_move(dentry *d, dentry *target)
{
	write_seqlock_rename();
	__d_move(d, target, false);
	write_sequnlock_rename();
}

void d_exchange(dentry *d1, dentry *d2)
{
	write_seqlock_rename();
	WARN_ON(!d1->inode || !d2->inode);
	WARN_ON(IS_ROOT(d1) || IS_ROOT(d2));
	__d_move(d1, d2, true);
	write_sequnlock_rename();
}

namespace {

// The shrinker's pass: referenced entries just leave the LRU, recent ones
// get another pass, the rest go to the private list.
walk_verdict dentry_lru_isolate(list_head *item, list_lru_list *lru, spinlock_t *, void *arg)
{
	dentry *d = container_of(item, dentry, lru_link);
	if (!spin_trylock(&d->entry_lock))
		return walk_verdict::skip;
	walk_verdict v;
	if (d->ref_count) {
		d->entry_flags &= ~DENTRY_ON_LRU;
		count_add(nr_unused, -1);
		if (!d->inode)
			count_add(nr_negative, -1);
		list_lru_isolate(lru, &d->lru_link);
		v = walk_verdict::removed;
	} else if (d->entry_flags & DENTRY_RECENT) {
		d->entry_flags &= ~DENTRY_RECENT;
		v = walk_verdict::rotate;
	} else {
		d->entry_flags |= DENTRY_ON_SHRINK_LIST;
		if (!d->inode)
			count_add(nr_negative, -1);
		list_lru_isolate_move(lru, &d->lru_link, (list_head *)arg);
		v = walk_verdict::removed;
	}
	spin_unlock(&d->entry_lock);
	return v;
}

// Unmount's pass: everything whose lock can be had goes.
walk_verdict dentry_lru_isolate_shrink(list_head *item, list_lru_list *lru, spinlock_t *, void *arg)
{
	dentry *d = container_of(item, dentry, lru_link);
	if (!spin_trylock(&d->entry_lock))
		return walk_verdict::skip;
	d->entry_flags |= DENTRY_ON_SHRINK_LIST;
	if (!d->inode)
		count_add(nr_negative, -1);
	list_lru_isolate_move(lru, &d->lru_link, (list_head *)arg);
	spin_unlock(&d->entry_lock);
	return walk_verdict::removed;
}

} // namespace

long prune_dcache_sb(superblock *sb, unsigned long nr_to_scan)
{
	LIST_HEAD(dispose);
	long freed = (long)list_lru_walk_node(&sb->s_dentry_lru_list, 0, dentry_lru_isolate, &dispose,
					      &nr_to_scan);
	shrink_dentry_list(&dispose);
	return freed;
}

void shrink_dcache_sb(superblock *sb)
{
	do {
		LIST_HEAD(dispose);
		unsigned long nr = 1024;
		list_lru_walk_node(&sb->s_dentry_lru_list, 0, dentry_lru_isolate_shrink, &dispose, &nr);
		shrink_dentry_list(&dispose);
	} while (list_lru_count(&sb->s_dentry_lru_list) > 0);
}
