// What the linked libbz2 needs from a C library. Its object file carries the
// library's file interface too (BZ2_bzopen and friends), which reaches for
// stdio; the kernel only decodes memory, so those calls find streams that
// cannot be opened, read or written. Memory comes through the stream's own
// allocator (lib/decompress_bunzip2.cc), malloc and free from zlib_glue.cc.
#include <omvek/bzlib.h>
#include <omvek/panic.h>
#include "library_call.h"

int bz2_decompress_init(bz_stream *strm)
{
	library_gs_guard g;
	return BZ2_bzDecompressInit(strm, 0, 0);
}

int bz2_decompress(bz_stream *strm)
{
	library_gs_guard g;
	return BZ2_bzDecompress(strm);
}

int bz2_decompress_end(bz_stream *strm)
{
	library_gs_guard g;
	return BZ2_bzDecompressEnd(strm);
}

extern "C" {

// No stream exists: every FILE pointer the library could get is null.
void *stdin, *stdout, *stderr;

void *fopen64(const char *, const char *) { return nullptr; }
void *fdopen(int, const char *) { return nullptr; }
int fclose(void *) { return -1; }
int ferror(void *) { return 1; }
int fflush(void *) { return -1; }
int fgetc(void *) { return -1; }
int ungetc(int, void *) { return -1; }
int fputc(int, void *) { return -1; }
size_t fread(void *, size_t, size_t, void *) { return 0; }
size_t fwrite(const void *, size_t, size_t, void *) { return 0; }
int __fprintf_chk(void *, int, const char *, ...) { return 0; }

// The library's assertion handler ends here after its (silent) report: an
// internal inconsistency of the decoder, not bad input, which it reports
// as data errors.
[[noreturn]] void exit(int status) { panic("libbz2: internal error %d", status); }

// Character classes for the mode strings of BZ2_bzopen: no class set.
const unsigned short *const *__ctype_b_loc(void)
{
	static const unsigned short none[384] = {};
	static const unsigned short *const table = none + 128;
	return &table;
}

} // extern "C"
