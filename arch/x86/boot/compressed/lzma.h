// The public interface of the XZ decoder library that the decompressor
// links: the one-call decoder of a whole .xz stream.
#pragma once

#include <omvek/types.h>

// Results of the library's public interface.
enum lzma_ret {
	LZMA_OK = 0,
	LZMA_STREAM_END = 1,
	LZMA_NO_CHECK = 2,
	LZMA_UNSUPPORTED_CHECK = 3,
	LZMA_GET_CHECK = 4,
	LZMA_MEM_ERROR = 5,
	LZMA_MEMLIMIT_ERROR = 6,
	LZMA_FORMAT_ERROR = 7,
	LZMA_OPTIONS_ERROR = 8,
	LZMA_DATA_ERROR = 9,
	LZMA_BUF_ERROR = 10,
	LZMA_PROG_ERROR = 11,
};

struct lzma_allocator {
	void *(*alloc)(void *opaque, size_t nmemb, size_t size);
	void (*free)(void *opaque, void *ptr);
	void *opaque;
};

extern "C" {
// Decodes the stream in[*in_pos, in_size) into out[*out_pos, out_size),
// advancing both positions; LZMA_OK once the whole stream is decoded.
lzma_ret lzma_stream_buffer_decode(u64 *memlimit, u32 flags, const lzma_allocator *allocator,
				   const u8 *in, size_t *in_pos, size_t in_size, u8 *out,
				   size_t *out_pos, size_t out_size);

// What the library needs from a C library besides the mem* functions; the
// decompressor provides them (xz.cc).
void *malloc(size_t size);
void *calloc(size_t nmemb, size_t size);
void free(void *p);
[[noreturn]] void __stack_chk_fail(void);
[[noreturn]] __attribute__((visibility("hidden"))) void __stack_chk_fail_local(void);
}
