// gzip streams through the linked zlib, inflating into a window that is
// flushed whenever it fills.
#include <omvek/decompress.h>
#include <omvek/zlib.h>
#include <omvek/slab.h>
#include <omvek/vmalloc.h>

namespace {

constexpr unsigned int GZIP_IOBUF_SIZE = 64 * 1024;

void *zlib_alloc(void *, unsigned int items, unsigned int size)
{
	if (size && items > ~0u / size)
		return nullptr;
	return kvmalloc((size_t)items * size, GFP_KERNEL);
}

void zlib_free(void *, void *address) { kvfree(address); }

} // namespace

int gunzip(const u8 *in, unsigned long len, unsigned long *in_used, decompress_flush_t flush, void *ctx,
	   const char **error)
{
	*in_used = 0;
	u8 *out = (u8 *)kvmalloc(GZIP_IOBUF_SIZE, GFP_KERNEL);
	if (!out) {
		*error = "Out of memory while allocating output buffer";
		return -1;
	}
	z_stream strm = {};
	strm.zalloc = zlib_alloc;
	strm.zfree = zlib_free;
	strm.next_in = in;
	strm.avail_in = (unsigned int)len;
	int ret = -1;
	if (zlib_inflate_init2(&strm, ZLIB_GZIP_WINDOW_BITS) != Z_OK) {
		*error = "Out of memory while allocating z_stream";
		kvfree(out);
		return -1;
	}
	for (;;) {
		strm.next_out = out;
		strm.avail_out = GZIP_IOBUF_SIZE;
		int rc = zlib_inflate(&strm, Z_NO_FLUSH);
		unsigned long produced = GZIP_IOBUF_SIZE - strm.avail_out;
		if (produced && flush(ctx, out, produced) != (long)produced) {
			*error = "write error";
			break;
		}
		if (rc == Z_STREAM_END) {
			ret = 0;
			break;
		}
		if (rc == Z_OK)
			continue;
		// A stream that stops short of its end leaves inflate wanting
		// input it will never get.
		*error = rc == Z_BUF_ERROR && strm.avail_in == 0 ? "unexpected end of compressed data"
								 : "uncompression error";
		break;
	}
	*in_used = strm.total_in;
	zlib_inflate_end(&strm);
	kvfree(out);
	return ret;
}
