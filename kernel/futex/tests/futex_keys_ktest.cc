// Futex keys and the hash table: which memory gives which kind of key (a
// private futex by address space and address without looking at the page,
// shared anonymous memory by address space, a shared file page by inode
// and page index whatever address maps it, a private file page written to
// by its anonymous copy), the checks of bad addresses, and a queued waiter
// found by a wake after the page behind its address was replaced.
//
// The test task adopts a fresh address space for each case, so its user
// addresses fault in like a process's.
#include <omvek/bitops.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/futex.h>
#include <omvek/init_syscalls.h>
#include <omvek/irqflags.h>
#include <omvek/ktest.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/mman.h>
#include <omvek/pagemap.h>
#include <omvek/percpu.h>
#include <omvek/sched.h>
#include <omvek/uaccess.h>
#include <asm/atomic64_32.h>
#include <asm/tlbflush.h>

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long at = 0x30000000;

// A fresh address space for the fixture's lifetime and two files of the
// boot root, removed afterwards.
struct key_fixture {
	mm_struct *mm = nullptr;
	mm_struct *saved = nullptr;
	file *f = nullptr, *g = nullptr;

	key_fixture()
	{
		mm = mm_alloc();
		f = open("/futex_key_a");
		g = open("/futex_key_b");
		if (!mm)
			return;
		unsigned long flags;
		local_irq_save(flags);
		saved = current->mm;
		current->mm = mm;
		current->active_mm = mm;
		switch_mm_irqs_off(nullptr, mm, current);
		local_irq_restore(flags);
	}
	~key_fixture()
	{
		if (mm) {
			unsigned long flags;
			local_irq_save(flags);
			current->mm = saved;
			current->active_mm = saved;
			switch_mm_irqs_off(nullptr, saved ? saved : &init_mm, current);
			local_irq_restore(flags);
			mmput(mm);
		}
		close(f, "/futex_key_a");
		close(g, "/futex_key_b");
	}
	static file *open(const char *name)
	{
		file *h = filp_open(name, O_RDWR | O_CREAT | O_TRUNC, 0600);
		if (IS_ERR(h))
			return nullptr;
		char zero[64] = {};
		loff_t pos = 2 * P - sizeof(zero);
		if (kernel_write(h, zero, sizeof(zero), &pos) != (ssize_t)sizeof(zero)) {
			fput(h);
			(void)init_unlink(name);
			return nullptr;
		}
		return h;
	}
	static void close(file *h, const char *name)
	{
		if (h) {
			fput(h);
			(void)init_unlink(name);
		}
	}
	bool ok() const { return mm && f && g; }

	unsigned long map(file *h, unsigned long addr, unsigned long prot, unsigned long flags, unsigned long pgoff = 0)
	{
		return vm_mmap_pgoff(h, addr, P, prot, flags | MAP_FIXED, pgoff);
	}
	u32 __user *word(unsigned long addr, unsigned long off = 0x10) { return (u32 __user *)(addr + off); }
};

constexpr unsigned long RW = PROT_READ | PROT_WRITE;

void private_keys_name_the_address_space_and_address(ktest *t)
{
	key_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	futex_key k;
	// Nothing is mapped there: a private key does not look at the page.
	KASSERT_EQ(t, get_futex_key(fx.word(at, 0x24), 0, &k, false), 0);
	KEXPECT_EQ(t, k.word[0], (u32)(unsigned long)fx.mm);
	KEXPECT_EQ(t, k.word[1], 0u);
	KEXPECT_EQ(t, k.word[2], (u32)at);
	KEXPECT_EQ(t, k.offset, 0x24u);
}

void shared_anonymous_memory_is_keyed_by_address_space(ktest *t)
{
	key_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	KASSERT_EQ(t, fx.map(nullptr, at, RW, MAP_PRIVATE | MAP_ANONYMOUS), at);
	futex_key k;
	KASSERT_EQ(t, get_futex_key(fx.word(at), FLAGS_SHARED, &k, false), 0);
	KEXPECT_EQ(t, k.word[0], (u32)(unsigned long)fx.mm);
	KEXPECT_EQ(t, k.word[2], (u32)at);
	KEXPECT_EQ(t, k.offset, 0x10u | FUT_OFF_MMSHARED);
	// Shared and private keys of one word differ.
	futex_key p;
	KASSERT_EQ(t, get_futex_key(fx.word(at), 0, &p, false), 0);
	KEXPECT_FALSE(t, futex_match(&k, &p));
}

void shared_file_pages_are_keyed_by_inode_and_index(ktest *t)
{
	key_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	// Page 1 of the file at two addresses: one futex.
	KASSERT_EQ(t, fx.map(fx.f, at, RW, MAP_SHARED, 1), at);
	KASSERT_EQ(t, fx.map(fx.f, at + 4 * P, PROT_READ, MAP_SHARED, 1), at + 4 * P);
	futex_key a, b;
	KASSERT_EQ(t, get_futex_key(fx.word(at), FLAGS_SHARED, &a, false), 0);
	KASSERT_EQ(t, get_futex_key(fx.word(at + 4 * P), FLAGS_SHARED, &b, false), 0);
	KEXPECT_TRUE(t, futex_match(&a, &b));
	KEXPECT_EQ(t, a.offset, 0x10u | FUT_OFF_INODE);
	KEXPECT_EQ(t, a.word[2], 1u);
	u64 seq = (u64)atomic64_read(&file_inode(fx.f)->futex_seq);
	KEXPECT_NE(t, seq, 0ull);
	KEXPECT_EQ(t, a.word[0], (u32)seq);
	KEXPECT_EQ(t, a.word[1], (u32)(seq >> 32));
	// Write access (PI futexes, the wake-op target) cannot be had through
	// the read-only mapping.
	KEXPECT_EQ(t, get_futex_key(fx.word(at + 4 * P), FLAGS_SHARED, &b, true), -EFAULT);
	KASSERT_EQ(t, get_futex_key(fx.word(at), FLAGS_SHARED, &b, true), 0);
	KEXPECT_TRUE(t, futex_match(&a, &b));
	// Another file: another number, never reused.
	KASSERT_EQ(t, fx.map(fx.g, at + 8 * P, RW, MAP_SHARED, 1), at + 8 * P);
	KASSERT_EQ(t, get_futex_key(fx.word(at + 8 * P), FLAGS_SHARED, &b, false), 0);
	KEXPECT_FALSE(t, futex_match(&a, &b));
	KEXPECT_TRUE(t, (u64)atomic64_read(&file_inode(fx.g)->futex_seq) > seq);
	// The number stays with the inode.
	KASSERT_EQ(t, get_futex_key(fx.word(at), FLAGS_SHARED, &b, false), 0);
	KEXPECT_TRUE(t, futex_match(&a, &b));
}

void private_file_mappings_key_their_copy(ktest *t)
{
	key_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	// Writable: the key is built on the private copy (address space).
	KASSERT_EQ(t, fx.map(fx.f, at, RW, MAP_PRIVATE), at);
	futex_key k;
	KASSERT_EQ(t, get_futex_key(fx.word(at), FLAGS_SHARED, &k, false), 0);
	KEXPECT_EQ(t, k.offset, 0x10u | FUT_OFF_MMSHARED);
	KEXPECT_EQ(t, k.word[0], (u32)(unsigned long)fx.mm);
	// Read-only: the file page itself, for read access; write access
	// cannot be had.
	KASSERT_EQ(t, fx.map(fx.f, at + P, PROT_READ, MAP_PRIVATE), at + P);
	KASSERT_EQ(t, get_futex_key(fx.word(at + P), FLAGS_SHARED, &k, false), 0);
	KEXPECT_EQ(t, k.offset, 0x10u | FUT_OFF_INODE);
	KEXPECT_EQ(t, get_futex_key(fx.word(at + P), FLAGS_SHARED, &k, true), -EFAULT);
	// Read-only anonymous memory never written: no page to key for a
	// waiter that could be woken through a writable copy.
	KASSERT_EQ(t, fx.map(nullptr, at + 2 * P, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS), at + 2 * P);
	KEXPECT_EQ(t, get_futex_key(fx.word(at + 2 * P), FLAGS_SHARED, &k, false), -EFAULT);
}

void bad_addresses_get_their_errors(ktest *t)
{
	key_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	KASSERT_EQ(t, fx.map(nullptr, at, RW, MAP_PRIVATE | MAP_ANONYMOUS), at);
	futex_key k;
	const struct {
		unsigned long addr;
		unsigned int flags;
		int want;
	} cases[] = {
		{at + 2, 0, -EINVAL},
		{at + 2, FLAGS_SHARED, -EINVAL},
		{0xc0000000ul, 0, -EFAULT},
		{0xbffffffeul, 0, -EINVAL},
		{0xfffffffcul, FLAGS_SHARED, -EFAULT},
		{at + P, FLAGS_SHARED, -EFAULT},	// unmapped
		{0xbffffffcul, 0, 0},			// the last word of user space
	};
	for (const auto &c : cases)
		KEXPECT_EQ(t, get_futex_key((u32 __user *)c.addr, c.flags, &k, false), c.want);
}

// A waiter queued by hand on the current task, as futex_wait would queue
// it; the wake must unqueue it and clear its lock pointer.
struct queued_waiter {
	futex_q q = {};
	explicit queued_waiter(const futex_key &key)
	{
		q.key = key;
		q.bitset = FUTEX_BITSET_MATCH_ANY;
		futex_hash_bucket *hb = futex_q_lock(&q);
		futex_queue(&q, hb);
	}
	~queued_waiter()
	{
		(void)futex_unqueue(&q);
		__set_current_state(TASK_RUNNING);
	}
	bool woken() const { return READ_ONCE(q.lock_ptr) == nullptr; }
};

void waiters_are_found_after_their_page_was_replaced(ktest *t)
{
	key_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	// Anonymous: the waiter queues, the address space is then forked (the
	// page becomes shared copy-on-write) and a write breaks the sharing,
	// giving the address a page of its own. The key names the address, so
	// the wake still finds the waiter.
	KASSERT_EQ(t, fx.map(nullptr, at, RW, MAP_PRIVATE | MAP_ANONYMOUS), at);
	KASSERT_EQ(t, put_user(1u, fx.word(at)), 0);
	futex_key k;
	KASSERT_EQ(t, get_futex_key(fx.word(at), FLAGS_SHARED, &k, false), 0);
	{
		queued_waiter w(k);
		mm_struct *copy = dup_mm(current, fx.mm);
		KASSERT_TRUE(t, copy);
		page *before = nullptr, *after = nullptr;
		KEXPECT_EQ(t, get_user_pages_fast(at, 1, FOLL_NOFAULT, &before), 1);
		KEXPECT_EQ(t, put_user(2u, fx.word(at)), 0);
		KEXPECT_EQ(t, get_user_pages_fast(at, 1, FOLL_NOFAULT, &after), 1);
		KEXPECT_TRUE(t, before && after && before != after);
		KEXPECT_EQ(t, futex_wake(fx.word(at), FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY), 1);
		KEXPECT_TRUE(t, w.woken());
		if (before)
			folio_put(page_folio(before));
		if (after)
			folio_put(page_folio(after));
		mmput(copy);
	}
	// The page replaced by a fresh mapping at the same address: the same.
	KASSERT_EQ(t, get_futex_key(fx.word(at), FLAGS_SHARED, &k, false), 0);
	{
		queued_waiter w(k);
		KASSERT_EQ(t, fx.map(nullptr, at, RW, MAP_PRIVATE | MAP_ANONYMOUS), at);
		KASSERT_EQ(t, put_user(2u, fx.word(at)), 0);
		KEXPECT_EQ(t, futex_wake(fx.word(at), FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY), 1);
		KEXPECT_TRUE(t, w.woken());
	}
	// A file page: the mapping moves to another address; the key names
	// the page of the file, so a wake through the new address finds it.
	KASSERT_EQ(t, fx.map(fx.f, at + P, RW, MAP_SHARED, 0), at + P);
	KASSERT_EQ(t, get_futex_key(fx.word(at + P), FLAGS_SHARED, &k, false), 0);
	{
		queued_waiter w(k);
		KASSERT_EQ(t, vm_munmap(at + P, P), 0);
		KASSERT_EQ(t, fx.map(fx.f, at + 6 * P, RW, MAP_SHARED, 0), at + 6 * P);
		// A private wake names another key.
		KEXPECT_EQ(t, futex_wake(fx.word(at + 6 * P), 0, 1, FUTEX_BITSET_MATCH_ANY), 0);
		KEXPECT_FALSE(t, w.woken());
		KEXPECT_EQ(t, futex_wake(fx.word(at + 6 * P), FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY), 1);
		KEXPECT_TRUE(t, w.woken());
	}
}

void hash_table_has_its_size(ktest *t)
{
	unsigned long want = roundup_pow_of_two(256ul * num_possible_cpus());
	KEXPECT_EQ(t, futex_hashmask + 1, want);
	KEXPECT_EQ(t, sizeof(futex_hash_bucket) % SMP_CACHE_BYTES, 0u);
	KEXPECT_EQ(t, (unsigned long)futex_queues % SMP_CACHE_BYTES, 0ul);
}

void wake_without_waiters_takes_no_lock(ktest *t)
{
	key_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	futex_key k;
	KASSERT_EQ(t, get_futex_key(fx.word(at), 0, &k, false), 0);
	futex_hash_bucket *hb = futex_hash(&k);
	// With the bucket lock held here, a wake that took it would never
	// return.
	spin_lock(&hb->lock);
	int ret = futex_wake(fx.word(at), 0, 1, FUTEX_BITSET_MATCH_ANY);
	spin_unlock(&hb->lock);
	KEXPECT_EQ(t, ret, 0);
}

} // namespace

KTEST_SUITE(futex_keys,
	KTEST_CASE(private_keys_name_the_address_space_and_address),
	KTEST_CASE(shared_anonymous_memory_is_keyed_by_address_space),
	KTEST_CASE(shared_file_pages_are_keyed_by_inode_and_index),
	KTEST_CASE(private_file_mappings_key_their_copy),
	KTEST_CASE(bad_addresses_get_their_errors),
	KTEST_CASE(waiters_are_found_after_their_page_was_replaced),
	KTEST_CASE(hash_table_has_its_size),
	KTEST_CASE(wake_without_waiters_takes_no_lock));
