// In-kernel tests of the IDR and IDA on the kernel's own slab allocator:
// lowest-free allocation with limits, cyclic allocation, and randomised
// operations compared with plain bitmaps and arrays.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/string.h>
#include <omvek/bitops.h>
#include <omvek/err.h>
#include <omvek/idr.h>

namespace {

void *P(unsigned long n) { return (void *)(n << 2); }

void lowest_free_id_and_limits(ktest *t)
{
	DEFINE_IDR(idr);
	for (int want = 0; want < 300; want++)
		KASSERT_EQ(t, idr_alloc(&idr, P(want + 1), 0, 0, GFP_KERNEL), want);
	KEXPECT_TRUE(t, idr_remove(&idr, 100) == P(101));
	KEXPECT_TRUE(t, idr_remove(&idr, 200) == P(201));
	KEXPECT_TRUE(t, idr_remove(&idr, 200) == nullptr);
	struct {
		int start, end, want;
	} cases[] = {
		{0, 0, 100},
		{150, 0, 200},
		{0, 0, 300},
		{5, 5, -ENOSPC},
		{10, 301, -ENOSPC},
		{10, 302, 301},
		{1 << 20, 0, 1 << 20},
		{0x7fffffff, 0, 0x7fffffff},
		{0x7fffffff, 0, -ENOSPC},
	};
	for (auto &c : cases)
		KEXPECT_EQ(t, idr_alloc(&idr, P(1000), c.start, c.end, GFP_KERNEL), c.want);
	KEXPECT_TRUE(t, idr_find(&idr, 100) == P(1000));
	KEXPECT_TRUE(t, idr_find(&idr, 302) == nullptr);
	idr_destroy(&idr);
	KEXPECT_TRUE(t, idr_is_empty(&idr));
}

void cyclic_allocation_wraps(ktest *t)
{
	DEFINE_IDR(idr);
	KEXPECT_EQ(t, idr_alloc_cyclic(&idr, P(1), 10, 14, GFP_KERNEL), 10);
	KEXPECT_EQ(t, idr_alloc_cyclic(&idr, P(2), 10, 14, GFP_KERNEL), 11);
	KEXPECT_EQ(t, idr_alloc_cyclic(&idr, P(3), 10, 14, GFP_KERNEL), 12);
	idr_remove(&idr, 11);
	KEXPECT_EQ(t, idr_alloc_cyclic(&idr, P(4), 10, 14, GFP_KERNEL), 13);
	KEXPECT_EQ(t, idr_alloc_cyclic(&idr, P(5), 10, 14, GFP_KERNEL), 11);
	KEXPECT_EQ(t, idr_alloc_cyclic(&idr, P(6), 10, 14, GFP_KERNEL), -ENOSPC);
	idr_destroy(&idr);
}

// Ids below a bound, each with the pointer it holds (null pointers hold
// their id too, hence the separate bitmap).
constexpr unsigned int id_space = 2048;
unsigned long id_used[id_space / BITS_PER_LONG];
void *id_ptr[id_space];

void idr_random_operations_match_model(ktest *t)
{
	ktest_rng rng{99};
	DEFINE_IDR(idr);
	memset(id_used, 0, sizeof(id_used));
	for (unsigned int op = 0; op < 4000 && !t->failed; op++) {
		unsigned int kind = rng.below(10);
		if (kind < 5) {
			int start = rng.below(id_space - 64);
			int end = rng.below(2) ? 0 : start + 1 + rng.below(50);
			void *ptr = rng.below(8) ? P(op + 1) : nullptr;
			int want = find_next_zero_bit(id_used, id_space, start);
			if (end > 0 && want >= end)
				want = -ENOSPC;
			if (want >= (int)id_space - 1)
				continue; // beyond the model
			KASSERT_EQ(t, idr_alloc(&idr, ptr, start, end, GFP_KERNEL), want);
			if (want >= 0) {
				__set_bit(want, id_used);
				id_ptr[want] = ptr;
			}
		} else if (kind < 8) {
			unsigned long id = find_next_bit(id_used, id_space, rng.below(id_space));
			if (id >= id_space)
				id = find_first_bit(id_used, id_space);
			if (id >= id_space)
				continue;
			KASSERT_TRUE(t, idr_remove(&idr, id) == id_ptr[id]);
			__clear_bit(id, id_used);
		} else if (kind < 9) {
			unsigned long id = find_first_bit(id_used, id_space);
			if (id >= id_space)
				continue;
			void *ptr = P(op + 7);
			KASSERT_TRUE(t, idr_replace(&idr, ptr, id) == id_ptr[id]);
			id_ptr[id] = ptr;
		} else {
			int id = rng.below(id_space);
			KASSERT_TRUE(t, idr_find(&idr, id) == (test_bit(id, id_used) ? id_ptr[id] : nullptr));
			int next = id;
			void *entry = idr_get_next(&idr, &next);
			unsigned long m = id;
			while ((m = find_next_bit(id_used, id_space, m)) < id_space && !id_ptr[m])
				m++;
			if (m >= id_space) {
				KASSERT_TRUE(t, entry == nullptr);
			} else {
				KASSERT_TRUE(t, entry == id_ptr[m]);
				KASSERT_EQ(t, next, (int)m);
			}
		}
	}
	unsigned long id;
	for_each_set_bit(id, id_used, id_space)
		KASSERT_TRUE(t, idr_remove(&idr, id) == id_ptr[id]);
	KEXPECT_TRUE(t, idr_is_empty(&idr));
}

void ida_random_operations_match_model(ktest *t)
{
	ktest_rng rng{5};
	DEFINE_IDA(ida);
	constexpr unsigned int space = 8192;
	static unsigned long used[space / BITS_PER_LONG];
	memset(used, 0, sizeof(used));
	for (unsigned int op = 0; op < 4000 && !t->failed; op++) {
		if (rng.below(5) < 3) {
			unsigned int min = rng.below(4) ? rng.below(3000) : rng.below(6000);
			unsigned int max = rng.below(3) ? space - 1 : min + rng.below(2100);
			if (max >= space)
				max = space - 1;
			unsigned int want = find_next_zero_bit(used, space, min);
			int got = ida_alloc_range(&ida, min, max, GFP_KERNEL);
			if (want > max) {
				KASSERT_EQ(t, got, -ENOSPC);
			} else {
				KASSERT_EQ(t, got, (int)want);
				__set_bit(want, used);
			}
		} else {
			unsigned long id = find_next_bit(used, space, rng.below(space));
			if (id >= space)
				id = find_first_bit(used, space);
			if (id < space) {
				ida_free(&ida, id);
				__clear_bit(id, used);
			}
		}
	}
	ida_destroy(&ida);
	KEXPECT_TRUE(t, ida_is_empty(&ida));
}

} // namespace

KTEST_SUITE(idr,
	    KTEST_CASE(lowest_free_id_and_limits),
	    KTEST_CASE(cyclic_allocation_wraps),
	    KTEST_CASE(idr_random_operations_match_model),
	    KTEST_CASE(ida_random_operations_match_model));
