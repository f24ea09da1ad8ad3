// Host tests of the extent-node checks and the in-node searches: one good
// node per shape, then a table of single corruptions, each of which must
// give its own reason, error and reported block.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

#include "fs/ext4/csum.cc"
#include "fs/ext4/extents.cc"

namespace {

constexpr u32 kBlock = 1024;
constexpr u32 kSeed = 0x12345678;

// A tree block in memory: header, entries, tail.
struct node {
	alignas(4) u8 buf[kBlock] = {};
	extent_tree_header *eh() { return (extent_tree_header *)buf; }
	extent_leaf_entry *ex(int i) { return EXT_FIRST_EXTENT(eh()) + i; }
	extent_index_entry *ix(int i) { return EXT_FIRST_INDEX(eh()) + i; }
	void seal() { ((extent_tree_tail *)(buf + 12 + 12 * eh()->eh_max))->et_crc = ext4_extent_block_csum(kSeed, eh()); }
};

void header(node &n, u16 entries, u16 max, u16 depth)
{
	*n.eh() = {EXT4_EXT_MAGIC, entries, max, depth, 0};
}

void leaf(node &n, int i, u32 lblk, u16 len, u64 pblk)
{
	*n.ex(i) = {lblk, len, (u16)(pblk >> 32), (u32)pblk};
}

void index(node &n, int i, u32 lblk, u64 child)
{
	*n.ix(i) = {lblk, (u32)child, (u16)(child >> 32), 0};
}

// Blocks 100 .. 2^20 - 1 belong to data; anything else is metadata or beyond.
bool valid_range(const void *, u64 start, u32 count)
{
	return start >= 100 && start + count <= (1u << 20);
}

ext4_ext_check_ctx ctx(u16 tree_depth, bool csum = true)
{
	return {kBlock, tree_depth, csum, kSeed, valid_range, nullptr};
}

// A leaf block one level below an index root: three extents from 1000.
node good_leaf()
{
	node n;
	header(n, 3, ext4_ext_space_block(kBlock), 0);
	leaf(n, 0, 1000, 8, 200);
	leaf(n, 1, 1008, 0x8000 + 4, 300); // unwritten, starts where the first ends
	leaf(n, 2, 2000, 0x8000, 400);	  // 32768 initialized blocks
	n.seal();
	return n;
}

node good_index()
{
	node n;
	header(n, 3, ext4_ext_space_block(kBlock), 1);
	index(n, 0, 50, 500);
	index(n, 1, 51, 501);
	index(n, 2, 9000, 502);
	n.seal();
	return n;
}

} // namespace

TEST(ext4_ext_check, good_nodes_pass)
{
	node l = good_leaf(), i = good_index();
	auto c1 = ctx(1), c2 = ctx(2);
	EXPECT_EQ(0, ext4_ext_check_node(&c1, l.eh(), 0, 77, 1000).err);
	EXPECT_EQ(0, ext4_ext_check_node(&c2, i.eh(), 1, 77, 50).err);
	// The root: capacity 4, no tail, and its first key is not compared.
	node r;
	header(r, 2, 4, 0);
	leaf(r, 0, 5, 1, 100);
	leaf(r, 1, 6, 2, 101);
	auto c0 = ctx(0);
	EXPECT_EQ(0, ext4_ext_check_node(&c0, r.eh(), 0, 0, 12345).err);
	// An empty leaf root is a new file.
	header(r, 0, 4, 0);
	EXPECT_EQ(0, ext4_ext_check_node(&c0, r.eh(), 0, 0, 0).err);
	// An extent ending exactly at the last logical block passes.
	header(r, 1, 4, 0);
	leaf(r, 0, 0xFFFFFFFFu - 10, 10, 100);
	EXPECT_EQ(0, ext4_ext_check_node(&c0, r.eh(), 0, 0, 0).err);
}

TEST(ext4_ext_check, each_corruption_gives_its_reason)
{
	struct corruption {
		const char *what;
		bool index;	// start from the index node, else the leaf
		void (*spoil)(node &);
		int err;
		const char *reason;
		u64 pblk;	// reported block
		u32 lblk = 0;	// parent's key, 0: the node's own first key
	};
	const corruption cases[] = {
		{"bad magic", false, [](node &n) { n.eh()->eh_sig = 0xF30B; }, -EUCLEAN, "invalid magic", 77},
		{"wrong depth", false, [](node &n) { n.eh()->eh_depth = 1; }, -EUCLEAN, "unexpected eh_depth", 77},
		{"zero capacity", false, [](node &n) { n.eh()->eh_max = 0; }, -EUCLEAN, "invalid eh_max", 77},
		{"capacity above the block", false, [](node &n) { n.eh()->eh_max = 85; }, -EUCLEAN,
		 "too large eh_max", 77},
		{"more entries than room", false, [](node &n) { n.eh()->eh_entries = 85; n.eh()->eh_max = 84; },
		 -EUCLEAN, "invalid eh_entries", 77},
		{"empty index", true, [](node &n) { n.eh()->eh_entries = 0; }, -EUCLEAN,
		 "eh_entries is 0 but eh_depth is > 0", 77},
		{"first key differs from the parent's", false, [](node &n) { n.ex(0)->ee_block = 999; }, -EUCLEAN,
		 "invalid extent entries", 77},
		{"zero-length extent", false, [](node &n) { n.ex(1)->ee_len = 0; }, -EUCLEAN,
		 "invalid extent entries", 300},
		{"extent wrapping the logical space", false,
		 [](node &n) { n.ex(2)->ee_block = 0xFFFFFFF0u; }, -EUCLEAN, "invalid extent entries", 400},
		{"overlapping extents", false, [](node &n) { n.ex(1)->ee_block = 1007; }, -EUCLEAN,
		 "invalid extent entries", 300},
		{"extent on metadata", false, [](node &n) { n.ex(0)->ee_phys_lo = 10; }, -EUCLEAN,
		 "invalid extent entries", 10},
		{"extent past the volume", false, [](node &n) { n.ex(2)->ee_phys_hi = 1; }, -EUCLEAN,
		 "invalid extent entries", (1ull << 32) + 400},
		{"index key not increasing", true, [](node &n) { n.ix(1)->ei_block = 50; }, -EUCLEAN,
		 "invalid extent entries", 501},
		{"index child on metadata", true, [](node &n) { n.ix(2)->ei_child_lo = 3; }, -EUCLEAN,
		 "invalid extent entries", 3},
		{"index first key differs", true, [](node &n) { n.ix(0)->ei_block = 49; }, -EUCLEAN,
		 "invalid extent entries", 77, 50},
		{"checksum", false, [](node &n) { n.buf[12 + 12 * 84 - 1] ^= 1; }, -EBADMSG,
		 "extent tree corrupted", 77},
		{"checksum of an unused slot", true, [](node &n) { n.buf[12 + 12 * 50] ^= 0x80; }, -EBADMSG,
		 "extent tree corrupted", 77},
	};
	for (const corruption &c : cases) {
		node n = c.index ? good_index() : good_leaf();
		u32 key = c.lblk ? c.lblk : c.index ? 50 : 1000;
		int depth = c.index ? 1 : 0;
		c.spoil(n);
		auto cx = ctx(depth + 1);
		ext4_ext_check_result r = ext4_ext_check_node(&cx, n.eh(), depth, 77, key);
		EXPECT_EQ(c.err, r.err) << c.what;
		EXPECT_STREQ(c.reason, r.reason) << c.what;
		EXPECT_EQ(c.pblk, r.pblk) << c.what;
	}
}

TEST(ext4_ext_check, depth_beyond_any_tree_and_volumes_without_checksums)
{
	// An index node claiming depth 33 where 33 is expected.
	node n = good_index();
	n.eh()->eh_depth = 33;
	n.seal();
	auto c = ctx(40);
	ext4_ext_check_result r = ext4_ext_check_node(&c, n.eh(), 33, 9, 50);
	EXPECT_EQ(-EUCLEAN, r.err);
	EXPECT_STREQ("too large eh_depth", r.reason);
	EXPECT_EQ(84u, r.max);

	// Without metadata checksums the tail is not looked at.
	node l = good_leaf();
	l.buf[12 + 12 * 84] ^= 0xff;
	auto plain = ctx(1, false);
	EXPECT_EQ(0, ext4_ext_check_node(&plain, l.eh(), 0, 77, 1000).err);
	auto sum = ctx(1, true);
	EXPECT_EQ(-EBADMSG, ext4_ext_check_node(&sum, l.eh(), 0, 77, 1000).err);
}

TEST(ext4_ext_check, extent_length_encoding)
{
	struct {
		u16 raw;
		u32 len;
		bool unwritten;
	} const cases[] = {{1, 1, false}, {0x8000, 32768, false}, {0x8001, 1, true}, {0xFFFF, 32767, true}};
	for (auto c : cases) {
		extent_leaf_entry e = {0, c.raw, 0, 0};
		EXPECT_EQ(c.len, ext4_ext_get_actual_len(&e)) << c.raw;
		EXPECT_EQ(c.unwritten, ext4_ext_is_unwritten(&e)) << c.raw;
	}
}

TEST(ext4_ext_binsearch, finds_the_last_entry_not_above_the_block)
{
	// Every block from 0 to past the end, against nodes of 1..40 entries
	// with keys 10, 20, 30, ...: the answer is the last key <= block, or
	// the first entry before every key.
	for (u16 count = 1; count <= 40; count++) {
		node l, i;
		header(l, count, 84, 0);
		header(i, count, 84, 1);
		for (int k = 0; k < count; k++) {
			leaf(l, k, 10 * (k + 1), 5, 100 + k);
			index(i, k, 10 * (k + 1), 100 + k);
		}
		for (u32 block = 0; block <= 10u * count + 20; block++) {
			int want = block < 10 ? 0 : (int)(block / 10) - 1;
			if (want >= count)
				want = count - 1;
			EXPECT_EQ(l.ex(want), ext4_ext_binsearch(l.eh(), block)) << count << " " << block;
			EXPECT_EQ(i.ix(want), ext4_ext_binsearch_idx(i.eh(), block)) << count << " " << block;
		}
	}
	node empty;
	header(empty, 0, 4, 0);
	EXPECT_EQ(nullptr, ext4_ext_binsearch(empty.eh(), 7));
}
