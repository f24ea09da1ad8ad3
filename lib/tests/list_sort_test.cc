#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include <omvek/list_sort.h>

namespace {

struct elem {
	list_head link;
	int key;
	int seq;
};

struct counter {
	long calls = 0;
	long self_calls = 0;
};

int cmp_key(void *priv, const list_head *a, const list_head *b)
{
	auto *c = (counter *)priv;
	c->calls++;
	if (a == b)
		c->self_calls++;
	return container_of(a, elem, link)->key - container_of(b, elem, link)->key;
}

// Builds a list from the keys, sorts it and checks the result against a
// stable sort, including the prev links and the closed circle.
void sort_and_check(const std::vector<int> &keys, counter *c)
{
	std::vector<elem> v(keys.size());
	LIST_HEAD(head);
	for (size_t i = 0; i < keys.size(); i++) {
		v[i].key = keys[i];
		v[i].seq = (int)i;
		list_add_tail(&v[i].link, &head);
	}
	list_sort(c, &head, cmp_key);

	std::vector<elem *> expect;
	for (auto &e : v)
		expect.push_back(&e);
	std::stable_sort(expect.begin(), expect.end(), [](elem *a, elem *b) { return a->key < b->key; });

	size_t i = 0;
	list_head *prev = &head;
	for (list_head *p = head.next; p != &head; prev = p, p = p->next, i++) {
		ASSERT_LT(i, expect.size());
		ASSERT_EQ(container_of(p, elem, link), expect[i]) << "position " << i << " of " << keys.size();
		ASSERT_EQ(p->prev, prev);
	}
	ASSERT_EQ(i, expect.size());
	ASSERT_EQ(head.prev, prev);
}

TEST(list_sort, empty_and_single_do_not_compare)
{
	counter c;
	sort_and_check({}, &c);
	sort_and_check({42}, &c);
	EXPECT_EQ(c.calls, 0);
}

TEST(list_sort, equal_keys_keep_input_order)
{
	counter c;
	sort_and_check(std::vector<int>(300, 7), &c);
	std::vector<int> few;
	for (int i = 0; i < 500; i++)
		few.push_back(i % 3);
	sort_and_check(few, &c);
}

TEST(list_sort, random_lengths_against_stable_sort)
{
	std::mt19937 rng(11);
	for (int n : {2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100, 255, 256, 257, 1000, 1025}) {
		std::vector<int> keys(n);
		for (auto &k : keys)
			k = rng() % (n / 2 + 1);
		counter c;
		sort_and_check(keys, &c);
		if (HasFatalFailure())
			return;
		// Merge sort: well within n log2 n comparisons.
		EXPECT_LE(c.calls, (long)(n * 11));
	}
	// Reverse-sorted input.
	std::vector<int> rev(777);
	for (int i = 0; i < 777; i++)
		rev[i] = 777 - i;
	counter c;
	sort_and_check(rev, &c);
}

TEST(list_sort, long_sorted_run_gives_comparator_a_chance_to_yield)
{
	std::vector<int> keys(1000);
	for (int i = 0; i < 1000; i++)
		keys[i] = i;
	counter c;
	sort_and_check(keys, &c);
	EXPECT_GE(c.self_calls, 1);
}

} // namespace
