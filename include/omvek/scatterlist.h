// Scatterlists: a buffer made of physically scattered pieces, one entry per
// piece, in arrays chained together when one allocation cannot hold them.
#pragma once

#include <omvek/types.h>
#include <omvek/bug.h>
#include <omvek/gfp.h>

struct page;

struct scatterlist {
	unsigned long page_word; // page address | end mark (2) | chain mark (1)
	unsigned int offset;
	unsigned int length;
	u64 bus_address;
	unsigned int bus_length;
};
static_assert(sizeof(scatterlist) == 24 && offsetof(scatterlist, bus_address) == 12);

#define SG_CHAIN 0x01ul
#define SG_END 0x02ul
#define SG_PAGE_LINK_MASK (SG_CHAIN | SG_END)

// Entries in one page-sized block.
#define SG_MAX_SINGLE_ALLOC 170u
static_assert(SG_MAX_SINGLE_ALLOC * sizeof(scatterlist) <= 4096 &&
	      (SG_MAX_SINGLE_ALLOC + 1) * sizeof(scatterlist) > 4096);

struct sg_table {
	scatterlist *first;
	unsigned int mapped_entries;
	unsigned int entries;
};

struct sg_append_table {
	sg_table sgt;
	scatterlist *last_filled;
	unsigned int allocated_entries;
};

static inline bool sg_is_chain(const scatterlist *sg) { return sg->page_word & SG_CHAIN; }
static inline bool sg_is_last(const scatterlist *sg) { return sg->page_word & SG_END; }
static inline scatterlist *sg_chain_ptr(const scatterlist *sg)
{
	return (scatterlist *)(sg->page_word & ~SG_PAGE_LINK_MASK);
}
static inline page *sg_page(const scatterlist *sg)
{
	return (page *)(sg->page_word & ~SG_PAGE_LINK_MASK);
}
static inline void sg_assign_page(scatterlist *sg, page *p)
{
	BUG_ON((unsigned long)p & SG_PAGE_LINK_MASK);
	sg->page_word = (sg->page_word & SG_PAGE_LINK_MASK) | (unsigned long)p;
}
static inline void sg_set_page(scatterlist *sg, page *p, unsigned int len, unsigned int offset)
{
	sg_assign_page(sg, p);
	sg->offset = offset;
	sg->length = len;
}
// Setting the end mark clears the chain mark.
static inline void sg_mark_end(scatterlist *sg) { sg->page_word = (sg->page_word | SG_END) & ~SG_CHAIN; }
static inline void sg_unmark_end(scatterlist *sg) { sg->page_word &= ~SG_END; }
// Turns prv[prv_nents - 1] into a link to sgl.
static inline void sg_chain(scatterlist *prv, unsigned int prv_nents, scatterlist *sgl)
{
	scatterlist *link = &prv[prv_nents - 1];
	link->offset = 0;
	link->length = 0;
	link->page_word = ((unsigned long)sgl | SG_CHAIN) & ~SG_END;
}

scatterlist *sg_next(scatterlist *sg);
int sg_nents(scatterlist *sg);
[[nodiscard]] int sg_nents_for_len(scatterlist *sg, u64 len);
scatterlist *sg_last(scatterlist *sgl, unsigned int nents);
void sg_init_table(scatterlist *sgl, unsigned int nents);
void sg_init_one(scatterlist *sg, const void *buf, unsigned int buflen);

typedef scatterlist *(sg_alloc_fn)(unsigned int nents, gfp_t gfp);
typedef void(sg_free_fn)(scatterlist *sgl, unsigned int nents);

[[nodiscard]] int __sg_alloc_table(sg_table *table, unsigned int nents, unsigned int max_ents,
				   scatterlist *first_chunk, unsigned int nents_first_chunk, gfp_t gfp,
				   sg_alloc_fn *alloc_fn);
void __sg_free_table(sg_table *table, unsigned int max_ents, unsigned int nents_first_chunk,
		     sg_free_fn *free_fn, unsigned int num_ents);
[[nodiscard]] int sg_alloc_table(sg_table *table, unsigned int nents, gfp_t gfp);
void sg_free_table(sg_table *table);

[[nodiscard]] int sg_alloc_append_table_from_pages(sg_append_table *sgt_append, page **pages,
						   unsigned int n_pages, unsigned int offset,
						   unsigned long size, unsigned int max_segment,
						   unsigned int left_pages, gfp_t gfp);
void sg_free_append_table(sg_append_table *sgt);
[[nodiscard]] int sg_alloc_table_from_pages_segment(sg_table *sgt, page **pages,
						    unsigned int n_pages, unsigned int offset,
						    unsigned long size, unsigned int max_segment,
						    gfp_t gfp);
