// The EFI stub's entries from start to the jump into kernbody, against the
// fake firmware: the record they build, the order of their steps, and the
// messages and exit statuses of their failures. Decompression, the GDT
// switch and the final jump are stood in for.
#include "efi_fake.h"

#include "arch/x86/boot/compressed/heap.cc"
#include "arch/x86/boot/compressed/efi/kernel.cc"
#include "arch/x86/boot/compressed/efi_stub.cc"

using namespace fw;

extern "C" {
const u32 output_len = 0x180000;
const u32 kernel_total_size = 0x2f0000;
const u32 z_needed_size = 0x2f0000;
const u32 z_work_size = 0x440000;
const u32 kernel_text_size = 0x123456;
}

void (*boot::console_hook)(const char *s);
void boot::console_reset()
{
	boot::console_hook = nullptr;
}

namespace {

// What the stand-ins saw.
struct {
	u8 *output;
	const char *fail; // decompression error to report, or null
	efi_status gdt_status;
	int gdt_loads, gdt_restores;
} decomp;

struct entered {
	u32 entry;
	struct boot_params *bp;
};

} // namespace

extern "C" u32 decompress_payload(u8 *output, u32 virt_addr, boot_error_fn error)
{
	EXPECT_EQ((u32)LOAD_PHYSICAL_ADDR, virt_addr);
	EXPECT_EQ(1, decomp.gdt_loads - decomp.gdt_restores) << "decoded on the canary GDT";
	EXPECT_NE(0u, boot::big_heap.end) << "the dictionary has memory";
	decomp.output = output;
	if (decomp.fail) {
		error(decomp.fail);
		return 0xFFFFFFFF;
	}
	return 0x2c0;
}

efi_status stub_load_canary_gdt()
{
	decomp.gdt_loads++;
	if (decomp.gdt_status != EFI_SUCCESS)
		decomp.gdt_restores++;
	return decomp.gdt_status;
}

void stub_restore_gdt()
{
	decomp.gdt_restores++;
}

void efi_enter_kernel(u32 entry, struct boot_params *bp)
{
	EXPECT_TRUE(cur->exited) << "boot services are left first";
	throw entered{ entry, bp };
}

namespace {

const efi_handle IMAGE = (efi_handle)0x1;
const efi_handle DISK = (efi_handle)0x40;

class efi_stub : public firmware_test {
protected:
	efi_loaded_image image = {};
	std::u16string options;
	fake_volume vol;

	void SetUp() override
	{
		firmware_test::SetUp();
		memset(&decomp, 0, sizeof(decomp));
		image = efi_loaded_image{};
		vol = fake_volume{};
		fw_state.add_desc(EFI_BOOT_SERVICES_DATA, 0, 1);
		fw_state.add_desc(EFI_CONVENTIONAL_MEMORY, 0x1000, 0x9e);
		fw_state.add_desc(EFI_RESERVED_TYPE, 0xa0000, 0x60);
		fw_state.add_desc(EFI_CONVENTIONAL_MEMORY, 0x100000, 0x700);
		fw_state.add_desc(EFI_ACPI_MEMORY_NVS, 0x810000, 0xf00);
		fw_state.add_desc(EFI_CONVENTIONAL_MEMORY, 0x1710000, 0x8000);
		fw_state.add_desc(EFI_RUNTIME_SERVICES_DATA, 0x9710000, 0x10);
		init_volume(vol);
		fw_state.add_protocol(IMAGE, LOADED_IMAGE_PROTOCOL_GUID, &image);
		fw_state.add_protocol(DISK, SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &vol.sfs);
		image.device_handle = DISK;
		set_options(u"");
	}
	void set_options(const std::u16string &s)
	{
		options = s;
		image.load_options = options.data();
		image.load_options_size = options.size() * 2;
	}
	// Runs the PE entry; the record when kernbody was entered, else null.
	struct boot_params *boot(efi_status *status = nullptr, u32 *entry = nullptr)
	{
		try {
			efi_status s = efi_pe_entry_c(IMAGE, &fw_state.st);
			if (status)
				*status = s;
		} catch (const entered &e) {
			if (entry)
				*entry = e.entry;
			return e.bp;
		}
		return nullptr;
	}
};

TEST_F(efi_stub, pe_entry_builds_the_record_and_enters_kernbody)
{
	vol.files[u"rd.img"] = { 'R', 'D', '!', '\n' };
	set_options(u"console=ttyS0 mem_encrypt=on initrd=rd.img \u00e9");
	u32 entry = 0;
	struct boot_params *bp = boot(nullptr, &entry);
	ASSERT_NE(nullptr, bp);

	// Placement: the first 1 MiB slot above 16 MiB that the firmware leaves.
	EXPECT_EQ((u8 *)0x1800000, decomp.output);
	EXPECT_EQ(0x1800000u + 0x2c0, entry);
	EXPECT_EQ(decomp.gdt_loads, decomp.gdt_restores);

	// The fields the PE entry sets.
	EXPECT_EQ(1, bp->hdr.root_flags);
	EXPECT_EQ(0xffff, bp->hdr.vid_mode);
	EXPECT_EQ(0x21, bp->hdr.type_of_loader);
	EXPECT_EQ(0x7fffffffu, bp->hdr.initrd_addr_max);
	EXPECT_STREQ("console=ttyS0 mem_encrypt=on initrd=rd.img \xc3\xa9",
		     (const char *)(uintptr_t)bp->hdr.cmd_line_ptr);
	EXPECT_EQ(0u, bp->ext_cmd_line_ptr);
	EXPECT_EQ(XLF_MEM_ENCRYPTION, bp->hdr.xloadflags & XLF_MEM_ENCRYPTION);

	// The initrd from the file.
	ASSERT_EQ(4u, bp->hdr.ramdisk_size);
	EXPECT_EQ(0, memcmp((void *)(uintptr_t)bp->hdr.ramdisk_image, "RD!\n", 4));
	EXPECT_EQ(0u, bp->ext_ramdisk_image);

	EXPECT_EQ(2, bp->secure_boot) << "no SecureBoot variable";
	EXPECT_EQ(0, bp->screen_info.orig_video_isVGA) << "no graphics";

	// The EFI information names the map installed for the kernel.
	auto *map = (stub_memory_map *)fw_state.table(OMVEK_EFI_BOOT_MEMMAP_GUID);
	ASSERT_NE(nullptr, map);
	EXPECT_EQ(EFI32_LOADER_SIGNATURE, bp->efi_info.efi_loader_signature);
	EXPECT_EQ((u32)(uintptr_t)&fw_state.st, bp->efi_info.efi_systab);
	EXPECT_EQ((u32)(uintptr_t)map->map, bp->efi_info.efi_memmap);
	EXPECT_EQ(7 * 48u, bp->efi_info.efi_memmap_size);
	EXPECT_EQ(48u, bp->efi_info.efi_memdesc_size);
	EXPECT_EQ(1u, bp->efi_info.efi_memdesc_version);
	EXPECT_EQ(0u, bp->efi_info.efi_systab_hi | bp->efi_info.efi_memmap_hi);

	// And the e820 table made from it after the exit.
	EXPECT_EQ(32768u, bp->alt_mem_k);
	static const struct {
		u64 addr, size;
		u32 type;
	} want[] = {
		{ 0, 0x9f000, 1 }, { 0xa0000, 0x60000, 2 }, { 0x100000, 0x700000, 1 },
		{ 0x810000, 0xf00000, 4 }, { 0x1710000, 0x8000000, 1 }, { 0x9710000, 0x10000, 2 },
	};
	ASSERT_EQ(ARRAY_SIZE(want), bp->e820_entries);
	for (u32 i = 0; i < ARRAY_SIZE(want); i++) {
		EXPECT_EQ(want[i].addr, bp->e820_table[i].addr) << i;
		EXPECT_EQ(want[i].size, bp->e820_table[i].size) << i;
		EXPECT_EQ(want[i].type, bp->e820_table[i].type) << i;
	}
	EXPECT_EQ(0, fw_state.memory_calls_after_exit);
	EXPECT_EQ("EFI stub: Loaded initrd from command line option\r\n", fw_state.printed());
	EXPECT_EQ(EFI_LOADER_CODE, fw_state.pages[0x1800000].type);
	EXPECT_EQ(0x2f0000u / 4096, fw_state.pages[0x1800000].pages);
}

TEST_F(efi_stub, many_descriptors_spill_into_the_extended_e820_node)
{
	for (u32 i = 0; i < 150; i++)
		fw_state.add_desc(i % 2 ? EFI_RESERVED_TYPE : EFI_CONVENTIONAL_MEMORY,
				  0x20000000ULL + 0x2000ULL * i, 1);
	struct boot_params *bp = boot();
	ASSERT_NE(nullptr, bp);
	EXPECT_EQ(128, bp->e820_entries);
	setup_data *node = (setup_data *)(uintptr_t)bp->hdr.setup_data;
	ASSERT_NE(nullptr, node);
	EXPECT_EQ((u32)SETUP_E820_EXT, node->type);
	EXPECT_EQ((7 + 150 - 1 - 128) * 20u, node->len) << "the first two regions merge";
}

TEST_F(efi_stub, bad_system_table_is_refused)
{
	fw_state.st.hdr.signature ^= 1;
	efi_status status = 0;
	EXPECT_EQ(nullptr, boot(&status));
	EXPECT_EQ(EFI_INVALID_PARAMETER, status);
	EXPECT_EQ("", fw_state.printed());
	EXPECT_TRUE(fw_state.pools.empty());
	EXPECT_TRUE(fw_state.pages.empty());

	struct boot_params bp = {};
	EXPECT_EQ(EFI_INVALID_PARAMETER, efi_handover_entry_c(IMAGE, &fw_state.st, &bp));
	EXPECT_EQ(EFI_INVALID_PARAMETER, efi_handover_entry_c(IMAGE, nullptr, &bp));
}

TEST_F(efi_stub, failures_report_and_exit_with_their_status)
{
	static const struct {
		const char *what;
		void (*arrange)(state &);
		efi_status status;
		const char *printed;
	} cases[] = {
		{ "no loaded image",
		  [](state &f) { f.handles.erase(f.handles.begin()); },
		  EFI_UNSUPPORTED,
		  "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n" },
		{ "decompression",
		  [](state &) { decomp.fail = "XZ-compressed data is corrupt"; },
		  EFI_LOAD_ERROR,
		  "EFI stub: WARNING: Decompression failed: XZ-compressed data is corrupt\r\n"
		  "EFI stub: ERROR: Failed to decompress kernel\r\n"
		  "EFI stub: ERROR: efi_stub_entry() failed!\r\n" },
		{ "no room for the kernel",
		  [](state &f) { f.map.erase(f.map.begin() + 5); },
		  EFI_OUT_OF_RESOURCES,
		  "EFI stub: ERROR: Failed to decompress kernel\r\n"
		  "EFI stub: ERROR: efi_stub_entry() failed!\r\n" },
		{ "no decoder segment",
		  [](state &) { decomp.gdt_status = EFI_UNSUPPORTED; },
		  EFI_UNSUPPORTED,
		  "EFI stub: ERROR: Failed to decompress kernel\r\n"
		  "EFI stub: ERROR: efi_stub_entry() failed!\r\n" },
		{ "a map that keeps changing",
		  [](state &f) { f.key_changes_before_exit = 2; },
		  EFI_INVALID_PARAMETER,
		  "EFI stub: ERROR: exit_boot() failed!\r\n"
		  "EFI stub: ERROR: efi_stub_entry() failed!\r\n" },
	};
	for (const auto &c : cases) {
		TearDown();
		SetUp();
		c.arrange(fw_state);
		efi_status status = 0;
		EXPECT_EQ(nullptr, boot(&status)) << c.what;
		EXPECT_EQ(c.status, status) << c.what;
		EXPECT_EQ(c.status, fw_state.exit_status) << c.what;
		EXPECT_EQ(c.printed, fw_state.printed()) << c.what;
		if (!fw_state.exit_attempts) {
			// Only the record and its command line remain.
			EXPECT_LE(fw_state.pages.size(), 1u) << c.what;
		}
	}
}

TEST_F(efi_stub, options_that_cannot_be_parsed)
{
	set_options(u"quiet");
	// The command line, then the options' working copy.
	fw_state.fail_pool_after = 1;
	efi_status status = 0;
	EXPECT_EQ(nullptr, boot(&status));
	EXPECT_EQ(EFI_OUT_OF_RESOURCES, status);
	EXPECT_EQ("EFI stub: ERROR: Failed to parse options\r\n"
		  "EFI stub: ERROR: efi_stub_entry() failed!\r\n",
		  fw_state.printed());
}

TEST_F(efi_stub, hand_over_keeps_what_the_loader_filled)
{
	static char cmdline[] = "root=/dev/vda quiet";
	struct boot_params bp = {};
	bp.hdr.cmd_line_ptr = (u32)(uintptr_t)cmdline;
	bp.hdr.type_of_loader = 0xff;
	bp.hdr.ramdisk_image = 0x5000000;
	bp.hdr.ramdisk_size = 0x1234;
	bp.hdr.initrd_addr_max = 0x37ffffff;
	bp.secure_boot = 3;
	// A loader's "initrd=" means nothing here: there is no image to read it.
	vol.files[u"rd.img"] = { 1 };
	try {
		efi_handover_entry_c((efi_handle)0x99, &fw_state.st, &bp);
		FAIL() << "kernbody was not entered";
	} catch (const entered &e) {
		EXPECT_EQ(&bp, e.bp);
	}
	EXPECT_EQ(0xff, bp.hdr.type_of_loader);
	EXPECT_EQ(0x5000000u, bp.hdr.ramdisk_image);
	EXPECT_EQ(0x1234u, bp.hdr.ramdisk_size);
	EXPECT_EQ(3, bp.secure_boot);
	EXPECT_EQ(EFI32_LOADER_SIGNATURE, bp.efi_info.efi_loader_signature);
	EXPECT_EQ(STUB_LOGLEVEL_QUIET, stub_opts.loglevel);
	EXPECT_TRUE(vol.opened.empty());
}

TEST_F(efi_stub, dxe_table_with_a_bad_signature_is_ignored)
{
	efi_dxe_services_table dxe = {};
	dxe.hdr.signature = EFI_DXE_SERVICES_TABLE_SIGNATURE + 1;
	fw_state.tables.push_back({ DXE_SERVICES_TABLE_GUID, &dxe });
	fw_state.sync_tables();
	ASSERT_NE(nullptr, boot());
	EXPECT_EQ("EFI stub: WARNING: Ignoring DXE services table: invalid signature\r\n",
		  fw_state.printed());
	EXPECT_EQ(nullptr, stub_dxe);
}

// ---- Making kernbody's text executable -------------------------------------------

struct memattr_calls {
	efi_memory_attribute_protocol proto = {};
	std::vector<std::tuple<char, u64, u64, u64>> calls;
	efi_status set_answer = EFI_SUCCESS, clear_answer = EFI_SUCCESS;
} *attrs;

efi_status set_attr(efi_memory_attribute_protocol *, efi_physical_addr_t b, u64 l, u64 a)
{
	attrs->calls.push_back({ 's', b, l, a });
	return attrs->set_answer;
}

efi_status clear_attr(efi_memory_attribute_protocol *, efi_physical_addr_t b, u64 l, u64 a)
{
	attrs->calls.push_back({ 'c', b, l, a });
	return attrs->clear_answer;
}

TEST_F(efi_stub, memory_attribute_protocol_unprotects_the_text)
{
	memattr_calls m;
	attrs = &m;
	m.proto.set_memory_attributes = set_attr;
	m.proto.clear_memory_attributes = clear_attr;
	stub_memattr = &m.proto;
	ASSERT_EQ(EFI_SUCCESS, stub_unprotect_kernel_text(0x1800100, 0x123456));
	ASSERT_EQ(2u, m.calls.size());
	EXPECT_EQ(std::make_tuple('s', 0x1800000ULL, 0x124000ULL, EFI_MEMORY_RO), m.calls[0]);
	EXPECT_EQ(std::make_tuple('c', 0x1800000ULL, 0x124000ULL, EFI_MEMORY_XP), m.calls[1]);

	m.clear_answer = EFI_DEVICE_ERROR;
	EXPECT_EQ(EFI_DEVICE_ERROR, stub_unprotect_kernel_text(0x1800000, 0x1000));
	m.set_answer = EFI_DEVICE_ERROR;
	EXPECT_EQ(EFI_DEVICE_ERROR, stub_unprotect_kernel_text(0x1800000, 0x1000));
	EXPECT_EQ("EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n"
		  "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n",
		  fw_state.printed());
}

struct gcd {
	efi_dxe_services_table table = {};
	std::vector<efi_gcd_memory_space_desc> descs;
	std::vector<std::pair<u64, u64>> set;
	efi_status set_answer = EFI_SUCCESS;
} *space;

efi_status get_desc(efi_physical_addr_t addr, efi_gcd_memory_space_desc *d)
{
	for (const auto &x : space->descs)
		if (addr >= x.base_address && addr < x.base_address + x.length) {
			*d = x;
			return EFI_SUCCESS;
		}
	return EFI_NOT_FOUND;
}

efi_status set_space(efi_physical_addr_t base, u64 len, u64 attr)
{
	EXPECT_EQ(EFI_MEMORY_WB, attr);
	space->set.push_back({ base, len });
	return space->set_answer;
}

efi_gcd_memory_space_desc gcd_desc(u64 base, u64 len, u32 type, u64 attrs_)
{
	efi_gcd_memory_space_desc d = {};
	d.base_address = base;
	d.length = len;
	d.gcd_memory_type = type;
	d.attributes = attrs_;
	return d;
}

TEST_F(efi_stub, gcd_walk_resets_protected_system_memory)
{
	gcd g;
	space = &g;
	g.table.get_memory_space_descriptor = get_desc;
	g.table.set_memory_space_attributes = set_space;
	g.descs = {
		gcd_desc(0x1000000, 0x900000, 2, EFI_MEMORY_WB),
		gcd_desc(0x1900000, 0x10000, 2, EFI_MEMORY_WB | EFI_MEMORY_XP),
		gcd_desc(0x1910000, 0x10000, 1, EFI_MEMORY_XP),                 // reserved: left
		gcd_desc(0x1920000, 0x100000, 2, EFI_MEMORY_RO),
	};
	stub_dxe = &g.table;
	ASSERT_EQ(EFI_SUCCESS, stub_unprotect_kernel_text(0x1800000, 0x180000));
	EXPECT_EQ((std::vector<std::pair<u64, u64>>{ { 0x1900000, 0x10000 }, { 0x1920000, 0x60000 } }),
		  g.set);

	// Failures only warn; a hole in the map ends the walk.
	g.set.clear();
	g.set_answer = EFI_ACCESS_DENIED;
	EXPECT_EQ(EFI_SUCCESS, stub_unprotect_kernel_text(0x1800000, 0x180000));
	EXPECT_EQ(1u, g.set.size());
	g.descs.erase(g.descs.begin());
	EXPECT_EQ(EFI_SUCCESS, stub_unprotect_kernel_text(0x1800000, 0x180000));
	EXPECT_EQ("EFI stub: WARNING: Unable to unprotect memory range [01900000,01910000]: 8000000f\r\n"
		  "EFI stub: WARNING: Unable to unprotect memory range [01800000,01980000]: 8000000e\r\n",
		  fw_state.printed());
}

} // namespace
