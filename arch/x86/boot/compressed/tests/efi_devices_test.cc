// What the EFI stub gathers from firmware devices and variables: the
// initrd (load-file-2 and "initrd=" files), PCI option ROMs, bridges' bus
// mastering, the random seed, the Secure Boot state and the TPM event log.
#include "efi_fake.h"

using fw::firmware_test;
using namespace fw;

namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (uint8_t)(seed + i * 7 + (i >> 8));
	return v;
}

// ---- Initrd through the load-file-2 protocol -----------------------------------

struct fake_lf2 {
	efi_load_file2_protocol proto = {};
	std::vector<uint8_t> data;
	int calls = 0;
};

efi_status lf2_load(efi_load_file2_protocol *p, efi_device_path *dp, efi_bool boot_policy,
		    efi_uintn *size, void *buf)
{
	fake_lf2 *f = (fake_lf2 *)p;
	f->calls++;
	EXPECT_EQ(EFI_DEV_END_PATH, dp->type) << "the remaining path is the end node";
	EXPECT_FALSE(boot_policy);
	if (!buf || *size < f->data.size()) {
		*size = f->data.size();
		return EFI_BUFFER_TOO_SMALL;
	}
	memcpy(buf, f->data.data(), f->data.size());
	*size = f->data.size();
	return EFI_SUCCESS;
}

class efi_initrd : public firmware_test {
protected:
	fake_lf2 lf2;

	void offer_lf2()
	{
		lf2.proto.load_file = lf2_load;
		fw_state.add_protocol((efi_handle)0x30, LOAD_FILE2_PROTOCOL_GUID, &lf2.proto);
		fw_state.locate_device_path = [](const efi_guid &g, efi_device_path **dp,
						 efi_handle *h) -> efi_status {
			if (!efi_guid_equal(g, LOAD_FILE2_PROTOCOL_GUID))
				return EFI_NOT_FOUND;
			const efi_vendor_dev_path *v = (const efi_vendor_dev_path *)*dp;
			if (v->header.type != EFI_DEV_MEDIA || v->header.sub_type != EFI_DEV_MEDIA_VENDOR ||
			    v->header.length != 20 ||
			    !efi_guid_equal(v->vendor_guid, OMVEK_EFI_INITRD_MEDIA_GUID))
				return EFI_NOT_FOUND;
			*dp = (efi_device_path *)((uint8_t *)*dp + 20);
			*h = (efi_handle)0x30;
			return EFI_SUCCESS;
		};
	}
};

TEST_F(efi_initrd, load_file2_initrd_is_loaded_and_published)
{
	offer_lf2();
	lf2.data = pattern(10000, 3);
	stub_initrd *rd = nullptr;
	ASSERT_EQ(EFI_SUCCESS, stub_load_initrd(nullptr, 0x7fffffff, 0xffffffff, &rd));
	ASSERT_NE(nullptr, rd);
	EXPECT_EQ(rd, fw_state.table(OMVEK_EFI_INITRD_MEDIA_GUID));
	EXPECT_EQ(10000u, rd->size);
	EXPECT_EQ(0u, rd->base & 0xfff);
	EXPECT_EQ(0, memcmp((void *)(uintptr_t)rd->base, lf2.data.data(), 10000));
	EXPECT_EQ("EFI stub: Loaded initrd from OMVEK_EFI_INITRD_MEDIA_GUID device path\r\n",
		  fw_state.printed());
	EXPECT_EQ(3u, std::get<2>(fw_state.page_requests.back()));
	EXPECT_EQ(0xffffffffu, std::get<3>(fw_state.page_requests.back()));
}

TEST_F(efi_initrd, noinitrd_and_hand_over_without_a_loader)
{
	offer_lf2();
	lf2.data = pattern(100, 1);
	stub_opts.noinitrd = true;
	stub_initrd *rd = nullptr;
	ASSERT_EQ(EFI_SUCCESS, stub_load_initrd(nullptr, 0x7fffffff, 0xffffffff, &rd));
	EXPECT_EQ(nullptr, rd);
	EXPECT_EQ(0, lf2.calls);

	fw_state.handles.clear();
	fw_state.locate_device_path = nullptr;
	stub_opts.noinitrd = false;
	ASSERT_EQ(EFI_SUCCESS, stub_load_initrd(nullptr, 0x7fffffff, 0xffffffff, &rd));
	EXPECT_EQ(nullptr, rd);
	EXPECT_TRUE(fw_state.tables.empty());
	EXPECT_EQ("", fw_state.printed());
}

TEST_F(efi_initrd, failures_are_reported_and_undone)
{
	offer_lf2();
	lf2.data = pattern(5000, 2);
	fw_state.fail_pool_after = 0; // the table record
	stub_initrd *rd = nullptr;
	EXPECT_EQ(EFI_OUT_OF_RESOURCES, stub_load_initrd(nullptr, 0x7fffffff, 0xffffffff, &rd));
	EXPECT_EQ(nullptr, rd);
	EXPECT_TRUE(fw_state.pages.empty());
	EXPECT_NE(std::string::npos,
		  fw_state.printed().find("EFI stub: ERROR: Failed to load initrd: 0x80000009\r\n"));
}

// ---- Initrd from files ------------------------------------------------------------

class efi_files : public firmware_test {
protected:
	fake_volume vol;
	efi_loaded_image image = {};
	std::u16string options;

	void SetUp() override
	{
		firmware_test::SetUp();
		init_volume(vol);
		fw_state.add_protocol((efi_handle)0x40, SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &vol.sfs);
		image.device_handle = (efi_handle)0x40;
	}
	void set_options(const std::u16string &s)
	{
		options = s;
		image.load_options = options.data();
		image.load_options_size = options.size() * 2;
	}
};

TEST_F(efi_files, initrd_files_are_concatenated_in_order)
{
	vol.files[u"a.img"] = pattern(3000, 1);
	vol.files[u"dir\\b.img"] = pattern(5000, 2);
	set_options(u"root=/dev/vda initrd=\\a.img quiet initrd=//dir/b.img");
	stub_initrd *rd = nullptr;
	ASSERT_EQ(EFI_SUCCESS, stub_load_initrd(&image, 0x7fffffff, 0xffffffff, &rd));
	ASSERT_NE(nullptr, rd);
	EXPECT_EQ(8000u, rd->size);
	std::vector<uint8_t> want = vol.files[u"a.img"];
	want.insert(want.end(), vol.files[u"dir\\b.img"].begin(), vol.files[u"dir\\b.img"].end());
	EXPECT_EQ(0, memcmp((void *)(uintptr_t)rd->base, want.data(), want.size()));
	EXPECT_EQ((std::vector<std::u16string>{ u"a.img", u"dir\\b.img" }), vol.opened);
	EXPECT_EQ(0, vol.open_handles);
	EXPECT_EQ(0, vol.open_volumes);
	EXPECT_EQ(1u, fw_state.pages.size()) << "only the final buffer is left";
	EXPECT_EQ("EFI stub: Loaded initrd from command line option\r\n", fw_state.printed());
	EXPECT_EQ(0x7fffffffu, std::get<3>(fw_state.page_requests.back()))
		<< "below the soft limit";
}

TEST_F(efi_files, files_are_read_in_chunks_unless_asked_not_to)
{
	vol.files[u"big"] = pattern(0x280000, 5);
	set_options(u"initrd=big");
	u32 addr, size;
	ASSERT_EQ(EFI_SUCCESS, stub_load_cmdline_files(&image, u"initrd=", 14, 0x7fffffff, 0xffffffff,
						       &addr, &size));
	EXPECT_EQ((std::vector<size_t>{ 0x100000, 0x100000, 0x80000 }), vol.reads);
	EXPECT_EQ(0, memcmp((void *)(uintptr_t)addr, vol.files[u"big"].data(), size));
	stub_free_pages(size, addr);

	vol.reads.clear();
	ASSERT_EQ(EFI_SUCCESS, stub_parse_options("efi=nochunk,debug"));
	ASSERT_EQ(EFI_SUCCESS, stub_load_cmdline_files(&image, u"initrd=", 14, 0x7fffffff, 0xffffffff,
						       &addr, &size));
	EXPECT_EQ((std::vector<size_t>{ 0x280000 }), vol.reads);
}

TEST_F(efi_files, soft_limit_gives_way_to_the_hard_one)
{
	vol.files[u"x"] = pattern(100, 9);
	set_options(u"initrd=x");
	fw_state.fail_pages_below = 0x80000000;
	u32 addr, size;
	ASSERT_EQ(EFI_SUCCESS, stub_load_cmdline_files(&image, u"initrd=", 14, 0x7fffffff, 0xffffffff,
						       &addr, &size));
	ASSERT_EQ(2u, fw_state.page_requests.size());
	EXPECT_EQ(0x7fffffffu, std::get<3>(fw_state.page_requests[0]));
	EXPECT_EQ(0xffffffffu, std::get<3>(fw_state.page_requests[1]));
}

TEST_F(efi_files, bad_files_fail_without_leaks)
{
	static const struct {
		const char16_t *options;
		size_t shrink_after;
		const char *printed;
		efi_status status;
	} cases[] = {
		{ u"initrd=a initrd=\\missing", SIZE_MAX,
		  "EFI stub: ERROR: Failed to open file: missing\r\n", EFI_NOT_FOUND },
		{ u"initrd=a initrd=b", 1000, "EFI stub: ERROR: Failed to read file\r\n",
		  EFI_DEVICE_ERROR },
	};
	vol.files[u"a"] = pattern(4000, 1);
	vol.files[u"b"] = pattern(4000, 2);
	for (const auto &c : cases) {
		fw_state.console.clear();
		vol.shrink_after = c.shrink_after;
		set_options(c.options);
		stub_initrd *rd = nullptr;
		EXPECT_EQ(c.status, stub_load_initrd(&image, 0x7fffffff, 0xffffffff, &rd));
		char tail[80];
		snprintf(tail, sizeof(tail), "EFI stub: ERROR: Failed to load initrd: 0x%x\r\n",
			 c.status);
		EXPECT_EQ(std::string(c.printed) + tail, fw_state.printed());
		EXPECT_TRUE(fw_state.pages.empty());
		EXPECT_EQ(0, vol.open_handles);
		EXPECT_EQ(0, vol.open_volumes);
		EXPECT_EQ(0u, live_pools());
	}

	// No "initrd=" at all, or only empty names: no initrd, no error.
	fw_state.console.clear();
	for (const char16_t *o : { u"root=/dev/vda", u"initrd= initrd=" }) {
		set_options(o);
		stub_initrd *rd = nullptr;
		EXPECT_EQ(EFI_SUCCESS, stub_load_initrd(&image, 0x7fffffff, 0xffffffff, &rd));
		EXPECT_EQ(nullptr, rd);
	}
	EXPECT_EQ("", fw_state.printed());
}

struct fake_text_to_dp {
	efi_device_path_from_text_protocol proto = {};
	std::vector<uint8_t> path;
};
fake_text_to_dp *text_dp;

efi_device_path *convert_text(const efi_char16 *)
{
	return (efi_device_path *)text_dp->path.data();
}

std::vector<uint8_t> file_node(uint8_t type, uint8_t sub, const std::u16string &name)
{
	std::vector<uint8_t> b = { type, sub, 0, 0 };
	for (char16_t c : name) {
		b.push_back(c & 0xff);
		b.push_back(c >> 8);
	}
	b.push_back(0);
	b.push_back(0);
	b[2] = b.size() & 0xff;
	b[3] = b.size() >> 8;
	b.insert(b.end(), { EFI_DEV_END_PATH, EFI_DEV_END_ENTIRE, 4, 0 });
	return b;
}

TEST_F(efi_files, device_path_names_pick_their_volume)
{
	fake_volume other;
	init_volume(other);
	other.files[u"\\boot\\rd.img"] = pattern(1234, 4);
	fw_state.add_protocol((efi_handle)0x41, SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &other.sfs);

	fake_text_to_dp t;
	text_dp = &t;
	t.proto.convert_text_to_device_path = convert_text;
	t.path = { 1, 1, 6, 0, 0, 0 }; // the disk's own node, then the file node
	std::vector<uint8_t> file = file_node(EFI_DEV_MEDIA, EFI_DEV_MEDIA_FILE, u"/boot/rd.img");
	t.path.insert(t.path.end(), file.begin(), file.end());
	fw_state.add_protocol((efi_handle)0x50, DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &t.proto);
	fw_state.locate_device_path = [](const efi_guid &g, efi_device_path **dp,
					 efi_handle *h) -> efi_status {
		if (!efi_guid_equal(g, SIMPLE_FILE_SYSTEM_PROTOCOL_GUID))
			return EFI_NOT_FOUND;
		*dp = (efi_device_path *)((uint8_t *)*dp + 6);
		*h = (efi_handle)0x41;
		return EFI_SUCCESS;
	};

	set_options(u"initrd=PciRoot(0x0)/Pci(0x1,0x0)/HD(1)/\\boot\\rd.img");
	u32 addr, size;
	ASSERT_EQ(EFI_SUCCESS, stub_load_cmdline_files(&image, u"initrd=", 14, 0x7fffffff, 0xffffffff,
						       &addr, &size));
	EXPECT_EQ(1234u, size);
	EXPECT_EQ(0, memcmp((void *)(uintptr_t)addr, other.files[u"\\boot\\rd.img"].data(), size));
	EXPECT_TRUE(vol.opened.empty());
	EXPECT_EQ(0, other.open_volumes);
	stub_free_pages(size, addr);

	// A path that ends in something other than a file.
	t.path = { 1, 1, 6, 0, 0, 0 };
	std::vector<uint8_t> odd = file_node(3, 5, u"x");
	t.path.insert(t.path.end(), odd.begin(), odd.end());
	EXPECT_EQ(EFI_LOAD_ERROR, stub_load_cmdline_files(&image, u"initrd=", 14, 0x7fffffff,
							   0xffffffff, &addr, &size));
	EXPECT_EQ("EFI stub: WARNING: Unexpected device path node type: (3, 5)\r\n",
		  fw_state.printed());
	EXPECT_TRUE(fw_state.pages.empty());
}

// ---- PCI ----------------------------------------------------------------------------

struct fake_pci {
	efi_pci_io_protocol proto = {};
	u16 config[128] = {};
	u32 seg = 0, bus = 0, dev = 0, func = 0;
	int fail_offset = -1;
	bool fail_location = false;
	std::vector<uint8_t> rom;
	std::vector<std::pair<u32, u16>> writes;
};

efi_status pci_read(efi_pci_io_protocol *p, u32 width, u32 offset, efi_uintn count, void *buf)
{
	fake_pci *d = (fake_pci *)p;
	EXPECT_EQ(EFI_PCI_IO_WIDTH_U16, width);
	EXPECT_EQ(1u, count);
	if ((int)offset == d->fail_offset)
		return EFI_DEVICE_ERROR;
	memcpy(buf, &d->config[offset / 2], 2);
	return EFI_SUCCESS;
}

efi_status pci_write(efi_pci_io_protocol *p, u32 width, u32 offset, efi_uintn count, void *buf)
{
	fake_pci *d = (fake_pci *)p;
	u16 v;
	memcpy(&v, buf, 2);
	d->writes.push_back({ offset, v });
	d->config[offset / 2] = v;
	return EFI_SUCCESS;
}

efi_status pci_location(efi_pci_io_protocol *p, efi_uintn *seg, efi_uintn *bus, efi_uintn *dev,
			efi_uintn *func)
{
	fake_pci *d = (fake_pci *)p;
	if (d->fail_location)
		return EFI_DEVICE_ERROR;
	*seg = d->seg, *bus = d->bus, *dev = d->dev, *func = d->func;
	return EFI_SUCCESS;
}

void init_pci(fake_pci &d, u16 vendor, u16 device, u16 class_code, u32 bus, u16 command = 0)
{
	d.proto.pci_read = pci_read;
	d.proto.pci_write = pci_write;
	d.proto.get_location = pci_location;
	d.config[0] = vendor;
	d.config[1] = device;
	d.config[2] = command;
	d.config[5] = class_code;
	d.bus = bus;
}

void give_rom(fake_pci &d, std::vector<uint8_t> rom)
{
	d.rom = std::move(rom);
	d.proto.romimage = d.rom.data();
	d.proto.romsize = d.rom.size();
}

class efi_pci : public firmware_test {};

TEST_F(efi_pci, option_roms_become_setup_data)
{
	fake_pci vga, nic, norom, huge, broken;
	init_pci(vga, 0x1234, 0x1111, 0x0300, 0);
	vga.dev = 2;
	give_rom(vga, pattern(512, 7));
	init_pci(nic, 0x8086, 0x10d3, 0x0200, 1);
	nic.seg = 0, nic.dev = 3, nic.func = 1;
	give_rom(nic, pattern(300, 8));
	init_pci(norom, 0x1af4, 0x1000, 0x0100, 0);
	init_pci(huge, 0x1af4, 0x1001, 0x0100, 0);
	huge.proto.romimage = huge.config;
	huge.proto.romsize = (16u << 20) + 1;
	init_pci(broken, 0x1af4, 0x1002, 0x0100, 0);
	give_rom(broken, pattern(16, 1));
	broken.fail_offset = 2;
	int h = 0x60;
	for (fake_pci *d : { &vga, &norom, &huge, &broken, &nic })
		fw_state.add_protocol((efi_handle)(uintptr_t)h++, PCI_IO_PROTOCOL_GUID, &d->proto);

	std::vector<uint8_t> first(sizeof(setup_data), 0);
	struct boot_params bp = {};
	bp.hdr.setup_data = (u32)(uintptr_t)first.data();
	stub_setup_pci_roms(&bp);
	EXPECT_EQ("EFI stub: ERROR: Failed to read rom->devid\r\n", fw_state.printed());

	const uint8_t *node = (const uint8_t *)(uintptr_t)((setup_data *)first.data())->next;
	for (fake_pci *d : { &vga, &nic }) {
		ASSERT_NE(nullptr, node);
		const setup_data *sd = (const setup_data *)node;
		EXPECT_EQ((u32)SETUP_PCI, sd->type);
		EXPECT_EQ(d->rom.size() + 28, sd->len);
		u16 vendor, devid;
		u64 len;
		u32 loc[4];
		memcpy(&vendor, node + 16, 2);
		memcpy(&devid, node + 18, 2);
		memcpy(&len, node + 20, 8);
		memcpy(loc, node + 28, 16);
		EXPECT_EQ(d->config[0], vendor);
		EXPECT_EQ(d->config[1], devid);
		EXPECT_EQ(d->rom.size(), len);
		EXPECT_EQ(d->seg, loc[0]);
		EXPECT_EQ(d->bus, loc[1]);
		EXPECT_EQ(d->dev, loc[2]);
		EXPECT_EQ(d->func, loc[3]);
		EXPECT_EQ(0, memcmp(node + 44, d->rom.data(), d->rom.size()));
		node = (const uint8_t *)(uintptr_t)sd->next;
	}
	EXPECT_EQ(nullptr, node);
	EXPECT_EQ(2u, live_pools()) << "the two nodes stay for the kernel, nothing else";
}

TEST_F(efi_pci, bridges_stop_bus_mastering)
{
	fake_pci root_dev, vga, nic, bridge, idle_bridge, deep_bridge;
	init_pci(root_dev, 1, 1, 0x0200, 0);
	init_pci(vga, 1, 2, 0x0300, 1);
	init_pci(nic, 1, 3, 0x0200, 1);
	init_pci(bridge, 1, 4, 0x0604, 0, 0x0007);
	init_pci(idle_bridge, 1, 5, 0x0604, 0, 0x0003);
	init_pci(deep_bridge, 1, 6, 0x0604, 2, 0x0106);
	int h = 0x70;
	for (fake_pci *d : { &root_dev, &vga, &nic, &bridge, &idle_bridge, &deep_bridge })
		fw_state.add_protocol((efi_handle)(uintptr_t)h++, PCI_IO_PROTOCOL_GUID, &d->proto);

	stub_disable_bridge_busmaster();
	EXPECT_EQ((std::vector<efi_handle>{ (efi_handle)0x72, (efi_handle)0x75 }),
		  fw_state.disconnected);
	EXPECT_EQ(0x0003, bridge.config[2]);
	EXPECT_EQ(0x0102, deep_bridge.config[2]);
	EXPECT_TRUE(idle_bridge.writes.empty());
	EXPECT_TRUE(nic.writes.empty());
	EXPECT_EQ(0u, live_pools());

	// Nothing to do without PCI: no message.
	fw_state.handles.clear();
	stub_disable_bridge_busmaster();
	EXPECT_EQ("", fw_state.printed());
}

// ---- Random seed -----------------------------------------------------------------------

struct fake_rng {
	efi_rng_protocol proto = {};
	bool raw = true;
	bool works = true;
	std::vector<bool> algorithm_given;
};
fake_rng *rng;

efi_status get_rng(efi_rng_protocol *, const efi_guid *alg, efi_uintn len, u8 *buf)
{
	rng->algorithm_given.push_back(alg != nullptr);
	if (!rng->works)
		return EFI_DEVICE_ERROR;
	if (alg && (!rng->raw || !efi_guid_equal(*alg, RNG_ALGORITHM_RAW)))
		return EFI_UNSUPPORTED;
	memset(buf, 0xab, len);
	return EFI_SUCCESS;
}

class efi_seed : public firmware_test {
protected:
	fake_rng r;
	void SetUp() override
	{
		firmware_test::SetUp();
		rng = &r;
		r.proto.get_rng = get_rng;
	}
	std::vector<uint8_t> seed()
	{
		auto *rec = (stub_random_seed_record *)fw_state.table(OMVEK_EFI_RANDOM_SEED_TABLE_GUID);
		if (!rec)
			return {};
		return std::vector<uint8_t>(rec->bits, rec->bits + rec->size);
	}
	void *previous(u32 size)
	{
		stub_random_seed_record *prev = nullptr;
		fw::allocate_pool(EFI_ACPI_RECLAIM_MEMORY, 4 + size, (void **)&prev);
		prev->size = size;
		memset(prev->bits, 0x22, size);
		fw_state.tables.push_back({ OMVEK_EFI_RANDOM_SEED_TABLE_GUID, prev });
		fw_state.sync_tables();
		return prev;
	}
};

TEST_F(efi_seed, fresh_stored_and_previous_seeds_are_joined)
{
	fw_state.add_protocol((efi_handle)0x80, RNG_PROTOCOL_GUID, &r.proto);
	fw_state.vars[u"RandomSeed"] = { 7, std::vector<uint8_t>(16, 0x11) };
	void *prev = previous(8);

	stub_random_seed();
	std::vector<uint8_t> want(32, 0xab);
	want.insert(want.end(), 16, 0x11);
	want.insert(want.end(), 8, 0x22);
	EXPECT_EQ(want, seed());
	EXPECT_EQ(0u, fw_state.vars.count(u"RandomSeed")) << "a stored seed is used once";
	EXPECT_EQ(0u, fw_state.pools.count(prev)) << "the previous table is freed";
	EXPECT_EQ(EFI_ACPI_RECLAIM_MEMORY,
		  fw_state.pools[fw_state.table(OMVEK_EFI_RANDOM_SEED_TABLE_GUID)]);
	EXPECT_EQ("", fw_state.printed());
}

TEST_F(efi_seed, default_algorithm_when_raw_is_missing)
{
	r.raw = false;
	fw_state.add_protocol((efi_handle)0x80, RNG_PROTOCOL_GUID, &r.proto);
	void *prev = previous(513);
	stub_random_seed();
	EXPECT_EQ(std::vector<uint8_t>(32, 0xab), seed()) << "an oversized previous seed is ignored";
	EXPECT_EQ((std::vector<bool>{ true, false }), r.algorithm_given);
	EXPECT_EQ(1u, fw_state.pools.count(prev));
	fw::free_pool(prev);
}

TEST_F(efi_seed, nothing_obtained)
{
	stub_random_seed();
	EXPECT_TRUE(fw_state.tables.empty());
	EXPECT_TRUE(fw_state.pools.empty());

	r.works = false;
	fw_state.add_protocol((efi_handle)0x80, RNG_PROTOCOL_GUID, &r.proto);
	void *prev = previous(8);
	stub_random_seed();
	EXPECT_EQ(prev, fw_state.table(OMVEK_EFI_RANDOM_SEED_TABLE_GUID));
	EXPECT_EQ("EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n"
		  "EFI stub: WARNING: Retaining bootloader-supplied seed only",
		  fw_state.printed());
	EXPECT_EQ(1u, fw_state.pools.size());
}

// ---- Secure Boot and the memory-overwrite request ----------------------------------------

class efi_vars : public firmware_test {};

TEST_F(efi_vars, secure_boot_state)
{
	static const struct {
		int secureboot, setupmode, moksb; // -1 absent, -2 unreadable
		u32 mok_attr;
		u8 state;
		const char *printed;
	} cases[] = {
		{ -1, -1, -1, 0, 2, "" },
		{ 1, 0, -1, 0, 3, "EFI stub: UEFI Secure Boot is enabled.\r\n" },
		{ 0, 0, -1, 0, 2, "" },
		{ 1, 1, -1, 0, 2, "" },
		{ 1, 0, 1, 6, 2, "" },
		{ 1, 0, 1, 7, 3, "EFI stub: UEFI Secure Boot is enabled.\r\n" },
		{ 1, 0, 0, 6, 3, "EFI stub: UEFI Secure Boot is enabled.\r\n" },
		{ -2, 0, -1, 0, 1, "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n" },
		{ 1, -1, -1, 0, 1, "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n" },
	};
	for (const auto &c : cases) {
		fw_state.vars.clear();
		fw_state.console.clear();
		auto set = [&](const char16_t *name, int v, u32 attr) {
			if (v == -2)
				fw_state.vars[name] = { attr, { 1, 0 } }; // two bytes: too big
			else if (v >= 0)
				fw_state.vars[name] = { attr, { (uint8_t)v } };
		};
		set(u"SecureBoot", c.secureboot, 6);
		set(u"SetupMode", c.setupmode, 6);
		set(u"MokSBStateRT", c.moksb, c.mok_attr);
		EXPECT_EQ(c.state, stub_get_secureboot())
			<< c.secureboot << " " << c.setupmode << " " << c.moksb;
		EXPECT_EQ(c.printed, fw_state.printed());
	}
}

TEST_F(efi_vars, memory_overwrite_request_is_set_where_present)
{
	stub_enable_reset_attack_mitigation();
	EXPECT_TRUE(fw_state.vars.empty());
	fw_state.vars[u"MemoryOverwriteRequestControl"] = { 7, { 0 } };
	stub_enable_reset_attack_mitigation();
	EXPECT_EQ(7u, fw_state.vars[u"MemoryOverwriteRequestControl"].attr);
	EXPECT_EQ(std::vector<uint8_t>{ 1 }, fw_state.vars[u"MemoryOverwriteRequestControl"].data);
}

// ---- TPM event log -------------------------------------------------------------------------

struct log_builder {
	std::vector<uint8_t> b;
	void u8_(uint8_t v) { b.push_back(v); }
	void u16_(uint16_t v) { b.push_back(v & 0xff), b.push_back(v >> 8); }
	void u32_(uint32_t v) { u16_(v & 0xffff), u16_(v >> 16); }
	void bytes(size_t n, uint8_t v) { b.insert(b.end(), n, v); }
	// The specification event (TCG 1.2 layout) naming SHA-1 and SHA-256.
	void spec_id()
	{
		u32_(0);
		u32_(3);
		bytes(20, 0);
		u32_(16 + 4 + 4 + 4 + 8 + 1);
		const char sig[16] = "Spec ID Event03";
		b.insert(b.end(), sig, sig + 16);
		u32_(0);
		u8_(0), u8_(2), u8_(0), u8_(1);
		u32_(2);
		u16_(0x0004), u16_(20);
		u16_(0x000b), u16_(32);
		u8_(0);
	}
	// A crypto-agile event; returns its offset.
	size_t event2(uint32_t data_len, uint16_t second_alg = 0x000b)
	{
		size_t at = b.size();
		u32_(9);
		u32_(13);
		u32_(2);
		u16_(0x0004);
		bytes(20, 0x44);
		u16_(second_alg);
		bytes(32, 0x55);
		u32_(data_len);
		bytes(data_len, 0x66);
		return at;
	}
	// A TCG 1.2 event; returns its offset.
	size_t event1(uint32_t data_len)
	{
		size_t at = b.size();
		u32_(9);
		u32_(13);
		bytes(20, 0x44);
		u32_(data_len);
		bytes(data_len, 0x66);
		return at;
	}
};

struct fake_tpm {
	efi_tcg2_protocol proto = {};
	std::vector<uint8_t> *agile = nullptr, *legacy = nullptr;
	size_t agile_last = 0, legacy_last = 0;
};
fake_tpm *tpm;

efi_status get_event_log(efi_tcg2_protocol *, u32 format, efi_physical_addr_t *loc,
			 efi_physical_addr_t *last, efi_bool *truncated)
{
	std::vector<uint8_t> *log = format == 2 ? tpm->agile : tpm->legacy;
	if (!log)
		return EFI_INVALID_PARAMETER;
	*loc = (u32)(uintptr_t)log->data();
	*last = *loc + (format == 2 ? tpm->agile_last : tpm->legacy_last);
	*truncated = 0;
	return EFI_SUCCESS;
}

class efi_tpm : public firmware_test {
protected:
	fake_tpm t;
	void SetUp() override
	{
		firmware_test::SetUp();
		tpm = &t;
		t.proto.get_event_log = get_event_log;
		fw_state.add_protocol((efi_handle)0x90, TCG2_PROTOCOL_GUID, &t.proto);
	}
	stub_tpm_log_record *record()
	{
		return (stub_tpm_log_record *)fw_state.table(OMVEK_EFI_TPM_EVENT_LOG_GUID);
	}
};

TEST_F(efi_tpm, crypto_agile_log_with_final_events)
{
	log_builder log;
	log.spec_id();
	log.event2(5);
	size_t last = log.event2(7);
	t.agile = &log.b;
	t.agile_last = last;

	log_builder fin;
	fin.u32_(1), fin.u32_(0); // version
	fin.u32_(2), fin.u32_(0); // events
	fin.event2(3);
	fin.event2(0);
	// The size of a final event is measured against the log's own
	// specification event, so the final table need not contain one.
	fw_state.tables.push_back({ TCG2_FINAL_EVENTS_TABLE_GUID, fin.b.data() });
	fw_state.sync_tables();

	stub_tpm_event_log();
	stub_tpm_log_record *rec = record();
	ASSERT_NE(nullptr, rec);
	EXPECT_EQ(2, rec->version);
	EXPECT_EQ(log.b.size(), rec->size);
	EXPECT_EQ((4 + 4 + 4 + 2 + 20 + 2 + 32 + 4) * 2 + 3u, rec->final_events_preboot_size);
	EXPECT_EQ(0, memcmp(rec->log, log.b.data(), log.b.size()));
	EXPECT_EQ(EFI_ACPI_RECLAIM_MEMORY, fw_state.pools[rec]);
}

TEST_F(efi_tpm, legacy_log_and_unparseable_entries)
{
	log_builder old;
	old.event1(10);
	size_t last = old.event1(4);
	t.legacy = &old.b;
	t.legacy_last = last;
	stub_tpm_event_log();
	ASSERT_NE(nullptr, record());
	EXPECT_EQ(1, record()->version);
	EXPECT_EQ(old.b.size(), record()->size);

	// A last entry with an algorithm the specification event does not
	// name counts as size 0.
	fw_state.tables.clear();
	fw_state.sync_tables();
	log_builder bad;
	bad.spec_id();
	size_t bad_last = bad.event2(5, 0x0012);
	t.agile = &bad.b;
	t.agile_last = bad_last;
	stub_tpm_event_log();
	ASSERT_NE(nullptr, record());
	EXPECT_EQ(2, record()->version);
	EXPECT_EQ(bad_last, record()->size);

	// The specification event checks its signature.
	log_builder unsigned_log;
	unsigned_log.spec_id();
	unsigned_log.b[32] = 'X';
	size_t e = unsigned_log.event2(1);
	EXPECT_EQ(0u, stub_tpm2_event_size(unsigned_log.b.data() + e, unsigned_log.b.data()));
	unsigned_log.b[32] = 'S';
	EXPECT_EQ(unsigned_log.b.size() - e,
		  stub_tpm2_event_size(unsigned_log.b.data() + e, unsigned_log.b.data()));
}

TEST_F(efi_tpm, tagged_events_go_to_pcr_9)
{
	static std::vector<uint8_t> seen;
	t.proto.hash_log_extend_event = [](efi_tcg2_protocol *, u64, efi_physical_addr_t, u64,
					   void *ev) -> efi_status {
		u32 size;
		memcpy(&size, ev, 4);
		seen.assign((uint8_t *)ev, (uint8_t *)ev + size);
		return EFI_SUCCESS;
	};
	ASSERT_EQ(EFI_SUCCESS, stub_measure_tagged_event(0x1000, 0x2000, STUB_EVENT_INITRD));
	ASSERT_EQ(39u, seen.size());
	u32 pcr, type, id, len;
	memcpy(&pcr, &seen[10], 4);
	memcpy(&type, &seen[14], 4);
	memcpy(&id, &seen[18], 4);
	memcpy(&len, &seen[22], 4);
	EXPECT_EQ(9u, pcr);
	EXPECT_EQ(6u, type);
	EXPECT_EQ(0x8F3B22ECu, id);
	EXPECT_EQ(13u, len);
	EXPECT_EQ(0, memcmp("Omvek initrd", &seen[26], 13));
	EXPECT_EQ(0u, live_pools());

	fw_state.handles.clear();
	EXPECT_EQ(EFI_UNSUPPORTED, stub_measure_tagged_event(0x1000, 0x2000, STUB_EVENT_INITRD));
	EXPECT_EQ("", fw_state.printed());
}

} // namespace
