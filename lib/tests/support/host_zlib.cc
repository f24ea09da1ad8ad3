// Host builds call the linked zlib directly: the C library provides what it
// needs.
#include <omvek/zlib.h>

int zlib_inflate_init2(z_stream *strm, int window_bits)
{
	return inflateInit2_(strm, window_bits, ZLIB_VERSION, (int)sizeof(z_stream));
}

int zlib_inflate(z_stream *strm, int flush) { return inflate(strm, flush); }

int zlib_inflate_end(z_stream *strm) { return inflateEnd(strm); }
