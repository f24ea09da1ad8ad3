// Test helpers for the maple tree: a structural checker that walks the nodes
// directly (pivots, metadata, parent words, gaps, fill, height) and a plain
// reference range map for differential tests.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/maple_tree/maple_internal.h"

namespace mtcheck {

struct range {
	u32 first, last;
	void *entry;
	bool operator==(const range &o) const { return first == o.first && last == o.last && entry == o.entry; }
};

inline void *val(u32 v) { return (void *)(((unsigned long)v << 1) | 1); }

// Walks every node; `error` holds the first violation found.
struct checker {
	maple_tree *mt;
	bool fill;		// non-root nodes hold at least the minimum
	u32 height = 0;
	std::string error;
	std::vector<range> ranges;	// every leaf range in order, empty ones too
	u32 nodes = 0;
	u32 leaves = 0;

	void fail(const std::string &what, u32 min, u32 max, u32 depth)
	{
		if (error.empty()) {
			std::ostringstream s;
			s << what << " (node " << std::hex << min << ".." << max << std::dec << ", depth " << depth << ")";
			error = s.str();
		}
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
		u8 gap_slot = 0;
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
				if (!entry) {
					u32 g = piv - start + 1;
					if (g > max_gap)
						max_gap = g;
				}
				ranges.push_back({start, piv, entry});
			} else {
				if (!mte_is_ref(slots[i])) {
					fail("internal slot without a node", min, max, depth);
					return 0;
				}
				u32 g = node_gap((maple_enode *)slots[i], e, i, start, piv, depth + 1);
				if (mt_is_alloc(mt) && ma_gaps(node, kind)[i] != g)
					fail("gap differs from the child's largest gap", min, max, depth);
				if (g > max_gap || (g == max_gap && i == 0)) {
					max_gap = g;
					gap_slot = i;
				}
			}
			start = piv + 1;
		}
		if (leaf && !slots[end] && max != U32_MAX)
			fail("leaf ends with an empty slot", min, max, depth);
		if (!leaf && mt_is_alloc(mt)) {
			u8 mg = ma_meta_gap(node, kind);
			if (mg > end || ma_gaps(node, kind)[mg] != max_gap)
				fail("metadata gap slot is not the largest", min, max, depth);
			(void)gap_slot;
		}
		return max_gap;
	}

	bool run()
	{
		void *root = mt->root;
		height = mt_height(mt);
		if (!mt_is_node(root)) {
			if (height)
				error = "height set on a tree without nodes";
			if (root)
				ranges.push_back({0, 0, root});
			if (root)
				ranges.push_back({1, U32_MAX, nullptr});
			else
				ranges.push_back({0, U32_MAX, nullptr});
			return error.empty();
		}
		if (!height) {
			error = "tree with nodes has height 0";
			return false;
		}
		node_gap(mte_safe_root(root), nullptr, 0, 0, U32_MAX, 1);
		return error.empty();
	}
};

inline std::string check(maple_tree *mt, bool fill = true)
{
	checker c{mt, fill};
	c.run();
	return c.error;
}

// Non-empty ranges of the tree, read from the nodes.
inline std::vector<range> contents(maple_tree *mt)
{
	checker c{mt, false};
	c.run();
	std::vector<range> out;
	for (const range &r : c.ranges)
		if (r.entry)
			out.push_back(r);
	return out;
}

// The reference: non-empty ranges keyed by their first index.
struct ref_map {
	std::map<u32, std::pair<u32, void *>> m;

	void carve(u32 a, u32 b)
	{
		auto it = m.upper_bound(a);
		if (it != m.begin()) {
			auto p = std::prev(it);
			if (p->second.first >= a) {
				u32 s = p->first, e = p->second.first;
				void *v = p->second.second;
				m.erase(p);
				if (s < a)
					m[s] = {a - 1, v};
				if (e > b)
					m[b + 1] = {e, v};
			}
		}
		it = m.lower_bound(a);
		while (it != m.end() && it->first <= b) {
			u32 e = it->second.first;
			void *v = it->second.second;
			it = m.erase(it);
			if (e > b) {
				m[b + 1] = {e, v};
				break;
			}
		}
	}
	void store(u32 a, u32 b, void *e)
	{
		carve(a, b);
		if (e)
			m[a] = {b, e};
	}
	// The non-empty range holding i, or m.end().
	std::map<u32, std::pair<u32, void *>>::const_iterator find(u32 i) const
	{
		auto it = m.upper_bound(i);
		if (it == m.begin())
			return m.end();
		--it;
		return it->second.first >= i ? it : m.end();
	}
	void *load(u32 i) const
	{
		auto it = find(i);
		return it == m.end() ? nullptr : it->second.second;
	}
	bool is_free(u32 a, u32 b) const
	{
		if (find(a) != m.end())
			return false;
		auto it = m.upper_bound(a);
		return it == m.end() || it->first > b;
	}
	// Lowest start of size free indexes inside min..max, or -1.
	int64_t empty_area(u32 min, u32 max, u32 size) const
	{
		uint64_t s = min;
		for (;;) {
			if (s + size - 1 > max)
				return -1;
			auto r = find((u32)s);
			if (r != m.end()) {
				s = (uint64_t)r->second.first + 1;
				continue;
			}
			auto it = m.upper_bound((u32)s);
			uint64_t free_end = it == m.end() ? U32_MAX : (uint64_t)it->first - 1;
			if (s + size - 1 <= free_end)
				return (int64_t)s;
			s = (uint64_t)it->second.first + 1;
		}
	}
	// Highest start of size free indexes inside min..max, or -1.
	int64_t empty_area_rev(u32 min, u32 max, u32 size) const
	{
		int64_t e = max;
		for (;;) {
			if (e - (int64_t)size + 1 < (int64_t)min)
				return -1;
			auto r = find((u32)e);
			if (r != m.end()) {
				e = (int64_t)r->first - 1;
				continue;
			}
			auto it = m.upper_bound((u32)e);
			int64_t free_start = 0;
			if (it != m.begin())
				free_start = (int64_t)std::prev(it)->second.first + 1;
			int64_t s = e - (int64_t)size + 1;
			if (s >= free_start)
				return s;
			e = free_start - 1;
		}
	}
	std::vector<range> contents() const
	{
		std::vector<range> out;
		for (auto &kv : m)
			out.push_back({kv.first, kv.second.first, kv.second.second});
		return out;
	}
};

inline std::string describe(const std::vector<range> &a, const std::vector<range> &b)
{
	std::ostringstream s;
	size_t n = a.size() < b.size() ? a.size() : b.size();
	size_t i = 0;
	while (i < n && a[i] == b[i])
		i++;
	s << "tree has " << a.size() << " ranges, reference " << b.size() << "; first difference at " << i;
	if (i < a.size())
		s << " tree " << std::hex << a[i].first << ".." << a[i].last << "=" << a[i].entry;
	if (i < b.size())
		s << " ref " << std::hex << b[i].first << ".." << b[i].last << "=" << b[i].entry;
	return s.str();
}

} // namespace mtcheck
