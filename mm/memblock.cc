// Start-up memory allocator.
//
// Still missing: the memory ranges from the firmware's map, reservations and
// the hand-over to the page allocator. Until they exist, start-up code is
// served from a static pool that is never given back.
#include <omvek/memblock.h>
#include <omvek/string.h>
#include <omvek/compiler.h>

static char boot_pool[64 * 1024] __aligned(16);
static size_t boot_pool_used;

// Returns zeroed memory, or null when the pool is exhausted.
extern "C" void *memblock_alloc(size_t size, size_t align)
{
	if (!align)
		align = 16;
	size_t start = (boot_pool_used + align - 1) & ~(align - 1);
	if (start > sizeof(boot_pool) || size > sizeof(boot_pool) - start)
		return nullptr;
	boot_pool_used = start + size;
	memset(boot_pool + start, 0, size);
	return boot_pool + start;
}
