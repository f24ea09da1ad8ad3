#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <omvek/errno.h>
#include <omvek/firmware.h>
#include <omvek/pci.h>
#include <omvek/pldmfw.h>

#include "guarded_buffer.h"
#include "host_support.h"

namespace {

const std::string header_id("\xf0\x18\x87\x8c\xcb\x7d\x49\x43\x98\x00\xa0\x2f\x05\x9a\xca\x02", 16);

void le16(std::string &s, uint32_t v)
{
	s += (char)v;
	s += (char)(v >> 8);
}

void le32(std::string &s, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		s += (char)(v >> (8 * i));
}

uint32_t crc32_model(const std::string &s)
{
	uint32_t crc = ~0u;
	for (unsigned char c : s) {
		crc ^= c;
		for (int b = 0; b < 8; b++)
			crc = (crc & 1) ? (crc >> 1) ^ 0xedb88320u : crc >> 1;
	}
	return ~crc;
}

struct desc {
	uint16_t type;
	std::string data;
};

struct record {
	std::vector<desc> descs;
	std::vector<int> bits;
	std::string package_data = "pkg";
	std::string version = "set-1.0";
	int len_adjust = 0;
};

struct component {
	uint16_t id;
	std::string image;
	std::string version = "c1";
	int64_t location = -1; // -1: where the builder puts the image
	int64_t size = -1;
};

// Writes a package; the knobs break one field at a time while keeping the
// checksum right (unless told otherwise).
struct package {
	std::vector<record> records;
	std::vector<component> components;
	unsigned bitmap_bits = 8;
	int revision = 1;
	int header_size_adjust = 0;
	int declared_components = -1;
	bool bad_checksum = false;

	std::string build() const
	{
		std::string h = header_id;
		h += (char)revision;
		size_t header_size_at = h.size();
		le16(h, 0); // header size, filled in below
		h += std::string(13, '\x11');
		le16(h, bitmap_bits);
		h += '\x01';
		h += (char)5;
		h += "1.2.3";
		h += (char)records.size();
		for (const record &r : records) {
			std::string body;
			body += (char)r.descs.size();
			le32(body, 0);
			body += '\x01';
			body += (char)r.version.size();
			le16(body, r.package_data.size());
			std::string bitmap(bitmap_bits / 8, '\0');
			for (int b : r.bits)
				bitmap[b / 8] |= (char)(1 << (b % 8));
			body += bitmap;
			body += r.version;
			for (const desc &d : r.descs) {
				le16(body, d.type);
				le16(body, d.data.size());
				body += d.data;
			}
			body += r.package_data;
			le16(h, body.size() + 2 + r.len_adjust);
			h += body;
		}
		le16(h, declared_components >= 0 ? declared_components : components.size());
		size_t table_at = h.size();
		for (const component &c : components)
			h += std::string(22, '\0') + c.version;
		size_t header_size = h.size() + 4;
		// Images follow the header.
		std::string images;
		size_t at = table_at;
		for (const component &c : components) {
			std::string e;
			le16(e, 0x000a);
			le16(e, c.id);
			le32(e, 0xc0ffee);
			le16(e, 0);
			le16(e, 0x1);
			le32(e, c.location >= 0 ? (uint32_t)c.location : (uint32_t)(header_size + images.size()));
			le32(e, c.size >= 0 ? (uint32_t)c.size : (uint32_t)c.image.size());
			e += (char)1;
			e += (char)c.version.size();
			h.replace(at, 22, e);
			at += 22 + c.version.size();
			images += c.image;
		}
		uint16_t hs = (uint16_t)(header_size + header_size_adjust);
		h[header_size_at] = (char)hs;
		h[header_size_at + 1] = (char)(hs >> 8);
		le32(h, crc32_model(h) ^ (bad_checksum ? 1 : 0));
		return h + images;
	}
};

// A driver that records every operation.
struct recorder {
	pldmfw_context ctx;
	pci_dev pdev;
	std::vector<std::string> calls;
	int fail_update_at = -1;
	int activate_result = 0;
	bool match_all = false;
};

recorder *rec_of(pldmfw_context *ctx) { return (recorder *)ctx; }

bool match(pldmfw_context *ctx, pldmfw_record *r)
{
	recorder *rec = rec_of(ctx);
	rec->calls.push_back("match " + std::string((const char *)r->version_string, r->version_len));
	return rec->match_all || pldmfw_op_pci_match_record(ctx, r);
}

int pass_package(pldmfw_context *ctx, const uint8_t *data, uint16_t len)
{
	rec_of(ctx)->calls.push_back("package " + std::string((const char *)data, len));
	return 0;
}

int pass_table(pldmfw_context *ctx, pldmfw_component *c, uint8_t flag)
{
	rec_of(ctx)->calls.push_back("table " + std::to_string(c->index) + " flag " + std::to_string(flag));
	return 0;
}

int update(pldmfw_context *ctx, pldmfw_component *c)
{
	recorder *rec = rec_of(ctx);
	rec->calls.push_back("update " + std::to_string(c->identifier) + " " +
			     std::string((const char *)c->component_data, c->component_size));
	if (rec->fail_update_at-- == 0)
		return -EIO;
	return 0;
}

int activate(pldmfw_context *ctx)
{
	rec_of(ctx)->calls.push_back("activate");
	return rec_of(ctx)->activate_result;
}

const pldmfw_ops_table ops = {
	.matches_record = match,
	.pass_package_data = pass_package,
	.pass_component_table = pass_table,
	.update_component = update,
	.activate_firmware = activate,
};

struct flasher : recorder {
	flasher(uint16_t vendor = 0x8086, uint16_t dev_id = 0x1592, uint16_t sv = 0x8086, uint16_t sd = 0x0002)
	{
		pdev.vendor = vendor;
		pdev.device = dev_id;
		pdev.subsystem_vendor = sv;
		pdev.subsystem_device = sd;
		ctx.ops = &ops;
		ctx.dev = &pdev.dev;
	}
	int flash(const std::string &image)
	{
		host::guarded_buffer buf(image.data(), image.size());
		firmware fw = {image.size(), buf.data()};
		return pldmfw_flash_image(&ctx, &fw);
	}
	// Everything but the record matching reaches the device.
	bool device_touched() const
	{
		for (auto &c : calls)
			if (c.rfind("match", 0) != 0)
				return true;
		return false;
	}
};

std::string u16s(uint16_t v) { return std::string((const char *)&v, 2); }

package sample()
{
	package p;
	p.records.push_back({{{PLDM_DESC_ID_PCI_VENDOR_ID, u16s(0x1af4)}}, {0}, "other", "other-dev"});
	p.records.push_back({{{PLDM_DESC_ID_PCI_VENDOR_ID, u16s(0x8086)},
			      {PLDM_DESC_ID_PCI_DEVICE_ID, u16s(0x1592)},
			      {0x7777, "vendor specific!"}},
			     {0, 2},
			     "ours",
			     "ours-1.0"});
	p.components = {{1, "alpha"}, {2, "beta"}, {3, "gamma"}};
	return p;
}

} // namespace

TEST(pldmfw, flashes_the_matching_record)
{
	flasher f;
	ASSERT_EQ(0, f.flash(sample().build()));
	std::vector<std::string> want = {"match other-dev", "match ours-1.0", "package ours",
					 "table 0 flag 1", "table 2 flag 4", "update 1 alpha",
					 "update 3 gamma", "activate"};
	EXPECT_EQ(want, f.calls);
}

TEST(pldmfw, transfer_flags)
{
	struct {
		std::vector<int> bits;
		std::vector<std::string> tables;
	} cases[] = {
		{{0, 2, 5}, {"table 0 flag 1", "table 2 flag 2", "table 5 flag 4"}},
		{{3}, {"table 3 flag 5"}},
		{{1, 4}, {"table 1 flag 1", "table 4 flag 4"}},
		{{}, {}},
		// The highest bit names no component: nobody gets the end flag.
		{{1, 2, 9}, {"table 1 flag 1", "table 2 flag 2"}},
	};
	for (auto &c : cases) {
		package p;
		p.bitmap_bits = 16;
		p.records.push_back({{}, c.bits});
		for (int i = 0; i < 6; i++)
			p.components.push_back({(uint16_t)(10 + i), "img" + std::to_string(i)});
		flasher f;
		f.match_all = true;
		ASSERT_EQ(0, f.flash(p.build()));
		std::vector<std::string> tables, updates;
		for (auto &call : f.calls) {
			if (call.rfind("table", 0) == 0)
				tables.push_back(call);
			if (call.rfind("update", 0) == 0)
				updates.push_back(call);
		}
		EXPECT_EQ(c.tables, tables);
		EXPECT_EQ(c.tables.size(), updates.size());
	}
}

TEST(pldmfw, malformed_packages_are_refused_before_the_device_is_touched)
{
	auto with = [](auto change) {
		package p = sample();
		change(p);
		return p.build();
	};
	std::string good = sample().build();
	struct {
		const char *what;
		std::string image;
		int err;
	} cases[] = {
		{"wrong checksum", with([](package &p) { p.bad_checksum = true; }), -EBADMSG},
		{"wrong identifier", [&] { std::string s = good; s[5] ^= 1; return s; }(), -EINVAL},
		{"revision 2", with([](package &p) { p.revision = 2; }), -EOPNOTSUPP},
		{"header size beyond the file", with([](package &p) { p.header_size_adjust = 4000; }), -EFAULT},
		{"header size too large", with([](package &p) { p.header_size_adjust = 4; }), -EFAULT},
		{"header size too small", with([](package &p) { p.header_size_adjust = -1; }), -EFAULT},
		{"bitmap of 12 bits", with([](package &p) { p.bitmap_bits = 12; }), -EINVAL},
		{"record one byte longer than its contents", with([](package &p) { p.records[1].len_adjust = 1; }),
		 -EFAULT},
		{"record one byte shorter than its contents", with([](package &p) { p.records[0].len_adjust = -1; }),
		 -EFAULT},
		{"PCI vendor descriptor of 4 bytes",
		 with([](package &p) { p.records[1].descs[0].data = "abcd"; }), -EINVAL},
		{"UUID descriptor of 15 bytes",
		 with([](package &p) { p.records[0].descs.push_back({PLDM_DESC_ID_UUID, std::string(15, 'u')}); }),
		 -EINVAL},
		{"image one byte beyond the file", with([](package &p) { p.components[2].size = 6; }), -EFAULT},
		{"image offset beyond the file", with([](package &p) { p.components[0].location = 1 << 20; }),
		 -EFAULT},
		{"image range wraps", with([](package &p) {
			 p.components[1].location = 16;
			 p.components[1].size = 0xfffffff8;
		 }),
		 -EFAULT},
		{"more components declared than present",
		 with([](package &p) { p.declared_components = 4; }), -EFAULT},
		{"more than 255 components declared",
		 with([](package &p) { p.declared_components = 300; }), -EFAULT},
		{"no such device", with([](package &p) { p.records.erase(p.records.begin() + 1); }), -ENOENT},
	};
	long live = host::live_objects();
	for (auto &c : cases) {
		flasher f;
		EXPECT_EQ(c.err, f.flash(c.image)) << c.what;
		EXPECT_FALSE(f.device_touched()) << c.what;
		EXPECT_EQ(live, host::live_objects()) << c.what;
	}

	// Vendor-defined and unknown descriptors may have any length.
	flasher f;
	EXPECT_EQ(0, f.flash(with([](package &p) {
		p.records[1].descs.push_back({PLDM_DESC_ID_VENDOR_DEFINED, std::string(33, 'v')});
		p.records[1].descs.push_back({0x0200, ""});
	})));
}

TEST(pldmfw, every_truncation_is_refused)
{
	std::string good = sample().build();
	long live = host::live_objects();
	for (size_t len = 1; len < good.size(); len++) {
		flasher f;
		int err = f.flash(good.substr(0, len));
		ASSERT_TRUE(err == -EFAULT || err == -EINVAL) << len << " " << err;
		ASSERT_FALSE(f.device_touched()) << len;
	}
	EXPECT_EQ(live, host::live_objects());
}

TEST(pldmfw, missing_inputs)
{
	std::string good = sample().build();
	flasher f;
	firmware fw = {good.size(), (const uint8_t *)good.data()};
	host::clear_warnings();
	firmware empty = {0, (const uint8_t *)good.data()};
	EXPECT_EQ(-EINVAL, pldmfw_flash_image(&f.ctx, &empty));
	firmware no_data = {good.size(), nullptr};
	EXPECT_EQ(-EINVAL, pldmfw_flash_image(&f.ctx, &no_data));
	f.ctx.dev = nullptr;
	EXPECT_EQ(-EINVAL, pldmfw_flash_image(&f.ctx, &fw));
	EXPECT_EQ(3u, host::warnings());
	EXPECT_TRUE(f.calls.empty());
}

TEST(pldmfw, driver_errors_end_the_sequence)
{
	flasher f;
	f.fail_update_at = 0;
	EXPECT_EQ(-EIO, f.flash(sample().build()));
	EXPECT_EQ("update 1 alpha", f.calls.back());

	flasher g;
	g.activate_result = -EBUSY;
	EXPECT_EQ(-EBUSY, g.flash(sample().build()));

	// Without an activation step the update ends after the last image.
	pldmfw_ops_table no_activate = ops;
	no_activate.activate_firmware = nullptr;
	flasher h;
	h.ctx.ops = &no_activate;
	EXPECT_EQ(0, h.flash(sample().build()));
	EXPECT_EQ("update 3 gamma", h.calls.back());
}

TEST(pldmfw, allocation_failure_anywhere_is_clean)
{
	std::string good = sample().build();
	long live = host::live_objects();
	host::reset_alloc_stats();
	flasher probe;
	ASSERT_EQ(0, probe.flash(good));
	unsigned long allocations = host::alloc_calls();
	ASSERT_GT(allocations, 5u);
	for (unsigned long n = 0; n < allocations; n++) {
		flasher f;
		host::fail_alloc_after(n);
		EXPECT_EQ(-ENOMEM, f.flash(good)) << n;
		EXPECT_FALSE(f.device_touched()) << n;
		EXPECT_EQ(live, host::live_objects()) << n;
	}
	host::reset_alloc_stats();
}

TEST(pldmfw, pci_record_matching)
{
	auto rec = [](std::vector<desc> d) {
		package p;
		p.records.push_back({d, {0}, "", "r"});
		p.components = {{1, "x"}};
		return p.build();
	};
	struct {
		const char *what;
		std::vector<desc> descs;
		bool match;
	} cases[] = {
		{"vendor only", {{PLDM_DESC_ID_PCI_VENDOR_ID, u16s(0x8086)}}, true},
		{"other vendor", {{PLDM_DESC_ID_PCI_VENDOR_ID, u16s(0x10de)}}, false},
		{"all four", {{PLDM_DESC_ID_PCI_VENDOR_ID, u16s(0x8086)}, {PLDM_DESC_ID_PCI_DEVICE_ID, u16s(0x1592)},
			      {PLDM_DESC_ID_PCI_SUBVENDOR_ID, u16s(0x8086)}, {PLDM_DESC_ID_PCI_SUBDEV_ID, u16s(2)}},
		 true},
		{"other subsystem", {{PLDM_DESC_ID_PCI_VENDOR_ID, u16s(0x8086)}, {PLDM_DESC_ID_PCI_SUBDEV_ID, u16s(3)}},
		 false},
		{"subsystem 0 is any", {{PLDM_DESC_ID_PCI_VENDOR_ID, u16s(0x8086)}, {PLDM_DESC_ID_PCI_SUBDEV_ID, u16s(0)}},
		 true},
		{"other device", {{PLDM_DESC_ID_PCI_DEVICE_ID, u16s(0x1593)}}, false},
		{"only foreign descriptors", {{PLDM_DESC_ID_UUID, std::string(16, 'u')}}, true},
		{"revision is not compared", {{PLDM_DESC_ID_PCI_REVISION_ID, "\x07"}}, true},
	};
	for (auto &c : cases) {
		flasher f;
		EXPECT_EQ(c.match ? 0 : -ENOENT, f.flash(rec(c.descs))) << c.what;
	}
}

TEST(pldmfw, random_damage_stays_in_bounds)
{
	std::mt19937 rng(0x9d1);
	std::string good = sample().build();
	for (int round = 0; round < 3000; round++) {
		std::string s = good;
		for (int h = 1 + rng() % 3; h > 0; h--)
			s[rng() % s.size()] = (char)rng();
		if (rng() % 3 == 0)
			s.resize(1 + rng() % s.size());
		flasher f;
		f.match_all = true;
		int err = f.flash(s);
		// Damage that leaves the header intact (an image byte) still
		// flashes; anything else is refused without device access.
		if (err) {
			ASSERT_FALSE(f.device_touched()) << round;
			ASSERT_TRUE(err == -EFAULT || err == -EINVAL || err == -EBADMSG || err == -EOPNOTSUPP ||
				    err == -ENOENT)
				<< err;
		}
	}
}
