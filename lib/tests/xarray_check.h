// Consistency checker for XArray, radix-tree and IDR trees, shared by their
// host tests: node counts, value counts, shifts, offsets, parent and owner
// links, mark (tag) summaries up to the root, and that the top node has
// been shrunk as far as it can be.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include <omvek/radix-tree.h>
#include <omvek/xarray.h>

namespace xa_check {

struct checker {
	const xarray *xa;
	bool allow_empty; // nodes left behind by a failed allocation
	bool tracking; // mark 0 is the free mark
	bool idr; // radix root of an IDR: tag 0 marks free ids, count counts ids
	std::string err;
	// On a tracking array whose entries hold free ids themselves (the
	// IDA's chunks): whether an occupied slot must carry the free mark.
	bool (*entry_has_room)(const void *entry) = nullptr;

	void fail(const char *fmt, ...)
	{
		if (!err.empty())
			return;
		char buf[256];
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(buf, sizeof(buf), fmt, ap);
		va_end(ap);
		err = buf;
	}

	// Returns the marks (bit m) that the subtree carries.
	unsigned node(const radix_tree_node *n, const radix_tree_node *parent, unsigned offset, unsigned shift)
	{
		if (n->shift != shift)
			fail("node %p: shift %u, expected %u", (const void *)n, n->shift, shift);
		if (n->parent != parent)
			fail("node %p: parent %p, expected %p", (const void *)n, (const void *)n->parent,
			     (const void *)parent);
		if (n->offset != offset)
			fail("node %p: offset %u, expected %u", (const void *)n, n->offset, offset);
		if (n->array != xa)
			fail("node %p: array %p", (const void *)n, (const void *)n->array);
		unsigned count = 0, values = 0, summary = 0;
		for (unsigned i = 0; i < XA_CHUNK_SIZE; i++) {
			void *e = n->slots[i];
			bool bits[XA_MAX_MARKS];
			for (unsigned m = 0; m < XA_MAX_MARKS; m++) {
				bits[m] = xa_node_mark_test(n, m, i);
				if (bits[m])
					summary |= 1u << m;
			}
			if (idr && (bits[1] || bits[2]))
				fail("node %p slot %u: an IDR carries tag 0 only", (const void *)n, i);
			values += xa_is_value(e);
			if (idr && !n->shift) {
				// A leaf slot of an IDR is in use exactly when it is not free.
				count += !bits[IDR_FREE_TAG];
				if (e && bits[IDR_FREE_TAG])
					fail("leaf %p slot %u: entry in a free slot", (const void *)n, i);
				continue;
			}
			if (!e) {
				for (unsigned m = 0; m < XA_MAX_MARKS; m++) {
					bool free_mark = (tracking || idr) && m == XA_FREE;
					if (bits[m] && !free_mark)
						fail("node %p slot %u: empty but marked %u", (const void *)n, i, m);
					if (free_mark && !bits[m])
						fail("node %p slot %u: empty but not free", (const void *)n, i);
				}
				continue;
			}
			count++;
			if (xa_is_node(e)) {
				if (!n->shift) {
					fail("leaf %p slot %u holds a node", (const void *)n, i);
					continue;
				}
				unsigned sub = node(xa_to_node(e), n, i, n->shift - XA_CHUNK_SHIFT);
				for (unsigned m = 0; m < XA_MAX_MARKS; m++)
					if (bits[m] != bool(sub & (1u << m)))
						fail("node %p slot %u: mark %u is %d, subtree says %d", (const void *)n, i, m,
						     bits[m], bool(sub & (1u << m)));
			} else if (xa_is_sibling(e)) {
				unsigned first = xa_to_sibling(e);
				if (first >= i || !n->slots[first] || xa_is_sibling(n->slots[first]))
					fail("node %p slot %u: bad sibling of %u", (const void *)n, i, first);
				for (unsigned j = first + 1; j < i; j++)
					if (n->slots[j] != e)
						fail("node %p slot %u: sibling run broken at %u", (const void *)n, i, j);
				for (unsigned m = 0; m < XA_MAX_MARKS; m++)
					if (bits[m])
						fail("node %p slot %u: sibling slot marked %u", (const void *)n, i, m);
			} else {
				if (xa_is_internal(e) && !xa_is_zero(e))
					fail("node %p slot %u: stray internal entry %p", (const void *)n, i, e);
				bool want_free = entry_has_room && entry_has_room(e);
				if (tracking && bits[XA_FREE] != want_free)
					fail("node %p slot %u: occupied, free mark %d", (const void *)n, i, bits[XA_FREE]);
			}
		}
		if (count != n->count)
			fail("node %p: count %u, %u slots in use", (const void *)n, n->count, count);
		if (values != n->value_count)
			fail("node %p: value_count %u, %u values", (const void *)n, n->value_count, values);
		if (!count && !allow_empty)
			fail("node %p: empty node in the tree", (const void *)n);
		return summary;
	}

	void run()
	{
		void *head = xa->head;
		bool root[XA_MAX_MARKS];
		for (unsigned m = 0; m < XA_MAX_MARKS; m++)
			root[m] = xa->flags & XA_MARK_ROOT(m);
		if (!xa_is_node(head)) {
			if (xa_is_internal(head) && !xa_is_zero(head))
				fail("head holds internal entry %p", head);
			if (idr) {
				if (head)
					fail("IDR head holds an entry without a node");
				if (root[1] || root[2])
					fail("an IDR carries tag 0 only");
				return;
			}
			for (unsigned m = 0; m < XA_MAX_MARKS; m++) {
				if (tracking && m == XA_FREE) {
					bool expect = head ? entry_has_room && entry_has_room(head) : !xa_zero_busy(xa);
					if (root[m] != expect)
						fail("root free mark %d with head %p", root[m], head);
				} else if (root[m] && !head) {
					fail("root mark %u on an empty array", m);
				}
			}
			return;
		}
		const radix_tree_node *top = xa_to_node(head);
		if (top->shift > 30 || top->shift % XA_CHUNK_SHIFT)
			fail("top shift %u", top->shift);
		unsigned summary = node(top, nullptr, 0, top->shift);
		for (unsigned m = 0; m < XA_MAX_MARKS; m++)
			if (root[m] != bool(summary & (1u << m)))
				fail("root mark %u is %d, tree says %d", m, root[m], bool(summary & (1u << m)));
		void *first = top->slots[0];
		bool shrinkable = top->count == 1 && first && (xa_is_node(first) || !top->shift);
		if (idr)
			shrinkable = shrinkable && top->shift;
		if (!allow_empty && shrinkable)
			fail("top node %p should have been shrunk", (const void *)top);
	}
};

// "" when the tree is sound, else a description of the first fault. For
// XArrays and plain radix trees; an IDR root needs check_idr (its flag bit
// is the XArray's free-tracking bit).
inline std::string check(const xarray *xa, bool allow_empty = false)
{
	checker c{xa, allow_empty, bool(xa->flags & XA_TRACK_FREE), false, {}};
	c.run();
	return c.err;
}

// A tracking array whose occupied slots keep the free mark while the entry
// has room.
inline std::string check_with_room(const xarray *xa, bool (*has_room)(const void *entry))
{
	checker c{xa, false, true, false, {}};
	c.entry_has_room = has_room;
	c.run();
	return c.err;
}

// The same, for a radix root that belongs to an IDR.
inline std::string check_idr(const xarray *root, bool allow_empty = false)
{
	checker c{root, allow_empty, false, true, {}};
	c.run();
	return c.err;
}

} // namespace xa_check
