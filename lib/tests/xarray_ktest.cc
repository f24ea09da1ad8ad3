// In-kernel tests of the XArray on the kernel's own slab allocator: the
// growth and shrinking of the tree, dense, sparse and edge index sets,
// marks, and randomised operations compared with a plain model, with a
// structural check of every node along the way.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/string.h>
#include <omvek/bitops.h>
#include <omvek/sprintf.h>
#include <omvek/xarray.h>
#include <omvek/radix-tree.h>

namespace {

void *P(unsigned long n) { return (void *)(n << 2); }
void *V(unsigned long n) { return xa_mk_value(n); }

// Structural check: shifts, offsets, parent and owner links, slot and value
// counts, sibling runs, mark summaries up to the root, and a top node shrunk
// as far as it can be. Leaves the first fault in `err`.
struct checker {
	const xarray *xa;
	bool tracking;
	char err[160];

	void fail(const char *what, const radix_tree_node *n, unsigned int slot)
	{
		if (!err[0])
			snprintf(err, sizeof(err), "%s (node %p slot %u)", what, n, slot);
	}

	unsigned int node(const radix_tree_node *n, const radix_tree_node *parent, unsigned int offset,
			  unsigned int shift)
	{
		if (n->shift != shift)
			fail("wrong shift", n, 0);
		if (n->parent != parent)
			fail("wrong parent", n, 0);
		if (n->offset != offset)
			fail("wrong offset", n, 0);
		if (n->array != xa)
			fail("wrong owner", n, 0);
		unsigned int count = 0, values = 0, summary = 0;
		for (unsigned int i = 0; i < XA_CHUNK_SIZE; i++) {
			void *e = n->slots[i];
			bool bits[XA_MAX_MARKS];
			for (unsigned int m = 0; m < XA_MAX_MARKS; m++) {
				bits[m] = xa_node_mark_test(n, m, i);
				if (bits[m])
					summary |= 1u << m;
			}
			values += xa_is_value(e);
			if (!e) {
				for (unsigned int m = 0; m < XA_MAX_MARKS; m++) {
					bool free_mark = tracking && m == XA_FREE;
					if (bits[m] != free_mark)
						fail("empty slot with wrong marks", n, i);
				}
				continue;
			}
			count++;
			if (xa_is_node(e)) {
				if (!n->shift) {
					fail("leaf holds a node", n, i);
					continue;
				}
				unsigned int sub = node(xa_to_node(e), n, i, n->shift - XA_CHUNK_SHIFT);
				for (unsigned int m = 0; m < XA_MAX_MARKS; m++)
					if (bits[m] != !!(sub & (1u << m)))
						fail("mark differs from the subtree", n, i);
			} else if (xa_is_sibling(e)) {
				unsigned int first = xa_to_sibling(e);
				if (first >= i || !n->slots[first] || xa_is_sibling(n->slots[first]))
					fail("bad sibling", n, i);
			} else {
				if (xa_is_internal(e) && !xa_is_zero(e))
					fail("stray internal entry", n, i);
				if (tracking && bits[XA_FREE])
					fail("occupied slot marked free", n, i);
			}
		}
		if (count != n->count)
			fail("wrong count", n, count);
		if (values != n->value_count)
			fail("wrong value count", n, values);
		if (!count)
			fail("empty node in the tree", n, 0);
		return summary;
	}

	const char *run()
	{
		err[0] = '\0';
		void *head = xa->head;
		if (!xa_is_node(head)) {
			if (xa_is_internal(head) && !xa_is_zero(head))
				fail("internal entry in the head", nullptr, 0);
			return err;
		}
		const radix_tree_node *top = xa_to_node(head);
		unsigned int summary = node(top, nullptr, 0, top->shift);
		for (unsigned int m = 0; m < XA_MAX_MARKS; m++)
			if (!!(xa->flags & XA_MARK_ROOT(m)) != !!(summary & (1u << m)))
				fail("root mark differs from the tree", top, m);
		void *first = top->slots[0];
		if (top->count == 1 && first && (xa_is_node(first) || !top->shift))
			fail("top node not shrunk", top, 0);
		return err;
	}
};

const char *check(const xarray *xa)
{
	static checker c;
	c.xa = xa;
	c.tracking = xa->flags & XA_TRACK_FREE;
	return c.run();
}

#define KASSERT_SOUND(t, xa) do { if (!KEXPECT_STREQ(t, check(xa), "")) return; } while (0)

void grows_and_shrinks(ktest *t)
{
	DEFINE_XARRAY(xa);
	KEXPECT_TRUE(t, xa_store(&xa, 0, P(1), GFP_KERNEL) == nullptr);
	KEXPECT_TRUE(t, xa.head == P(1));
	xa_store(&xa, 1, P(2), GFP_KERNEL);
	KASSERT_TRUE(t, xa_is_node(xa.head));
	radix_tree_node *leaf = xa_to_node(xa.head);
	KEXPECT_EQ(t, leaf->shift, 0);
	KEXPECT_EQ(t, leaf->count, 2);
	xa_store(&xa, 64, V(3), GFP_KERNEL);
	radix_tree_node *top = xa_to_node(xa.head);
	KEXPECT_EQ(t, top->shift, 6);
	KEXPECT_TRUE(t, leaf->parent == top);
	KEXPECT_STREQ(t, check(&xa), "");
	KEXPECT_TRUE(t, xa_erase(&xa, 64) == V(3));
	KEXPECT_TRUE(t, xa_to_node(xa.head) == leaf);
	KEXPECT_STREQ(t, check(&xa), "");
	xa_erase(&xa, 1);
	KEXPECT_TRUE(t, xa.head == P(1));
	xa_erase(&xa, 0);
	KEXPECT_TRUE(t, xa.head == nullptr);
}

// Dense, sparse and edge index sets: stored, found, walked in order and
// erased from both ends towards the middle.
void index_sets(ktest *t)
{
	static unsigned long sets[3][64];
	static unsigned int lens[3];
	lens[0] = 64;
	for (unsigned int i = 0; i < 64; i++)
		sets[0][i] = i * 3;
	lens[1] = 0;
	for (unsigned int s = 0; s < 32; s++)
		sets[1][lens[1]++] = 1ul << s;
	static const unsigned long edges[] = {0, 63, 64, 4095, 4096, 0x7fffffff, 0x80000000,
					      0xffffffc0, 0xfffffffe, 0xffffffff};
	lens[2] = ARRAY_SIZE(edges);
	memcpy(sets[2], edges, sizeof(edges));

	for (unsigned int k = 0; k < 3; k++) {
		DEFINE_XARRAY(xa);
		for (unsigned int i = 0; i < lens[k]; i++)
			KEXPECT_TRUE(t, xa_store(&xa, sets[k][i], i % 3 ? P(i + 1) : V(i), GFP_KERNEL) == nullptr);
		KEXPECT_STREQ(t, check(&xa), "");
		for (unsigned int i = 0; i < lens[k]; i++) {
			KEXPECT_TRUE(t, xa_load(&xa, sets[k][i]) == (i % 3 ? P(i + 1) : V(i)));
			if (sets[k][i] && (i == 0 || sets[k][i - 1] != sets[k][i] - 1))
				KEXPECT_TRUE(t, xa_load(&xa, sets[k][i] - 1) == nullptr);
		}
		unsigned long index;
		void *entry;
		unsigned int seen = 0;
		xa_for_each(&xa, index, entry) {
			KEXPECT_EQ(t, index, sets[k][seen]);
			seen++;
		}
		KEXPECT_EQ(t, seen, lens[k]);
		for (unsigned int lo = 0, hi = lens[k]; lo < hi;) {
			unsigned int i = (lo + hi) % 2 ? lo++ : --hi;
			KEXPECT_TRUE(t, xa_erase(&xa, sets[k][i]) == (i % 3 ? P(i + 1) : V(i)));
			KASSERT_TRUE(t, !check(&xa)[0]);
		}
		KEXPECT_TRUE(t, xa.head == nullptr);
	}
}

void marks_propagate(ktest *t)
{
	DEFINE_XARRAY(xa);
	static const unsigned long indexes[] = {3, 70, 4100, 262144, 0x7fffffff, 0xffffffff};
	for (unsigned long i : indexes)
		xa_store(&xa, i, P(i & 0xffff ? i & 0xffff : 9), GFP_KERNEL);
	xa_set_mark(&xa, 4100, XA_MARK_1);
	xa_set_mark(&xa, 0xffffffff, XA_MARK_1);
	xa_set_mark(&xa, 70, XA_MARK_2);
	xa_set_mark(&xa, 5, XA_MARK_1);
	KEXPECT_STREQ(t, check(&xa), "");
	KEXPECT_TRUE(t, xa_marked(&xa, XA_MARK_1));
	KEXPECT_FALSE(t, xa_marked(&xa, XA_MARK_0));
	KEXPECT_FALSE(t, xa_get_mark(&xa, 5, XA_MARK_1));
	unsigned long index, found[4];
	unsigned int n = 0;
	void *entry;
	xa_for_each_marked(&xa, index, entry, XA_MARK_1) {
		if (n < 4)
			found[n] = index;
		n++;
	}
	KASSERT_EQ(t, n, 2);
	KEXPECT_EQ(t, found[0], 4100);
	KEXPECT_EQ(t, found[1], 0xffffffff);
	xa_clear_mark(&xa, 4100, XA_MARK_1);
	xa_erase(&xa, 0xffffffff);
	KEXPECT_FALSE(t, xa_marked(&xa, XA_MARK_1));
	KEXPECT_TRUE(t, xa_marked(&xa, XA_MARK_2));
	KEXPECT_STREQ(t, check(&xa), "");
	xa_destroy(&xa);
}

// Randomised operations over a fixed table of candidate indexes (dense
// low ones, a cluster, sparse ones and the top of the space), compared
// with a model that holds each candidate's entry and marks.
constexpr unsigned int nr_candidates = 192;
unsigned long candidates[nr_candidates];
struct model_slot {
	void *entry; // XA_ZERO for a reserved index
	unsigned int marks;
};
model_slot model[nr_candidates];

void make_candidates(ktest_rng &rng)
{
	unsigned int n = 0;
	for (unsigned long i = 0; i < 80; i++)
		candidates[n++] = i;
	for (unsigned long i = 0; i < 40; i++)
		candidates[n++] = 70000 + i * 3;
	for (unsigned long i = 0; i < 20; i++)
		candidates[n++] = 0xffffffff - i;
	while (n < nr_candidates)
		candidates[n++] = rng.next() | 0x100000;
	// Sorted and distinct, so that walks can be compared in order.
	for (unsigned int i = 1; i < n; i++)
		for (unsigned int j = i; j && candidates[j - 1] > candidates[j]; j--)
			swap(candidates[j - 1], candidates[j]);
	for (unsigned int i = 1; i < n; i++)
		if (candidates[i] == candidates[i - 1])
			candidates[i] = candidates[i - 1] + 1;
}

bool compare_with_model(ktest *t, xarray *xa)
{
	unsigned long index;
	void *entry;
	unsigned int c = 0;
	xa_for_each(xa, index, entry) {
		while (c < nr_candidates && (!model[c].entry || xa_is_zero(model[c].entry)))
			c++;
		if (!KEXPECT_TRUE(t, c < nr_candidates && candidates[c] == index && model[c].entry == entry))
			return false;
		c++;
	}
	while (c < nr_candidates && (!model[c].entry || xa_is_zero(model[c].entry)))
		c++;
	if (!KEXPECT_EQ(t, c, nr_candidates))
		return false;
	for (unsigned int m = 0; m < XA_MAX_MARKS; m++) {
		bool any = false;
		for (unsigned int i = 0; i < nr_candidates; i++)
			any |= model[i].entry && (model[i].marks >> m) & 1;
		if (!KEXPECT_EQ(t, any, xa_marked(xa, m)))
			return false;
	}
	return true;
}

void random_operations_match_model(ktest *t)
{
	ktest_rng rng{20240611};
	make_candidates(rng);
	memset(model, 0, sizeof(model));
	DEFINE_XARRAY(xa);
	unsigned long serial = 1;

	for (unsigned int op = 0; op < 5000 && !t->failed; op++) {
		unsigned int c = rng.below(nr_candidates);
		unsigned long index = candidates[c];
		void *cur = model[c].entry;
		void *seen = xa_is_zero(cur) ? nullptr : cur;
		unsigned int kind = rng.below(16);
		if (kind < 5) {
			void *entry = rng.below(2) ? P(serial++) : V(serial++);
			KASSERT_TRUE(t, xa_store(&xa, index, entry, GFP_KERNEL) == seen);
			model[c].entry = entry;
		} else if (kind < 9) {
			KASSERT_TRUE(t, xa_erase(&xa, index) == seen);
			model[c] = {nullptr, 0};
		} else if (kind < 10) {
			void *entry = rng.below(4) ? P(serial++) : nullptr;
			KASSERT_EQ(t, xa_insert(&xa, index, entry, GFP_KERNEL), cur ? -EBUSY : 0);
			if (!cur)
				model[c] = {entry ? entry : XA_ZERO, 0};
		} else if (kind < 11) {
			void *entry = P(serial++);
			void *old = rng.below(2) ? cur : P(1);
			KASSERT_TRUE(t, xa_cmpxchg(&xa, index, old, entry, GFP_KERNEL) == seen);
			if (old == cur)
				model[c].entry = entry;
		} else if (kind < 13) {
			xa_mark_t mark = rng.below(XA_MAX_MARKS);
			xa_set_mark(&xa, index, mark);
			if (cur)
				model[c].marks |= 1u << mark;
		} else if (kind < 14) {
			xa_mark_t mark = rng.below(XA_MAX_MARKS);
			xa_clear_mark(&xa, index, mark);
			model[c].marks &= ~(1u << mark);
		} else {
			KASSERT_TRUE(t, xa_load(&xa, index) == seen);
			unsigned long found = index;
			void *entry = xa_find(&xa, &found, ~0ul, XA_ANY);
			unsigned int m = c;
			while (m < nr_candidates && (!model[m].entry || xa_is_zero(model[m].entry)))
				m++;
			if (m == nr_candidates) {
				KASSERT_TRUE(t, entry == nullptr);
			} else {
				KASSERT_TRUE(t, entry == model[m].entry);
				KASSERT_EQ(t, found, candidates[m]);
			}
		}
		if (op % 100 == 0)
			KASSERT_SOUND(t, &xa);
		if (op % 500 == 0 && !compare_with_model(t, &xa))
			return;
	}
	KEXPECT_STREQ(t, check(&xa), "");
	compare_with_model(t, &xa);
	xa_destroy(&xa);
}

// xa_alloc hands out the lowest free id within the limit, compared with a
// bitmap of the ids in use.
void random_allocations_match_model(ktest *t)
{
	ktest_rng rng{77};
	static unsigned long used[4096 / BITS_PER_LONG];
	static const u32 modes[] = {XA_FLAGS_ALLOC, XA_FLAGS_ALLOC1};
	for (u32 flags : modes) {
		xarray xa;
		xa_init_flags(&xa, flags);
		memset(used, 0, sizeof(used));
		u32 first = flags & XA_ZERO_BUSY ? 1 : 0;
		for (unsigned int op = 0; op < 3000 && !t->failed; op++) {
			if (rng.below(3)) {
				u32 lo = rng.below(4) ? first : rng.below(3000);
				u32 hi = lo + rng.below(300);
				u32 want = max(lo, first);
				while (want <= hi && test_bit(want, used))
					want++;
				u32 id = 0;
				int err = xa_alloc(&xa, &id, rng.below(5) ? P(op + 1) : nullptr, XA_LIMIT(lo, hi),
						   GFP_KERNEL);
				if (want > hi) {
					KASSERT_EQ(t, err, -EBUSY);
				} else {
					KASSERT_EQ(t, err, 0);
					KASSERT_EQ(t, id, want);
					__set_bit(id, used);
				}
			} else {
				unsigned long id = find_next_bit(used, 4096, rng.below(3300));
				if (id >= 4096)
					id = find_first_bit(used, 4096);
				if (id < 4096) {
					xa_erase(&xa, id);
					__clear_bit(id, used);
				}
			}
			if (op % 250 == 0)
				KASSERT_SOUND(t, &xa);
		}
		KEXPECT_STREQ(t, check(&xa), "");
		xa_destroy(&xa);
	}
}

} // namespace

KTEST_SUITE(xarray,
	    KTEST_CASE(grows_and_shrinks),
	    KTEST_CASE(index_sets),
	    KTEST_CASE(marks_propagate),
	    KTEST_CASE(random_operations_match_model),
	    KTEST_CASE(random_allocations_match_model));
