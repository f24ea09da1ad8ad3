// Per-user counters of one user in one user namespace. Every count is
// charged at each level of the chain: the record, then the record of its
// namespace's owner in the parent namespace, and so on up to the initial
// namespace, so a limit set in an ancestor bounds all its descendants.
#include <omvek/user_namespace.h>
#include <omvek/bug.h>
#include <omvek/slab.h>
#include <omvek/spinlock.h>

#define UCOUNTS_HASHTABLE_BITS 10
#define UCOUNTS_MAX 0x7fffffffl

static hlist_head ucounts_hashtable[1 << UCOUNTS_HASHTABLE_BITS];
static DEFINE_SPINLOCK(ucounts_lock);

ucounts init_ucounts = {
	.node = {},
	.ns = &init_user_ns,
	.uid = GLOBAL_ROOT_UID,
	.count = ATOMIC_INIT(1),
	.ucount = {},
	.rlimit = {ATOMIC_INIT(1)},
};

static hlist_head *ucounts_hashentry(const user_namespace *ns, kuid_t uid)
{
	u32 key = ((u32)(unsigned long)ns + uid) * 0x61c88647u;
	return &ucounts_hashtable[key >> (32 - UCOUNTS_HASHTABLE_BITS)];
}

static ucounts *find_ucounts(const user_namespace *ns, kuid_t uid, hlist_head *head)
{
	for (hlist_node *n = head->first; n; n = n->next) {
		ucounts *uc = container_of(n, ucounts, node);
		if (uc->uid == uid && uc->ns == ns)
			return uc;
	}
	return nullptr;
}

void ucounts_init(void)
{
	unsigned long flags;
	spin_lock_irqsave(&ucounts_lock, flags);
	hlist_add_head(&init_ucounts.node, ucounts_hashentry(&init_user_ns, GLOBAL_ROOT_UID));
	spin_unlock_irqrestore(&ucounts_lock, flags);
}

ucounts *get_ucounts(ucounts *uc)
{
	if (atomic_inc_return(&uc->count) < 0) {
		put_ucounts(uc);
		return nullptr;
	}
	return uc;
}

// A reference on a found record; the lock is held. Null if it wrapped.
static ucounts *get_found_ucounts(ucounts *uc)
{
	if (atomic_inc_return(&uc->count) < 0) {
		atomic_dec(&uc->count);
		return nullptr;
	}
	return uc;
}

ucounts *alloc_ucounts(user_namespace *ns, kuid_t uid)
{
	hlist_head *head = ucounts_hashentry(ns, uid);
	unsigned long flags;
	spin_lock_irqsave(&ucounts_lock, flags);
	ucounts *uc = find_ucounts(ns, uid, head);
	if (uc) {
		uc = get_found_ucounts(uc);
		spin_unlock_irqrestore(&ucounts_lock, flags);
		return uc;
	}
	spin_unlock_irqrestore(&ucounts_lock, flags);

	ucounts *nu = (ucounts *)kzalloc(sizeof(*nu), GFP_KERNEL);
	if (!nu)
		return nullptr;
	nu->ns = ns;
	nu->uid = uid;
	atomic_set(&nu->count, 1);

	spin_lock_irqsave(&ucounts_lock, flags);
	uc = find_ucounts(ns, uid, head);
	if (uc) {
		uc = get_found_ucounts(uc);
		spin_unlock_irqrestore(&ucounts_lock, flags);
		kfree(nu);
		return uc;
	}
	hlist_add_head(&nu->node, head);
	get_user_ns(ns);
	spin_unlock_irqrestore(&ucounts_lock, flags);
	return nu;
}

void put_ucounts(ucounts *uc)
{
	unsigned long flags;
	spin_lock_irqsave(&ucounts_lock, flags);
	if (!atomic_dec_and_test(&uc->count)) {
		spin_unlock_irqrestore(&ucounts_lock, flags);
		return;
	}
	hlist_del_init(&uc->node);
	spin_unlock_irqrestore(&ucounts_lock, flags);
	if (WARN_ON_ONCE(uc == &init_ucounts))
		return;
	put_user_ns(uc->ns);
	kfree(uc);
}

static bool inc_below(atomic_t *v, long u)
{
	int c = atomic_read(v);
	do {
		if (c >= u)
			return false;
	} while (!atomic_try_cmpxchg(v, &c, c + 1));
	return true;
}

ucounts *inc_ucount(user_namespace *ns, kuid_t uid, enum ucount_type type)
{
	ucounts *uc = alloc_ucounts(ns, uid);
	if (!uc)
		return nullptr;
	ucounts *iter;
	for (iter = uc; iter; iter = iter->ns->owner_counts)
		if (!inc_below(&iter->ucount[type], iter->ns->ucount_max[type]))
			break;
	if (!iter)
		return uc;
	for (ucounts *bad = iter, *it = uc; it != bad; it = it->ns->owner_counts)
		atomic_dec(&it->ucount[type]);
	put_ucounts(uc);
	return nullptr;
}

void dec_ucount(ucounts *uc, enum ucount_type type)
{
	for (ucounts *iter = uc; iter; iter = iter->ns->owner_counts) {
		int c = atomic_read(&iter->ucount[type]);
		do {
			if (c <= 0) {
				WARN_ON_ONCE(1);
				break;
			}
		} while (!atomic_try_cmpxchg(&iter->ucount[type], &c, c - 1));
	}
	put_ucounts(uc);
}

long inc_rlimit_ucounts(ucounts *uc, enum rlimit_ucount_type type, long v)
{
	long ret = 0, max = UCOUNTS_MAX;
	for (ucounts *iter = uc; iter; iter = iter->ns->owner_counts) {
		long n = atomic_add_return((int)v, &iter->rlimit[type]);
		if (n < 0 || n > max)
			ret = UCOUNTS_MAX;
		else if (iter == uc)
			ret = n;
		max = iter->ns->rlimit_max[type];
	}
	return ret;
}

bool dec_rlimit_ucounts(ucounts *uc, enum rlimit_ucount_type type, long v)
{
	long own = -1;
	for (ucounts *iter = uc; iter; iter = iter->ns->owner_counts) {
		long dec = atomic_sub_return((int)v, &iter->rlimit[type]);
		WARN_ON_ONCE(dec < 0);
		if (iter == uc)
			own = dec;
	}
	return own == 0;
}

// Undoes the levels from uc up to (not including) last.
static void do_dec_rlimit_put_ucounts(ucounts *uc, ucounts *last, enum rlimit_ucount_type type)
{
	for (ucounts *iter = uc, *next; iter != last; iter = next) {
		next = iter->ns->owner_counts;
		long dec = atomic_sub_return(1, &iter->rlimit[type]);
		WARN_ON_ONCE(dec < 0);
		if (dec == 0)
			put_ucounts(iter);
	}
}

void dec_rlimit_put_ucounts(ucounts *uc, enum rlimit_ucount_type type)
{
	do_dec_rlimit_put_ucounts(uc, nullptr, type);
}

long inc_rlimit_get_ucounts(ucounts *uc, enum rlimit_ucount_type type, bool override_rlimit)
{
	long ret = 0, max = UCOUNTS_MAX;
	ucounts *iter;
	for (iter = uc; iter; iter = iter->ns->owner_counts) {
		long n = atomic_add_return(1, &iter->rlimit[type]);
		if (n < 0 || n > max)
			goto dec_unwind;
		if (iter == uc)
			ret = n;
		if (!override_rlimit)
			max = iter->ns->rlimit_max[type];
		// The first count of a level keeps its record alive.
		if (n != 1)
			continue;
		if (!get_ucounts(iter))
			goto dec_unwind;
	}
	return ret;
dec_unwind:
	WARN_ON_ONCE(atomic_sub_return(1, &iter->rlimit[type]) < 0);
	do_dec_rlimit_put_ucounts(uc, iter, type);
	return 0;
}

bool is_rlimit_overlimit(ucounts *uc, enum rlimit_ucount_type type, unsigned long rlimit)
{
	long max = rlimit > (unsigned long)UCOUNTS_MAX ? UCOUNTS_MAX : (long)rlimit;
	for (ucounts *iter = uc; iter; iter = iter->ns->owner_counts) {
		long val = get_rlimit_value(iter, type);
		if (val < 0 || val > max)
			return true;
		max = iter->ns->rlimit_max[type];
	}
	return false;
}
