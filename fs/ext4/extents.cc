// Extent trees: the checks every node passes before it is used and the
// searches within one node. They work on a node in memory, so the same
// code serves the root inside the inode and a tree block read from disk.
#include "ext4.h"

#include <omvek/errno.h>

namespace {

// Leaf entries: each a non-empty run inside the logical block space, on
// blocks the file may own, in order and without overlap.
bool valid_extent_entries(const ext4_ext_check_ctx *ctx, const extent_tree_header *eh, u32 lblk, u64 *pblk)
{
	const extent_leaf_entry *ext = EXT_FIRST_EXTENT(eh);

	if (ctx->tree_depth != 0 && ext->ee_block != lblk)
		return false;
	u32 prev_end = 0;
	for (u32 i = 0; i < eh->eh_entries; i++, ext++) {
		u32 len = ext4_ext_get_actual_len(ext);
		u32 end = ext->ee_block + len;
		bool ok = end > ext->ee_block &&
			  (!ctx->block_valid || ctx->block_valid(ctx->arg, ext4_ext_pblock(ext), len)) &&
			  (i == 0 || ext->ee_block >= prev_end);
		if (!ok) {
			*pblk = ext4_ext_pblock(ext);
			return false;
		}
		prev_end = end;
	}
	return true;
}

// Index entries: children the file may own, keys strictly increasing.
bool valid_index_entries(const ext4_ext_check_ctx *ctx, const extent_tree_header *eh, int depth, u32 lblk,
			 u64 *pblk)
{
	const extent_index_entry *ix = EXT_FIRST_INDEX(eh);

	if (depth != ctx->tree_depth && ix->ei_block != lblk)
		return false;
	u32 prev = 0;
	for (u32 i = 0; i < eh->eh_entries; i++, ix++) {
		bool ok = (!ctx->block_valid || ctx->block_valid(ctx->arg, ext4_idx_pblock(ix), 1)) &&
			  (i == 0 || (u64)ix->ei_block >= (u64)prev + 1);
		if (!ok) {
			*pblk = ext4_idx_pblock(ix);
			return false;
		}
		prev = ix->ei_block;
	}
	return true;
}

} // namespace

ext4_ext_check_result ext4_ext_check_node(const ext4_ext_check_ctx *ctx, const extent_tree_header *eh, int depth,
					  u64 pblk, u32 lblk)
{
	ext4_ext_check_result r = {-EFSCORRUPTED, nullptr, pblk, 0};

	if (eh->eh_sig != EXT4_EXT_MAGIC) {
		r.reason = "invalid magic";
		return r;
	}
	if (eh->eh_depth != depth) {
		r.reason = "unexpected eh_depth";
		return r;
	}
	if (eh->eh_max == 0) {
		r.reason = "invalid eh_max";
		return r;
	}
	const bool root = depth == ctx->tree_depth;
	r.max = root ? EXT4_EXT_ROOT_MAX : ext4_ext_space_block(ctx->blocksize);
	if (eh->eh_max > r.max) {
		r.reason = "too large eh_max";
		return r;
	}
	if (eh->eh_entries > eh->eh_max) {
		r.reason = "invalid eh_entries";
		return r;
	}
	if (eh->eh_entries == 0 && depth > 0) {
		r.reason = "eh_entries is 0 but eh_depth is > 0";
		return r;
	}
	if (eh->eh_entries) {
		bool ok = depth == 0 ? valid_extent_entries(ctx, eh, lblk, &r.pblk)
				     : valid_index_entries(ctx, eh, depth, lblk, &r.pblk);
		if (!ok) {
			r.reason = "invalid extent entries";
			return r;
		}
	}
	if (depth > 32) {
		r.reason = "too large eh_depth";
		return r;
	}
	if (!root && ctx->csum) {
		const u8 *tail = (const u8 *)eh + sizeof(*eh) + eh->eh_max * sizeof(extent_leaf_entry);
		if (((const extent_tree_tail *)tail)->et_crc != ext4_extent_block_csum(ctx->inode_seed, eh)) {
			r.err = -EFSBADCRC;
			r.reason = "extent tree corrupted";
			return r;
		}
	}
	r.err = 0;
	r.reason = nullptr;
	return r;
}

// Both searches start at the second entry: a block before every key still
// belongs to the first entry, which is where an insertion would go.
const extent_index_entry *ext4_ext_binsearch_idx(const extent_tree_header *eh, u32 block)
{
	const extent_index_entry *lo = EXT_FIRST_INDEX(eh) + 1;
	const extent_index_entry *hi = EXT_FIRST_INDEX(eh) + eh->eh_entries - 1;

	while (lo <= hi) {
		const extent_index_entry *mid = lo + (hi - lo) / 2;
		if (block < mid->ei_block)
			hi = mid - 1;
		else
			lo = mid + 1;
	}
	return lo - 1;
}

const extent_leaf_entry *ext4_ext_binsearch(const extent_tree_header *eh, u32 block)
{
	if (eh->eh_entries == 0)
		return nullptr;
	const extent_leaf_entry *lo = EXT_FIRST_EXTENT(eh) + 1;
	const extent_leaf_entry *hi = EXT_FIRST_EXTENT(eh) + eh->eh_entries - 1;

	while (lo <= hi) {
		const extent_leaf_entry *mid = lo + (hi - lo) / 2;
		if (block < mid->ee_block)
			hi = mid - 1;
		else
			lo = mid + 1;
	}
	return lo - 1;
}
