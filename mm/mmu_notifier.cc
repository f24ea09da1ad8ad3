// Secondary page-table users told about changes of an address space.
//
// stand-in(mm): subscriptions and the invalidate-range calls; no secondary
// MMU registers yet, so an address space's notifier state stays null.
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>

void mmu_notifier_release(mm_struct *mm)
{
	WARN_ON_ONCE(mm->notifier_state);
}
