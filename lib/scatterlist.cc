// Scatterlist tables: walking and counting entries, chained tables built
// from blocks of entries, and tables over arrays of pages with merging of
// physically consecutive pages.
#include <omvek/scatterlist.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/slab.h>
#include <omvek/string.h>

scatterlist *sg_next(scatterlist *sg)
{
	if (sg_is_last(sg))
		return nullptr;
	sg++;
	if (sg_is_chain(sg))
		sg = sg_chain_ptr(sg);
	return sg;
}

int sg_nents(scatterlist *sg)
{
	int n = 0;
	for (; sg; sg = sg_next(sg))
		n++;
	return n;
}

int sg_nents_for_len(scatterlist *sg, u64 len)
{
	if (!len)
		return 0;
	int n = 0;
	u64 total = 0;
	for (; sg; sg = sg_next(sg)) {
		n++;
		total += sg->length;
		if (total >= len)
			return n;
	}
	return -EINVAL;
}

scatterlist *sg_last(scatterlist *sgl, unsigned int nents)
{
	scatterlist *ret = nullptr;
	for (unsigned int k = 0; k < nents && sgl; k++, sgl = sg_next(sgl))
		ret = sgl;
	BUG_ON(!ret || !sg_is_last(ret));
	return ret;
}

void sg_init_table(scatterlist *sgl, unsigned int nents)
{
	memset(sgl, 0, sizeof(*sgl) * nents);
	sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_init_table(sg, 1);
	sg_set_page(sg, virt_to_page(buf), buflen, (unsigned long)buf % PAGE_SIZE);
}

namespace {

scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp)
{
	if (nents == SG_MAX_SINGLE_ALLOC)
		return (scatterlist *)__get_free_pages(gfp, 0);
	return (scatterlist *)kmalloc_array(nents, sizeof(scatterlist), gfp);
}

void sg_kfree(scatterlist *sg, unsigned int nents)
{
	if (nents == SG_MAX_SINGLE_ALLOC)
		free_pages((unsigned long)sg, 0);
	else
		kfree(sg);
}

} // namespace

void __sg_free_table(sg_table *table, unsigned int max_ents, unsigned int nents_first_chunk,
		     sg_free_fn *free_fn, unsigned int num_ents)
{
	if (!table->first)
		return;
	scatterlist *sgl = table->first;
	unsigned int curr_max = nents_first_chunk ? nents_first_chunk : max_ents;
	while (num_ents) {
		unsigned int alloc_size = num_ents;
		scatterlist *next;
		unsigned int sg_size;
		if (alloc_size > curr_max) {
			next = sg_chain_ptr(&sgl[curr_max - 1]);
			alloc_size = curr_max;
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
			next = nullptr;
		}
		num_ents -= sg_size;
		// A caller-supplied first block stays with the caller.
		if (nents_first_chunk)
			nents_first_chunk = 0;
		else
			free_fn(sgl, alloc_size);
		sgl = next;
		curr_max = max_ents;
	}
	table->first = nullptr;
}

void sg_free_table(sg_table *table)
{
	__sg_free_table(table, SG_MAX_SINGLE_ALLOC, 0, sg_kfree, table->entries);
}

void sg_free_append_table(sg_append_table *table)
{
	__sg_free_table(&table->sgt, SG_MAX_SINGLE_ALLOC, 0, sg_kfree, table->allocated_entries);
}

int __sg_alloc_table(sg_table *table, unsigned int nents, unsigned int max_ents,
		     scatterlist *first_chunk, unsigned int nents_first_chunk, gfp_t gfp,
		     sg_alloc_fn *alloc_fn)
{
	memset(table, 0, sizeof(*table));
	if (nents == 0)
		return -EINVAL;
	unsigned int curr_max = nents_first_chunk ? nents_first_chunk : max_ents;
	unsigned int left = nents;
	scatterlist *prv = nullptr;
	unsigned int prv_max = 0;
	do {
		unsigned int alloc_size = left, sg_size;
		if (alloc_size > curr_max) {
			alloc_size = curr_max;
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
		}
		left -= sg_size;
		scatterlist *sg;
		if (first_chunk) {
			sg = first_chunk;
			first_chunk = nullptr;
		} else {
			sg = alloc_fn(alloc_size, gfp);
		}
		if (!sg) {
			// Count the block whose last slot was meant for the link,
			// so that releasing the table frees it too.
			if (prv) {
				table->mapped_entries++;
				table->entries++;
			}
			return -ENOMEM;
		}
		sg_init_table(sg, alloc_size);
		table->mapped_entries += sg_size;
		table->entries += sg_size;
		if (prv)
			sg_chain(prv, prv_max, sg);
		else
			table->first = sg;
		if (!left)
			sg_mark_end(&sg[sg_size - 1]);
		prv = sg;
		prv_max = alloc_size;
		curr_max = max_ents;
	} while (left);
	return 0;
}

int sg_alloc_table(sg_table *table, unsigned int nents, gfp_t gfp)
{
	int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, nullptr, 0, gfp, sg_kmalloc);
	if (ret)
		sg_free_table(table);
	return ret;
}

namespace {

unsigned long frame_of(const page *p) { return page_to_pfn(p); }

// The next free entry after cur, chaining a new block when prv's successor
// is its block's last slot and more than one entry is still needed.
scatterlist *get_next_sg(sg_append_table *table, scatterlist *cur, unsigned long needed, gfp_t gfp)
{
	if (cur) {
		scatterlist *next = cur + 1;
		if (!sg_is_last(next) || needed == 1)
			return next;
	}
	unsigned int alloc = (unsigned int)min(needed, (unsigned long)SG_MAX_SINGLE_ALLOC);
	scatterlist *block = sg_kmalloc(alloc, gfp);
	if (!block)
		return (scatterlist *)ERR_PTR(-ENOMEM);
	sg_init_table(block, alloc);
	if (cur) {
		table->allocated_entries += alloc - 1;
		sg_chain(cur, 2, block);
		sg_unmark_end(cur);
	} else {
		table->allocated_entries = alloc;
		table->sgt.first = block;
	}
	return block;
}

bool follows(const scatterlist *sg, const page *p)
{
	unsigned long end = frame_of(sg_page(sg)) * PAGE_SIZE + sg->offset + sg->length;
	return end / PAGE_SIZE == frame_of(p);
}

} // namespace

int sg_alloc_append_table_from_pages(sg_append_table *sgt_append, page **pages,
				     unsigned int n_pages, unsigned int offset, unsigned long size,
				     unsigned int max_segment, unsigned int left_pages, gfp_t gfp)
{
	max_segment = max_segment & ~(unsigned int)(PAGE_SIZE - 1);
	if (WARN_ON(max_segment < PAGE_SIZE))
		return -EINVAL;
	if (WARN_ON(sgt_append->last_filled && offset))
		return -EINVAL;

	scatterlist *s = sgt_append->last_filled;
	unsigned int prv_len = 0;
	if (s && n_pages && follows(s, pages[0])) {
		prv_len = s->length;
		unsigned long last_pfn = frame_of(pages[0]) - 1;
		while (n_pages && frame_of(pages[0]) == last_pfn + 1 &&
		       s->length + PAGE_SIZE <= max_segment) {
			s->length += PAGE_SIZE;
			last_pfn = frame_of(pages[0]);
			pages++;
			n_pages--;
			size = size > PAGE_SIZE ? size - PAGE_SIZE : 0;
		}
		if (!n_pages)
			goto out;
	}

	{
		// Chunks: runs of consecutive frames cut at the segment limit.
		unsigned int chunks = 0;
		unsigned int seg_len = 0;
		for (unsigned int k = 1; k <= n_pages; k++) {
			seg_len += PAGE_SIZE;
			if (seg_len >= max_segment || k == n_pages ||
			    frame_of(pages[k]) != frame_of(pages[k - 1]) + 1) {
				chunks++;
				seg_len = 0;
			}
		}

		unsigned int cur_page = 0;
		unsigned int added = 0;
		for (unsigned int c = 0; c < chunks; c++) {
			unsigned int seg = 0, j;
			for (j = cur_page + 1; j < n_pages; j++) {
				seg += PAGE_SIZE;
				if (seg >= max_segment || frame_of(pages[j]) != frame_of(pages[j - 1]) + 1)
					break;
			}
			unsigned long chunk_size = (unsigned long)(j - cur_page) * PAGE_SIZE - offset;
			scatterlist *next = get_next_sg(sgt_append, s, chunks - c + left_pages, gfp);
			if (IS_ERR(next)) {
				if (sgt_append->last_filled && prv_len)
					sgt_append->last_filled->length = prv_len;
				return (int)PTR_ERR(next);
			}
			s = next;
			sg_set_page(s, pages[cur_page], (unsigned int)min(size, chunk_size), offset);
			added++;
			size -= min(size, chunk_size);
			offset = 0;
			cur_page = j;
		}
		sgt_append->sgt.mapped_entries += added;
		sgt_append->sgt.entries = sgt_append->sgt.mapped_entries;
		sgt_append->last_filled = s;
	}
out:
	if (!left_pages)
		sg_mark_end(s);
	return 0;
}

int sg_alloc_table_from_pages_segment(sg_table *sgt, page **pages, unsigned int n_pages,
				      unsigned int offset, unsigned long size,
				      unsigned int max_segment, gfp_t gfp)
{
	sg_append_table append = {};
	int err = sg_alloc_append_table_from_pages(&append, pages, n_pages, offset, size, max_segment,
						   0, gfp);
	if (err) {
		sg_free_append_table(&append);
		return err;
	}
	*sgt = append.sgt;
	WARN_ON(append.allocated_entries != sgt->entries);
	return 0;
}
