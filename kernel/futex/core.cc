// The futex core: keys, the hash table of waiters, queueing and
// unqueueing, user-word access with faults disabled, and time-outs.
#include <omvek/futex.h>
#include <omvek/bitops.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/init.h>
#include <omvek/jhash.h>
#include <omvek/memblock.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/mutex.h>
#include <omvek/pagemap.h>
#include <omvek/percpu.h>
#include <omvek/rcupdate.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/sched/wake_q.h>
#include <omvek/hrtimer.h>
#include <omvek/uaccess.h>
#include <asm/atomic64_32.h>
#include <asm/futex.h>

futex_hash_bucket *futex_queues;
unsigned long futex_hashmask;

// ---- Keys -----------------------------------------------------------------

// Sequence numbers of inodes used as futex keys; never reused, so a key
// outlives the inode's memory without ever matching a newer inode.
static atomic64_t futex_inode_seq;

u64 get_inode_sequence_number(inode *inode)
{
	s64 old = atomic64_read(&inode->futex_seq);
	if (old)
		return (u64)old;
	for (;;) {
		s64 n = atomic64_inc_return(&futex_inode_seq);
		if (WARN_ON_ONCE(!n))
			continue;
		s64 expect = 0;
		// Concurrent first users agree on whichever number landed first.
		if (!atomic64_try_cmpxchg(&inode->futex_seq, &expect, n))
			return (u64)expect;
		return (u64)n;
	}
}

int get_futex_key(u32 __user *uaddr, unsigned int flags, futex_key *key, bool write)
{
	unsigned long address = (unsigned long)uaddr;
	mm_struct *mm = current->mm;
	*key = FUTEX_KEY_INIT;
	key->offset = address % PAGE_SIZE;
	if (unlikely(address % sizeof(u32)))
		return -EINVAL;
	if (unlikely(!futex_user_ok(uaddr)))
		return -EFAULT;
	address -= key->offset;

	// A private futex is named by the address space alone: no page
	// tables, no page records.
	if (!(flags & FLAGS_SHARED)) {
		key->word[0] = (u32)(unsigned long)mm;
		key->word[2] = (u32)address;
		return 0;
	}

	for (;;) {
		page *pg;
		bool ro = false;
		int err = get_user_pages_fast(address, 1, FOLL_WRITE, &pg);
		if (err < 0 && !write) {
			err = get_user_pages_fast(address, 1, 0, &pg);
			ro = true;
		}
		if (err < 0)
			return err;
		folio *f = page_folio(pg);
		address_space *mapping = READ_ONCE(f->mapping);

		if (unlikely(!mapping)) {
			// A shared-memory page on its way to or from swap has no
			// mapping for a moment; anything else cannot be keyed.
			folio_lock(f);
			bool again = READ_ONCE(f->mapping) != nullptr;
			folio_unlock(f);
			folio_put(f);
			if (again) {
				cond_resched();
				continue;
			}
			return -EFAULT;
		}

		if (PageAnon(f)) {
			// A private copy-on-write page that we could only read is
			// not the page a later writer will use.
			if (unlikely(ro)) {
				folio_put(f);
				return -EFAULT;
			}
			key->word[0] = (u32)(unsigned long)mm;
			key->word[2] = (u32)address;
			key->offset |= FUT_OFF_MMSHARED;
			folio_put(f);
			return 0;
		}

		rcu_read_lock();
		inode *in = READ_ONCE(f->mapping) == mapping ? mapping->owner_inode : nullptr;
		if (!in) {
			rcu_read_unlock();
			folio_put(f);
			cond_resched();
			continue;
		}
		u64 seq = get_inode_sequence_number(in);
		rcu_read_unlock();
		key->word[0] = (u32)seq;
		key->word[1] = (u32)(seq >> 32);
		key->word[2] = (u32)(f->index + (unsigned long)(pg - static_cast<page *>(f)));
		key->offset |= FUT_OFF_INODE;
		folio_put(f);
		return 0;
	}
}

// ---- Buckets and waiters ---------------------------------------------------

futex_hash_bucket *futex_hash(const futex_key *key)
{
	u32 hash = jhash2(key->word, 3, key->offset);
	return &futex_queues[hash & futex_hashmask];
}

futex_hash_bucket *futex_q_lock(futex_q *q)
{
	futex_hash_bucket *hb = futex_hash(&q->key);
	// Counted before the lock is taken: a waker that reads 0 may skip the
	// bucket because we will see its change of the user word under the
	// lock.
	futex_hb_waiters_inc(hb);
	q->lock_ptr = &hb->lock;
	spin_lock(&hb->lock);
	return hb;
}

void futex_q_unlock(futex_hash_bucket *hb)
{
	spin_unlock(&hb->lock);
	futex_hb_waiters_dec(hb);
}

void __futex_queue(futex_q *q, futex_hash_bucket *hb)
{
	// Real-time and deadline waiters by priority, all others in arrival
	// order.
	int prio = min(current->base_prio, MAX_RT_PRIO);
	plist_node_init(&q->list, prio);
	plist_add(&q->list, &hb->chain);
	q->task = current;
}

void futex_queue(futex_q *q, futex_hash_bucket *hb)
{
	__futex_queue(q, hb);
	spin_unlock(&hb->lock);
}

void __futex_unqueue(futex_q *q)
{
	if (WARN_ON_ONCE(!q->lock_ptr || plist_node_empty(&q->list)))
		return;
	futex_hash_bucket *hb = container_of(q->lock_ptr, futex_hash_bucket, lock);
	plist_del(&q->list, &hb->chain);
	futex_hb_waiters_dec(hb);
}

int futex_unqueue(futex_q *q)
{
	for (;;) {
		spinlock_t *lock_ptr = smp_load_acquire(&q->lock_ptr);
		if (!lock_ptr)
			return 0;
		spin_lock(lock_ptr);
		// A requeue may have moved the waiter to another bucket between
		// the read and the lock.
		if (unlikely(lock_ptr != q->lock_ptr)) {
			spin_unlock(lock_ptr);
			continue;
		}
		__futex_unqueue(q);
		BUG_ON(q->pi_state);
		spin_unlock(lock_ptr);
		return 1;
	}
}

futex_q *futex_top_waiter(futex_hash_bucket *hb, const futex_key *key)
{
	futex_q *q;
	plist_for_each_entry(q, &hb->chain, list)
		if (futex_match(&q->key, key))
			return q;
	return nullptr;
}

void futex_wake_mark(wake_q_head *wake_q, futex_q *q)
{
	task_struct *p = q->task;
	if (WARN(q->pi_state || q->rt_waiter, "refusing to wake PI futex\n"))
		return;
	get_task_struct(p);
	__futex_unqueue(q);
	// From this store on the waiter may return and free q: nothing
	// touches it afterwards.
	smp_store_release(&q->lock_ptr, nullptr);
	wake_q_add_safe(wake_q, p);
}

void double_lock_hb(futex_hash_bucket *hb1, futex_hash_bucket *hb2)
{
	if (hb1 > hb2) {
		futex_hash_bucket *t = hb1;
		hb1 = hb2;
		hb2 = t;
	}
	spin_lock(&hb1->lock);
	if (hb1 != hb2)
		spin_lock(&hb2->lock);
}

void double_unlock_hb(futex_hash_bucket *hb1, futex_hash_bucket *hb2)
{
	spin_unlock(&hb1->lock);
	if (hb1 != hb2)
		spin_unlock(&hb2->lock);
}

// ---- User words ------------------------------------------------------------

int futex_get_value_locked(u32 *dest, u32 __user *from)
{
	if (!futex_user_ok(from))
		return -EFAULT;
	pagefault_disable();
	int ret = __get_user(*dest, from);
	pagefault_enable();
	return ret ? -EFAULT : 0;
}

int futex_cmpxchg_value_locked(u32 *curval, u32 __user *uaddr, u32 uval, u32 newval)
{
	pagefault_disable();
	int ret = futex_atomic_cmpxchg_inatomic(curval, uaddr, uval, newval);
	pagefault_enable();
	return ret;
}

int fault_in_user_writeable(u32 __user *uaddr)
{
	if (!futex_user_ok(uaddr))
		return -EFAULT;
	page *pg;
	int ret = get_user_pages_fast((unsigned long)uaddr & PAGE_MASK, 1, FOLL_WRITE, &pg);
	if (ret < 0)
		return ret;
	folio_put(page_folio(pg));
	return 0;
}

hrtimer_sleeper *futex_setup_timer(ktime_t *time, hrtimer_sleeper *timeout, unsigned int flags, u64 range_ns)
{
	if (!time)
		return nullptr;
	hrtimer_init_sleeper(timeout, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC,
			     HRTIMER_MODE_ABS);
	// The slack saturates at the largest time.
	hrtimer_set_expires_range_ns(&timeout->timer, *time, range_ns);
	return timeout;
}

void futex_destroy_timer(hrtimer_sleeper *timeout)
{
	if (timeout)
		hrtimer_cancel(&timeout->timer);
}

// ---- Start-up --------------------------------------------------------------

// Sized for the processors the machine may have, allocated once.
static void __init futex_init(void)
{
	unsigned long size = roundup_pow_of_two(256ul * num_possible_cpus());
	unsigned int shift;
	futex_queues = (futex_hash_bucket *)alloc_large_system_hash("futex", sizeof(futex_hash_bucket), size, 0,
								   HASH_ZERO, &shift, nullptr, size, size);
	futex_hashmask = (1ul << shift) - 1;
	for (unsigned long i = 0; i <= futex_hashmask; i++) {
		atomic_set(&futex_queues[i].waiters, 0);
		plist_head_init(&futex_queues[i].chain);
		spin_lock_init(&futex_queues[i].lock);
	}
}

static int __init futex_core_init(void)
{
	futex_init();
	return 0;
}
core_initcall(futex_core_init);
