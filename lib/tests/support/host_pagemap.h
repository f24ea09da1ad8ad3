// Hosted stand-in for page records and their local mappings: a test hands
// in an array of page records and a 4096-aligned block of as many frames;
// record n maps to frame n of the block.
#pragma once

struct page;

namespace host {

void set_page_frames(page *records, unsigned long count, void *frames);
// Mappings taken by kmap_local_page and not yet released.
long live_kmaps();

} // namespace host
