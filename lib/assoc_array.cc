// Associative arrays: walk, lookup, iteration, and the edits that insert,
// delete, clear and garbage-collect.
//
// Levels are counted in key bits. A node consulted at level L picks its
// slot from key bits [L, L + 4). A shortcut is entered at level E (the
// slot's level + 4, or 0 at the root) and covers [E, skip_to_level); all
// keys below it agree with its stored key up to skip_to_level, where its
// next record is consulted. Leaves may sit in any slot of a node, but
// never in the slot that a metadata pointer of the same node would take
// for their key.
#include <omvek/kernel.h>
#include <omvek/assoc_array.h>
#include <omvek/bitops.h>
#include <omvek/slab.h>
#include <omvek/string.h>

namespace {

using ptr_t = assoc_array_ptr;
using node_t = assoc_array_fanout_node;
using shortcut_t = assoc_array_skip_record;

constexpr unsigned long ptr_meta = 1;
constexpr unsigned long ptr_shortcut = 2;

inline bool is_meta(const ptr_t *p) { return (unsigned long)p & ptr_meta; }
inline bool is_leaf(const ptr_t *p) { return !is_meta(p); }
inline bool is_shortcut(const ptr_t *p) { return ((unsigned long)p & (ptr_meta | ptr_shortcut)) == (ptr_meta | ptr_shortcut); }
inline bool is_node(const ptr_t *p) { return ((unsigned long)p & (ptr_meta | ptr_shortcut)) == ptr_meta; }

inline void *to_leaf(const ptr_t *p) { return (void *)p; }
inline node_t *to_node(const ptr_t *p) { return (node_t *)((unsigned long)p & ~3UL); }
inline shortcut_t *to_shortcut(const ptr_t *p) { return (shortcut_t *)((unsigned long)p & ~3UL); }
inline ptr_t *leaf_ptr(const void *obj) { return (ptr_t *)obj; }
inline ptr_t *node_ptr(const node_t *n) { return (ptr_t *)((unsigned long)n | ptr_meta); }
inline ptr_t *shortcut_ptr(const shortcut_t *s) { return (ptr_t *)((unsigned long)s | ptr_meta | ptr_shortcut); }

// Both kinds of record start with their back pointer.
inline ptr_t **back_pointer_of(ptr_t *meta)
{
	return is_shortcut(meta) ? &to_shortcut(meta)->back_pointer : &to_node(meta)->back_pointer;
}

inline size_t shortcut_size(int skip_to_level)
{
	size_t chunks = round_up(skip_to_level, ASSOC_ARRAY_KEY_CHUNK_SIZE) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
	return sizeof(shortcut_t) + chunks * sizeof(unsigned long);
}

inline unsigned int segment_at(unsigned long chunk, int level)
{
	return (chunk >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK;
}

// The link that points at a record with this back pointer and parent slot.
ptr_t **link_to(assoc_array *array, ptr_t *back_pointer, int parent_slot)
{
	if (!back_pointer)
		return &array->root;
	if (is_shortcut(back_pointer))
		return &to_shortcut(back_pointer)->next_node;
	return &to_node(back_pointer)->slots[parent_slot];
}

// Leaves below a metadata record: its node's count, past any shortcuts.
unsigned long leaves_below(const ptr_t *p)
{
	while (is_shortcut(p))
		p = to_shortcut(p)->next_node;
	return to_node(p)->nr_leaves_on_branch;
}

enum class walk_status { empty_tree, terminal_node, wrong_shortcut };

struct walk_result {
	struct {
		node_t *node;
		int level;
		int slot;
	} terminal_node;
	struct {
		shortcut_t *shortcut;
		int entry_level;	// where the shortcut begins
		int sc_level;		// where the failing comparison began
		unsigned long sc_segments;
		unsigned long dissimilarity;
	} wrong_shortcut;
};

// Follows the index key down the tree to the node where its leaf is or
// would go, or to the shortcut it leaves. Every pointer is read once, so
// this runs under RCU alongside an edit being applied.
walk_status walk(const assoc_array *array, const assoc_array_key_ops *ops, const void *index_key,
		 walk_result *result)
{
	ptr_t *cursor = READ_ONCE(array->root);
	if (!cursor)
		return walk_status::empty_tree;

	int level = 0;
	int chunk_level = 0;
	unsigned long segments = ops->get_key_chunk(index_key, 0);

	for (;;) {
		if (is_shortcut(cursor)) {
			shortcut_t *shortcut = to_shortcut(cursor);
			int skip_to = shortcut->skip_to_level;
			int sc_level = level;

			// Compare a chunk at a time; bits below sc_level in the
			// first chunk are the path and agree anyway.
			while (sc_level < skip_to) {
				int base = sc_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK;
				if (base != chunk_level) {
					chunk_level = base;
					segments = ops->get_key_chunk(index_key, base);
				}
				unsigned long sc_segments = shortcut->index_key[sc_level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT];
				unsigned long dissimilarity = segments ^ sc_segments;
				int next = base + ASSOC_ARRAY_KEY_CHUNK_SIZE;
				if (next > skip_to) {
					dissimilarity &= ~(~0UL << (skip_to & ASSOC_ARRAY_KEY_CHUNK_MASK));
					next = skip_to;
				}
				if (dissimilarity) {
					result->wrong_shortcut.shortcut = shortcut;
					result->wrong_shortcut.entry_level = level;
					result->wrong_shortcut.sc_level = sc_level;
					result->wrong_shortcut.sc_segments = sc_segments;
					result->wrong_shortcut.dissimilarity = dissimilarity;
					return walk_status::wrong_shortcut;
				}
				sc_level = next;
			}
			level = skip_to;
			cursor = READ_ONCE(shortcut->next_node);
			continue;
		}

		node_t *node = to_node(cursor);
		int base = level & ~ASSOC_ARRAY_KEY_CHUNK_MASK;
		if (base != chunk_level) {
			chunk_level = base;
			segments = ops->get_key_chunk(index_key, base);
		}
		int slot = segment_at(segments, level);
		ptr_t *p = READ_ONCE(node->slots[slot]);
		if (!p || is_leaf(p)) {
			result->terminal_node.node = node;
			result->terminal_node.level = level;
			result->terminal_node.slot = slot;
			return walk_status::terminal_node;
		}
		// A node in the slot is consulted at the next level; a shortcut
		// begins there.
		cursor = p;
		level += ASSOC_ARRAY_LEVEL_STEP;
	}
}

// Calls `iterator` for every leaf below `root`, stopping at `stop` on the
// way back up. Each node's leaves come before its subtrees: if a node is
// replaced while we are below it, we resume in its replacement at the next
// slot, and leaves that moved in the replacement have been seen already.
int subtree_iterate(const ptr_t *root, const ptr_t *stop, int (*iterator)(const void *object, void *data),
		    void *data)
{
	const ptr_t *cursor = root;
	node_t *node;
	int slot;

descend:
	while (is_shortcut(cursor))
		cursor = READ_ONCE(to_shortcut(cursor)->next_node);
	node = to_node(cursor);
	{
		bool has_meta = false;
		for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
			ptr_t *p = READ_ONCE(node->slots[slot]);
			if (!p)
				continue;
			if (is_meta(p)) {
				has_meta = true;
				continue;
			}
			int ret = iterator(to_leaf(p), data);
			if (ret)
				return ret;
		}
		slot = 0;
		if (!has_meta)
			goto ascend;
	}

resume:
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		ptr_t *p = READ_ONCE(node->slots[slot]);
		if (p && is_meta(p)) {
			cursor = p;
			goto descend;
		}
	}

ascend:
	{
		ptr_t *parent = READ_ONCE(node->back_pointer);
		slot = node->parent_slot;
		while (parent && parent != stop && is_shortcut(parent)) {
			shortcut_t *s = to_shortcut(parent);
			slot = s->parent_slot;
			parent = READ_ONCE(s->back_pointer);
		}
		if (!parent || parent == stop)
			return 0;
		node = to_node(parent);
		slot++;
		goto resume;
	}
}

void free_meta(ptr_t *p)
{
	if (!p)
		return;
	if (is_shortcut(p))
		kfree(to_shortcut(p));
	else
		kfree(to_node(p));
}

// Frees a subtree whose top's back pointer is none, depth first without
// recursion: children are found through the slots, the way back through
// back pointers and parent slots. Leaves go to ops->free_object when ops
// is given. A shortcut without a next record (a copy cut short) is fine.
void destroy_subtree(ptr_t *root, const assoc_array_key_ops *ops)
{
	ptr_t *cursor = root;
	node_t *node;
	int slot;

	if (!cursor)
		return;
	if (is_leaf(cursor)) {
		if (ops)
			ops->free_object(to_leaf(cursor));
		return;
	}

descend:
	while (is_shortcut(cursor)) {
		ptr_t *next = to_shortcut(cursor)->next_node;
		if (!next)
			goto climb;
		cursor = next;
	}
	node = to_node(cursor);
	slot = 0;

scan:
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		ptr_t *p = node->slots[slot];
		if (!p)
			continue;
		if (is_meta(p)) {
			cursor = p;
			goto descend;
		}
		if (ops)
			ops->free_object(to_leaf(p));
	}
	cursor = node_ptr(node);

climb:
	{
		// Free the finished record and the shortcuts above it, then
		// carry on in the parent node after its slot.
		ptr_t *parent = *back_pointer_of(cursor);
		slot = is_shortcut(cursor) ? to_shortcut(cursor)->parent_slot : to_node(cursor)->parent_slot;
		free_meta(cursor);
		while (parent && is_shortcut(parent)) {
			shortcut_t *s = to_shortcut(parent);
			parent = s->back_pointer;
			slot = s->parent_slot;
			kfree(s);
		}
		if (!parent)
			return;
		node = to_node(parent);
		slot++;
		goto scan;
	}
}

void rcu_cleanup(rcu_head *head)
{
	assoc_array_edit *edit = container_of(head, assoc_array_edit, rcu);

	if (edit->dead_leaf)
		edit->ops->free_object(to_leaf(edit->dead_leaf));
	for (ptr_t *p : edit->excised_meta)
		free_meta(p);
	if (edit->excised_subtree) {
		BUG_ON(is_leaf(edit->excised_subtree));
		*back_pointer_of(edit->excised_subtree) = nullptr;
		destroy_subtree(edit->excised_subtree, edit->ops_for_excised_subtree);
	}
	kfree(edit);
}

assoc_array_edit *new_edit(assoc_array *array, const assoc_array_key_ops *ops, long adjust)
{
	auto *edit = (assoc_array_edit *)kzalloc(sizeof(assoc_array_edit), GFP_KERNEL);
	if (!edit)
		return nullptr;
	edit->array = array;
	edit->ops = ops;
	edit->adjust_count_by = adjust;
	return edit;
}

bool insert_in_empty_tree(assoc_array_edit *edit)
{
	auto *n0 = (node_t *)kzalloc(sizeof(node_t), GFP_KERNEL);
	if (!n0)
		return false;
	edit->new_meta[0] = node_ptr(n0);
	edit->leaf_p = &n0->slots[0];
	edit->adjust_count_on = n0;
	edit->set[0].ptr = &edit->array->root;
	edit->set[0].to = node_ptr(n0);
	return true;
}

// Fills a new shortcut's key with the index key's chunks below `skip_to`.
void fill_shortcut_key(shortcut_t *s, const assoc_array_key_ops *ops, const void *index_key, int skip_to)
{
	int chunks = round_up(skip_to, ASSOC_ARRAY_KEY_CHUNK_SIZE) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
	for (int i = 0; i < chunks; i++)
		s->index_key[i] = ops->get_key_chunk(index_key, i * ASSOC_ARRAY_KEY_CHUNK_SIZE);
	if (skip_to & ASSOC_ARRAY_KEY_CHUNK_MASK)
		s->index_key[chunks - 1] &= ~(~0UL << (skip_to & ASSOC_ARRAY_KEY_CHUNK_MASK));
}

// The new leaf lands in a node found by the walk: it replaces a leaf with
// the same key, takes a free slot, or the full node is split.
bool insert_into_terminal_node(assoc_array_edit *edit, const assoc_array_key_ops *ops, const void *index_key,
			       const walk_result *result)
{
	node_t *node = result->terminal_node.node;
	int level = result->terminal_node.level;
	int free_slot = -1;
	bool has_meta = false;

	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		ptr_t *p = node->slots[i];
		if (!p) {
			free_slot = i;
			continue;
		}
		if (is_leaf(p) && ops->compare_object(to_leaf(p), index_key)) {
			// Same key: swap the object in place; the count stays.
			edit->leaf_p = &node->slots[i];
			edit->dead_leaf = p;
			edit->adjust_count_on = nullptr;
			return true;
		}
	}

	if (free_slot >= 0) {
		edit->leaf_p = &node->slots[free_slot];
		edit->adjust_count_on = node;
		return true;
	}

	// The node is full: node A replaces it and node B takes the leaves
	// that collide in one slot.
	auto *na = (node_t *)kzalloc(sizeof(node_t), GFP_KERNEL);
	if (!na)
		return false;
	edit->new_meta[0] = node_ptr(na);
	auto *nb = (node_t *)kzalloc(sizeof(node_t), GFP_KERNEL);
	if (!nb)
		return false;
	edit->new_meta[1] = node_ptr(nb);

	edit->set[0].ptr = link_to(edit->array, node->back_pointer, node->parent_slot);
	edit->excised_meta[0] = node_ptr(node);

	u8 *cache = edit->segment_cache;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		ptr_t *p = node->slots[i];
		if (is_meta(p)) {
			cache[i] = 0xff;
			has_meta = true;
		} else {
			cache[i] = segment_at(ops->get_object_key_chunk(to_leaf(p), level & ~ASSOC_ARRAY_KEY_CHUNK_MASK),
					      level);
		}
	}
	cache[ASSOC_ARRAY_FAN_OUT] = result->terminal_node.slot;

	bool cluster = !has_meta;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT && cluster; i++)
		if (cache[i] != cache[ASSOC_ARRAY_FAN_OUT])
			cluster = false;

	if (cluster) {
		// All seventeen keys want the same slot: skip the levels where
		// they all agree with a shortcut, and split at the first level
		// where two of them differ. Any difference between two old keys
		// also shows against the new key at or before that bit.
		int diff = INT_MAX;
		for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
			int x = ops->diff_objects(to_leaf(node->slots[i]), index_key);
			if (x < diff)
				diff = x;
		}
		// Equal keys would have matched above; agreeing keys differ
		// only beyond this node's level.
		BUG_ON(diff < level + ASSOC_ARRAY_LEVEL_STEP);

		int skip_to = diff & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
		auto *s0 = (shortcut_t *)kzalloc(shortcut_size(skip_to), GFP_KERNEL);
		if (!s0)
			return false;
		edit->new_meta[2] = shortcut_ptr(s0);
		s0->back_pointer = node->back_pointer;
		s0->parent_slot = node->parent_slot;
		s0->skip_to_level = skip_to;
		s0->next_node = node_ptr(na);
		fill_shortcut_key(s0, ops, index_key, skip_to);
		edit->set[0].to = shortcut_ptr(s0);
		na->back_pointer = shortcut_ptr(s0);
		na->parent_slot = 0;

		level = skip_to;
		int base = level & ~ASSOC_ARRAY_KEY_CHUNK_MASK;
		for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
			cache[i] = segment_at(ops->get_object_key_chunk(to_leaf(node->slots[i]), base), level);
		cache[ASSOC_ARRAY_FAN_OUT] = segment_at(ops->get_key_chunk(index_key, base), level);
	} else {
		na->back_pointer = node->back_pointer;
		na->parent_slot = node->parent_slot;
		edit->set[0].to = node_ptr(na);
	}

	// Node B's slot: the segment of the first leaf that shares it with a
	// later leaf or with the new key. Seventeen keys in at most sixteen
	// segments guarantee one.
	int bslot = -1;
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT && bslot < 0; i++) {
		if (cache[i] == 0xff)
			continue;
		for (int j = i + 1; j <= ASSOC_ARRAY_FAN_OUT; j++)
			if (cache[j] == cache[i]) {
				bslot = cache[i];
				break;
			}
	}
	BUG_ON(bslot < 0);

	// Metadata keeps its slots in node A and is re-parented there.
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		if (cache[i] != 0xff)
			continue;
		ptr_t *p = node->slots[i];
		na->slots[i] = p;
		edit->set_backpointers[i] = back_pointer_of(p);
	}
	edit->set_backpointers_to = node_ptr(na);

	nb->back_pointer = node_ptr(na);
	nb->parent_slot = bslot;
	na->slots[bslot] = node_ptr(nb);

	int next_a = 0, next_b = 0;
	auto place_in_a = [&]() -> ptr_t ** {
		while (na->slots[next_a])
			next_a++;
		BUG_ON(next_a >= ASSOC_ARRAY_FAN_OUT);
		return &na->slots[next_a++];
	};
	for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		if (cache[i] == 0xff)
			continue;
		if (cache[i] == bslot)
			nb->slots[next_b++] = node->slots[i];
		else
			*place_in_a() = node->slots[i];
	}
	if (cache[ASSOC_ARRAY_FAN_OUT] == bslot) {
		BUG_ON(next_b >= ASSOC_ARRAY_FAN_OUT);
		edit->leaf_p = &nb->slots[next_b++];
	} else {
		edit->leaf_p = place_in_a();
	}

	// Node B counts its own leaves (the new one included); node A starts
	// from the old node's count and the edit adds the new leaf from node
	// A upward.
	nb->nr_leaves_on_branch = next_b;
	na->nr_leaves_on_branch = node->nr_leaves_on_branch;
	edit->adjust_count_on = na;
	return true;
}

// The new key left a shortcut's common prefix: split the shortcut around a
// new node at the level of the first difference.
bool insert_mid_shortcut(assoc_array_edit *edit, const assoc_array_key_ops *ops, const walk_result *result)
{
	shortcut_t *shortcut = result->wrong_shortcut.shortcut;
	int entry_level = result->wrong_shortcut.entry_level;
	int sc_level = result->wrong_shortcut.sc_level;
	unsigned long sc_segments = result->wrong_shortcut.sc_segments;

	int diff = __ffs(result->wrong_shortcut.dissimilarity) & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
	diff += sc_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK;
	// Bits below the entry level are the path, on which the key agrees.
	BUG_ON(diff < entry_level || diff >= shortcut->skip_to_level);

	edit->set[0].ptr = link_to(edit->array, shortcut->back_pointer, shortcut->parent_slot);
	edit->excised_meta[0] = shortcut_ptr(shortcut);

	auto *na = (node_t *)kzalloc(sizeof(node_t), GFP_KERNEL);
	if (!na)
		return false;
	edit->new_meta[0] = node_ptr(na);
	edit->adjust_count_on = na;

	if (diff > entry_level) {
		// A shortcut for the agreeing levels before the new node.
		auto *s0 = (shortcut_t *)kzalloc(shortcut_size(diff), GFP_KERNEL);
		if (!s0)
			return false;
		edit->new_meta[1] = shortcut_ptr(s0);
		s0->back_pointer = shortcut->back_pointer;
		s0->parent_slot = shortcut->parent_slot;
		s0->skip_to_level = diff;
		s0->next_node = node_ptr(na);
		size_t chunks = round_up(diff, ASSOC_ARRAY_KEY_CHUNK_SIZE) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
		memcpy(s0->index_key, shortcut->index_key, chunks * sizeof(unsigned long));
		if (diff & ASSOC_ARRAY_KEY_CHUNK_MASK)
			s0->index_key[chunks - 1] &= ~(~0UL << (diff & ASSOC_ARRAY_KEY_CHUNK_MASK));
		na->back_pointer = shortcut_ptr(s0);
		na->parent_slot = 0;
		edit->set[0].to = shortcut_ptr(s0);
	} else {
		na->back_pointer = shortcut->back_pointer;
		na->parent_slot = shortcut->parent_slot;
		edit->set[0].to = node_ptr(na);
	}

	ptr_t *side = shortcut->next_node;
	na->nr_leaves_on_branch = leaves_below(side);

	int sc_slot = segment_at(sc_segments, diff);

	if (diff + ASSOC_ARRAY_LEVEL_STEP < shortcut->skip_to_level) {
		// Levels remain before the old next record: a new shortcut
		// for them in node A's slot for the old path.
		auto *s1 = (shortcut_t *)kzalloc(shortcut_size(shortcut->skip_to_level), GFP_KERNEL);
		if (!s1)
			return false;
		edit->new_meta[2] = shortcut_ptr(s1);
		s1->back_pointer = node_ptr(na);
		s1->parent_slot = sc_slot;
		s1->skip_to_level = shortcut->skip_to_level;
		s1->next_node = side;
		memcpy(s1->index_key, shortcut->index_key,
		       shortcut_size(shortcut->skip_to_level) - sizeof(shortcut_t));
		na->slots[sc_slot] = shortcut_ptr(s1);
		edit->set[1].ptr = back_pointer_of(side);
		edit->set[1].to = shortcut_ptr(s1);
	} else {
		// The old next record hangs straight from node A. Its parent
		// slot is changed before its back pointer; the slot number means
		// nothing to its old parent, the shortcut. (A shortcut's slot is
		// an int whose value fits its low byte, on this little-endian
		// machine.)
		na->slots[sc_slot] = side;
		edit->set_parent_slot[0].p = is_shortcut(side) ? (u8 *)&to_shortcut(side)->parent_slot
							       : &to_node(side)->parent_slot;
		edit->set_parent_slot[0].to = sc_slot;
		edit->set[1].ptr = back_pointer_of(side);
		edit->set[1].to = node_ptr(na);
	}

	// Any slot but the old path's will do for the new leaf.
	edit->leaf_p = &na->slots[sc_slot == 0 ? 1 : 0];
	return true;
}

struct collect_state {
	node_t *into;
	const void *skip;
	int next;
};

int collect_leaf(const void *object, void *data)
{
	auto *st = (collect_state *)data;
	if (object == st->skip)
		return 0;
	BUG_ON(st->next >= ASSOC_ARRAY_FAN_OUT);
	st->into->slots[st->next++] = leaf_ptr(object);
	return 0;
}

} // namespace

// The object stored under `index_key`, or none. Runs under RCU.
void *assoc_array_find(const assoc_array *array, const assoc_array_key_ops *ops, const void *index_key)
{
	walk_result result;

	if (walk(array, ops, index_key, &result) != walk_status::terminal_node)
		return nullptr;

	node_t *node = result.terminal_node.node;
	for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		ptr_t *p = READ_ONCE(node->slots[slot]);
		if (p && is_leaf(p) && ops->compare_object(to_leaf(p), index_key))
			return to_leaf(p);
	}
	return nullptr;
}

// Calls `iterator` for every object, depth first (a node's leaves before
// its subtrees), until it returns non-zero; returns that value or 0. Runs
// under RCU, where an object may be seen twice if the tree changes.
int assoc_array_iterate(const assoc_array *array,
				   int (*iterator)(const void *object, void *iterator_data), void *iterator_data)
{
	ptr_t *root = READ_ONCE(array->root);
	if (!root)
		return 0;
	return subtree_iterate(root, nullptr, iterator, iterator_data);
}

// Prepares the insertion of `object` under `index_key`, replacing an object
// with the same key. Returns the edit to apply or cancel, or -ENOMEM.
assoc_array_edit *assoc_array_insert(assoc_array *array, const assoc_array_key_ops *ops,
						const void *index_key, void *object)
{
	walk_result result;
	bool ok = false;

	// Bit 0 tells leaves from metadata.
	BUG_ON(is_meta(leaf_ptr(object)));

	assoc_array_edit *edit = new_edit(array, ops, 1);
	if (!edit)
		return (assoc_array_edit *)ERR_PTR(-ENOMEM);
	edit->leaf = leaf_ptr(object);

	switch (walk(array, ops, index_key, &result)) {
	case walk_status::empty_tree:
		ok = insert_in_empty_tree(edit);
		break;
	case walk_status::terminal_node:
		ok = insert_into_terminal_node(edit, ops, index_key, &result);
		break;
	case walk_status::wrong_shortcut:
		ok = insert_mid_shortcut(edit, ops, &result);
		break;
	}
	if (!ok) {
		assoc_array_cancel_edit(edit);
		return (assoc_array_edit *)ERR_PTR(-ENOMEM);
	}
	return edit;
}

// Changes the object a pending insertion will store.
void assoc_array_insert_set_object(assoc_array_edit *edit, void *object)
{
	BUG_ON(!object);
	edit->leaf = leaf_ptr(object);
}

// Prepares the removal of the object under `index_key`. Returns the edit,
// none when the key is absent, or -ENOMEM. A subtree left small enough for
// one node is collapsed into one.
assoc_array_edit *assoc_array_delete(assoc_array *array, const assoc_array_key_ops *ops,
						const void *index_key)
{
	walk_result result;

	assoc_array_edit *edit = new_edit(array, ops, -1);
	if (!edit)
		return (assoc_array_edit *)ERR_PTR(-ENOMEM);

	if (walk(array, ops, index_key, &result) != walk_status::terminal_node) {
		kfree(edit);
		return nullptr;
	}

	node_t *node = result.terminal_node.node;
	int slot;
	for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		ptr_t *p = node->slots[slot];
		if (p && is_leaf(p) && ops->compare_object(to_leaf(p), index_key))
			break;
	}
	if (slot >= ASSOC_ARRAY_FAN_OUT) {
		kfree(edit);
		return nullptr;
	}

	edit->dead_leaf = node->slots[slot];
	edit->set[0].ptr = &node->slots[slot];
	edit->set[0].to = nullptr;
	edit->adjust_count_on = node;

	if (array->nr_leaves_on_tree == 1) {
		// The last object: the whole tree goes.
		edit->set[1].ptr = &array->root;
		edit->set[1].to = nullptr;
		edit->adjust_count_on = nullptr;
		edit->excised_subtree = array->root;
		return edit;
	}

	// Counts are from before the deletion: a subtree of at most
	// seventeen leaves keeps at most sixteen, which fit one node.
	if (node->nr_leaves_on_branch > ASSOC_ARRAY_FAN_OUT + 1)
		return edit;

	bool has_meta = false;
	for (ptr_t *p : node->slots)
		if (p && is_meta(p))
			has_meta = true;

	node_t *top = node;
	bool climbed = false;
	for (;;) {
		ptr_t *up = top->back_pointer;
		while (up && is_shortcut(up))
			up = to_shortcut(up)->back_pointer;
		if (!up || to_node(up)->nr_leaves_on_branch > ASSOC_ARRAY_FAN_OUT + 1)
			break;
		top = to_node(up);
		climbed = true;
	}
	if (!has_meta && !climbed)
		return edit;

	auto *n0 = (node_t *)kzalloc(sizeof(node_t), GFP_KERNEL);
	if (!n0) {
		assoc_array_cancel_edit(edit);
		return (assoc_array_edit *)ERR_PTR(-ENOMEM);
	}
	edit->new_meta[0] = node_ptr(n0);

	collect_state st = {n0, to_leaf(edit->dead_leaf), 0};
	subtree_iterate(node_ptr(top), top->back_pointer, collect_leaf, &st);

	n0->back_pointer = top->back_pointer;
	n0->parent_slot = top->parent_slot;
	n0->nr_leaves_on_branch = top->nr_leaves_on_branch;
	edit->adjust_count_on = n0;
	edit->set[1].ptr = link_to(array, top->back_pointer, top->parent_slot);
	edit->set[1].to = node_ptr(n0);
	edit->excised_subtree = node_ptr(top);
	return edit;
}

// Prepares the removal of every object. Returns the edit, none for an empty
// array, or -ENOMEM.
assoc_array_edit *assoc_array_clear(assoc_array *array, const assoc_array_key_ops *ops)
{
	if (!array->root)
		return nullptr;
	assoc_array_edit *edit = new_edit(array, ops, 0);
	if (!edit)
		return (assoc_array_edit *)ERR_PTR(-ENOMEM);
	edit->ops_for_excised_subtree = ops;
	edit->set[1].ptr = &array->root;
	edit->set[1].to = nullptr;
	edit->excised_subtree = array->root;
	return edit;
}

// Performs an edit's stores, each group made visible before the next
// (the last group makes new structure reachable), fixes the leaf counts,
// and frees what the edit removed after an RCU grace period.
void assoc_array_apply_edit(assoc_array_edit *edit)
{
	smp_wmb();
	if (edit->leaf_p)
		smp_store_release(edit->leaf_p, edit->leaf);

	smp_wmb();
	for (auto &s : edit->set_parent_slot)
		if (s.p)
			WRITE_ONCE(*s.p, s.to);

	smp_wmb();
	for (ptr_t **bp : edit->set_backpointers)
		if (bp)
			smp_store_release(bp, edit->set_backpointers_to);

	smp_wmb();
	for (auto &s : edit->set)
		if (s.ptr)
			smp_store_release(s.ptr, s.to);

	if (!edit->array->root) {
		edit->array->nr_leaves_on_tree = 0;
	} else if (edit->adjust_count_on) {
		node_t *node = edit->adjust_count_on;
		for (;;) {
			node->nr_leaves_on_branch += edit->adjust_count_by;
			ptr_t *up = node->back_pointer;
			while (up && is_shortcut(up))
				up = to_shortcut(up)->back_pointer;
			if (!up)
				break;
			node = to_node(up);
		}
		edit->array->nr_leaves_on_tree += edit->adjust_count_by;
	}

	call_rcu(&edit->rcu, rcu_cleanup);
}

// Discards an edit that was not applied; the tree never changed.
void assoc_array_cancel_edit(assoc_array_edit *edit)
{
	for (ptr_t *p : edit->new_meta)
		free_meta(p);
	kfree(edit);
}

// Frees the whole tree at once, handing every object to free_object. No
// reader may be left.
void assoc_array_destroy(assoc_array *array, const assoc_array_key_ops *ops)
{
	destroy_subtree(array->root, ops);
	array->root = nullptr;
	array->nr_leaves_on_tree = 0;
}

namespace {

// Squeezes a freshly copied node: children whose leaves fit the free slots
// (their own slot included) are folded in, lowest free slot first, until
// nothing more can be folded. Recomputes the node's leaf count.
void gc_compress(node_t *n)
{
	for (;;) {
		int nr_free = 0;
		unsigned long leaves = 0;
		for (ptr_t *p : n->slots) {
			if (!p)
				nr_free++;
			else if (is_leaf(p))
				leaves++;
		}

		bool retained = false, folded = false;
		for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
			ptr_t *p = n->slots[slot];
			if (!p || is_leaf(p))
				continue;
			if (is_shortcut(p)) {
				leaves += leaves_below(p);
				retained = true;
				continue;
			}
			node_t *child = to_node(p);
			leaves += child->nr_leaves_on_branch;

			bool leaves_only = true;
			for (ptr_t *c : child->slots)
				if (c && is_meta(c))
					leaves_only = false;
			if (!leaves_only || child->nr_leaves_on_branch > (unsigned long)nr_free + 1) {
				retained = true;
				continue;
			}

			n->slots[slot] = nullptr;
			nr_free++;
			int next = 0;
			for (ptr_t *c : child->slots) {
				if (!c)
					continue;
				while (n->slots[next])
					next++;
				n->slots[next] = c;
				nr_free--;
			}
			kfree(child);
			folded = true;
		}
		n->nr_leaves_on_branch = leaves;
		// Children kept while everything would fit one node: the
		// space freed by later folds may take them now.
		if (!(retained && folded && leaves <= ASSOC_ARRAY_FAN_OUT))
			return;
	}
}

} // namespace

// Rebuilds the tree keeping only the objects for which `iterator` answers
// true (it takes over any reference counting for the copy), compacting
// nodes, and applies the result as one edit. 0 or -ENOMEM (the tree is
// then unchanged).
int assoc_array_gc(assoc_array *array, const assoc_array_key_ops *ops,
			      bool (*iterator)(void *object, void *iterator_data), void *iterator_data)
{
	if (!array->root)
		return 0;

	assoc_array_edit *edit = new_edit(array, ops, 0);
	if (!edit)
		return -ENOMEM;
	edit->ops_for_excised_subtree = ops;
	edit->set[0].ptr = &array->root;
	edit->excised_subtree = array->root;

	// The copy is linked as it is built, so that a failure can destroy
	// it whole.
	ptr_t *new_root = nullptr, *new_parent = nullptr, **new_link = &new_root;
	ptr_t *cursor = array->root;
	node_t *old, *new_n;
	int slot;
	unsigned long total;

descend:
	while (is_shortcut(cursor)) {
		shortcut_t *s = to_shortcut(cursor);
		size_t size = shortcut_size(s->skip_to_level);
		auto *ns = (shortcut_t *)kmalloc(size, GFP_KERNEL);
		if (!ns)
			goto enomem;
		memcpy(ns, s, size);
		ns->back_pointer = new_parent;
		ns->next_node = nullptr;
		*new_link = new_parent = shortcut_ptr(ns);
		new_link = &ns->next_node;
		cursor = s->next_node;
	}
	old = to_node(cursor);
	new_n = (node_t *)kzalloc(sizeof(node_t), GFP_KERNEL);
	if (!new_n)
		goto enomem;
	new_n->back_pointer = new_parent;
	new_n->parent_slot = old->parent_slot;
	*new_link = new_parent = node_ptr(new_n);
	slot = 0;

continue_node:
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		ptr_t *p = old->slots[slot];
		if (!p)
			continue;
		if (is_leaf(p)) {
			if (iterator(to_leaf(p), iterator_data))
				new_n->slots[slot] = p;
			continue;
		}
		new_link = &new_n->slots[slot];
		cursor = p;
		goto descend;
	}

	gc_compress(new_n);

	{
		// What now stands for this subtree in the copy, and where it
		// hangs.
		ptr_t *self = node_ptr(new_n);
		ptr_t *up = new_n->back_pointer;
		int up_slot = new_n->parent_slot;

		int used = 0;
		bool leaves_only = true;
		ptr_t *only = nullptr;
		for (ptr_t *p : new_n->slots)
			if (p) {
				used++;
				only = p;
				if (is_meta(p))
					leaves_only = false;
			}

		if (used == 1 && is_shortcut(only)) {
			// A node holding nothing but a shortcut: the shortcut
			// (whose key is complete from level 0) takes the node's
			// place, and that of a shortcut directly above it.
			shortcut_t *s = to_shortcut(only);
			kfree(new_n);
			if (up && is_shortcut(up)) {
				shortcut_t *above = to_shortcut(up);
				up_slot = above->parent_slot;
				up = above->back_pointer;
				kfree(above);
			}
			s->back_pointer = up;
			s->parent_slot = up ? up_slot : 0;
			self = only;
		} else if (up && is_shortcut(up) && leaves_only) {
			// Nothing left to skip over: a node of leaves only sits
			// at any level. A node that still holds a child must stay
			// at its level, since the child's slot was chosen by the
			// key bits of that level.
			shortcut_t *above = to_shortcut(up);
			up_slot = above->parent_slot;
			up = above->back_pointer;
			kfree(above);
			new_n->back_pointer = up;
			new_n->parent_slot = up ? up_slot : 0;
		}
		if (!up)
			new_root = self;
		else if (is_shortcut(up))
			to_shortcut(up)->next_node = self;
		else
			to_node(up)->slots[up_slot] = self;

		// Climb the old tree to the next slot of the parent node, and
		// the copy to the parent's copy.
		ptr_t *old_up = old->back_pointer;
		slot = old->parent_slot;
		while (old_up && is_shortcut(old_up)) {
			slot = to_shortcut(old_up)->parent_slot;
			old_up = to_shortcut(old_up)->back_pointer;
		}
		if (!old_up)
			goto complete;
		old = to_node(old_up);
		slot++;
		while (is_shortcut(up))
			up = to_shortcut(up)->back_pointer;
		new_n = to_node(up);
		new_parent = up;
		goto continue_node;
	}

complete:
	total = new_root ? (is_leaf(new_root) ? 1 : leaves_below(new_root)) : 0;
	if (!total) {
		// Nothing kept: the array becomes empty, not an empty node.
		destroy_subtree(new_root, nullptr);
		new_root = nullptr;
	}
	edit->set[0].to = new_root;
	assoc_array_apply_edit(edit);
	array->nr_leaves_on_tree = total;
	return 0;

enomem:
	// The partial copy holds the references the iterator took.
	destroy_subtree(new_root, ops);
	kfree(edit);
	return -ENOMEM;
}
