// The module address tree: which module a kernel address belongs to, asked
// from any context (fault fix-ups, stack walks, NMI) without a lock.
//
// Every region of every listed module is a node keyed by [base, base +
// size). The tree is kept twice behind a sequence latch: a writer updates
// the copy readers are not directed to, flips the latch, then updates the
// other copy, so a reader always has a whole tree to search and retries
// only when a flip happened under it. Writers hold module_mutex.
#include <omvek/bug.h>
#include <omvek/compiler.h>
#include <omvek/module.h>
#include <omvek/rbtree.h>
#include "internal.h"

namespace {

struct mod_tree_root {
	unsigned int seq;		// odd: readers use copy 1
	rbtree_root root[2];
	// The lowest and highest module address ever listed: a cheap first
	// test that keeps most kernel addresses out of the search.
	unsigned long addr_min, addr_max;
};

mod_tree_root mod_tree = { 0, { RB_ROOT, RB_ROOT }, ~0ul, 0 };

unsigned long node_base(const rbtree_node *n, int idx)
{
	const mod_tree_node *mtn = container_of(n - idx, const mod_tree_node, node[0]);
	const module_memory *mem = container_of(mtn, const module_memory, mtn);
	return (unsigned long)mem->base;
}

unsigned long node_size(const rbtree_node *n, int idx)
{
	const mod_tree_node *mtn = container_of(n - idx, const mod_tree_node, node[0]);
	const module_memory *mem = container_of(mtn, const module_memory, mtn);
	return mem->size;
}

void latch_flip(void)
{
	smp_wmb();
	WRITE_ONCE(mod_tree.seq, mod_tree.seq + 1);
	smp_wmb();
}

void tree_insert(mod_tree_node *mtn, int idx)
{
	rbtree_node **link = &mod_tree.root[idx].rb_node, *parent = nullptr;
	rbtree_node *n = &mtn->node[idx];
	unsigned long base = node_base(n, idx);

	while (*link) {
		parent = *link;
		link = base < node_base(parent, idx) ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node_rcu(n, parent, link);
	rb_insert_color(n, &mod_tree.root[idx]);
}

void tree_erase(mod_tree_node *mtn, int idx)
{
	rb_erase(&mtn->node[idx], &mod_tree.root[idx]);
	RB_CLEAR_NODE(&mtn->node[idx]);
}

const mod_tree_node *tree_find(unsigned long addr, int idx)
{
	const rbtree_node *n = READ_ONCE(mod_tree.root[idx].rb_node);
	while (n) {
		unsigned long base = node_base(n, idx);
		if (addr < base)
			n = READ_ONCE(n->rb_left);
		else if (addr - base >= node_size(n, idx))
			n = READ_ONCE(n->rb_right);
		else
			return container_of(n - idx, const mod_tree_node, node[0]);
	}
	return nullptr;
}

void mod_tree_add_region(module *mod, module_memory *mem)
{
	mod_tree_node *mtn = &mem->mtn;
	mtn->mod = mod;
	RB_CLEAR_NODE(&mtn->node[0]);
	RB_CLEAR_NODE(&mtn->node[1]);
	if (!mem->base || !mem->size)
		return;
	unsigned long base = (unsigned long)mem->base;
	if (base < mod_tree.addr_min)
		WRITE_ONCE(mod_tree.addr_min, base);
	if (base + mem->size - 1 > mod_tree.addr_max)
		WRITE_ONCE(mod_tree.addr_max, base + mem->size - 1);
	latch_flip();
	tree_insert(mtn, 0);
	latch_flip();
	tree_insert(mtn, 1);
}

void mod_tree_del_region(module_memory *mem)
{
	mod_tree_node *mtn = &mem->mtn;
	if (RB_EMPTY_NODE(&mtn->node[0]))
		return;
	latch_flip();
	tree_erase(mtn, 0);
	latch_flip();
	tree_erase(mtn, 1);
}

} // namespace

void mod_tree_insert(module *mod)
{
	for (int t = 0; t < MOD_MEM_NUM_TYPES; t++)
		mod_tree_add_region(mod, &mod->mem[t]);
}

void mod_tree_remove_init(module *mod)
{
	for (int t = MOD_INIT_TEXT; t < MOD_MEM_NUM_TYPES; t++)
		mod_tree_del_region(&mod->mem[t]);
}

void mod_tree_remove(module *mod)
{
	for (int t = 0; t < MOD_MEM_NUM_TYPES; t++)
		mod_tree_del_region(&mod->mem[t]);
}

module *mod_find(unsigned long addr)
{
	if (addr < READ_ONCE(mod_tree.addr_min) || addr > READ_ONCE(mod_tree.addr_max))
		return nullptr;
	const mod_tree_node *mtn;
	unsigned int seq;
	do {
		seq = READ_ONCE(mod_tree.seq);
		smp_rmb();
		mtn = tree_find(addr, seq & 1);
		smp_rmb();
	} while (READ_ONCE(mod_tree.seq) != seq);
	return mtn ? mtn->mod : nullptr;
}
