// Decompressors for boot-time data (the initial RAM file system): each
// reads one compressed stream from memory and hands its output, piece by
// piece, to a flush callback.
#pragma once

#include <omvek/types.h>

// Takes len bytes of output; returns len to go on, anything else stops the
// decompressor (which then fails with "write error").
typedef long (*decompress_flush_t)(void *ctx, const void *buf, unsigned long len);

// A decompressor: decodes one stream from in[0, len), sets *in_used to the
// bytes the stream took, and returns 0 or -1 with *error set.
typedef int (*decompress_fn)(const u8 *in, unsigned long len, unsigned long *in_used,
			     decompress_flush_t flush, void *ctx, const char **error);

// The decompressor for the stream that starts at in, found by its magic
// bytes; nullptr when none matches. *name (if given) is the method's name
// ("gzip", "bzip2", "xz", ...) whether or not it is built in.
decompress_fn decompress_method(const u8 *in, unsigned long len, const char **name);

[[nodiscard]] int gunzip(const u8 *in, unsigned long len, unsigned long *in_used, decompress_flush_t flush,
			 void *ctx, const char **error);
[[nodiscard]] int bunzip2(const u8 *in, unsigned long len, unsigned long *in_used, decompress_flush_t flush,
			  void *ctx, const char **error);
