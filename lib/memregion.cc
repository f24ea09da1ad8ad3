// Memory-region ids: small integers from one system-wide IDA, which takes
// its own lock.
#include <omvek/idr.h>
#include <omvek/memregion.h>

namespace {
DEFINE_IDA(memregion_ids);
}

// The lowest free id, or -ENOMEM / -ENOSPC.
int memregion_alloc(gfp_t gfp)
{
	return ida_alloc_range(&memregion_ids, 0, 0x7fffffff, gfp);
}

// Returns an id taken with memregion_alloc.
void memregion_free(int id)
{
	ida_free(&memregion_ids, id);
}
