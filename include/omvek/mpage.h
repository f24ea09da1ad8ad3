// Multi-page block I/O for block-mapped files whose folios carry no
// buffers: one bio over many consecutive folios, falling back to the
// buffer-head path for any folio that does not fit.
#pragma once

#include <omvek/buffer_head.h>

struct readahead_request;
struct writeback_params;

// read_folio: 0; the folio is unlocked when the read ends.
int mpage_read_folio(folio *f, block_mapper get_block);
void mpage_readahead(readahead_request *rac, block_mapper get_block);
// writepages: 0 or the first error.
int mpage_writepages(address_space *mapping, writeback_params *wbp, block_mapper get_block);
// Clears dirty on every buffer of the page's folio, freeing them when the
// system holds too many.
void clean_page_buffers(page *pg);
