// Reports for the list checks done inline before every list insertion and
// removal. A check that fails here leaves the list untouched: following a
// corrupted link would only spread the damage.
#include <omvek/kernel.h>
#include <omvek/list.h>

// Returns true when `n` may be linked between `prev` and `next`; otherwise
// warns with the first problem found and returns false.
bool __list_add_valid_or_report(list_head *n, list_head *prev, list_head *next)
{
	if (WARN(!prev, "list_add corruption. prev is NULL.\n"))
		return false;
	if (WARN(!next, "list_add corruption. next is NULL.\n"))
		return false;
	if (WARN(next->prev != prev,
		 "list_add corruption. next->prev should be prev (%px), but was %px. (next=%px).\n",
		 prev, next->prev, next))
		return false;
	if (WARN(prev->next != next,
		 "list_add corruption. prev->next should be next (%px), but was %px. (prev=%px).\n",
		 next, prev->next, prev))
		return false;
	if (WARN(n == prev || n == next, "list_add double add: new=%px, prev=%px, next=%px.\n", n,
		 prev, next))
		return false;
	return true;
}

// Returns true when `entry` may be unlinked from its neighbours; otherwise
// warns with the first problem found and returns false.
bool __list_del_entry_valid_or_report(list_head *entry)
{
	list_head *prev = entry->prev, *next = entry->next;

	if (WARN(!next, "list_del corruption, %px->next is NULL\n", entry))
		return false;
	if (WARN(!prev, "list_del corruption, %px->prev is NULL\n", entry))
		return false;
	if (WARN(next == LIST_POISON1, "list_del corruption, %px->next is LIST_POISON1 (%px)\n", entry,
		 LIST_POISON1))
		return false;
	if (WARN(prev == LIST_POISON2, "list_del corruption, %px->prev is LIST_POISON2 (%px)\n", entry,
		 LIST_POISON2))
		return false;
	if (WARN(prev->next != entry,
		 "list_del corruption. prev->next should be %px, but was %px. (prev=%px)\n", entry,
		 prev->next, prev))
		return false;
	if (WARN(next->prev != entry,
		 "list_del corruption. next->prev should be %px, but was %px. (next=%px)\n", entry,
		 next->prev, next))
		return false;
	return true;
}
