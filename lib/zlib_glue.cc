// What the linked zlib needs from a C library: malloc and free, and the
// stack-protector canary that its objects read at %gs:0x14 (the i386 C
// library's thread block); calls into it run under library_gs_guard.
#include <omvek/percpu.h>
#include <omvek/panic.h>
#include <omvek/slab.h>
#include <omvek/zlib.h>
#include <asm/desc.h>
#include <asm/tls.h>
#include "library_call.h"


int zlib_inflate_init2(z_stream *strm, int window_bits)
{
	library_gs_guard g;
	return inflateInit2_(strm, window_bits, ZLIB_VERSION, (int)sizeof(z_stream));
}

int zlib_inflate(z_stream *strm, int flush)
{
	library_gs_guard g;
	return inflate(strm, flush);
}

int zlib_inflate_end(z_stream *strm)
{
	library_gs_guard g;
	return inflateEnd(strm);
}

extern "C" {

void *malloc(size_t size)
{
	return kvmalloc(size, GFP_KERNEL);
}

void free(void *p)
{
	kvfree(p);
}

[[noreturn]] void __stack_chk_fail(void)
{
	panic("stack-protector: Kernel stack is corrupted in: %pB", __builtin_return_address(0));
}

[[noreturn]] __attribute__((visibility("hidden"))) void __stack_chk_fail_local(void)
{
	__stack_chk_fail();
}

} // extern "C"
