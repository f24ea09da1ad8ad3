// Associative arrays: a 16-way radix tree over index keys of any length,
// read 32 bits at a time through caller operations, four bits per level.
// Runs of levels where all keys agree are skipped by shortcut records.
//
// Readers find and iterate under RCU without locks. A writer (one at a
// time, serialised by the caller) prepares each change as an edit that
// holds every allocation and every store the change needs; applying it
// takes no allocation, orders its stores so that a reader sees either the
// old or the new structure, and frees the old pieces after a grace period.
#pragma once

#include <omvek/compiler.h>
#include <omvek/rcupdate.h>

// A tagged pointer: bit 0 clear, a leaf (a caller's object, or nothing
// when null); bit 0 set, a metadata record, with bit 1 clear for a node and
// set for a shortcut.
struct assoc_array_ptr;

struct assoc_array {
	assoc_array_ptr *root;		// none for an empty array
	unsigned long nr_leaves_on_tree;
};

struct assoc_array_key_ops {
	// The 32-bit chunk of the index key holding the bits from `level`
	// (a multiple of 32) up.
	unsigned long (*get_key_chunk)(const void *index_key, int level);
	// The same for a stored object's key.
	unsigned long (*get_object_key_chunk)(const void *object, int level);
	// Whether the object's key is the index key.
	bool (*compare_object)(const void *object, const void *index_key);
	// The first bit position at which the object's key differs from the
	// index key, or -1 when they are equal.
	int (*diff_objects)(const void *object, const void *index_key);
	void (*free_object)(void *object);
};

#define ASSOC_ARRAY_FAN_OUT 16
#define ASSOC_ARRAY_FAN_MASK (ASSOC_ARRAY_FAN_OUT - 1)
#define ASSOC_ARRAY_LEVEL_STEP 4
#define ASSOC_ARRAY_LEVEL_STEP_MASK (ASSOC_ARRAY_LEVEL_STEP - 1)
#define ASSOC_ARRAY_KEY_CHUNK_SIZE 32
#define ASSOC_ARRAY_KEY_CHUNK_MASK (ASSOC_ARRAY_KEY_CHUNK_SIZE - 1)
#define ASSOC_ARRAY_KEY_CHUNK_SHIFT 5

struct assoc_array_fanout_node {
	assoc_array_ptr *back_pointer;	// parent node or shortcut; none at the root
	u8 parent_slot;			// slot in the parent node; 0 under a shortcut
	assoc_array_ptr *slots[ASSOC_ARRAY_FAN_OUT];
	unsigned long nr_leaves_on_branch;
};

struct assoc_array_skip_record {
	assoc_array_ptr *back_pointer;
	int parent_slot;
	int skip_to_level;		// level, in key bits, of the next node
	assoc_array_ptr *next_node;
	// The index key from level 0 up to skip_to_level, bits at and beyond
	// it cleared in the last chunk.
	unsigned long index_key[];
};

static_assert(offsetof(assoc_array_fanout_node, parent_slot) == 4);
static_assert(offsetof(assoc_array_fanout_node, slots) == 8);
static_assert(offsetof(assoc_array_fanout_node, nr_leaves_on_branch) == 72);
static_assert(offsetof(assoc_array_skip_record, skip_to_level) == 8);
static_assert(offsetof(assoc_array_skip_record, next_node) == 12);
static_assert(offsetof(assoc_array_skip_record, index_key) == 16);

// A pending change.
struct assoc_array_edit {
	rcu_head rcu;
	assoc_array *array;
	const assoc_array_key_ops *ops;
	const assoc_array_key_ops *ops_for_excised_subtree;
	assoc_array_ptr *leaf;
	assoc_array_ptr **leaf_p;
	assoc_array_ptr *dead_leaf;
	assoc_array_ptr *new_meta[3];
	assoc_array_ptr *excised_meta[1];
	assoc_array_ptr *excised_subtree;
	assoc_array_ptr **set_backpointers[ASSOC_ARRAY_FAN_OUT];
	assoc_array_ptr *set_backpointers_to;
	assoc_array_fanout_node *adjust_count_on;
	long adjust_count_by;
	struct {
		assoc_array_ptr **ptr;
		assoc_array_ptr *to;
	} set[2];
	struct {
		u8 *p;
		u8 to;
	} set_parent_slot[1];
	u8 segment_cache[ASSOC_ARRAY_FAN_OUT + 1];
};

static inline void assoc_array_init(assoc_array *array)
{
	array->root = nullptr;
	array->nr_leaves_on_tree = 0;
}

void *assoc_array_find(const assoc_array *array, const assoc_array_key_ops *ops, const void *index_key);
int assoc_array_iterate(const assoc_array *array, int (*iterator)(const void *object, void *iterator_data),
			void *iterator_data);
assoc_array_edit *assoc_array_insert(assoc_array *array, const assoc_array_key_ops *ops, const void *index_key,
				     void *object);
void assoc_array_insert_set_object(assoc_array_edit *edit, void *object);
assoc_array_edit *assoc_array_delete(assoc_array *array, const assoc_array_key_ops *ops, const void *index_key);
assoc_array_edit *assoc_array_clear(assoc_array *array, const assoc_array_key_ops *ops);
void assoc_array_apply_edit(assoc_array_edit *edit);
void assoc_array_cancel_edit(assoc_array_edit *edit);
void assoc_array_destroy(assoc_array *array, const assoc_array_key_ops *ops);
[[nodiscard]] int assoc_array_gc(assoc_array *array, const assoc_array_key_ops *ops,
				 bool (*iterator)(void *object, void *iterator_data), void *iterator_data);
