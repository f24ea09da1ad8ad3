#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <omvek/errno.h>
#include <omvek/sbitmap.h>

#include "host_seq.h"
#include "host_support.h"
#include "host_work.h"

namespace {

struct queue_fixture {
	sbitmap_queue sbq;
	queue_fixture(unsigned depth, int shift = -1, bool rr = false)
	{
		EXPECT_EQ(0, sbitmap_queue_init_node(&sbq, depth, shift, rr, GFP_KERNEL, -1));
	}
	~queue_fixture() { sbitmap_queue_free(&sbq); }
};

std::string show(sbitmap_queue *sbq, bool bitmap)
{
	seq_file *m = host::seq_open_buffer();
	if (bitmap)
		sbitmap_bitmap_show(&sbq->sb, m);
	else
		sbitmap_queue_show(sbq, m);
	std::string s = host::seq_text(m);
	host::seq_close_buffer(m);
	return s;
}

} // namespace

TEST(sbitmap, geometry_and_wake_batch)
{
	struct {
		unsigned depth;
		unsigned shift, map_nr, last_bits, wake_batch;
	} cases[] = {
		{100, 4, 7, 4, 8}, {3, 5, 1, 3, 1}, {4, 0, 4, 1, 1}, {7, 0, 7, 1, 1}, {8, 1, 4, 2, 1},
		{16, 2, 4, 4, 2},  {32, 3, 4, 8, 4}, {64, 4, 4, 16, 8}, {127, 4, 8, 15, 8}, {128, 5, 4, 32, 8},
		{1000, 5, 32, 8, 8},
	};
	for (auto &c : cases) {
		queue_fixture f(c.depth);
		EXPECT_EQ(c.shift, f.sbq.sb.shift) << c.depth;
		EXPECT_EQ(c.map_nr, f.sbq.sb.map_nr) << c.depth;
		EXPECT_EQ(c.wake_batch, f.sbq.wake_batch) << c.depth;
		// Every tag is handed out exactly once, then -1.
		std::set<int> tags;
		for (unsigned i = 0; i < c.depth; i++)
			tags.insert(sbitmap_get(&f.sbq.sb));
		EXPECT_EQ(c.depth, tags.size()) << c.depth;
		EXPECT_EQ(0, *tags.begin());
		EXPECT_EQ((int)c.depth - 1, *tags.rbegin());
		EXPECT_EQ(-1, sbitmap_get(&f.sbq.sb));
		EXPECT_EQ(c.depth, sbitmap_weight(&f.sbq.sb));
		unsigned last = c.depth - ((c.map_nr - 1) << c.shift);
		EXPECT_EQ(c.last_bits, last);
	}

	queue_fixture f(100);
	sbitmap_queue_min_shallow_depth(&f.sbq, 2);
	EXPECT_EQ(1u, f.sbq.wake_batch);
	sbitmap_queue_recalculate_wake_batch(&f.sbq, 2);
	EXPECT_EQ(6u, f.sbq.wake_batch);
	sbitmap_queue_recalculate_wake_batch(&f.sbq, 0);
	EXPECT_EQ(8u, f.sbq.wake_batch);
}

TEST(sbitmap, init_errors)
{
	long live = host::live_objects();
	sbitmap sb;
	EXPECT_EQ(-EINVAL, sbitmap_init_node(&sb, 64, 6, GFP_KERNEL, -1, false, true));
	EXPECT_EQ(0, sbitmap_init_node(&sb, 0, -1, GFP_KERNEL, -1, false, true));
	EXPECT_EQ(nullptr, sb.map);
	host::clear_warnings();
	EXPECT_EQ(-1, sbitmap_get(&sb));
	sbitmap_free(&sb);
	// Without hints there is no allocation at all, with a warning once.
	ASSERT_EQ(0, sbitmap_init_node(&sb, 64, -1, GFP_KERNEL, -1, false, false));
	EXPECT_EQ(-1, sbitmap_get(&sb));
	EXPECT_EQ(-1, sbitmap_get(&sb));
	EXPECT_EQ(1u, host::warnings());
	sbitmap_free(&sb);

	for (long n = 0; n < 3; n++) {
		sbitmap_queue sbq;
		host::fail_alloc_after(n);
		EXPECT_EQ(-ENOMEM, sbitmap_queue_init_node(&sbq, 64, -1, false, GFP_KERNEL, -1)) << n;
		host::reset_alloc_stats();
		EXPECT_EQ(live, host::live_objects()) << n;
	}
}

TEST(sbitmap, freed_tags_wait_for_a_fold)
{
	queue_fixture f(8, 3); // one word of 8 bits
	sbitmap *sb = &f.sbq.sb;
	for (int want = 0; want < 3; want++)
		EXPECT_EQ(want, sbitmap_get(sb));
	sbitmap_queue_clear(&f.sbq, 1, 0);
	EXPECT_EQ(2u, sbitmap_weight(sb));
	EXPECT_TRUE(sbitmap_any_bit_set(sb));
	// Tag 1 is still in the word: the others go first.
	for (int want = 3; want < 8; want++)
		EXPECT_EQ(want, sbitmap_get(sb));
	EXPECT_EQ(1, sbitmap_get(sb));
	EXPECT_EQ(-1, sbitmap_get(sb));
	EXPECT_EQ(0u, sb->alloc_hint[0]);

	for (unsigned t = 0; t < 8; t++)
		sbitmap_queue_clear(&f.sbq, t, 0);
	EXPECT_FALSE(sbitmap_any_bit_set(sb));
	EXPECT_EQ(0u, sbitmap_weight(sb));
	// Freeing left the freeing processor's hint at the last tag.
	EXPECT_EQ(7u, sb->alloc_hint[0]);

	// A tag outside the map is refused instead of corrupting memory.
	host::clear_warnings();
	sbitmap_queue_clear(&f.sbq, 64, 0);
	EXPECT_EQ(1u, host::warnings());
}

TEST(sbitmap, round_robin_increases_and_wraps)
{
	queue_fixture f(8, -1, true);
	std::vector<int> seq;
	for (int i = 0; i < 16; i++) {
		int tag = sbitmap_get(&f.sbq.sb);
		ASSERT_GE(tag, 0);
		seq.push_back(tag);
		sbitmap_queue_clear(&f.sbq, tag, 0);
	}
	// Increasing, back to 0 once the hint would reach depth - 1. A freed
	// tag stays in its word until folded, so the second pass takes 7 in
	// place of the 6 it just returned.
	EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 4, 5, 7, 0, 1}), seq);
}

TEST(sbitmap, shallow_and_batch_allocation)
{
	queue_fixture f(64, 4); // four words of 16
	sbitmap_queue_min_shallow_depth(&f.sbq, 2);
	f.sbq.sb.alloc_hint[0] = 0;
	std::set<int> got;
	for (int i = 0; i < 8; i++) {
		int tag = sbitmap_queue_get_shallow(&f.sbq, 2);
		ASSERT_GE(tag, 0);
		EXPECT_LT(tag % 16, 2) << tag;
		got.insert(tag);
	}
	EXPECT_EQ(8u, got.size());
	EXPECT_EQ(-1, sbitmap_queue_get_shallow(&f.sbq, 2));
	host::clear_warnings();
	sbitmap_queue_get_shallow(&f.sbq, 1); // below the declared minimum
	EXPECT_EQ(1u, host::warnings());

	queue_fixture g(32, 5);
	g.sbq.sb.alloc_hint[0] = 0;
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(i, sbitmap_get(&g.sbq.sb));
	unsigned int offset = 99;
	EXPECT_EQ(0xful, __sbitmap_queue_get_batch(&g.sbq, 4, &offset));
	EXPECT_EQ(3u, offset);
	EXPECT_EQ(7u, sbitmap_weight(&g.sbq.sb));
	// The batch is freed straight into the word.
	int tags[] = {3, 4, 5, 6};
	sbitmap_queue_clear_batch(&g.sbq, 0, tags, 4);
	EXPECT_EQ(3u, sbitmap_weight(&g.sbq.sb));
	EXPECT_EQ(0ul, g.sbq.sb.map[0].cleared);
	// All 32 at once, then nothing.
	EXPECT_EQ(0xfffffff8ul >> 3, __sbitmap_queue_get_batch(&g.sbq, 29, &offset));
	EXPECT_EQ(0ul, __sbitmap_queue_get_batch(&g.sbq, 1, &offset));
	sbitmap_queue_clear_batch(&g.sbq, 0, tags, 0);
}

TEST(sbitmap, show_output)
{
	queue_fixture f(20);
	f.sbq.sb.map[0].word |= 1;     // tag 0
	f.sbq.sb.map[4].word |= 2;     // tag 17
	f.sbq.sb.map[1].word |= 1;     // tag 4, freed
	f.sbq.sb.map[1].cleared |= 1;
	EXPECT_EQ("00000000: 0100 02\n", show(&f.sbq, true));

	queue_fixture big(160, 5);
	for (int i = 0; i < 160; i += 3)
		big.sbq.sb.map[i / 32].word |= 1ul << (i % 32);
	EXPECT_EQ("00000000: 4992 2449 9224 4992 2449 9224 4992 2449\n"
		  "00000010: 9224 4992\n",
		  show(&big.sbq, true));

	queue_fixture empty(0);
	EXPECT_EQ("", show(&empty.sbq, true));

	queue_fixture q(16, 2, true);
	q.sbq.sb.map[0].word = 0x3;
	q.sbq.sb.map[0].cleared = 0x1;
	q.sbq.sb.alloc_hint[2] = 5;
	EXPECT_EQ("depth=16\nbusy=1\ncleared=1\nbits_per_word=4\nmap_nr=4\n"
		  "alloc_hint={0, 0, 5, 0}\nwake_batch=2\nwake_index=0\nws_active=0\n"
		  "ws={\n\t{.wait=inactive},\n\t{.wait=inactive},\n\t{.wait=inactive},\n"
		  "\t{.wait=inactive},\n\t{.wait=inactive},\n\t{.wait=inactive},\n"
		  "\t{.wait=inactive},\n\t{.wait=inactive},\n}\nround_robin=1\n"
		  "min_shallow_depth=4294967295\n",
		  show(&q.sbq, false));
}

namespace {
int woken_by_test;
int counting_wake(wait_entry *e, unsigned, int, void *)
{
	woken_by_test++;
	list_del_init(&e->entry);
	return 1;
}
} // namespace

TEST(sbitmap, batched_wake_ups)
{
	queue_fixture f(64); // wake_batch 8
	ASSERT_EQ(8u, f.sbq.wake_batch);

	// Without waiters frees are not even counted.
	sbitmap_queue_wake_up(&f.sbq, 20);
	EXPECT_EQ(0, atomic_read(&f.sbq.freed_count));

	// Twelve waiters spread over queues 2, 3 and 5.
	std::vector<sbitmap_waiter> w(12);
	int where[] = {2, 2, 2, 2, 3, 3, 5, 5, 5, 5, 5, 5};
	for (int i = 0; i < 12; i++) {
		w[i].sbq = nullptr;
		init_wait_entry(&w[i].wait, 0);
		w[i].wait.func = counting_wake;
		sbitmap_prepare_to_wait(&f.sbq, &f.sbq.ws[where[i]], &w[i], TASK_UNINTERRUPTIBLE);
	}
	EXPECT_EQ(12, atomic_read(&f.sbq.ws_active));
	atomic_set(&f.sbq.wake_index, 1);

	woken_by_test = 0;
	sbitmap_queue_wake_up(&f.sbq, 7);
	EXPECT_EQ(0, woken_by_test);
	sbitmap_queue_wake_up(&f.sbq, 1); // the eighth free releases a batch
	EXPECT_EQ(8, woken_by_test);
	// Queues 2 and 3 emptied, 2 of 6 taken from queue 5; next time the
	// search starts after queue 5.
	EXPECT_EQ(6, atomic_read(&f.sbq.wake_index));
	EXPECT_FALSE(waitqueue_active(&f.sbq.ws[2].wait));
	EXPECT_TRUE(waitqueue_active(&f.sbq.ws[5].wait));

	sbitmap_queue_wake_all(&f.sbq);
	EXPECT_EQ(9, woken_by_test); // one per non-empty queue
	for (auto &x : w)
		sbitmap_finish_wait(&f.sbq, &f.sbq.ws[0], &x);
	__set_current_state(TASK_RUNNING);
	EXPECT_EQ(0, atomic_read(&f.sbq.ws_active));

	// add/del registration counts once per waiter.
	sbitmap_waiter a = {};
	init_wait_entry(&a.wait, 0);
	sbitmap_add_wait_queue(&f.sbq, &f.sbq.ws[1], &a);
	sbitmap_add_wait_queue(&f.sbq, &f.sbq.ws[1], &a);
	EXPECT_EQ(1, atomic_read(&f.sbq.ws_active));
	sbitmap_del_wait_queue(&a);
	EXPECT_EQ(0, atomic_read(&f.sbq.ws_active));
	EXPECT_TRUE(list_empty(&a.wait.entry));
}

TEST(sbitmap, resize_folds_and_shrinks)
{
	queue_fixture f(64, 4);
	for (int i = 0; i < 64; i++)
		sbitmap_get(&f.sbq.sb);
	for (int t = 0; t < 64; t += 2)
		sbitmap_queue_clear(&f.sbq, t, 0);
	sbitmap_queue_resize(&f.sbq, 20);
	EXPECT_EQ(20u, f.sbq.sb.depth);
	EXPECT_EQ(2u, f.sbq.sb.map_nr);
	EXPECT_EQ(0ul, f.sbq.sb.map[0].cleared);
	EXPECT_EQ(2u, f.sbq.wake_batch);
	EXPECT_EQ(10u, sbitmap_weight(&f.sbq.sb));
	std::set<int> more;
	for (int tag; (tag = sbitmap_get(&f.sbq.sb)) >= 0;)
		more.insert(tag);
	EXPECT_EQ(10u, more.size());
	EXPECT_LT(*more.rbegin(), 20);
	sbitmap_queue_resize(&f.sbq, 64);
}

// Many users taking and returning tags, sleeping when none is left: every
// tag has one owner at a time and nobody sleeps for ever (the host
// scheduler aborts a sleep that is never woken).
TEST(sbitmap, many_users)
{
	constexpr int users = 8, rounds = 300, depth = 4;
	queue_fixture f(depth);
	ASSERT_EQ(1u, f.sbq.wake_batch);
	std::vector<std::atomic<int>> owner(depth);
	std::atomic<int> conflicts{0}, waits{0};
	atomic_t wait_index = ATOMIC_INIT(0);

	auto user = [&](int id) {
		for (int r = 0; r < rounds; r++) {
			int tag = __sbitmap_queue_get(&f.sbq);
			if (tag < 0) {
				DEFINE_SBQ_WAIT(wait);
				sbq_wait_state *ws = sbq_wait_ptr(&f.sbq, &wait_index);
				for (;;) {
					sbitmap_prepare_to_wait(&f.sbq, ws, &wait, TASK_UNINTERRUPTIBLE);
					tag = __sbitmap_queue_get(&f.sbq);
					if (tag >= 0)
						break;
					waits++;
					schedule();
				}
				sbitmap_finish_wait(&f.sbq, ws, &wait);
			}
			if (owner[tag].exchange(id + 1) != 0)
				conflicts++;
			std::this_thread::sleep_for(std::chrono::microseconds(50));
			owner[tag] = 0;
			sbitmap_queue_clear(&f.sbq, tag, 0);
		}
	};
	std::vector<std::thread> ts;
	for (int i = 0; i < users; i++)
		ts.emplace_back(user, i);
	for (auto &t : ts)
		t.join();
	EXPECT_EQ(0, conflicts.load());
	EXPECT_EQ(0u, sbitmap_weight(&f.sbq.sb));
	EXPECT_EQ(0, atomic_read(&f.sbq.ws_active));
	EXPECT_GT(waits.load(), 0);
}
