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
#include "lib/maple_tree/tests/maple_node_check.h"

namespace mtcheck {

struct range {
	u32 first, last;
	void *entry;
	bool operator==(const range &o) const { return first == o.first && last == o.last && entry == o.entry; }
};

inline void *val(u32 v) { return (void *)(((unsigned long)v << 1) | 1); }

// Walks every node; `error` holds the first violation found, `ranges`
// every leaf range in order, empty ones too.
struct checker {
	maple_tree *mt;
	bool fill;		// non-root nodes hold at least the minimum
	u32 height = 0;
	std::string error;
	std::vector<range> ranges;
	u32 nodes = 0;
	u32 leaves = 0;

	void add(u32 first, u32 last, void *entry) { ranges.push_back({first, last, entry}); }

	bool run()
	{
		maple_node_checker<checker> c{mt, fill, this};
		bool ok = c.run();
		height = c.height;
		nodes = c.nodes;
		leaves = c.leaves;
		error = c.err;
		return ok;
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
