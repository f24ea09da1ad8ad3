// The interface of the linked zlib library (its i386 ABI): streaming
// inflate only.
#pragma once

#include <omvek/types.h>

enum {
	Z_NO_FLUSH = 0,
	Z_FINISH = 4,
};

enum {
	Z_OK = 0,
	Z_STREAM_END = 1,
	Z_NEED_DICT = 2,
	Z_ERRNO = -1,
	Z_STREAM_ERROR = -2,
	Z_DATA_ERROR = -3,
	Z_MEM_ERROR = -4,
	Z_BUF_ERROR = -5,
	Z_VERSION_ERROR = -6,
};

struct z_stream {
	const u8 *next_in;
	unsigned int avail_in;
	unsigned long total_in;
	u8 *next_out;
	unsigned int avail_out;
	unsigned long total_out;
	const char *msg;
	void *state;
	void *(*zalloc)(void *opaque, unsigned int items, unsigned int size);
	void (*zfree)(void *opaque, void *address);
	void *opaque;
	int data_type;
	unsigned long adler;
	unsigned long reserved;
};
static_assert(sizeof(z_stream) == 56);

// The library checks the first character of the version and the record's
// size against its own.
#define ZLIB_VERSION "1.2.13"
// Window bits for a gzip-wrapped stream with the largest (32 KiB) window.
#define ZLIB_GZIP_WINDOW_BITS (16 + 15)

extern "C" {
int inflateInit2_(z_stream *strm, int window_bits, const char *version, int stream_size);
int inflate(z_stream *strm, int flush);
int inflateEnd(z_stream *strm);
// Compression, for tests that make gzip streams.
int deflateInit2_(z_stream *strm, int level, int method, int window_bits, int mem_level, int strategy,
		  const char *version, int stream_size);
int deflate(z_stream *strm, int flush);
int deflateEnd(z_stream *strm);

#ifndef OMVEK_HOST_TEST
// What the library needs from a C library besides the mem* functions; the
// kernel provides them (lib/zlib_glue.cc).
void *malloc(size_t size);
void free(void *p);
[[noreturn]] void __stack_chk_fail(void);
[[noreturn]] __attribute__((visibility("hidden"))) void __stack_chk_fail_local(void);
#endif
}

// The calls the kernel makes, each wrapped so that the library finds what
// it expects of its environment (lib/zlib_glue.cc).
int zlib_inflate_init2(z_stream *strm, int window_bits);
int zlib_inflate(z_stream *strm, int flush);
int zlib_inflate_end(z_stream *strm);
