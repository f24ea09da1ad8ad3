// The MTRR memory-type map and its lookups, on configurations set up by
// the cases (the boot processor's own one is put back afterwards).
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/string.h>
#include <asm/mtrr.h>
#include <asm/page_32.h>
#include <asm/sections.h>

namespace {

constexpr u8 UC = MTRR_TYPE_UNCACHABLE, WT = MTRR_TYPE_WRTHROUGH, WP = MTRR_TYPE_WRPROT,
	     WB = MTRR_TYPE_WRBACK;

// The boot configuration while a case replaces it (too large for a stack).
mtrr_state_type saved_state;

// Saves the configuration; each case builds its own on a clean one.
struct mtrr_config {
	unsigned int saved_count = mtrr_var_count;
	u32 saved_hi = mtrr_phys_hi_reserved;
	bool saved_valid = mtrr_state_valid;
	u64 saved_tom2 = amd_tom2_limit;
	mtrr_config()
	{
		saved_state = mtrr_state;
		memset(&mtrr_state, 0, sizeof(mtrr_state));
		mtrr_var_count = 8;
		mtrr_phys_hi_reserved = 0xfffffff0;	// 36 address bits
		amd_tom2_limit = 0;
		mtrr_state.enabled = MTRR_STATE_MTRR_ENABLED | MTRR_STATE_MTRR_FIXED_ENABLED;
		mtrr_state.have_fixed = 1;
		mtrr_state.def_type = UC;
		// RAM below 640 KiB, the legacy video hole uncached, ROMs
		// write-protected.
		memset(mtrr_state.fixed_ranges, WB, 16);
		memset(mtrr_state.fixed_ranges + 16, UC, 8);
		memset(mtrr_state.fixed_ranges + 24, WP, 64);
		mtrr_state_valid = true;
	}
	// Variable range n: [base, base + size), size a power of two.
	void var(unsigned int n, u64 base, u64 size, u8 type)
	{
		u64 mask = ~(size - 1) & 0xfffffffffull;
		mtrr_state.var_ranges[n] = {(u32)base | type, (u32)(base >> 32), (u32)mask | (1u << 11),
					    (u32)(mask >> 32)};
	}
	~mtrr_config()
	{
		mtrr_state = saved_state;
		mtrr_var_count = saved_count;
		mtrr_phys_hi_reserved = saved_hi;
		amd_tom2_limit = saved_tom2;
		mtrr_build_map();
		mtrr_state_valid = saved_valid;
	}
};

u8 lookup(u64 start, u64 end, u8 *uniform)
{
	*uniform = 0xee;
	return mtrr_type_lookup(start, end, uniform);
}

void tc_lookups(ktest *t)
{
	mtrr_config c;
	c.var(0, 0, 128ull << 20, WB);
	c.var(1, 128ull << 20, 128ull << 20, WB);
	c.var(2, 64ull << 20, 1ull << 20, UC);
	c.var(3, 200ull << 20, 8ull << 20, WT);
	mtrr_build_map();
	static const struct {
		u64 start, end;
		u8 type, uniform;
	} cases[] = {
		{0x100000, 0x200000, WB, 1},			// inside one entry
		{0xff00000, 0x10100000, UC, 0},			// WB into uncovered space
		{0x10000000, 0x10001000, UC, 1},		// the default type alone
		{0xa0000, 0xb0000, UC, 1},			// fixed, not the variable WB
		{0xc0000, 0xc1000, WP, 1},
		{0x9f000, 0xa1000, UC, 0},			// two fixed types
		{64ull << 20, 65ull << 20, UC, 1},		// UC inside WB
		{63ull << 20, 65ull << 20, UC, 0},
		{200ull << 20, 201ull << 20, WT, 1},		// WB with WT overlapping
		{199ull << 20, 201ull << 20, WT, 0},
		{0x5000, 0x5000, MTRR_TYPE_INVALID, 1},		// an empty range
	};
	for (const auto &k : cases) {
		u8 uniform;
		KEXPECT_EQ(t, lookup(k.start, k.end, &uniform), k.type);
		KEXPECT_EQ(t, uniform, k.uniform);
	}
}

// Adjacent equal variable ranges merge; the fixed entries stay as they
// were under a variable range over the first megabyte.
void tc_map_shape(ktest *t)
{
	mtrr_config c;
	c.var(0, 0, 128ull << 20, WB);
	c.var(1, 128ull << 20, 128ull << 20, WB);
	mtrr_build_map();
	unsigned int count, fixed;
	const mtrr_map_entry *m = mtrr_type_map_entries(&count, &fixed);
	KASSERT_EQ(t, fixed, 3u);
	KASSERT_EQ(t, count, 4u);
	KEXPECT_EQ(t, m[0].end, 0xa0000ull);
	KEXPECT_EQ(t, m[1].type, UC);
	KEXPECT_EQ(t, m[2].type, WP);
	KEXPECT_EQ(t, m[2].end, 0x100000ull);
	KEXPECT_TRUE(t, m[2].fixed);
	KEXPECT_EQ(t, m[3].start, 0x100000ull);
	KEXPECT_EQ(t, m[3].end, 256ull << 20);
	KEXPECT_EQ(t, m[3].type, WB);
	KEXPECT_FALSE(t, m[3].fixed);
	// A WB range cannot widen the TOM2 entry or touch it.
	amd_tom2_limit = 6ull << 30;
	c.var(2, 4ull << 30, 1ull << 30, WT);
	mtrr_build_map();
	m = mtrr_type_map_entries(&count, &fixed);
	KEXPECT_EQ(t, count, 5u);
	KEXPECT_EQ(t, m[4].start, 4ull << 30);
	KEXPECT_EQ(t, m[4].end, 6ull << 30);
	KEXPECT_EQ(t, m[4].type, WB);
	u8 uniform;
	KEXPECT_EQ(t, lookup(4ull << 30, 5ull << 30, &uniform), WB);
	KEXPECT_EQ(t, uniform, 1);
}

void tc_unknown_and_disabled(ktest *t)
{
	mtrr_config c;
	mtrr_build_map();
	u8 uniform;
	mtrr_state_valid = false;
	KEXPECT_EQ(t, lookup(0, 0x1000, &uniform), UC);
	KEXPECT_EQ(t, uniform, 0);
	mtrr_state_valid = true;
	mtrr_state.enabled = 0;
	KEXPECT_EQ(t, lookup(0, 0x1000, &uniform), UC);
	KEXPECT_EQ(t, uniform, 1);
	KEXPECT_STREQ(t, mtrr_attrib_to_str(WB), "write-back");
	KEXPECT_STREQ(t, mtrr_attrib_to_str(2), "?");
	KEXPECT_STREQ(t, mtrr_attrib_to_str(7), "?");
}

// The firmware makes RAM write-back.
void tc_boot_configuration(ktest *t)
{
	if (!mtrr_state_valid)
		KTEST_SKIP(t, "no MTRRs");
	u8 uniform;
	u64 text = __pa(_text);
	KEXPECT_EQ(t, lookup(text, text + PAGE_SIZE, &uniform), WB);
	KEXPECT_EQ(t, uniform, 1);
}

} // namespace

KTEST_SUITE(mtrr,
	    KTEST_CASE(tc_lookups),
	    KTEST_CASE(tc_map_shape),
	    KTEST_CASE(tc_unknown_and_disabled),
	    KTEST_CASE(tc_boot_configuration));
