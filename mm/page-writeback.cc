// Dirty-page limits.
//
// stand-in(mm): dirty accounting and writeback; until the page cache exists no
// page is dirty, so every node is within its limit.
#include <omvek/reclaim.h>

bool node_dirty_ok(pglist_data *pgdat)
{
	return true;
}

void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
	*pbackground = 0;
	*pdirty = 0;
}
