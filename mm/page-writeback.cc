// Dirty-page limits.
//
// stand-in(mm): dirty accounting and writeback; until the page cache exists no
// page is dirty, so every node is within its limit.
#include <omvek/reclaim.h>
#include <omvek/pagemap.h>

bool node_dirty_ok(pglist_data *pgdat)
{
	return true;
}

void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
	*pbackground = 0;
	*pdirty = 0;
}

bool noop_dirty_folio(address_space *, folio *f)
{
	if (!folio_test_dirty(f))
		return !folio_test_set_dirty(f);
	return false;
}

// stand-in(mm): the mapping's dirty mark, the dirty counters and inode
// dirtying of the generic dirty_folio come with folio writeback; a mapping
// without the slot only gets the flag.
bool folio_mark_dirty(folio *f)
{
	address_space *mapping = folio_mapping(f);
	if (mapping) {
		// A folio redirtied while reclaim waited on its writeback is no
		// longer to be rotated.
		if (folio_test_reclaim(f))
			folio_clear_reclaim(f);
		if (mapping->ops && mapping->ops->dirty_folio)
			return mapping->ops->dirty_folio(mapping, f);
	}
	return !folio_test_set_dirty(f);
}
