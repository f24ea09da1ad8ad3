// bzip2 streams through the linked libbz2, decoding into a window that is
// flushed whenever it fills.
#include <omvek/bzlib.h>
#include <omvek/decompress.h>
#include <omvek/slab.h>
#include <omvek/vmalloc.h>

namespace {

constexpr unsigned int BZIP2_IOBUF_SIZE = 64 * 1024;

// The library's work area for a 900k block is about 3.6 MiB: more than
// the slab serves, so it comes from vmalloc when needed.
void *bz2_alloc(void *, int items, int size)
{
	if (items < 0 || size < 0 || (size && (unsigned int)items > ~0u / (unsigned int)size))
		return nullptr;
	return kvmalloc((size_t)items * (size_t)size, GFP_KERNEL);
}

void bz2_free(void *, void *address) { kvfree(address); }

} // namespace

int bunzip2(const u8 *in, unsigned long len, unsigned long *in_used, decompress_flush_t flush, void *ctx,
	    const char **error)
{
	*in_used = 0;
	u8 *out = (u8 *)kvmalloc(BZIP2_IOBUF_SIZE, GFP_KERNEL);
	if (!out) {
		*error = "Out of memory while allocating output buffer";
		return -1;
	}
	bz_stream strm = {};
	strm.bzalloc = bz2_alloc;
	strm.bzfree = bz2_free;
	strm.next_in = (char *)in;
	strm.avail_in = (unsigned int)len;
	if (bz2_decompress_init(&strm) != BZ_OK) {
		*error = "Out of memory while allocating bz_stream";
		kvfree(out);
		return -1;
	}
	int ret = -1;
	for (;;) {
		strm.next_out = (char *)out;
		strm.avail_out = BZIP2_IOBUF_SIZE;
		int rc = bz2_decompress(&strm);
		unsigned long produced = BZIP2_IOBUF_SIZE - strm.avail_out;
		if (produced && flush(ctx, out, produced) != (long)produced) {
			*error = "write error";
			break;
		}
		if (rc == BZ_STREAM_END) {
			ret = 0;
			break;
		}
		if (rc == BZ_OK) {
			// With all input taken and nothing produced the stream
			// stops short of its end.
			if (strm.avail_in == 0 && !produced) {
				*error = "unexpected end of compressed data";
				break;
			}
			continue;
		}
		*error = rc == BZ_MEM_ERROR ? "Out of memory while decompressing" : "uncompression error";
		break;
	}
	*in_used = strm.total_in_lo32;
	bz2_decompress_end(&strm);
	kvfree(out);
	return ret;
}
