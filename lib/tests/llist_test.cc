#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <omvek/gfp.h>
#include <omvek/llist.h>
#include <omvek/memregion.h>

namespace {

struct item {
	llist_link link;
	int id;
};

TEST(llist, push_take_and_reverse)
{
	LLIST_HEAD(head);
	item a{{}, 1}, b{{}, 2}, c{{}, 3};
	EXPECT_TRUE(llist_empty(&head));
	EXPECT_EQ(llist_del_first(&head), nullptr);
	EXPECT_TRUE(llist_add(&a.link, &head));
	EXPECT_FALSE(llist_add(&b.link, &head));
	EXPECT_FALSE(llist_add(&c.link, &head));

	llist_link *all = llist_del_all(&head);
	EXPECT_TRUE(llist_empty(&head));
	std::vector<int> ids;
	item *pos;
	llist_for_each_entry(pos, all, link)
		ids.push_back(pos->id);
	EXPECT_EQ(ids, (std::vector<int>{3, 2, 1}));

	ids.clear();
	llist_for_each_entry(pos, llist_reverse_order(all), link)
		ids.push_back(pos->id);
	EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
	EXPECT_EQ(llist_reverse_order(nullptr), nullptr);
}

TEST(llist, batch_and_pop)
{
	LLIST_HEAD(head);
	item a{{}, 1}, b{{}, 2}, c{{}, 3};
	llist_add(&a.link, &head);
	// A pre-linked chain b -> c goes on in one step.
	b.link.older = &c.link;
	EXPECT_FALSE(llist_add_batch(&b.link, &c.link, &head));
	std::vector<int> ids;
	while (llist_link *n = llist_del_first(&head))
		ids.push_back(llist_entry(n, item, link)->id);
	EXPECT_EQ(ids, (std::vector<int>{2, 3, 1}));

	// The safe walk lets the body re-push what it visits.
	llist_add(&a.link, &head);
	llist_add(&b.link, &head);
	LLIST_HEAD(other);
	item *pos, *n;
	int visited = 0;
	llist_for_each_entry_safe(pos, n, llist_del_all(&head), link) {
		EXPECT_EQ(n, visited == 0 ? &a : nullptr);
		llist_add(&pos->link, &other);
		visited++;
	}
	ids.clear();
	llist_for_each_entry(pos, llist_del_all(&other), link)
		ids.push_back(pos->id);
	EXPECT_EQ(ids, (std::vector<int>{1, 2}));
}

// Many producers push while one consumer pops and takes batches: every
// node comes out exactly once.
TEST(llist, concurrent_producers_one_consumer)
{
	constexpr int producers = 4, per = 3000;
	std::vector<item> items(producers * per);
	for (size_t i = 0; i < items.size(); i++)
		items[i].id = (int)i;
	LLIST_HEAD(head);
	std::atomic<int> done{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < producers; t++)
		threads.emplace_back([&, t] {
			for (int i = 0; i < per; i++)
				llist_add(&items[t * per + i].link, &head);
			done++;
		});
	std::vector<int> seen(items.size());
	auto consume = [&](llist_link *n) { seen[llist_entry(n, item, link)->id]++; };
	int round = 0;
	while (done < producers || !llist_empty(&head)) {
		if (round++ % 2) {
			if (llist_link *n = llist_del_first(&head))
				consume(n);
		} else {
			llist_link *n = llist_del_all(&head);
			while (n) {
				llist_link *next = n->older;
				consume(n);
				n = next;
			}
		}
	}
	for (auto &th : threads)
		th.join();
	for (size_t i = 0; i < seen.size(); i++)
		ASSERT_EQ(seen[i], 1) << "node " << i;
}

} // namespace


namespace {

TEST(memregion, lowest_free_id)
{
	int a = memregion_alloc(GFP_KERNEL), b = memregion_alloc(GFP_KERNEL);
	EXPECT_EQ(a, 0);
	EXPECT_EQ(b, 1);
	memregion_free(a);
	EXPECT_EQ(memregion_alloc(GFP_KERNEL), 0);
	memregion_free(0);
	memregion_free(1);
}

} // namespace
