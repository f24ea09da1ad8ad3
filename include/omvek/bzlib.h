// The interface of the linked libbz2 library (its i386 ABI): streaming
// decompression only.
#pragma once

#include <omvek/types.h>

enum {
	BZ_OK = 0,
	BZ_STREAM_END = 4,
	BZ_SEQUENCE_ERROR = -1,
	BZ_PARAM_ERROR = -2,
	BZ_MEM_ERROR = -3,
	BZ_DATA_ERROR = -4,
	BZ_DATA_ERROR_MAGIC = -5,
	BZ_IO_ERROR = -6,
	BZ_UNEXPECTED_EOF = -7,
	BZ_OUTBUFF_FULL = -8,
	BZ_CONFIG_ERROR = -9,
};

struct bz_stream {
	char *next_in;
	unsigned int avail_in;
	unsigned int total_in_lo32;
	unsigned int total_in_hi32;
	char *next_out;
	unsigned int avail_out;
	unsigned int total_out_lo32;
	unsigned int total_out_hi32;
	void *state;
	void *(*bzalloc)(void *opaque, int items, int size);
	void (*bzfree)(void *opaque, void *address);
	void *opaque;
};
static_assert(sizeof(bz_stream) == 48);
static_assert(__builtin_offsetof(bz_stream, state) == 32 && __builtin_offsetof(bz_stream, opaque) == 44);

// The library's own entry points.
extern "C" int BZ2_bzDecompressInit(bz_stream *strm, int verbosity, int small);
extern "C" int BZ2_bzDecompress(bz_stream *strm);
extern "C" int BZ2_bzDecompressEnd(bz_stream *strm);
// One-call compression, for the host tests' fixtures.
extern "C" int BZ2_bzBuffToBuffCompress(char *dest, unsigned int *dest_len, char *source, unsigned int source_len,
					int block_size_100k, int verbosity, int work_factor);

// What the kernel calls: the entry points run with what the library
// expects around it (lib/bzlib_glue.cc; host builds call it directly).
int bz2_decompress_init(bz_stream *strm);
int bz2_decompress(bz_stream *strm);
int bz2_decompress_end(bz_stream *strm);

// The C library pieces libbz2's object file refers to, provided by the
// kernel (lib/bzlib_glue.cc): a file interface without files. Host builds
// have their C library's.
#ifndef OMVEK_HOST_TEST
extern "C" {
extern void *stdin, *stdout, *stderr;
void *fopen64(const char *path, const char *mode);
void *fdopen(int fd, const char *mode);
int fclose(void *stream);
int ferror(void *stream);
int fflush(void *stream);
int fgetc(void *stream);
int ungetc(int c, void *stream);
int fputc(int c, void *stream);
size_t fread(void *buf, size_t size, size_t n, void *stream);
size_t fwrite(const void *buf, size_t size, size_t n, void *stream);
int __fprintf_chk(void *stream, int flag, const char *fmt, ...);
[[noreturn]] void exit(int status);
const unsigned short *const *__ctype_b_loc(void);
}
#endif
