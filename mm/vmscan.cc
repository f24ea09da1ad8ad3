// Page reclaim.
//
// stand-in(mm): the LRU lists, direct reclaim and the per-node reclaim thread.
// Until they exist nothing is reclaimable: direct reclaim makes no progress and
// there is no thread to wake.
#include <omvek/reclaim.h>

unsigned long try_to_free_pages(zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *nodemask)
{
	return 0;
}

void wakeup_kswapd(zone *zone, gfp_t gfp_flags, int order, int highest_zoneidx) {}

unsigned long zone_reclaimable_pages(zone *zone)
{
	return 0;
}
