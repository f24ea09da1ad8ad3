// The extent status cache: merging and splitting against a table of
// insertions and removals, lookups with the referenced bit, cache-only
// insertion, delayed clusters and pending reservations, and the shrinker's
// second chance, its sparing of delayed and preloaded entries and its
// report.
#include <omvek/ktest.h>
#include <omvek/bitops.h>
#include <omvek/errno.h>
#include <omvek/fault-inject.h>
#include <omvek/fs.h>
#include <omvek/sched.h>
#include <omvek/printk.h>
#include <omvek/seq_file.h>
#include <omvek/shrinker.h>
#include <omvek/slab.h>
#include <omvek/string.h>

#include "../ext4.h"

namespace {

// One mounted-looking volume with its shrinker, and inodes on it.
struct es_volume {
	struct parts {
		superblock sb;
		ext4_sb_info sbi;
	} *p = nullptr;
	ext4_sb_info *sbi = nullptr;
	bool ok = false;
	es_volume(u32 cluster_bits = 0)
	{
		p = static_cast<parts *>(kzalloc(sizeof(parts), GFP_KERNEL));
		if (!p)
			return;
		sbi = &p->sbi;
		strscpy(p->sb.s_ident, "vdes", sizeof(p->sb.s_ident));
		p->sb.s_fs_private = sbi;
		sbi->vfs_sb = &p->sb;
		sbi->cluster_bits = cluster_bits;
		sbi->mount_opts = EXT4_MOUNT_DELALLOC;
		ok = percpu_counter_init(&sbi->s_dirtyclusters_counter, 0, GFP_KERNEL) == 0;
		if (ok && ext4_es_register_shrinker(sbi)) {
			percpu_counter_destroy(&sbi->s_dirtyclusters_counter);
			ok = false;
		}
	}
	~es_volume()
	{
		if (ok) {
			ext4_es_unregister_shrinker(sbi);
			percpu_counter_destroy(&sbi->s_dirtyclusters_counter);
		}
		kfree(p);
	}
};

struct es_inode {
	ext4_incore_inode *ei = nullptr;
	inode *vi = nullptr;
	es_inode(es_volume &v, unsigned long ino)
	{
		ei = static_cast<ext4_incore_inode *>(kzalloc(sizeof(*ei), GFP_KERNEL));
		if (!ei)
			return;
		ext4_es_init_tree(ei);
		ext4_init_pending_tree(ei);
		vi = &ei->vfs_inode;
		vi->sb = v.sbi->vfs_sb;
		vi->ino = ino;
	}
	~es_inode()
	{
		if (!ei)
			return;
		// Delayed entries go too: the inode is going away. What they
		// held is not the case's business any more.
		ei->i_reserved_data_blocks = 0x7fffffff;
		ext4_es_remove_extent(vi, 0, 0xFFFFFFFFu);
		for (u32 b = 0; b < 64; b++)
			ext4_remove_pending(vi, b);
		kfree(ei);
	}
};

struct want {
	u32 start, count;
	u64 pblk;
	u32 status;
};

// Whether the inode's entries are exactly these, in order.
bool entries_are(ktest *t, es_inode &n, const want *w, unsigned int count)
{
	unsigned int i = 0;
	for (rbtree_node *node = rb_first(&n.ei->es_root); node; node = rb_next(node), i++) {
		extent_status *es = rb_entry(node, extent_status, rb_node);
		if (i >= count) {
			ktest_fail(t, __FILE__, __LINE__, "extra entry [%u +%u]", es->es_start, es->es_count);
			return false;
		}
		u32 status = ext4_es_type(es);
		bool ok = es->es_start == w[i].start && es->es_count == w[i].count && status == w[i].status &&
			  (!(status & (EXTENT_STATUS_WRITTEN | EXTENT_STATUS_UNWRITTEN)) || ext4_es_pblock(es) == w[i].pblk);
		if (!ok) {
			ktest_fail(t, __FILE__, __LINE__, "entry %u is [%u +%u] %#x @%llu, want [%u +%u] %#x @%llu", i,
				   es->es_start, es->es_count, status, ext4_es_pblock(es), w[i].start, w[i].count,
				   w[i].status, w[i].pblk);
			return false;
		}
	}
	if (i != count) {
		ktest_fail(t, __FILE__, __LINE__, "%u entries, want %u", i, count);
		return false;
	}
	t->checks++;
	return n.ei->es_count_all == count;
}

constexpr u32 W = EXTENT_STATUS_WRITTEN, U = EXTENT_STATUS_UNWRITTEN, D = EXTENT_STATUS_DELAYED,
	      H = EXTENT_STATUS_HOLE;

struct op {
	bool remove;
	u32 lblk, len;
	u64 pblk;
	u32 status;
};

void tc_merge_and_split_table(ktest *t)
{
	struct row {
		const char *what;
		op ops[4];
		unsigned int nops;
		want result[4];
		unsigned int nresult;
	};
	static const row rows[] = {
		{"contiguous written ranges merge", {{0, 10, 10, 1000, W}, {0, 20, 10, 1010, W}}, 2,
		 {{10, 20, 1000, W}}, 1},
		{"a physical gap keeps them apart", {{0, 10, 10, 1000, W}, {0, 20, 10, 1011, W}}, 2,
		 {{10, 10, 1000, W}, {20, 10, 1011, W}}, 2},
		{"merging in front takes the new start", {{0, 20, 10, 1010, W}, {0, 10, 10, 1000, W}}, 2,
		 {{10, 20, 1000, W}}, 1},
		{"filling a gap joins three", {{0, 0, 10, 100, W}, {0, 20, 10, 120, W}, {0, 10, 10, 110, W}}, 3,
		 {{0, 30, 100, W}}, 1},
		{"holes merge", {{0, 0, 5, 0, H}, {0, 5, 5, 0, H}}, 2, {{0, 10, 0, H}}, 1},
		{"delayed blocks merge", {{0, 7, 1, 0, D}, {0, 8, 1, 0, D}, {0, 6, 1, 0, D}}, 3, {{6, 3, 0, D}}, 1},
		{"written and unwritten stay apart", {{0, 0, 10, 100, W}, {0, 10, 10, 110, U}}, 2,
		 {{0, 10, 100, W}, {10, 10, 110, U}}, 2},
		{"an insertion replaces the middle", {{0, 0, 100, 1000, W}, {0, 40, 10, 5000, U}}, 2,
		 {{0, 40, 1000, W}, {40, 10, 5000, U}, {50, 50, 1050, W}}, 3},
		{"a removal splits", {{0, 0, 100, 1000, W}, {1, 40, 10, 0, 0}}, 2,
		 {{0, 40, 1000, W}, {50, 50, 1050, W}}, 2},
		{"a removal across entries trims both ends",
		 {{0, 0, 10, 100, W}, {0, 10, 10, 500, U}, {0, 20, 10, 900, W}, {1, 5, 20, 0, 0}}, 4,
		 {{0, 5, 100, W}, {25, 5, 905, W}}, 2},
		{"removing everything", {{0, 0, 10, 100, W}, {0, 30, 1, 0, D}, {1, 0, 0xFFFFFFFFu, 0, 0}}, 3, {}, 0},
		{"a range ending at the last block", {{0, 0xFFFFFFF0u, 15, 77, W}, {1, 0xFFFFFFF5u, 2, 0, 0}}, 2,
		 {{0xFFFFFFF0u, 5, 77, W}, {0xFFFFFFF7u, 8, 84, W}}, 2},
	};
	for (const row &r : rows) {
		es_volume v;
		KASSERT_TRUE(t, v.ok);
		es_inode n(v, 12);
		KASSERT_TRUE(t, n.ei);
		for (unsigned int i = 0; i < r.nops; i++) {
			const op &o = r.ops[i];
			if (o.remove)
				ext4_es_remove_extent(n.vi, o.lblk, o.len);
			else
				ext4_es_insert_extent(n.vi, o.lblk, o.len, o.pblk, o.status);
		}
		if (!entries_are(t, n, r.result, r.nresult))
			printk("case: %s\n", r.what);
		// Every entry that is not delayed is reclaimable and counted.
		KEXPECT_EQ(t, percpu_counter_sum(&v.sbi->es_stats_all_cnt), (s64)r.nresult);
	}
}

void tc_lookup_and_cache_only_insertion(ktest *t)
{
	es_volume v;
	KASSERT_TRUE(t, v.ok);
	es_inode n(v, 13);
	KASSERT_TRUE(t, n.ei);

	ext4_es_insert_extent(n.vi, 100, 10, 7000, W);
	ext4_es_insert_extent(n.vi, 200, 5, 0, H);
	extent_status es;
	u32 next = 99;
	KEXPECT_EQ(t, ext4_es_lookup_extent(n.vi, 105, &next, &es), 1);
	KEXPECT_EQ(t, es.es_start, 100u);
	KEXPECT_EQ(t, ext4_es_pblock(&es), 7000ull);
	KEXPECT_TRUE(t, ext4_es_is_referenced(&es));
	KEXPECT_EQ(t, next, 200u);
	KEXPECT_EQ(t, ext4_es_lookup_extent(n.vi, 202, &next, &es), 1);
	KEXPECT_TRUE(t, ext4_es_is_hole(&es));
	KEXPECT_EQ(t, next, 0u);
	KEXPECT_EQ(t, ext4_es_lookup_extent(n.vi, 150, nullptr, &es), 0);
	KEXPECT_EQ(t, percpu_counter_sum(&v.sbi->es_stats_cache_hits), 2);
	KEXPECT_EQ(t, percpu_counter_sum(&v.sbi->es_stats_cache_misses), 1);

	// What the tree says only fills gaps: it never replaces an entry,
	// not even one it overlaps partly.
	ext4_es_cache_extent(n.vi, 95, 10, 1, U);
	ext4_es_cache_extent(n.vi, 150, 10, 3000, W);
	const want w[] = {{100, 10, 7000, W}, {150, 10, 3000, W}, {200, 5, 0, H}};
	KEXPECT_TRUE(t, entries_are(t, n, w, 3));

	// Range searches.
	ext4_es_insert_delayed_block(n.vi, 300, false);
	ext4_es_find_extent_range(n.vi, ext4_es_is_delayed, 0, 1000, &es);
	KEXPECT_EQ(t, es.es_start, 300u);
	KEXPECT_EQ(t, es.es_count, 1u);
	ext4_es_find_extent_range(n.vi, ext4_es_is_delayed, 0, 299, &es);
	KEXPECT_EQ(t, es.es_count, 0u);
	KEXPECT_TRUE(t, ext4_es_scan_range(n.vi, ext4_es_is_delonly, 250, 300));
	KEXPECT_FALSE(t, ext4_es_scan_range(n.vi, ext4_es_is_delonly, 0, 299));

	// While a fast commit is replayed the cache is not used at all.
	v.sbi->s_mount_state |= EXT4_FC_REPLAY;
	KEXPECT_EQ(t, ext4_es_lookup_extent(n.vi, 105, nullptr, &es), 0);
	ext4_es_insert_extent(n.vi, 400, 1, 1, W);
	v.sbi->s_mount_state &= ~EXT4_FC_REPLAY;
	KEXPECT_EQ(t, ext4_es_lookup_extent(n.vi, 400, nullptr, &es), 0);
}

void tc_delayed_clusters_and_pending(ktest *t)
{
	es_volume v(2); // four blocks a cluster
	KASSERT_TRUE(t, v.ok);
	{
		es_inode n(v, 14);
		KASSERT_TRUE(t, n.ei);
		ext4_es_insert_delayed_block(n.vi, 1, false);
		ext4_es_insert_delayed_block(n.vi, 2, false);
		KEXPECT_EQ(t, ext4_es_delayed_clu(n.vi, 0, 8), 1u);
	}
	{
		es_inode n(v, 15);
		KASSERT_TRUE(t, n.ei);
		ext4_es_insert_delayed_block(n.vi, 1, false);
		ext4_es_insert_delayed_block(n.vi, 5, false);
		KEXPECT_EQ(t, ext4_es_delayed_clu(n.vi, 0, 8), 2u);
		KEXPECT_EQ(t, ext4_es_delayed_clu(n.vi, 2, 3), 0u);
		KEXPECT_TRUE(t, ext4_es_scan_clu(n.vi, ext4_es_is_delonly, 7));
		KEXPECT_FALSE(t, ext4_es_scan_clu(n.vi, ext4_es_is_delonly, 9));

		// A delayed block in a cluster that already has blocks keeps a
		// pending reservation for that cluster.
		ext4_es_insert_delayed_block(n.vi, 9, true);
		KEXPECT_TRUE(t, ext4_is_pending(n.vi, 11));
		KEXPECT_FALSE(t, ext4_is_pending(n.vi, 12));
		ext4_remove_pending(n.vi, 8);
		KEXPECT_FALSE(t, ext4_is_pending(n.vi, 9));

		// Mapping part of a cluster whose other blocks are still delayed
		// records it as pending; mapping the rest drops it.
		ext4_es_insert_delayed_block(n.vi, 13, false);
		ext4_es_insert_extent(n.vi, 12, 1, 500, W);
		KEXPECT_TRUE(t, ext4_is_pending(n.vi, 12));
		ext4_es_insert_extent(n.vi, 13, 1, 501, W);
		KEXPECT_FALSE(t, ext4_is_pending(n.vi, 12));
	}
}

void tc_shrinker_second_chance_and_delayed(ktest *t)
{
	es_volume v;
	KASSERT_TRUE(t, v.ok);
	es_inode a(v, 20), b(v, 21);
	KASSERT_TRUE(t, a.ei && b.ei);

	for (u32 i = 0; i < 4; i++)
		ext4_es_insert_extent(a.vi, i * 10, 5, 100 + i * 10, W);
	ext4_es_insert_delayed_block(a.vi, 100, false);
	ext4_es_insert_delayed_block(b.vi, 7, false);
	KEXPECT_EQ(t, v.sbi->s_es_lru_count, 1u); // b holds only delayed blocks
	KEXPECT_EQ(t, percpu_counter_sum(&v.sbi->es_stats_shk_cnt), 4);

	extent_status es;
	KEXPECT_EQ(t, ext4_es_lookup_extent(a.vi, 12, nullptr, &es), 1);

	// First visit: the referenced entry loses its bit and stays.
	shrink_request sc = {};
	sc.to_scan = 128;
	KEXPECT_EQ(t, ext4_es_scan(&v.sbi->s_es_shrinker, &sc), 3ul);
	const want left[] = {{10, 5, 110, W}, {100, 1, 0, D}};
	KEXPECT_TRUE(t, entries_are(t, a, left, 2));
	// Second visit frees it; delayed entries outlive every scan.
	sc.to_scan = 128;
	KEXPECT_EQ(t, ext4_es_scan(&v.sbi->s_es_shrinker, &sc), 1ul);
	const want only_delayed[] = {{100, 1, 0, D}};
	KEXPECT_TRUE(t, entries_are(t, a, only_delayed, 1));
	KEXPECT_EQ(t, v.sbi->s_es_lru_count, 0u);
	KEXPECT_EQ(t, percpu_counter_sum(&v.sbi->es_stats_shk_cnt), 0);
	// The count is the cheap approximate read: never negative.
	KEXPECT_TRUE(t, (long)ext4_es_count(&v.sbi->s_es_shrinker, nullptr) >= 0);
	KEXPECT_EQ(t, b.ei->es_count_all, 1u);

	// A small budget stops mid-tree and the next scan resumes there;
	// visiting the delayed entry costs budget too.
	for (u32 i = 0; i < 6; i++)
		ext4_es_insert_extent(a.vi, 1000 + i * 10, 5, 9000 + i * 100, W);
	KEXPECT_EQ(t, a.ei->es_shrink_cursor, 0u);
	sc.to_scan = 2;
	KEXPECT_EQ(t, ext4_es_scan(&v.sbi->s_es_shrinker, &sc), 1ul);
	KEXPECT_EQ(t, a.ei->es_shrink_cursor, 1010u);
	sc.to_scan = 2;
	KEXPECT_EQ(t, ext4_es_scan(&v.sbi->s_es_shrinker, &sc), 2ul);
	KEXPECT_EQ(t, a.ei->es_shrink_cursor, 1030u);
	KEXPECT_EQ(t, a.ei->es_count_all, 4u);

	// Preloaded trees are spared while anything else can go; then the
	// scan wraps from the cursor round to the start.
	set_bit(EXT4_STATE_EXT_PRECACHE, &a.ei->i_state_flags);
	ext4_es_insert_extent(b.vi, 50, 5, 600, W);
	sc.to_scan = 128;
	KEXPECT_EQ(t, ext4_es_scan(&v.sbi->s_es_shrinker, &sc), 1ul);
	KEXPECT_EQ(t, a.ei->es_count_all, 4u);
	u64 mark = ktest_log_mark();
	sc.to_scan = 128;
	KEXPECT_EQ(t, ext4_es_scan(&v.sbi->s_es_shrinker, &sc), 3ul);
	KEXPECT_TRUE(t, ktest_log_has(mark, "forced shrink of precached extents"));
	KEXPECT_TRUE(t, entries_are(t, a, only_delayed, 1));
	KEXPECT_TRUE(t, v.sbi->es_stats_max_scan_time >= v.sbi->es_stats_scan_time);
}

void tc_clear_inode_es_keeps_delayed(ktest *t)
{
	es_volume v;
	KASSERT_TRUE(t, v.ok);
	es_inode n(v, 30);
	KASSERT_TRUE(t, n.ei);
	ext4_es_insert_extent(n.vi, 0, 8, 800, W);
	ext4_es_insert_extent(n.vi, 8, 8, 0, H);
	ext4_es_insert_delayed_block(n.vi, 20, false);
	set_bit(EXT4_STATE_EXT_PRECACHE, &n.ei->i_state_flags);
	ext4_clear_inode_es(n.vi);
	const want w[] = {{20, 1, 0, D}};
	KEXPECT_TRUE(t, entries_are(t, n, w, 1));
	KEXPECT_FALSE(t, test_bit(EXT4_STATE_EXT_PRECACHE, &n.ei->i_state_flags));
	KEXPECT_EQ(t, v.sbi->s_es_lru_count, 0u);
}

void tc_shrinker_info(ktest *t)
{
	es_volume v;
	KASSERT_TRUE(t, v.ok);
	KEXPECT_STREQ(t, v.sbi->s_es_shrinker.name, "ext4-es:vdes");
	char *buf = static_cast<char *>(kzalloc(1024, GFP_KERNEL));
	KASSERT_TRUE(t, buf);
	seq_file m = {};
	m.buffer = buf;
	m.size = 1023;
	m.private_data = v.sbi->vfs_sb;
	KEXPECT_EQ(t, ext4_seq_es_shrinker_info_show(&m, SEQ_START_TOKEN), 0);
	buf[m.count] = 0;
	KEXPECT_STREQ(t, buf,
		      "stats:\n  0 objects\n  0 reclaimable objects\n  0/0 cache hits/misses\n"
		      "average:\n  0 us scan time\n  0 shrunk objects\n");

	es_inode n(v, 31), o(v, 32);
	KASSERT_TRUE(t, n.ei && o.ei);
	ext4_es_insert_extent(n.vi, 0, 1, 1, W);
	ext4_es_insert_extent(o.vi, 0, 1, 1, W);
	ext4_es_insert_extent(o.vi, 5, 1, 9, W);
	ext4_es_insert_delayed_block(o.vi, 9, false);
	m.count = 0;
	KEXPECT_EQ(t, ext4_seq_es_shrinker_info_show(&m, SEQ_START_TOKEN), 0);
	buf[m.count] = 0;
	KEXPECT_TRUE(t, strstr(buf, "  4 objects\n  3 reclaimable objects\n"));
	KEXPECT_TRUE(t, strstr(buf, "  2 inodes on list\n"));
	KEXPECT_TRUE(t, strstr(buf, "maximum:\n  32 inode (3 objects, 2 reclaimable)\n"));
	kfree(buf);
}

// Makes the current task's n-th allocation from now fail, for the scope.
struct alloc_fault_fixture {
	explicit alloc_fault_fixture(unsigned int n)
	{
		alloc_faults.seen = 0;
		alloc_faults.nested = 0;
		alloc_faults.fail_at = n;
		alloc_faults.task = current;
	}
	~alloc_fault_fixture()
	{
		alloc_faults.task = nullptr;
		alloc_faults.fail_at = 0;
	}
};

void tc_short_memory_never_loses_delayed_blocks(ktest *t)
{
	es_volume v;
	KASSERT_TRUE(t, v.ok);
	es_inode n(v, 40);
	KASSERT_TRUE(t, n.ei);
	for (u32 b = 0; b < 100; b++)
		ext4_es_insert_delayed_block(n.vi, b, false);
	{
		// Splitting the delayed range needs a record for its tail; when
		// that allocation fails the insertion goes again with records it
		// cannot be refused.
		alloc_fault_fixture f(1);
		ext4_es_insert_extent(n.vi, 40, 10, 4000, W);
	}
	const want split[] = {{0, 40, 0, D}, {40, 10, 4000, W}, {50, 50, 0, D}};
	KEXPECT_TRUE(t, entries_are(t, n, split, 3));
	{
		// The same for a removal in the middle of the delayed range.
		alloc_fault_fixture f(1);
		ext4_es_remove_extent(n.vi, 60, 5);
	}
	const want removed[] = {{0, 40, 0, D}, {40, 10, 4000, W}, {50, 10, 0, D}, {65, 35, 0, D}};
	KEXPECT_TRUE(t, entries_are(t, n, removed, 4));
	{
		// What the tree says is only cached knowledge: dropped when short.
		alloc_fault_fixture f(1);
		ext4_es_cache_extent(n.vi, 200, 10, 5000, W);
	}
	extent_status es;
	KEXPECT_EQ(t, ext4_es_lookup_extent(n.vi, 205, nullptr, &es), 0);
	KEXPECT_EQ(t, n.ei->es_count_all, 4u);
}

// Reserves n clusters for the inode the way buffered writes do.
void reserve(es_volume &v, es_inode &n, u32 clusters)
{
	n.ei->i_reserved_data_blocks += clusters;
	percpu_counter_add(&v.sbi->s_dirtyclusters_counter, clusters);
}

void tc_removal_gives_back_reservations(ktest *t)
{
	{
		// One block a cluster: every delayed-only block removed is one
		// reservation.
		es_volume v;
		KASSERT_TRUE(t, v.ok);
		es_inode n(v, 50);
		KASSERT_TRUE(t, n.ei);
		for (u32 b = 0; b < 10; b++)
			ext4_es_insert_delayed_block(n.vi, b, false);
		reserve(v, n, 10);
		ext4_es_remove_extent(n.vi, 3, 3);
		KEXPECT_EQ(t, n.ei->i_reserved_data_blocks, 7u);
		ext4_es_insert_extent(n.vi, 0, 2, 700, U | D); // unwritten: not delayed-only
		ext4_es_remove_extent(n.vi, 0, 8); // delayed-only 2, 6 and 7 go
		KEXPECT_EQ(t, n.ei->i_reserved_data_blocks, 4u);
		KEXPECT_EQ(t, percpu_counter_sum(&v.sbi->s_dirtyclusters_counter), 4);
	}
	{
		// Four blocks a cluster: a cluster is given back once, and only
		// when none of its delayed blocks is left.
		es_volume v(2);
		KASSERT_TRUE(t, v.ok);
		es_inode n(v, 51);
		KASSERT_TRUE(t, n.ei);
		const u32 blocks[] = {1, 2, 5, 9, 10, 11};
		for (u32 b : blocks)
			ext4_es_insert_delayed_block(n.vi, b, false);
		reserve(v, n, 3);
		struct step {
			u32 lblk, len, reserved_after;
		} const steps[] = {
			{0, 4, 2},	// cluster 0 goes
			{9, 1, 2},	// cluster 2 keeps blocks 10 and 11
			{5, 6, 1},	// cluster 1 goes, cluster 2 keeps block 11
			{11, 1, 0},	// and now cluster 2
		};
		for (const step &s : steps) {
			ext4_es_remove_extent(n.vi, s.lblk, s.len);
			KEXPECT_EQ(t, n.ei->i_reserved_data_blocks, s.reserved_after);
		}
		// A delayed block in a cluster that already has blocks holds no
		// reservation: removing it gives none back and drops the pending
		// mark.
		reserve(v, n, 1);
		ext4_es_insert_delayed_block(n.vi, 13, true);
		ext4_es_remove_extent(n.vi, 12, 4);
		KEXPECT_EQ(t, n.ei->i_reserved_data_blocks, 1u);
		KEXPECT_FALSE(t, ext4_is_pending(n.vi, 13));
	}
	{
		// Giving back more than was reserved warns and stops at zero.
		es_volume v;
		KASSERT_TRUE(t, v.ok);
		es_inode n(v, 52);
		KASSERT_TRUE(t, n.ei);
		ext4_es_insert_delayed_block(n.vi, 0, false);
		ext4_es_insert_delayed_block(n.vi, 1, false);
		reserve(v, n, 1);
		u64 mark = ktest_log_mark();
		ext4_es_remove_extent(n.vi, 0, 2);
		KEXPECT_TRUE(t, ktest_log_has(mark, "ext4_da_release_space: ino 52, to_free 2 with only 1 reserved data blocks"));
		KEXPECT_EQ(t, n.ei->i_reserved_data_blocks, 0u);
	}
}

} // namespace

KTEST_SUITE(ext4_extents_status,
	KTEST_CASE(tc_removal_gives_back_reservations),
	KTEST_CASE(tc_short_memory_never_loses_delayed_blocks),
	KTEST_CASE(tc_merge_and_split_table),
	KTEST_CASE(tc_lookup_and_cache_only_insertion),
	KTEST_CASE(tc_delayed_clusters_and_pending),
	KTEST_CASE(tc_shrinker_second_chance_and_delayed),
	KTEST_CASE(tc_clear_inode_es_keeps_delayed),
	KTEST_CASE(tc_shrinker_info));
