// The XSAVE layout arithmetic: component offsets and image sizes in the
// standard and the compacted format, on one processor's CPUID figures.
#include <gtest/gtest.h>

#include <asm/fpu/xstate.h>

namespace {

// CPUID leaf 0xd of a processor with AVX, MPX, AVX-512, PKRU, the two
// supervisor components and AMX tile configuration; the tile
// configuration asks for 64-byte alignment in the compacted format.
xstate_layout make_layout()
{
	xstate_layout l = {};
	struct {
		unsigned int nr;
		u32 offset, size, flags;
	} rows[] = {
		{0, 0, 160, 0},
		{1, 160, 256, 0},
		{2, 576, 256, 0},
		{3, 960, 64, 0},
		{4, 1024, 64, 0},
		{5, 1088, 64, 0},
		{6, 1152, 512, 0},
		{7, 1664, 1024, 0},
		{9, 2688, 8, 0},
		{10, 0, 8, XSTATE_FLAG_SUPERVISOR},
		{11, 0, 16, XSTATE_FLAG_SUPERVISOR},
		{17, 2752, 64, XSTATE_FLAG_ALIGN64},
	};
	for (auto &r : rows) {
		l.offset[r.nr] = r.offset;
		l.size[r.nr] = r.size;
		l.flags[r.nr] = r.flags;
	}
	return l;
}

constexpr u64 B(unsigned int n) { return 1ull << n; }
constexpr u64 FPSSE = B(0) | B(1);
constexpr u64 AVX512 = B(5) | B(6) | B(7);
constexpr u64 MPX = B(3) | B(4);

struct OffsetCase {
	const char *what;
	u64 xcomp_bv;
	unsigned int nr;
	bool compacted;
	u32 offset;
};

TEST(XstateLayout, ComponentOffsets)
{
	const xstate_layout l = make_layout();
	const OffsetCase cases[] = {
		{"legacy components are fixed", FPSSE | B(2), 0, true, 0},
		{"SSE is fixed in compacted form too", B(2), 1, true, 160},
		{"standard offsets ignore the map", FPSSE, 7, false, 1664},
		{"AVX directly after the header", FPSSE | B(2), 2, true, 576},
		{"7 with 5 and 6 present", FPSSE | B(2) | AVX512, 7, true, 576 + 256 + 64 + 512},
		{"7 without 5 and 6", FPSSE | B(2) | B(7), 7, true, 576 + 256},
		{"7 alone", FPSSE | B(7), 7, true, 576},
		{"MPX moves AVX-512 up", FPSSE | B(2) | MPX | AVX512, 7, true, 576 + 256 + 128 + 64 + 512},
		{"the bit-63 format flag is not a component", B(63) | FPSSE | B(2) | B(9), 9, true, 832},
		{"supervisor components pack after user ones", FPSSE | B(2) | B(9) | B(10) | B(11), 11, true,
		 576 + 256 + 8 + 8},
		{"aligned component rounds up to 64", FPSSE | B(2) | B(9) | B(17), 17, true, 896},
		{"aligned component already aligned", FPSSE | B(2) | B(17), 17, true, 832},
	};
	for (const auto &c : cases)
		EXPECT_EQ(xstate_layout_offset(&l, c.xcomp_bv, c.nr, c.compacted), c.offset) << c.what;
}

struct SizeCase {
	const char *what;
	u64 features;
	u32 standard, compacted;
};

TEST(XstateLayout, ImageSizes)
{
	const xstate_layout l = make_layout();
	const SizeCase cases[] = {
		{"nothing but the legacy area", 0, 576, 576},
		{"x87 only", B(0), 576, 576},
		{"x87 and SSE", FPSSE, 576, 576},
		{"AVX", FPSSE | B(2), 832, 832},
		{"AVX-512 without MPX", FPSSE | B(2) | AVX512, 2688, 576 + 256 + 64 + 512 + 1024},
		{"everything of the user set", FPSSE | B(2) | MPX | AVX512 | B(9), 2696,
		 576 + 256 + 128 + 64 + 512 + 1024 + 8},
		{"aligned topmost component", FPSSE | B(2) | B(9) | B(17), 2752 + 64, 896 + 64},
		{"bits beyond the known components are ignored", FPSSE | B(2) | B(40), 832, 832},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(xstate_layout_size(&l, c.features, false), c.standard) << c.what;
		EXPECT_EQ(xstate_layout_size(&l, c.features, true), c.compacted) << c.what;
	}
}

} // namespace
