// Bitmaps owned by a device: released with the device's other managed
// resources when its driver detaches or its probe fails.
#include <omvek/bitmap.h>
#include <omvek/device.h>

namespace {

void devm_bitmap_free(void *data)
{
	bitmap_free((unsigned long *)data);
}

} // namespace

// A bitmap freed automatically with dev; null when memory or the release
// record cannot be had (the bitmap is then freed at once).
unsigned long *devm_bitmap_alloc(device *dev, unsigned int nbits, gfp_t flags)
{
	unsigned long *bitmap = bitmap_alloc(nbits, flags);
	if (!bitmap)
		return nullptr;
	if (__devm_add_action(dev, devm_bitmap_free, bitmap, "devm_bitmap_free")) {
		bitmap_free(bitmap);
		return nullptr;
	}
	return bitmap;
}

unsigned long *devm_bitmap_zalloc(device *dev, unsigned int nbits, gfp_t flags)
{
	return devm_bitmap_alloc(dev, nbits, flags | __GFP_ZERO);
}
