// IDR (ids mapped to pointers, on the radix-tree interface) and IDA (bare
// ids, on an XArray of bitmaps).
#include <omvek/idr.h>
#include <omvek/bitmap.h>
#include <omvek/bitops.h>
#include <omvek/kernel.h>
#include <omvek/slab.h>

int idr_alloc_u32(idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp)
{
	unsigned int base = idr->base;
	radix_chunk_iter iter;

	if (WARN_ON(!(idr->root.flags & RADIX_ROOT_IDR)))
		idr->root.flags |= IDR_RT_MARKER;
	if (max < base)
		return -ENOSPC;

	radix_tree_iter_init(&iter, *nextid < base ? 0 : *nextid - base);
	void **slot = idr_get_free(&idr->root, &iter, gfp, max - base);
	if (IS_ERR(slot))
		return PTR_ERR(slot);
	*nextid = iter.index + base;
	radix_tree_iter_replace(&idr->root, &iter, slot, ptr);
	radix_tree_iter_tag_clear(&idr->root, &iter, IDR_FREE_TAG);
	return 0;
}

int idr_alloc(idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
	u32 id = start;

	if (WARN_ON(start < 0))
		return -EINVAL;
	int ret = idr_alloc_u32(idr, ptr, &id, end > 0 ? end - 1 : INT_MAX, gfp);
	if (ret)
		return ret;
	return id;
}

int idr_alloc_cyclic(idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
	u32 id = idr->next;
	int max = end > 0 ? end - 1 : INT_MAX;

	if ((int)id < start)
		id = start;
	int err = idr_alloc_u32(idr, ptr, &id, max, gfp);
	if (err == -ENOSPC && (int)id > start) {
		id = start;
		err = idr_alloc_u32(idr, ptr, &id, max, gfp);
	}
	if (err)
		return err;
	idr->next = id + 1;
	return id;
}

void *idr_find(const idr *idr, unsigned long id)
{
	// Ids below the base have no slot (and must not wrap onto one).
	if (id < idr->base)
		return nullptr;
	return radix_tree_lookup(&idr->root, id - idr->base);
}

void *idr_remove(idr *idr, unsigned long id)
{
	if (id < idr->base)
		return nullptr;
	return radix_tree_delete_item(&idr->root, id - idr->base, nullptr);
}

void *idr_replace(idr *idr, void *ptr, unsigned long id)
{
	radix_tree_node *node = nullptr;
	void **slot = nullptr;

	if (id < idr->base)
		return ERR_PTR(-ENOENT);
	id -= idr->base;
	void *entry = __radix_tree_lookup(&idr->root, id, &node, &slot);
	if (!slot || radix_tree_tag_get(&idr->root, id, IDR_FREE_TAG))
		return ERR_PTR(-ENOENT);
	__radix_tree_replace(&idr->root, node, slot, ptr);
	return entry;
}

int idr_for_each(const idr *idr, int (*fn)(int id, void *p, void *data), void *data)
{
	radix_chunk_iter iter;
	void **slot;

	radix_tree_for_each_slot(slot, &idr->root, &iter, 0) {
		u64 id = (u64)iter.index + idr->base;
		if (WARN_ON(id > INT_MAX))
			break;
		int ret = fn((int)id, READ_ONCE(*slot), data);
		if (ret)
			return ret;
	}
	return 0;
}

void *idr_get_next_ul(idr *idr, unsigned long *nextid)
{
	unsigned long base = idr->base, id = *nextid;
	radix_chunk_iter iter;
	void *entry = nullptr;
	void **slot;

	id = id < base ? 0 : id - base;
	radix_tree_for_each_slot(slot, &idr->root, &iter, id) {
		entry = READ_ONCE(*slot);
		if (!entry)
			continue;
		if (!xa_is_internal(entry))
			break;
		// In a node slot only a retry entry is not a caller's entry.
		if (slot != &idr->root.head && !xa_is_retry(entry))
			break;
		slot = radix_tree_iter_retry(&iter);
	}
	if (!slot)
		return nullptr;
	*nextid = iter.index + base;
	return entry;
}

void *idr_get_next(idr *idr, int *nextid)
{
	unsigned long id = *nextid;
	void *entry = idr_get_next_ul(idr, &id);

	if (WARN_ON(id > INT_MAX))
		return nullptr;
	*nextid = id;
	return entry;
}

// ---- IDA ---------------------------------------------------------------------

int ida_alloc_range(ida *ida, unsigned int min, unsigned int max, gfp_t gfp)
{
	XA_STATE(xas, &ida->xa, min / IDA_BITMAP_BITS);
	unsigned int bit = min % IDA_BITMAP_BITS;
	// A bitmap of ours that is not (yet) in the array.
	ida_leaf_bitmap *spare = nullptr;
	unsigned long flags;
	void *entry;

	if ((int)min < 0)
		return -ENOSPC;
	if ((int)max < 0)
		max = INT_MAX;

retry:
	xas_lock_irqsave(&xas, flags);
next:
	entry = xas_find_marked(&xas, max / IDA_BITMAP_BITS, XA_FREE);
	if (xas.index > min / IDA_BITMAP_BITS)
		bit = 0;
	if ((u64)xas.index * IDA_BITMAP_BITS + bit > max)
		goto nospc;

	if (xa_is_value(entry)) {
		unsigned long tmp = xa_to_value(entry);
		if (bit < BITS_PER_XA_VALUE) {
			bit = find_next_zero_bit(&tmp, BITS_PER_XA_VALUE, bit);
			if ((u64)xas.index * IDA_BITMAP_BITS + bit > max)
				goto nospc;
			if (bit < BITS_PER_XA_VALUE) {
				tmp |= 1UL << bit;
				xas_store(&xas, xa_mk_value(tmp));
				goto out;
			}
		}
		// The chunk outgrows its value entry: move it into a bitmap.
		if (!spare)
			spare = (ida_leaf_bitmap *)kzalloc(sizeof(*spare), GFP_NOWAIT);
		if (!spare)
			goto need_bitmap;
		spare->bitmap[0] = tmp;
		xas_store(&xas, spare);
		if (xas_error(&xas)) {
			spare->bitmap[0] = 0;
			goto out;
		}
		entry = spare;
		spare = nullptr;
	}

	if (entry) {
		ida_leaf_bitmap *bitmap = (ida_leaf_bitmap *)entry;
		bit = find_next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, bit);
		if ((u64)xas.index * IDA_BITMAP_BITS + bit > max)
			goto nospc;
		if (bit == IDA_BITMAP_BITS)
			goto next;
		__set_bit(bit, bitmap->bitmap);
		if (bitmap_full(bitmap->bitmap, IDA_BITMAP_BITS))
			xas_clear_mark(&xas, XA_FREE);
	} else if (bit < BITS_PER_XA_VALUE) {
		xas_store(&xas, xa_mk_value(1UL << bit));
	} else {
		if (!spare)
			spare = (ida_leaf_bitmap *)kzalloc(sizeof(*spare), GFP_NOWAIT);
		if (!spare)
			goto need_bitmap;
		__set_bit(bit, spare->bitmap);
		xas_store(&xas, spare);
		if (xas_error(&xas))
			__clear_bit(bit, spare->bitmap);
		else
			spare = nullptr;
	}
out:
	xas_unlock_irqrestore(&xas, flags);
	if (xas_nomem(&xas, gfp)) {
		xas.index = min / IDA_BITMAP_BITS;
		bit = min % IDA_BITMAP_BITS;
		goto retry;
	}
	kfree(spare);
	if (xas_error(&xas))
		return xas_error(&xas);
	return xas.index * IDA_BITMAP_BITS + bit;

need_bitmap:
	// Allocate outside the lock with the caller's flags, then look again.
	xas_unlock_irqrestore(&xas, flags);
	spare = (ida_leaf_bitmap *)kzalloc(sizeof(*spare), gfp);
	if (!spare)
		return -ENOMEM;
	xas_set(&xas, min / IDA_BITMAP_BITS);
	bit = min % IDA_BITMAP_BITS;
	goto retry;

nospc:
	xas_unlock_irqrestore(&xas, flags);
	xas_destroy(&xas);
	kfree(spare);
	return -ENOSPC;
}

void ida_free(ida *ida, unsigned int id)
{
	XA_STATE(xas, &ida->xa, id / IDA_BITMAP_BITS);
	unsigned int bit = id % IDA_BITMAP_BITS;
	ida_leaf_bitmap *freed = nullptr;
	unsigned long flags;

	if ((int)id < 0)
		return;

	xas_lock_irqsave(&xas, flags);
	void *entry = xas_load(&xas);
	if (xa_is_value(entry)) {
		unsigned long v = xa_to_value(entry);
		if (bit >= BITS_PER_XA_VALUE || !(v & (1UL << bit)))
			goto err;
		v &= ~(1UL << bit);
		xas_store(&xas, v ? xa_mk_value(v) : nullptr);
	} else {
		ida_leaf_bitmap *bitmap = (ida_leaf_bitmap *)entry;
		if (!bitmap || xa_is_internal(bitmap) || !test_bit(bit, bitmap->bitmap))
			goto err;
		__clear_bit(bit, bitmap->bitmap);
		xas_set_mark(&xas, XA_FREE);
		if (bitmap_empty(bitmap->bitmap, IDA_BITMAP_BITS)) {
			xas_store(&xas, nullptr);
			freed = bitmap;
		}
	}
	xas_unlock_irqrestore(&xas, flags);
	kfree(freed);
	return;
err:
	xas_unlock_irqrestore(&xas, flags);
	WARN(1, "ida_free called for id=%d which is not allocated.", id);
}

void ida_destroy(ida *ida)
{
	XA_STATE(xas, &ida->xa, 0);
	unsigned long flags;
	void *entry;

	xas_lock_irqsave(&xas, flags);
	xas_for_each(&xas, entry, ULONG_MAX) {
		xas_store(&xas, nullptr);
		if (!xa_is_value(entry))
			kfree(entry);
	}
	xas_unlock_irqrestore(&xas, flags);
}
