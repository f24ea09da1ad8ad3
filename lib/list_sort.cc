// Bottom-up merge sort of a circular list: balanced merges without
// recursion or extra memory, the pending sublists threaded through the
// elements' prev links.
#include <omvek/kernel.h>
#include <omvek/list_sort.h>

namespace {

// Merges two null-terminated sorted lists (through ->next only); on ties
// the element of `a`, the older sublist, comes first.
list_head *merge(void *priv, list_cmp_func_t cmp, list_head *a, list_head *b)
{
	list_head *head, **tail = &head;

	for (;;) {
		if (cmp(priv, a, b) <= 0) {
			*tail = a;
			tail = &a->next;
			a = a->next;
			if (!a) {
				*tail = b;
				break;
			}
		} else {
			*tail = b;
			tail = &b->next;
			b = b->next;
			if (!b) {
				*tail = a;
				break;
			}
		}
	}
	return head;
}

// The last merge, which also restores the prev links and closes the
// circle through `head`.
void merge_final(void *priv, list_cmp_func_t cmp, list_head *head, list_head *a, list_head *b)
{
	list_head *tail = head;
	u8 count = 0;

	for (;;) {
		if (cmp(priv, a, b) <= 0) {
			tail->next = a;
			a->prev = tail;
			tail = a;
			a = a->next;
			if (!a)
				break;
		} else {
			tail->next = b;
			b->prev = tail;
			tail = b;
			b = b->next;
			if (!b) {
				b = a;
				break;
			}
		}
	}

	// Append the rest of the other list. No comparisons are needed, but
	// one every 256 elements (on the element itself) gives a comparison
	// function that yields the processor its chance on long sorted runs.
	tail->next = b;
	do {
		if (unlikely(!++count))
			cmp(priv, b, b);
		b->prev = tail;
		tail = b;
		b = b->next;
	} while (b);

	tail->next = head;
	head->prev = tail;
}

} // namespace

// Sorts the list at `head` into non-decreasing order by `cmp`, stably;
// `priv` is passed through. Lists of 0 or 1 elements are left alone.
void list_sort(void *priv, list_head *head, list_cmp_func_t cmp)
{
	list_head *list = head->next, *pending = nullptr;
	size_t count = 0; // elements moved to pending so far

	if (list == head->prev)
		return;

	head->prev->next = nullptr;

	// Pending holds sorted sublists of power-of-two sizes, newest first,
	// at most two of each size. Adding element number count merges the
	// two sublists of size 2^k exactly when count reaches an odd
	// multiple of 2^k, which keeps every merge balanced.
	do {
		size_t bits;
		list_head **tail = &pending;

		// Step over one pending sublist per trailing one bit of count.
		for (bits = count; bits & 1; bits >>= 1)
			tail = &(*tail)->prev;
		if (likely(bits)) {
			list_head *a = *tail, *b = a->prev;
			a = merge(priv, cmp, b, a);
			a->prev = b->prev;
			*tail = a;
		}

		list->prev = pending;
		pending = list;
		list = list->next;
		pending->next = nullptr;
		count++;
	} while (list);

	// Merge what is pending, newest to oldest.
	list = pending;
	pending = pending->prev;
	for (;;) {
		list_head *next = pending->prev;
		if (!next)
			break;
		list = merge(priv, cmp, pending, list);
		pending = next;
	}
	merge_final(priv, cmp, head, pending, list);
}
