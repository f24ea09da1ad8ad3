// What the buffer-head files share among themselves.
#pragma once

#include <omvek/buffer_head.h>

struct folio;

// Hangs a closed ring on a folio: a folio reference, the private word and flag.
void folio_attach_buffers(folio *f, buffer_head *head);
// Marks a buffer part of a folio read in flight.
void mark_buffer_async_read(buffer_head *bh);
void buffer_cache_init(void);
// Zeroes [off, off + len) of a folio, mapping high-memory pages as it goes.
void folio_zero_bytes(folio *f, size_t off, size_t len);
// Adds a dead processor's live buffer-head count to this processor's.
void bh_accounting_move(unsigned int cpu);
