// MMU notifiers: the registered notifiers of an address space and the hooks
// that page-table code calls around every change.
//
// Callbacks run under one global SRCU domain, so they may sleep; removal
// waits for a grace period before the notifier's memory may go.
//
// stand-in(mm): interval notifiers with their sequence protocol, counted
// notifiers (get/put) and mm_take_all_locks; registration relies on the
// write lock of mmap_lock alone, as reverse-map walks do not call
// notifiers yet.
#include <omvek/kernel.h>
#include <omvek/errno.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/mmu_notifier.h>
#include <omvek/printk.h>
#include <omvek/rculist.h>
#include <omvek/rwsem.h>
#include <omvek/slab.h>
#include <omvek/spinlock.h>
#include <omvek/srcu.h>

DEFINE_STATIC_SRCU(notifier_srcu);

struct mmu_notifier_subscriptions {
	list_head list;
	bool has_itree;
	spinlock_t lock;
	unsigned long invalidate_seq;
	unsigned long active_invalidate_ranges;
};

static mmu_notifier_subscriptions *subs_of(mm_struct *mm)
{
	return (mmu_notifier_subscriptions *)__atomic_load_n(&mm->notifier_state, __ATOMIC_ACQUIRE);
}

int __mmu_notifier_register(mmu_notifier *sub, mm_struct *mm)
{
	if (sub && sub->ops->arch_invalidate_secondary_tlbs &&
	    (sub->ops->invalidate_range_start || sub->ops->invalidate_range_end)) {
		WARN_ON_ONCE(1);
		return -EINVAL;
	}
	mmu_notifier_subscriptions *subs = subs_of(mm);
	if (!subs) {
		subs = (mmu_notifier_subscriptions *)kzalloc(sizeof(*subs), GFP_KERNEL);
		if (!subs)
			return -ENOMEM;
		INIT_LIST_HEAD(&subs->list);
		spin_lock_init(&subs->lock);
		subs->invalidate_seq = 2;
		__atomic_store_n(&mm->notifier_state, subs, __ATOMIC_RELEASE);
	}
	if (sub) {
		mmgrab(mm);
		sub->mm = mm;
		sub->users = 1;
		spin_lock_guard g(&subs->lock);
		list_add_rcu(&sub->link, &subs->list);
	} else {
		subs->has_itree = true;
	}
	return 0;
}

int mmu_notifier_register(mmu_notifier *sub, mm_struct *mm)
{
	down_write(&mm->mmap_lock);
	int ret = __mmu_notifier_register(sub, mm);
	up_write(&mm->mmap_lock);
	return ret;
}

void mmu_notifier_unregister(mmu_notifier *sub, mm_struct *mm)
{
	mmu_notifier_subscriptions *subs = subs_of(mm);
	bool listed;
	{
		spin_lock_guard g(&subs->lock);
		listed = !list_empty(&sub->link) && sub->link.next;
	}
	if (listed) {
		int idx = srcu_read_lock(&notifier_srcu);
		if (sub->ops->release)
			sub->ops->release(sub, mm);
		srcu_read_unlock(&notifier_srcu, idx);
		spin_lock_guard g(&subs->lock);
		list_del_rcu(&sub->link);
		INIT_LIST_HEAD(&sub->link);
	}
	synchronize_srcu(&notifier_srcu);
	mmdrop(mm);
}

void mmu_notifier_release(mm_struct *mm)
{
	mmu_notifier_subscriptions *subs = subs_of(mm);
	if (!subs)
		return;
	int idx = srcu_read_lock(&notifier_srcu);
	mmu_notifier *sub;
	list_for_each_entry_rcu(sub, &subs->list, link)
		if (sub->ops->release)
			sub->ops->release(sub, mm);
	{
		spin_lock_guard g(&subs->lock);
		while (!list_empty(&subs->list)) {
			sub = list_first_entry(&subs->list, mmu_notifier, link);
			list_del_rcu(&sub->link);
			INIT_LIST_HEAD(&sub->link);
		}
	}
	srcu_read_unlock(&notifier_srcu, idx);
	synchronize_srcu(&notifier_srcu);
}

void mmu_notifier_subscriptions_destroy(mm_struct *mm)
{
	mmu_notifier_subscriptions *subs = subs_of(mm);
	if (!subs)
		return;
	WARN_ON(!list_empty(&subs->list));
	kfree(subs);
	mm->notifier_state = nullptr;
}

int mmu_notifier_invalidate_range_start(const mmu_notifier_range *range)
{
	mmu_notifier_subscriptions *subs = subs_of(range->mm);
	if (!subs || list_empty(&subs->list))
		return 0;
	bool blockable = range->flags & MMU_NOTIFIER_RANGE_BLOCKABLE;
	int ret = 0;
	int idx = srcu_read_lock(&notifier_srcu);
	mmu_notifier *sub;
	list_for_each_entry_rcu(sub, &subs->list, link) {
		if (!sub->ops->invalidate_range_start)
			continue;
		int err = sub->ops->invalidate_range_start(sub, range);
		if (err) {
			pr_info("%pS callback failed with %d in %sblockable context.\n",
				(void *)sub->ops->invalidate_range_start, err, blockable ? "" : "non-");
			WARN_ON(blockable || err != -EAGAIN);
			WARN_ON(sub->ops->invalidate_range_end);
			ret = err;
		}
	}
	if (ret) {
		list_for_each_entry_rcu(sub, &subs->list, link)
			if (sub->ops->invalidate_range_end)
				sub->ops->invalidate_range_end(sub, range);
	}
	srcu_read_unlock(&notifier_srcu, idx);
	return ret;
}

void mmu_notifier_invalidate_range_end(const mmu_notifier_range *range)
{
	mmu_notifier_subscriptions *subs = subs_of(range->mm);
	if (!subs || list_empty(&subs->list))
		return;
	int idx = srcu_read_lock(&notifier_srcu);
	mmu_notifier *sub;
	list_for_each_entry_rcu(sub, &subs->list, link)
		if (sub->ops->invalidate_range_end)
			sub->ops->invalidate_range_end(sub, range);
	srcu_read_unlock(&notifier_srcu, idx);
}

void mmu_notifier_change_pte(mm_struct *mm, unsigned long address, u64 pte)
{
	mmu_notifier_subscriptions *subs = subs_of(mm);
	if (!subs || list_empty(&subs->list))
		return;
	int idx = srcu_read_lock(&notifier_srcu);
	mmu_notifier *sub;
	list_for_each_entry_rcu(sub, &subs->list, link)
		if (sub->ops->change_pte)
			sub->ops->change_pte(sub, mm, address, pte);
	srcu_read_unlock(&notifier_srcu, idx);
}

void mmu_notifier_arch_invalidate_secondary_tlbs(mm_struct *mm, unsigned long start, unsigned long end)
{
	mmu_notifier_subscriptions *subs = subs_of(mm);
	if (!subs || list_empty(&subs->list))
		return;
	int idx = srcu_read_lock(&notifier_srcu);
	mmu_notifier *sub;
	list_for_each_entry_rcu(sub, &subs->list, link)
		if (sub->ops->arch_invalidate_secondary_tlbs)
			sub->ops->arch_invalidate_secondary_tlbs(sub, mm, start, end);
	srcu_read_unlock(&notifier_srcu, idx);
}

static int young_hook(mm_struct *mm, unsigned long start, unsigned long end, bool flush)
{
	mmu_notifier_subscriptions *subs = subs_of(mm);
	if (!subs || list_empty(&subs->list))
		return 0;
	int young = 0;
	int idx = srcu_read_lock(&notifier_srcu);
	mmu_notifier *sub;
	list_for_each_entry_rcu(sub, &subs->list, link) {
		auto fn = flush ? sub->ops->clear_flush_young : sub->ops->clear_young;
		if (fn)
			young |= fn(sub, mm, start, end);
	}
	srcu_read_unlock(&notifier_srcu, idx);
	return young;
}

int mmu_notifier_clear_flush_young(mm_struct *mm, unsigned long start, unsigned long end)
{
	return young_hook(mm, start, end, true);
}

int mmu_notifier_clear_young(mm_struct *mm, unsigned long start, unsigned long end)
{
	return young_hook(mm, start, end, false);
}

int mmu_notifier_test_young(mm_struct *mm, unsigned long address)
{
	mmu_notifier_subscriptions *subs = subs_of(mm);
	if (!subs || list_empty(&subs->list))
		return 0;
	int young = 0;
	int idx = srcu_read_lock(&notifier_srcu);
	mmu_notifier *sub;
	list_for_each_entry_rcu(sub, &subs->list, link) {
		if (sub->ops->test_young) {
			young = sub->ops->test_young(sub, mm, address);
			if (young)
				break;
		}
	}
	srcu_read_unlock(&notifier_srcu, idx);
	return young;
}
