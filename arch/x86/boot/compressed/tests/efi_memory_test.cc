// Memory in the EFI stub: reading the firmware's map, page allocations,
// the slot-based kernel placement, the exit from boot services with its
// retry, and the e820 table made from the map.
#include "efi_fake.h"

using fw::firmware_test;

namespace {

class efi_memory : public firmware_test {};

TEST_F(efi_memory, map_is_read_with_slack_and_installed_on_request)
{
	fw_state.add_desc(EFI_CONVENTIONAL_MEMORY, 0x100000, 0x100);
	fw_state.add_desc(EFI_RESERVED_TYPE, 0xf0000, 0x10);

	stub_memory_map *map;
	ASSERT_EQ(EFI_SUCCESS, stub_get_memory_map(&map, false));
	EXPECT_EQ(2 * 48u, map->map_size);
	EXPECT_EQ(48u, map->desc_size);
	EXPECT_EQ(1u, map->desc_ver);
	EXPECT_EQ(0x100u, map->map_key);
	EXPECT_EQ((2 + 32) * 48u, map->buff_size);
	EXPECT_EQ(EFI_LOADER_DATA, fw_state.pools[map]);
	EXPECT_EQ(nullptr, fw_state.table(OMVEK_EFI_BOOT_MEMMAP_GUID));
	stub_bs()->free_pool(map);

	ASSERT_EQ(EFI_SUCCESS, stub_get_memory_map(&map, true));
	EXPECT_EQ(EFI_ACPI_RECLAIM_MEMORY, fw_state.pools[map]);
	EXPECT_EQ(map, fw_state.table(OMVEK_EFI_BOOT_MEMMAP_GUID));
}

efi_status tiny_descriptors(efi_uintn *size, void *, efi_uintn *, efi_uintn *desc_size, u32 *)
{
	*size = 64;
	*desc_size = 8;
	return EFI_BUFFER_TOO_SMALL;
}

efi_status answers_success(efi_uintn *size, void *, efi_uintn *, efi_uintn *desc_size, u32 *)
{
	*size = 0;
	*desc_size = 48;
	return EFI_SUCCESS;
}

TEST_F(efi_memory, broken_map_answers_are_load_errors)
{
	stub_memory_map *map;
	fw_state.bs.get_memory_map = tiny_descriptors;
	EXPECT_EQ(EFI_LOAD_ERROR, stub_get_memory_map(&map, true));
	fw_state.bs.get_memory_map = answers_success;
	EXPECT_EQ(EFI_LOAD_ERROR, stub_get_memory_map(&map, false));
	EXPECT_TRUE(fw_state.pools.empty());
	EXPECT_TRUE(fw_state.tables.empty());

	fw_state.bs.get_memory_map = fw::get_memory_map;
	fw_state.fail_pool_after = 0;
	EXPECT_EQ(EFI_OUT_OF_RESOURCES, stub_get_memory_map(&map, true));
	EXPECT_TRUE(fw_state.tables.empty());
}

TEST_F(efi_memory, page_allocations_round_to_whole_pages)
{
	u32 addr;
	ASSERT_EQ(EFI_SUCCESS, stub_allocate_pages(4097, &addr, 0xffffffff));
	auto req = fw_state.page_requests.back();
	EXPECT_EQ(EFI_ALLOCATE_MAX_ADDRESS, std::get<0>(req));
	EXPECT_EQ(EFI_LOADER_DATA, std::get<1>(req));
	EXPECT_EQ(2u, std::get<2>(req));
	EXPECT_EQ(0xffffffffu, std::get<3>(req));
	EXPECT_EQ(0u, addr & 0xfff);
	stub_free_pages(4097, addr);
	EXPECT_EQ(1u, fw_state.freed_pages.size());

	// The highest address is taken down to the end of a whole page.
	ASSERT_EQ(EFI_SUCCESS, stub_allocate_pages(1, &addr, 0x7fffffff));
	EXPECT_EQ(0x7fffffffu, std::get<3>(fw_state.page_requests.back()));
	stub_free_pages(1, addr);
	if (stub_allocate_pages(1, &addr, 0x12345678) == EFI_SUCCESS) {
		EXPECT_LE(addr + 0xfffu, 0x12344fffu);
	}
	EXPECT_EQ(0x12344fffu, std::get<3>(fw_state.page_requests.back()));

	// No whole page below the limit: nothing to ask the firmware for.
	size_t asked = fw_state.page_requests.size();
	EXPECT_EQ(EFI_OUT_OF_RESOURCES, stub_allocate_pages(1, &addr, 0xffe));
	EXPECT_EQ(asked, fw_state.page_requests.size());

	stub_free_pages(0, 0x1000);
	EXPECT_EQ(2u, fw_state.freed_pages.size()) << "size 0 frees nothing";
}

// A map for the kernel placement: conventional memory interleaved with
// what the placement must not use.
void placement_map(fw::state &f)
{
	f.add_desc(EFI_CONVENTIONAL_MEMORY, 0x100000, 0x700);             // below the minimum
	f.add_desc(EFI_ACPI_MEMORY_NVS, 0x810000, 0xf00);                 // firmware's
	f.add_desc(EFI_CONVENTIONAL_MEMORY, 0x1710000, 0x4f0);            // 0x1710000-0x1c00000
	f.add_desc(EFI_LOADER_DATA, 0x1c00000, 0x100);
	f.add_desc(EFI_CONVENTIONAL_MEMORY, 0x1d00000, 0x600, EFI_MEMORY_HOT_PLUGGABLE);
	f.add_desc(EFI_CONVENTIONAL_MEMORY, 0x2300000, 0x1d00);           // 0x2300000-0x4000000
}

TEST_F(efi_memory, placement_takes_aligned_slots_in_order)
{
	placement_map(fw_state);
	static const struct {
		u32 random;
		u32 size;
		u32 expect;
	} cases[] = {
		// 3 MiB at 1 MiB alignment from 16 MiB: slots 0x1800000 (the first
		// fitting one), then 0x2300000 ... 0x3d00000.
		{ 0, 0x300000, 0x1800000 },
		{ 0x20000000, 0x300000, 0x2400000 },
		{ 0xffffffff, 0x300000, 0x3d00000 },
		// A size that is no multiple of a page is rounded up: 4 MiB end
		// exactly at the top of the first region.
		{ 0, 0x3ff001, 0x1800000 },
	};
	for (const auto &c : cases) {
		u32 addr = 0;
		fw_state.pages.clear();
		ASSERT_EQ(EFI_SUCCESS, stub_random_alloc(c.size, 0x100000, &addr, c.random,
							  EFI_LOADER_CODE, 0x1000000, 0x1fffffff));
		EXPECT_EQ(c.expect, addr) << std::hex << c.random;
		auto req = fw_state.page_requests.back();
		EXPECT_EQ(EFI_ALLOCATE_ADDRESS, std::get<0>(req));
		EXPECT_EQ(EFI_LOADER_CODE, std::get<1>(req));
		EXPECT_EQ((c.size + 0xfff) / 0x1000, std::get<2>(req));
	}
	EXPECT_TRUE(fw_state.pools.empty()) << "the map is freed";

	u32 addr;
	EXPECT_EQ(EFI_OUT_OF_RESOURCES, stub_random_alloc(0x2000000, 0x100000, &addr, 0,
							   EFI_LOADER_CODE, 0x1000000, 0x1fffffff));
	// The highest address bounds the end of the block, not its start.
	EXPECT_EQ(EFI_OUT_OF_RESOURCES, stub_random_alloc(0x400000, 0x100000, &addr, 0,
							   EFI_LOADER_CODE, 0x2000000, 0x26ffffe));
	EXPECT_EQ(EFI_SUCCESS, stub_random_alloc(0x400000, 0x100000, &addr, 0, EFI_LOADER_CODE,
						  0x2000000, 0x26fffff));
	EXPECT_EQ(0x2300000u, addr);
}

TEST_F(efi_memory, placement_prefers_mirrored_memory_and_never_address_0)
{
	fw_state.add_desc(EFI_CONVENTIONAL_MEMORY, 0, 0x100);
	fw_state.add_desc(EFI_CONVENTIONAL_MEMORY, 0x200000, 0x100);
	fw_state.add_desc(EFI_CONVENTIONAL_MEMORY, 0x400000, 0x100, EFI_MEMORY_MORE_RELIABLE);
	u32 addr;
	ASSERT_EQ(EFI_SUCCESS, stub_random_alloc(0x1000, 0x1000, &addr, 0, EFI_LOADER_DATA, 0,
						  0xffffffff));
	EXPECT_EQ(0x400000u, addr);

	fw_state.map[2].attribute = 0;
	ASSERT_EQ(EFI_SUCCESS, stub_random_alloc(0x1000, 0, &addr, 0, EFI_LOADER_DATA, 0,
						  0xffffffff));
	EXPECT_EQ(0x1000u, addr);
}

// Records what the exit callback saw.
struct exit_record {
	int calls = 0;
	u32 last_key = 0;
	u32 last_size = 0;
	stub_memory_map *map = nullptr;
	efi_status answer = EFI_SUCCESS;
};

efi_status record_exit(stub_memory_map *map, void *priv)
{
	exit_record *r = (exit_record *)priv;
	r->calls++;
	r->last_key = map->map_key;
	r->last_size = map->map_size;
	r->map = map;
	return r->answer;
}

TEST_F(efi_memory, exit_retries_once_when_the_map_changed)
{
	fw_state.add_desc(EFI_CONVENTIONAL_MEMORY, 0x100000, 0x100);
	fw_state.key_changes_before_exit = 1;
	exit_record r;
	ASSERT_EQ(EFI_SUCCESS, stub_exit_boot_services((efi_handle)1, &r, record_exit));
	EXPECT_EQ(2, r.calls);
	EXPECT_EQ(2, fw_state.exit_attempts);
	EXPECT_EQ(0x101u, r.last_key);
	EXPECT_EQ(2 * 48u, r.last_size) << "the new map, read into the same buffer";
	EXPECT_EQ(r.map, fw_state.table(OMVEK_EFI_BOOT_MEMMAP_GUID));
	EXPECT_EQ(0, fw_state.memory_calls_after_exit);

	// A map that keeps changing: the second failure is returned.
	fw::state &f = fw_state;
	f.exited = false;
	f.exit_attempts = 0;
	f.key_changes_before_exit = 2;
	exit_record r2;
	EXPECT_EQ(EFI_INVALID_PARAMETER, stub_exit_boot_services((efi_handle)1, &r2, record_exit));
	EXPECT_EQ(2, f.exit_attempts);
	EXPECT_EQ(2, r2.calls);
}

TEST_F(efi_memory, exit_is_not_tried_when_the_callback_fails)
{
	fw_state.add_desc(EFI_CONVENTIONAL_MEMORY, 0x100000, 0x100);
	exit_record r;
	r.answer = EFI_ABORTED;
	EXPECT_EQ(EFI_ABORTED, stub_exit_boot_services((efi_handle)1, &r, record_exit));
	EXPECT_EQ(0, fw_state.exit_attempts);
	EXPECT_TRUE(fw_state.pools.empty());
	EXPECT_TRUE(fw_state.tables.empty());
}

// ---- e820 ---------------------------------------------------------------------

struct built_map {
	std::vector<uint8_t> buf;
	stub_memory_map *map;
	explicit built_map(const std::vector<efi_memory_desc> &descs, u32 desc_size = 48)
	{
		buf.assign(sizeof(stub_memory_map) + descs.size() * desc_size, 0);
		map = (stub_memory_map *)buf.data();
		map->desc_size = desc_size;
		map->map_size = descs.size() * desc_size;
		map->desc_ver = 1;
		for (size_t i = 0; i < descs.size(); i++)
			memcpy(map->map + i * desc_size, &descs[i], sizeof(efi_memory_desc));
	}
};

efi_memory_desc desc(u32 type, u64 addr, u64 pages)
{
	efi_memory_desc d = {};
	d.type = type;
	d.phys_addr = addr;
	d.num_pages = pages;
	return d;
}

TEST_F(efi_memory, e820_types_and_merging)
{
	static const struct {
		u32 efi;
		u32 e820;
	} types[] = {
		{ EFI_RESERVED_TYPE, 2 }, { EFI_LOADER_CODE, 1 }, { EFI_LOADER_DATA, 1 },
		{ EFI_BOOT_SERVICES_CODE, 1 }, { EFI_BOOT_SERVICES_DATA, 1 },
		{ EFI_RUNTIME_SERVICES_CODE, 2 }, { EFI_RUNTIME_SERVICES_DATA, 2 },
		{ EFI_CONVENTIONAL_MEMORY, 1 }, { EFI_UNUSABLE_MEMORY, 5 },
		{ EFI_ACPI_RECLAIM_MEMORY, 3 }, { EFI_ACPI_MEMORY_NVS, 4 },
		{ EFI_MEMORY_MAPPED_IO, 2 }, { EFI_MEMORY_MAPPED_IO_PORT_SPACE, 2 },
		{ EFI_PAL_CODE, 2 }, { EFI_PERSISTENT_MEMORY, 7 }, { 15, 0 }, { 0x70000000, 0 },
	};
	// Each type on its own, with a gap around it.
	std::vector<efi_memory_desc> d;
	for (u32 i = 0; i < ARRAY_SIZE(types); i++)
		d.push_back(desc(types[i].efi, 0x100000ULL * (2 * i + 1), 1));
	built_map m(d);
	struct boot_params bp = {};
	ASSERT_EQ(EFI_SUCCESS, stub_setup_e820(&bp, m.map, nullptr, 0));
	u32 n = 0;
	for (const auto &t : types) {
		if (!t.e820)
			continue;
		EXPECT_EQ(t.e820, bp.e820_table[n].type) << "EFI type " << t.efi;
		n++;
	}
	EXPECT_EQ(n, bp.e820_entries);

	// Neighbours of one e820 type merge, whatever their EFI types.
	std::vector<efi_memory_desc> adj = {
		desc(EFI_CONVENTIONAL_MEMORY, 0, 0x9f),
		desc(EFI_RESERVED_TYPE, 0x9f000, 1),
		desc(EFI_BOOT_SERVICES_CODE, 0x100000, 0x100),
		desc(EFI_LOADER_DATA, 0x200000, 0x100),
		desc(EFI_CONVENTIONAL_MEMORY, 0x300000, 0x100),
		desc(EFI_CONVENTIONAL_MEMORY, 0x500000, 0x100), // gap before it
		desc(EFI_RUNTIME_SERVICES_DATA, 0x600000, 0x10),
		desc(EFI_MEMORY_MAPPED_IO, 0x610000, 0x10),
		desc(15, 0x620000, 0x10),                       // skipped
		desc(EFI_PAL_CODE, 0x630000, 0x10),             // not adjacent to the last kept
	};
	built_map m2(adj, 40);
	bp = {};
	ASSERT_EQ(EFI_SUCCESS, stub_setup_e820(&bp, m2.map, nullptr, 0));
	static const struct {
		u64 addr, size;
		u32 type;
	} want[] = {
		{ 0, 0x9f000, 1 }, { 0x9f000, 0x1000, 2 }, { 0x100000, 0x300000, 1 },
		{ 0x500000, 0x100000, 1 }, { 0x600000, 0x20000, 2 }, { 0x630000, 0x10000, 2 },
	};
	ASSERT_EQ(ARRAY_SIZE(want), bp.e820_entries);
	for (u32 i = 0; i < ARRAY_SIZE(want); i++) {
		EXPECT_EQ(want[i].addr, bp.e820_table[i].addr) << i;
		EXPECT_EQ(want[i].size, bp.e820_table[i].size) << i;
		EXPECT_EQ(want[i].type, bp.e820_table[i].type) << i;
	}
	EXPECT_EQ(0u, bp.hdr.setup_data);
}

TEST_F(efi_memory, e820_overflow_goes_into_the_extended_node)
{
	// 200 regions that never merge: alternating RAM and reserved with gaps.
	std::vector<efi_memory_desc> d;
	for (u32 i = 0; i < 200; i++)
		d.push_back(desc(i % 2 ? EFI_RESERVED_TYPE : EFI_CONVENTIONAL_MEMORY,
				 0x100000ULL + 0x2000ULL * i, 1));
	built_map m(d);

	// An earlier node stays first in the list.
	std::vector<uint8_t> first(sizeof(setup_data) + 4, 0);
	struct boot_params bp = {};
	bp.hdr.setup_data = (u32)(uintptr_t)first.data();

	u32 ext_size = sizeof(setup_data) + (200 - 96) * sizeof(e820_entry);
	std::vector<uint8_t> ext(ext_size, 0xcc);
	ASSERT_EQ(EFI_SUCCESS, stub_setup_e820(&bp, m.map, (setup_data *)ext.data(), ext_size));
	EXPECT_EQ(128, bp.e820_entries);
	EXPECT_EQ(0x100000u + 0x2000u * 127, bp.e820_table[127].addr);

	setup_data *node = (setup_data *)ext.data();
	EXPECT_EQ((u64)(uintptr_t)node, ((setup_data *)first.data())->next);
	EXPECT_EQ(0u, node->next);
	EXPECT_EQ((u32)SETUP_E820_EXT, node->type);
	EXPECT_EQ(72u * 20, node->len);
	const e820_entry *x = (const e820_entry *)node->data;
	EXPECT_EQ(0x100000u + 0x2000u * 128, x[0].addr);
	EXPECT_EQ(1u, x[0].type);
	EXPECT_EQ(0x100000u + 0x2000u * 199, x[71].addr);
	EXPECT_EQ(2u, x[71].type);

	// No node, or one too small: the table cannot be made.
	bp = {};
	EXPECT_EQ(EFI_BUFFER_TOO_SMALL, stub_setup_e820(&bp, m.map, nullptr, 0));
	bp = {};
	EXPECT_EQ(EFI_BUFFER_TOO_SMALL,
		  stub_setup_e820(&bp, m.map, (setup_data *)ext.data(),
				  sizeof(setup_data) + 71 * sizeof(e820_entry)));
}

TEST_F(efi_memory, e820_drops_descriptors_that_wrap)
{
	std::vector<efi_memory_desc> d = {
		desc(EFI_CONVENTIONAL_MEMORY, 0xfffffffffffff000ULL, 2),
		desc(EFI_CONVENTIONAL_MEMORY, 0x1000, 1ULL << 53),
		desc(EFI_CONVENTIONAL_MEMORY, 0x100000, 1),
	};
	built_map m(d);
	struct boot_params bp = {};
	ASSERT_EQ(EFI_SUCCESS, stub_setup_e820(&bp, m.map, nullptr, 0));
	ASSERT_EQ(1, bp.e820_entries);
	EXPECT_EQ(0x100000u, bp.e820_table[0].addr);
}

TEST_F(efi_memory, setup_data_list_that_cannot_be_walked_is_left_alone)
{
	std::vector<uint8_t> a(sizeof(setup_data)), b(sizeof(setup_data)), n(sizeof(setup_data));
	setup_data *na = (setup_data *)a.data(), *nb = (setup_data *)b.data();
	struct boot_params bp = {};
	bp.hdr.setup_data = (u32)(uintptr_t)na;
	na->next = (u32)(uintptr_t)nb;
	nb->next = (u32)(uintptr_t)na; // a cycle
	EXPECT_FALSE(stub_append_setup_data(&bp, (setup_data *)n.data()));
	nb->next = 0x100000000ULL;       // beyond 4 GiB
	EXPECT_FALSE(stub_append_setup_data(&bp, (setup_data *)n.data()));
	nb->next = 0;
	EXPECT_TRUE(stub_append_setup_data(&bp, (setup_data *)n.data()));
	EXPECT_EQ((u64)(uintptr_t)n.data(), nb->next);
}

} // namespace
