// The firmware memory map: sorting and overlap resolution of what the
// firmware hands over, the start-up edits, and the range queries.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/string.h>
#include <asm/e820.h>

namespace {

e820_table fixture;

void load(const e820_entry *entries, u32 n)
{
	fixture.nr_entries = n;
	memcpy(fixture.entries, entries, n * sizeof(e820_entry));
}

bool table_is(ktest *t, const e820_entry *want, u32 n)
{
	if (!KEXPECT_EQ(t, fixture.nr_entries, n))
		return false;
	for (u32 i = 0; i < n; i++) {
		if (!KEXPECT_EQ(t, fixture.entries[i].addr, want[i].addr) ||
		    !KEXPECT_EQ(t, fixture.entries[i].size, want[i].size) ||
		    !KEXPECT_EQ(t, fixture.entries[i].type, want[i].type))
			return false;
	}
	return true;
}

constexpr u32 RAM = E820_TYPE_RAM, RES = E820_TYPE_RESERVED, ACPI = E820_TYPE_ACPI;

void tc_sanitize(ktest *t)
{
	static const struct {
		e820_entry in[6];
		u32 nin;
		e820_entry out[6];
		u32 nout;
	} cases[] = {
		// Unsorted input comes out sorted.
		{{{0x100000, 0x100000, RAM}, {0, 0x9fc00, RAM}}, 2,
		 {{0, 0x9fc00, RAM}, {0x100000, 0x100000, RAM}}, 2},
		// Overlaps: the larger type wins.
		{{{0, 0x10000, RAM}, {0x8000, 0x10000, RES}}, 2, {{0, 0x8000, RAM}, {0x8000, 0x10000, RES}}, 2},
		{{{0, 0x100000, RAM}, {0x9fc00, 0x400, RES}}, 2,
		 {{0, 0x9fc00, RAM}, {0x9fc00, 0x400, RES}, {0xa0000, 0x60000, RAM}}, 3},
		{{{0x1000, 0x1000, ACPI}, {0, 0x4000, RES}}, 2,
		 {{0, 0x1000, RES}, {0x1000, 0x1000, ACPI}, {0x2000, 0x2000, RES}}, 3},
		// Neighbours and duplicates of one type merge.
		{{{0, 0x1000, RAM}, {0x1000, 0x1000, RAM}, {0, 0x2000, RAM}}, 3, {{0, 0x2000, RAM}}, 1},
		// Empty entries and entries running past the end of the address
		// space are dropped.
		{{{0, 0, RAM}, {0x1000, 0x1000, RAM}, {~0ull - 0xfff, 0x2000, RAM}}, 3,
		 {{0x1000, 0x1000, RAM}}, 1},
		// Unknown types are kept.
		{{{0, 0x1000, 0xf00}}, 1, {{0, 0x1000, 0xf00}}, 1},
	};
	for (const auto &c : cases) {
		load(c.in, c.nin);
		KEXPECT_EQ(t, e820__update_table(&fixture), 0);
		table_is(t, c.out, c.nout);
	}
	fixture.nr_entries = E820_MAX_ENTRIES + 1;
	KEXPECT_EQ(t, e820__update_table(&fixture), -1);
	fixture.nr_entries = 0;
	KEXPECT_EQ(t, e820__update_table(&fixture), -1);
}

// Runs body on the fixture as the kernel's current map.
template <typename F> void on_fixture(F body)
{
	e820_table *saved = e820_table_current;
	e820_table_current = &fixture;
	body();
	e820_table_current = saved;
}

void tc_edits(ktest *t)
{
	// The start-up edits of the BIOS area: page 0 becomes reserved and
	// 640 KiB - 1 MiB is no RAM.
	static const e820_entry qemu[] = {
		{0, 0x9fc00, RAM}, {0x9fc00, 0x400, RES}, {0xf0000, 0x10000, RES},
		{0x100000, 0xfee0000, RAM}, {0xfffc0000, 0x40000, RES},
	};
	load(qemu, ARRAY_SIZE(qemu));
	on_fixture([&] {
		KEXPECT_EQ(t, e820__range_update(0, PAGE_SIZE, RAM, RES), PAGE_SIZE);
		KEXPECT_EQ(t, e820__range_remove(BIOS_BEGIN, BIOS_END - BIOS_BEGIN, RAM, true), 0);
		e820__update_table(&fixture);
		static const e820_entry want[] = {
			{0, 0x1000, RES}, {0x1000, 0x9ec00, RAM}, {0x9fc00, 0x400, RES},
			{0xf0000, 0x10000, RES}, {0x100000, 0xfee0000, RAM}, {0xfffc0000, 0x40000, RES},
		};
		table_is(t, want, ARRAY_SIZE(want));
		KEXPECT_EQ(t, e820__end_of_ram_pfn(), 0xffe0);
		KEXPECT_EQ(t, e820__end_of_low_ram_pfn(), 0xffe0);

		// Removing the middle of an entry splits it.
		KEXPECT_EQ(t, e820__range_remove(0x200000, 0x1000, RAM, true), 0x1000);
		e820__update_table(&fixture);
		KEXPECT_EQ(t, e820__get_entry_type(0x200000, 0x201000), -EINVAL);
		KEXPECT_EQ(t, e820__get_entry_type(0x1ff000, 0x200000), RAM);
	});
}

void tc_queries(ktest *t)
{
	static const e820_entry map[] = {{0x1000, 0x1000, RAM}, {0x2000, 0x1000, RES}, {0x5000, 0x1000, RAM}};
	load(map, ARRAY_SIZE(map));
	on_fixture([&] {
		// Adjacent entries in ascending order: the type of the last one
		// needed; a gap is not covered.
		KEXPECT_EQ(t, e820__get_entry_type(0x1800, 0x2800), RES);
		KEXPECT_EQ(t, e820__get_entry_type(0x2800, 0x5800), -EINVAL);
		KEXPECT_EQ(t, e820__mapped_any(0x2fff, 0x3000, 0), 1);
		// Touching an entry's end is no overlap.
		KEXPECT_EQ(t, e820__mapped_any(0x3000, 0x5000, 0), 0);
		KEXPECT_EQ(t, e820__mapped_any(0, 0x10000, ACPI), 0);
		KEXPECT_EQ(t, e820__mapped_any(0, 0x10000, RES), 1);
	});
}

} // namespace

KTEST_SUITE(e820, KTEST_CASE(tc_sanitize), KTEST_CASE(tc_edits), KTEST_CASE(tc_queries));
