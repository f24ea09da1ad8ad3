// The structural check of a maple tree shared by the host and in-kernel
// tests: walks the nodes directly and checks node kinds, parent words,
// pivot order, the data end, node fill, empty-slot rules and the gaps
// recorded for every child. Freestanding, so both builds use one walker.
//
// Sink::add(first, last, entry) receives every leaf range in order, empty
// ones included.
#pragma once

#include <omvek/sprintf.h>
#include "../maple_internal.h"

template <typename Sink>
struct maple_node_checker {
	maple_tree *mt;
	bool fill;		// non-root nodes hold at least the minimum
	Sink *sink;
	u32 height = 0;
	u32 nodes = 0;
	u32 leaves = 0;
	char err[160] = "";	// the first violation found

	void fail(const char *what, u32 min, u32 max, u32 depth)
	{
		if (!err[0])
			snprintf(err, sizeof(err), "%s (node %x..%x, depth %u)", what, min, max, depth);
	}

	u32 node_gap(maple_enode *e, maple_enode *parent, u8 pslot, u32 min, u32 max, u32 depth)
	{
		maple_node *node = mte_to_node(e);
		maple_kind kind = mte_node_type(e);
		bool leaf = depth == height;
		nodes++;
		leaves += leaf;

		maple_kind want = leaf ? maple_kind_leaf : (mt_is_alloc(mt) ? maple_kind_gapped : maple_kind_range);
		if (kind != want) {
			fail("wrong node kind", min, max, depth);
			return 0;
		}
		unsigned long pw = (unsigned long)node->parent;
		unsigned long want_pw = parent ? ((unsigned long)mte_to_node(parent) | ((unsigned long)pslot << 3) | 6)
					       : ((unsigned long)mt | 1);
		if (pw != want_pw)
			fail("bad parent word", min, max, depth);

		u32 *pivots = ma_pivots(node, kind);
		void **slots = ma_slots(node, kind);
		u8 end = ma_data_end(node, kind, pivots, max);
		if (end >= mt_slots[kind]) {
			fail("data end out of range", min, max, depth);
			return 0;
		}
		if (kind != maple_kind_gapped) {
			if (end < mt_pivots[kind] && pivots[end] != max)
				fail("last pivot is not the node maximum", min, max, depth);
			for (u8 i = end + 1; i < mt_pivots[kind]; i++)
				if (pivots[i])
					fail("pivot set after the data end", min, max, depth);
		}
		if (fill && parent && end < mt_min_slots[kind])
			fail("node below the minimum", min, max, depth);
		if (!parent && !leaf && end < 1)
			fail("internal root with one child", min, max, depth);

		u32 start = min, max_gap = 0;
		bool prev_empty = false;
		for (u8 i = 0; i <= end; i++) {
			u32 piv = i < end ? pivots[i] : max;
			if (piv < start || (i < end && piv >= max)) {
				fail("pivots out of order", min, max, depth);
				return 0;
			}
			if (leaf) {
				void *entry = slots[i];
				if (!entry && prev_empty)
					fail("two neighbouring empty slots", min, max, depth);
				prev_empty = !entry;
				if (!entry && piv - start + 1 > max_gap)
					max_gap = piv - start + 1;
				sink->add(start, piv, entry);
			} else {
				if (!mte_is_ref(slots[i])) {
					fail("internal slot without a node", min, max, depth);
					return 0;
				}
				u32 g = node_gap((maple_enode *)slots[i], e, i, start, piv, depth + 1);
				if (mt_is_alloc(mt) && ma_gaps(node, kind)[i] != g)
					fail("gap differs from the child's largest gap", min, max, depth);
				if (g > max_gap)
					max_gap = g;
			}
			start = piv + 1;
		}
		if (leaf && !slots[end] && max != U32_MAX)
			fail("leaf ends with an empty slot", min, max, depth);
		if (!leaf && mt_is_alloc(mt)) {
			u8 mg = ma_meta_gap(node, kind);
			if (mg > end || ma_gaps(node, kind)[mg] != max_gap)
				fail("metadata gap slot is not the largest", min, max, depth);
		}
		return max_gap;
	}

	// True when no violation was found.
	bool run()
	{
		void *root = mt->root;
		height = mt_height(mt);
		if (!mt_is_node(root)) {
			if (height)
				snprintf(err, sizeof(err), "height set on a tree without nodes");
			if (root) {
				sink->add(0, 0, root);
				sink->add(1, U32_MAX, nullptr);
			} else {
				sink->add(0, U32_MAX, nullptr);
			}
			return !err[0];
		}
		if (!height) {
			snprintf(err, sizeof(err), "tree with nodes has height 0");
			return false;
		}
		node_gap(mte_safe_root(root), nullptr, 0, 0, U32_MAX, 1);
		return !err[0];
	}
};
