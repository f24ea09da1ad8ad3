// Memory compaction.
//
// stand-in(mm): the migration and free scanners. Until they exist direct
// compaction is always skipped.
#include <omvek/reclaim.h>

enum compact_result try_to_compact_pages(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
					 const alloc_context *ac, enum compact_priority prio,
					 page **capture)
{
	return COMPACT_SKIPPED;
}

bool compaction_zonelist_suitable(alloc_context *ac, int order, unsigned int alloc_flags)
{
	return false;
}

void compaction_defer_reset(zone *zone, int order, bool alloc_success) {}
