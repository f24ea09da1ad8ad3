// A small UEFI firmware for the EFI stub's host tests: boot and runtime
// services over plain host memory, a protocol database, configuration
// tables, variables, a memory map, and a console that records what was
// printed. Every firmware allocation is tracked so that a test can check
// that the stub frees what it took and touches no memory services after
// leaving boot services.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "boot_test_support.h"

#include "arch/x86/boot/compressed/printf.cc"
#include "arch/x86/boot/compressed/number.cc"
#include "arch/x86/boot/compressed/efi/printk.cc"
#include "arch/x86/boot/compressed/efi/firmware.cc"
#include "arch/x86/boot/compressed/efi/options.cc"
#include "arch/x86/boot/compressed/efi/cmdline.cc"
#include "arch/x86/boot/compressed/efi/mem.cc"
#include "arch/x86/boot/compressed/efi/file.cc"
#include "arch/x86/boot/compressed/efi/initrd.cc"
#include "arch/x86/boot/compressed/efi/gop.cc"
#include "arch/x86/boot/compressed/efi/pci.cc"
#include "arch/x86/boot/compressed/efi/random.cc"
#include "arch/x86/boot/compressed/efi/tpm.cc"
#include "arch/x86/boot/compressed/efi/secureboot.cc"
#include "arch/x86/boot/compressed/efi/e820.cc"

namespace fw {

inline std::string utf8(const std::u16string &s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		uint32_t c = s[i];
		if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.size() && s[i + 1] >= 0xdc00 &&
		    s[i + 1] <= 0xdfff) {
			c = 0x10000 + ((c - 0xd800) << 10) + (s[++i] - 0xdc00);
		}
		if (c < 0x80) {
			out += (char)c;
		} else if (c < 0x800) {
			out += (char)(0xc0 | c >> 6);
			out += (char)(0x80 | (c & 0x3f));
		} else if (c < 0x10000) {
			out += (char)(0xe0 | c >> 12);
			out += (char)(0x80 | ((c >> 6) & 0x3f));
			out += (char)(0x80 | (c & 0x3f));
		} else {
			out += (char)(0xf0 | c >> 18);
			out += (char)(0x80 | ((c >> 12) & 0x3f));
			out += (char)(0x80 | ((c >> 6) & 0x3f));
			out += (char)(0x80 | (c & 0x3f));
		}
	}
	return out;
}

struct variable {
	uint32_t attr;
	std::vector<uint8_t> data;
};

struct page_block {
	uint32_t pages;
	uint32_t type;
	void *host; // real memory, or null for an allocation at a given address
};

struct state {
	efi_system_table st;
	efi_boot_services bs;
	efi_runtime_services rt;
	efi_simple_text_output_protocol con_out;
	efi_simple_text_input_protocol con_in;

	std::u16string console;
	std::vector<size_t> output_calls; // units per OutputString call

	std::vector<efi_config_table> tables;
	std::vector<std::pair<efi_handle, std::vector<std::pair<efi_guid, void *>>>> handles;
	std::vector<efi_handle> disconnected;

	std::vector<efi_memory_desc> map;
	uint32_t desc_size = 48;
	uint32_t map_key = 0x100;
	int key_changes_before_exit = 0; // exit attempts that find a changed map
	bool exited = false;
	int exit_attempts = 0;
	int memory_calls_after_exit = 0;
	efi_status exit_status = EFI_SUCCESS; // of the image's Exit

	std::map<void *, uint32_t> pools;
	std::map<uint64_t, page_block> pages;
	std::vector<std::pair<uint64_t, uint32_t>> freed_pages;
	std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint64_t>> page_requests;
	int fail_pool_after = -1;
	int64_t fail_pages_below = -1; // MAX_ADDRESS requests with a limit below this fail

	std::map<std::u16string, variable> vars;
	std::map<std::u16string, efi_status> var_errors;

	std::function<efi_status(const efi_guid &, efi_device_path **, efi_handle *)>
		locate_device_path;
	bool key_arrives = false;
	uint64_t timer_set = 0;
	uint32_t stalled = 0;

	// Writes one of the memory-map descriptors the firmware reports.
	void add_desc(uint32_t type, uint64_t addr, uint64_t pages_, uint64_t attr = 0)
	{
		efi_memory_desc d = {};
		d.type = type;
		d.phys_addr = addr;
		d.num_pages = pages_;
		d.attribute = attr;
		map.push_back(d);
	}

	void add_protocol(efi_handle h, const efi_guid &g, void *iface)
	{
		for (auto &e : handles)
			if (e.first == h) {
				e.second.push_back({ g, iface });
				return;
			}
		handles.push_back({ h, { { g, iface } } });
	}

	void sync_tables()
	{
		st.nr_tables = tables.size();
		st.tables = tables.empty() ? nullptr : tables.data();
	}

	void *table(const efi_guid &g)
	{
		for (auto &t : tables)
			if (efi_guid_equal(t.guid, g))
				return t.table;
		return nullptr;
	}

	std::string printed() const { return utf8(console); }
};

inline state *cur;

inline void touch_memory()
{
	if (cur->exited)
		cur->memory_calls_after_exit++;
}

inline efi_status allocate_pool(u32 type, efi_uintn size, void **buffer)
{
	touch_memory();
	if (cur->fail_pool_after == 0) {
		cur->fail_pool_after = -1;
		return EFI_OUT_OF_RESOURCES;
	}
	if (cur->fail_pool_after > 0)
		cur->fail_pool_after--;
	void *p = aligned_alloc(8, (size + 7) & ~7U ? (size + 7) & ~7U : 8);
	memset(p, 0xcc, size);
	cur->pools[p] = type;
	*buffer = p;
	return EFI_SUCCESS;
}

inline efi_status free_pool(void *buffer)
{
	touch_memory();
	auto it = cur->pools.find(buffer);
	if (it == cur->pools.end()) {
		ADD_FAILURE() << "FreePool of a pointer that is no pool allocation";
		return EFI_INVALID_PARAMETER;
	}
	cur->pools.erase(it);
	free(buffer);
	return EFI_SUCCESS;
}

inline efi_status allocate_pages(u32 type, u32 mem_type, efi_uintn n, efi_physical_addr_t *addr)
{
	touch_memory();
	cur->page_requests.push_back({ type, mem_type, n, *addr });
	if (!n)
		return EFI_INVALID_PARAMETER;
	if (type == EFI_ALLOCATE_ADDRESS) {
		cur->pages[*addr] = { (uint32_t)n, mem_type, nullptr };
		return EFI_SUCCESS;
	}
	if (type == EFI_ALLOCATE_MAX_ADDRESS && cur->fail_pages_below >= 0 &&
	    *addr < (uint64_t)cur->fail_pages_below)
		return EFI_OUT_OF_RESOURCES;
	void *p = aligned_alloc(4096, (size_t)n * 4096);
	if (!p)
		return EFI_OUT_OF_RESOURCES;
	uint64_t a = (uint32_t)(uintptr_t)p;
	if (type == EFI_ALLOCATE_MAX_ADDRESS && a + (uint64_t)n * 4096 - 1 > *addr) {
		free(p);
		return EFI_OUT_OF_RESOURCES;
	}
	cur->pages[a] = { (uint32_t)n, mem_type, p };
	*addr = a;
	return EFI_SUCCESS;
}

inline efi_status free_pages(efi_physical_addr_t addr, efi_uintn n)
{
	touch_memory();
	cur->freed_pages.push_back({ addr, n });
	auto it = cur->pages.find(addr);
	if (it == cur->pages.end() || it->second.pages != n) {
		ADD_FAILURE() << "FreePages of 0x" << std::hex << addr << " (" << n
			      << " pages) that was not allocated so";
		return EFI_NOT_FOUND;
	}
	free(it->second.host);
	cur->pages.erase(it);
	return EFI_SUCCESS;
}

inline efi_status get_memory_map(efi_uintn *size, void *buffer, efi_uintn *key,
				 efi_uintn *desc_size, u32 *version)
{
	uint32_t need = cur->map.size() * cur->desc_size;
	*desc_size = cur->desc_size;
	*version = 1;
	if (*size < need || !buffer) {
		*size = need;
		return EFI_BUFFER_TOO_SMALL;
	}
	uint8_t *b = (uint8_t *)buffer;
	memset(b, 0, need);
	for (size_t i = 0; i < cur->map.size(); i++)
		memcpy(b + i * cur->desc_size, &cur->map[i], sizeof(efi_memory_desc));
	*size = need;
	*key = cur->map_key;
	return EFI_SUCCESS;
}

inline efi_status exit_boot_services(efi_handle, efi_uintn key)
{
	cur->exit_attempts++;
	if (cur->key_changes_before_exit > 0) {
		cur->key_changes_before_exit--;
		cur->map_key++;
		cur->add_desc(EFI_BOOT_SERVICES_DATA, 0x7000000 + cur->map.size() * 0x10000, 1);
	}
	if (key != cur->map_key)
		return EFI_INVALID_PARAMETER;
	cur->exited = true;
	return EFI_SUCCESS;
}

inline std::vector<std::pair<efi_guid, void *>> *protocols_of(efi_handle h)
{
	for (auto &e : cur->handles)
		if (e.first == h)
			return &e.second;
	return nullptr;
}

inline efi_status handle_protocol(efi_handle h, const efi_guid *g, void **iface)
{
	auto *p = protocols_of(h);
	if (p)
		for (auto &e : *p)
			if (efi_guid_equal(e.first, *g)) {
				*iface = e.second;
				return EFI_SUCCESS;
			}
	return EFI_UNSUPPORTED;
}

inline efi_status locate_handle(u32 type, const efi_guid *g, void *, efi_uintn *size,
				efi_handle *buffer)
{
	std::vector<efi_handle> found;
	for (auto &e : cur->handles)
		for (auto &p : e.second)
			if (efi_guid_equal(p.first, *g)) {
				found.push_back(e.first);
				break;
			}
	if (found.empty())
		return EFI_NOT_FOUND;
	uint32_t need = found.size() * sizeof(efi_handle);
	if (*size < need || !buffer) {
		*size = need;
		return EFI_BUFFER_TOO_SMALL;
	}
	memcpy(buffer, found.data(), need);
	*size = need;
	return EFI_SUCCESS;
}

inline efi_status locate_protocol(const efi_guid *g, void *, void **iface)
{
	for (auto &e : cur->handles)
		for (auto &p : e.second)
			if (efi_guid_equal(p.first, *g)) {
				*iface = p.second;
				return EFI_SUCCESS;
			}
	return EFI_NOT_FOUND;
}

inline efi_status locate_device_path(const efi_guid *g, efi_device_path **dp, efi_handle *h)
{
	if (!cur->locate_device_path)
		return EFI_NOT_FOUND;
	return cur->locate_device_path(*g, dp, h);
}

inline efi_status install_configuration_table(const efi_guid *g, void *table)
{
	for (size_t i = 0; i < cur->tables.size(); i++)
		if (efi_guid_equal(cur->tables[i].guid, *g)) {
			if (table)
				cur->tables[i].table = table;
			else
				cur->tables.erase(cur->tables.begin() + i);
			cur->sync_tables();
			return EFI_SUCCESS;
		}
	if (!table)
		return EFI_NOT_FOUND;
	cur->tables.push_back({ *g, table });
	cur->sync_tables();
	return EFI_SUCCESS;
}

inline efi_status image_exit(efi_handle, efi_status status, efi_uintn, efi_char16 *)
{
	cur->exit_status = status;
	return EFI_SUCCESS;
}

inline efi_status disconnect_controller(efi_handle h, efi_handle, efi_handle)
{
	cur->disconnected.push_back(h);
	return EFI_SUCCESS;
}

inline efi_status create_event(u32, efi_uintn, void *, void *, efi_event *e)
{
	*e = (efi_event)0x5a5a;
	return EFI_SUCCESS;
}

inline efi_status set_timer(efi_event, u32, u64 t)
{
	cur->timer_set = t;
	return EFI_SUCCESS;
}

inline efi_status wait_for_event(efi_uintn, efi_event *, efi_uintn *index)
{
	*index = cur->key_arrives ? 0 : 1;
	return EFI_SUCCESS;
}

inline efi_status close_event(efi_event)
{
	return EFI_SUCCESS;
}

inline efi_status stall(efi_uintn us)
{
	cur->stalled += us;
	return EFI_SUCCESS;
}

inline efi_status read_keystroke(efi_simple_text_input_protocol *, efi_input_key *key)
{
	key->scan_code = 0;
	key->unicode_char = u' ';
	return EFI_SUCCESS;
}

inline efi_status output_string(efi_simple_text_output_protocol *, const efi_char16 *s)
{
	size_t n = 0;
	while (s[n])
		n++;
	cur->console.append(s, n);
	cur->output_calls.push_back(n);
	return EFI_SUCCESS;
}

inline efi_status get_variable(const efi_char16 *name, const efi_guid *, u32 *attr,
			       efi_uintn *size, void *data)
{
	std::u16string n(name);
	auto e = cur->var_errors.find(n);
	if (e != cur->var_errors.end())
		return e->second;
	auto it = cur->vars.find(n);
	if (it == cur->vars.end())
		return EFI_NOT_FOUND;
	if (attr)
		*attr = it->second.attr;
	if (*size < it->second.data.size() || !data) {
		*size = it->second.data.size();
		return EFI_BUFFER_TOO_SMALL;
	}
	memcpy(data, it->second.data.data(), it->second.data.size());
	*size = it->second.data.size();
	return EFI_SUCCESS;
}

inline efi_status set_variable(const efi_char16 *name, const efi_guid *, u32 attr,
			       efi_uintn size, const void *data)
{
	std::u16string n(name);
	if (!size) {
		cur->vars.erase(n);
		return EFI_SUCCESS;
	}
	cur->vars[n] = { attr, std::vector<uint8_t>((const uint8_t *)data,
						    (const uint8_t *)data + size) };
	return EFI_SUCCESS;
}

// A file system for the "initrd=" paths: files by name, with the reads
// and the open handles counted.
struct fake_volume;

struct fake_file {
	efi_file_protocol proto = {};
	fake_volume *vol = nullptr;
	std::vector<uint8_t> *data = nullptr;
	size_t pos = 0;
};

struct volume_root {
	efi_file_protocol proto = {};
	fake_volume *vol = nullptr;
};

struct fake_volume {
	efi_simple_file_system_protocol sfs = {};
	volume_root root;
	std::map<std::u16string, std::vector<uint8_t>> files;
	std::vector<std::u16string> opened;
	std::vector<size_t> reads;
	int open_handles = 0;
	int open_volumes = 0;
	size_t shrink_after = SIZE_MAX; // reads end early past this many bytes
};

inline std::vector<fake_file *> all_files;

inline fake_volume *volume_of_root(efi_file_protocol *root)
{
	return ((volume_root *)root)->vol;
}

inline efi_status file_close(efi_file_protocol *f)
{
	for (fake_file *ff : all_files)
		if (&ff->proto == f) {
			ff->vol->open_handles--;
			return EFI_SUCCESS;
		}
	volume_of_root(f)->open_volumes--;
	return EFI_SUCCESS;
}

inline efi_status file_read(efi_file_protocol *f, efi_uintn *size, void *buf)
{
	fake_file *ff = (fake_file *)f;
	ff->vol->reads.push_back(*size);
	size_t end = std::min(ff->data->size(), ff->vol->shrink_after);
	size_t n = std::min<size_t>(*size, end - std::min(end, ff->pos));
	memcpy(buf, ff->data->data() + ff->pos, n);
	ff->pos += n;
	*size = n;
	return EFI_SUCCESS;
}

inline efi_status file_info(efi_file_protocol *f, const efi_guid *type, efi_uintn *size, void *buf)
{
	fake_file *ff = (fake_file *)f;
	EXPECT_TRUE(efi_guid_equal(*type, FILE_INFO_ID));
	if (*size < sizeof(efi_file_info) + 2)
		return EFI_BUFFER_TOO_SMALL;
	efi_file_info *info = (efi_file_info *)buf;
	memset(info, 0, sizeof(*info));
	info->size = sizeof(*info) + 2;
	info->file_size = ff->data->size();
	info->filename[0] = 0;
	return EFI_SUCCESS;
}

inline efi_status file_open(efi_file_protocol *root, efi_file_protocol **out, const efi_char16 *name,
		     u64 mode, u64)
{
	fake_volume *v = volume_of_root(root);
	EXPECT_EQ(EFI_FILE_MODE_READ, mode);
	v->opened.push_back(name);
	auto it = v->files.find(name);
	if (it == v->files.end())
		return EFI_NOT_FOUND;
	fake_file *f = new fake_file;
	f->proto.close = file_close;
	f->proto.read = file_read;
	f->proto.get_info = file_info;
	f->vol = v;
	f->data = &it->second;
	all_files.push_back(f);
	v->open_handles++;
	*out = &f->proto;
	return EFI_SUCCESS;
}

inline efi_status open_volume(efi_simple_file_system_protocol *p, efi_file_protocol **root)
{
	fake_volume *v = (fake_volume *)p;
	v->open_volumes++;
	*root = &v->root.proto;
	return EFI_SUCCESS;
}

inline void init_volume(fake_volume &v)
{
	v.sfs.open_volume = open_volume;
	v.root.proto.open = file_open;
	v.root.proto.close = file_close;
	v.root.vol = &v;
}

// A fresh firmware with an empty map, no protocols and no tables, set up as
// the stub's firmware with the stub's defaults.
class firmware_test : public testing::Test {
protected:
	state fw_state;

	void SetUp() override
	{
		state &f = fw_state;
		f = state();
		cur = &f;
		memset(&f.st, 0, sizeof(f.st));
		memset(&f.bs, 0, sizeof(f.bs));
		memset(&f.rt, 0, sizeof(f.rt));
		memset(&f.con_out, 0, sizeof(f.con_out));
		memset(&f.con_in, 0, sizeof(f.con_in));
		f.st.hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
		f.st.boottime = &f.bs;
		f.st.runtime = &f.rt;
		f.st.con_out = &f.con_out;
		f.st.con_in = &f.con_in;
		f.con_out.output_string = output_string;
		f.con_in.read_keystroke = read_keystroke;
		f.con_in.wait_for_key = (efi_event)0x4b4b;
		f.bs.allocate_pool = allocate_pool;
		f.bs.free_pool = free_pool;
		f.bs.allocate_pages = allocate_pages;
		f.bs.free_pages = free_pages;
		f.bs.get_memory_map = get_memory_map;
		f.bs.exit_boot_services = exit_boot_services;
		f.bs.handle_protocol = handle_protocol;
		f.bs.locate_handle = locate_handle;
		f.bs.locate_protocol = locate_protocol;
		f.bs.locate_device_path = fw::locate_device_path;
		f.bs.install_configuration_table = install_configuration_table;
		f.bs.exit = image_exit;
		f.bs.disconnect_controller = disconnect_controller;
		f.bs.create_event = create_event;
		f.bs.set_timer = set_timer;
		f.bs.wait_for_event = wait_for_event;
		f.bs.close_event = close_event;
		f.bs.stall = stall;
		f.rt.get_variable = get_variable;
		f.rt.set_variable = set_variable;
		f.sync_tables();

		stub_reset_state();
		stub_systab = &f.st;
	}

	void TearDown() override
	{
		for (fake_file *f : all_files)
			delete f;
		all_files.clear();
		for (auto &p : fw_state.pools)
			free(p.first);
		for (auto &p : fw_state.pages)
			free(p.second.host);
		cur = nullptr;
	}

	// Pool allocations still live, apart from the configuration tables.
	size_t live_pools() const
	{
		size_t n = 0;
		for (auto &p : fw_state.pools) {
			bool is_table = false;
			for (auto &t : fw_state.tables)
				is_table |= t.table == p.first;
			n += !is_table;
		}
		return n;
	}
};

} // namespace fw
