// Secondary page-table users (device or guest translation caches) told
// about changes of an address space.
#pragma once

#include <omvek/types.h>
#include <omvek/list.h>

struct mm_struct;
struct mmu_notifier;

enum mmu_notifier_event {
	MN_UNMAP = 0,
	MN_CLEAR = 1,
	MN_PROTECT_REGION = 2,
	MN_PROTECT_PAGE = 3,
	MN_SOFT_DIRTY = 4,
	MN_RELEASE = 5,
	MN_MIGRATE = 6,
	MN_EXCLUSIVE = 7,
};

#define MMU_NOTIFIER_RANGE_BLOCKABLE 0x1u

struct mmu_notifier_range {
	mm_struct *mm;
	unsigned long start;
	unsigned long end;	// exclusive
	unsigned int flags;
	mmu_notifier_event event;
	void *owner;
};

struct mmu_notifier_ops {
	void (*release)(mmu_notifier *sub, mm_struct *mm);
	int (*clear_flush_young)(mmu_notifier *sub, mm_struct *mm, unsigned long start, unsigned long end);
	int (*clear_young)(mmu_notifier *sub, mm_struct *mm, unsigned long start, unsigned long end);
	int (*test_young)(mmu_notifier *sub, mm_struct *mm, unsigned long address);
	void (*change_pte)(mmu_notifier *sub, mm_struct *mm, unsigned long address, u64 pte);
	int (*invalidate_range_start)(mmu_notifier *sub, const mmu_notifier_range *range);
	void (*invalidate_range_end)(mmu_notifier *sub, const mmu_notifier_range *range);
	void (*arch_invalidate_secondary_tlbs)(mmu_notifier *sub, mm_struct *mm, unsigned long start,
					       unsigned long end);
	mmu_notifier *(*alloc_notifier)(mm_struct *mm);
	void (*free_notifier)(mmu_notifier *sub);
};

struct mmu_notifier {
	list_head link;
	const mmu_notifier_ops *ops;
	mm_struct *mm;
	unsigned int users;
};

[[nodiscard]] int mmu_notifier_register(mmu_notifier *sub, mm_struct *mm);
[[nodiscard]] int __mmu_notifier_register(mmu_notifier *sub, mm_struct *mm);
void mmu_notifier_unregister(mmu_notifier *sub, mm_struct *mm);

// Hooks of the page-table code; no-ops for an address space without
// notifiers.
[[nodiscard]] int mmu_notifier_invalidate_range_start(const mmu_notifier_range *range);
void mmu_notifier_invalidate_range_end(const mmu_notifier_range *range);
void mmu_notifier_change_pte(mm_struct *mm, unsigned long address, u64 pte);
void mmu_notifier_arch_invalidate_secondary_tlbs(mm_struct *mm, unsigned long start, unsigned long end);
int mmu_notifier_clear_flush_young(mm_struct *mm, unsigned long start, unsigned long end);
int mmu_notifier_clear_young(mm_struct *mm, unsigned long start, unsigned long end);
int mmu_notifier_test_young(mm_struct *mm, unsigned long address);
void mmu_notifier_release(mm_struct *mm);
void mmu_notifier_subscriptions_destroy(mm_struct *mm);
