// Glue to the XZ decoder library: its public interface, an allocator on the
// decompressor's heaps, and the segment set-up its stack protector needs.
#include "misc.h"
#include <asm/msr.h>
#include "lzma.h"

namespace boot {

static u32 canary_block[8] __aligned(32);

canary_segment xz_canary;

// The library reads its stack-protector canary at %gs:0x14: one descriptor of
// the assembly head's boot GDT gets its base pointed at a canary block.
static void setup_canary_segment()
{
	u32 base = (u32)(uintptr_t)canary_block;
	u8 *desc = xz_canary.desc ? xz_canary.desc : gdt + __BOOT_CANARY;

	desc[2] = base & 0xff;
	desc[3] = (base >> 8) & 0xff;
	desc[4] = (base >> 16) & 0xff;
	desc[7] = base >> 24;

	u64 tsc = rdtsc();
	u32 lo = (u32)tsc, hi = (u32)(tsc >> 32);
	canary_block[5] = (lo ^ (hi << 16) ^ 0x5a17c0deU) & ~0xffU;
}

// Runs fn with GS on the canary segment and restores the caller's GS.
template <typename F> static auto with_canary_segment(F fn)
{
	u16 old_gs;
	u16 sel = xz_canary.desc ? xz_canary.selector : __BOOT_CANARY;

	asm volatile("movw %%gs, %0" : "=r"(old_gs));
	asm volatile("movw %w0, %%gs" : : "r"(sel) : "memory");
	auto ret = fn();
	asm volatile("movw %w0, %%gs" : : "r"(old_gs) : "memory");
	return ret;
}

static void *xz_alloc(void *opaque, size_t nmemb, size_t size)
{
	if (size && nmemb > ~(size_t)0 / size)
		return nullptr;
	return malloc(nmemb * size);
}

static void xz_free(void *opaque, void *ptr)
{
	free(ptr);
}

// The boot message for a failed decoding result.
const char *xz_result_message(int ret)
{
	switch (ret) {
	case LZMA_MEM_ERROR:
	case LZMA_MEMLIMIT_ERROR:
		return "XZ decompressor ran out of memory";
	case LZMA_FORMAT_ERROR:
		return "Input is not in the XZ format (wrong magic bytes)";
	case LZMA_OPTIONS_ERROR:
		return "Input was encoded with settings that are not supported by this XZ decoder";
	case LZMA_DATA_ERROR:
	case LZMA_BUF_ERROR:
		return "XZ-compressed data is corrupt";
	default:
		return "Bug in the XZ decompressor";
	}
}

// Decodes one whole XZ stream in a single call. The output may not grow
// beyond out_room bytes; a stream that would is reported as corrupt.
// Returns 0 (LZMA_OK) or the library's result.
int xz_decode(const u8 *in, u32 in_len, u8 *out, u32 out_room, u32 *out_len)
{
	lzma_allocator allocator = { xz_alloc, xz_free, nullptr };
	u64 memlimit = ~0ULL;
	size_t in_pos = 0, out_pos = 0;

	setup_canary_segment();
	lzma_ret ret = with_canary_segment([&] {
		return lzma_stream_buffer_decode(&memlimit, 0, &allocator, in, &in_pos, in_len, out,
						 &out_pos, out_room);
	});
	*out_len = out_pos;
	return ret;
}

} // namespace boot

// What the library needs from a C library besides the mem* functions.
extern "C" {

void *malloc(size_t size)
{
	return boot::malloc(size);
}

void *calloc(size_t nmemb, size_t size)
{
	if (size && nmemb > ~(size_t)0 / size)
		return nullptr;
	void *p = boot::malloc(nmemb * size);
	if (p)
		memset(p, 0, nmemb * size);
	return p;
}

void free(void *p)
{
	boot::free(p);
}

[[noreturn]] void __stack_chk_fail(void)
{
	boot::error("Stack smashing detected in the XZ decoder");
}

[[noreturn]] __attribute__((visibility("hidden"))) void __stack_chk_fail_local(void)
{
	__stack_chk_fail();
}

} // extern "C"
