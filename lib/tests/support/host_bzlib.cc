// Host builds call the linked libbz2 directly: the C library provides what
// it needs.
#include <omvek/bzlib.h>

int bz2_decompress_init(bz_stream *strm) { return BZ2_bzDecompressInit(strm, 0, 0); }

int bz2_decompress(bz_stream *strm) { return BZ2_bzDecompress(strm); }

int bz2_decompress_end(bz_stream *strm) { return BZ2_bzDecompressEnd(strm); }
