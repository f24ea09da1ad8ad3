// Checks the finished boot images of the build against the boot protocol:
// the setup header the loaders read, the 32-bit part it describes, the XZ
// payload and the memory it asks the loader to reserve.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image_file.h"

namespace {

// XZ variable-length integer at pos (advanced); false if it runs off the data.
bool read_vli(const std::vector<uint8_t> &d, size_t end, size_t &pos, uint64_t &v)
{
	v = 0;
	for (int shift = 0; shift < 63; shift += 7) {
		if (pos >= end)
			return false;
		uint8_t b = d[pos++];
		v |= (uint64_t)(b & 0x7f) << shift;
		if (!(b & 0x80))
			return true;
	}
	return false;
}

// Memory kernbody occupies from its load address, from its program headers.
uint64_t kernbody_total_size(const std::vector<uint8_t> &elf)
{
	uint64_t end = 0;
	uint32_t phoff = le32(elf, 28);
	uint16_t phnum = le16(elf, 44);
	for (unsigned i = 0; i < phnum; i++) {
		size_t o = phoff + 32 * i;
		if (o + 32 > elf.size())
			return 0;
		if (le32(elf, o) == 1)
			end = std::max<uint64_t>(end, (uint64_t)le32(elf, o + 12) + le32(elf, o + 20));
	}
	return end > 0x1000000 ? end - 0x1000000 : 0;
}

class bootcrate_image : public testing::TestWithParam<const char *> {};

TEST_P(bootcrate_image, header_describes_the_image)
{
	std::string name = GetParam();
	std::string path = std::string(BINARY_DIR) + "/" + name;
	std::vector<uint8_t> img = read_file(path);
	ASSERT_FALSE(img.empty()) << path << " is missing: build it first (ninja " << name << ")";
	ASSERT_GT(img.size(), 0x4000u + 0x100) << path << " is too short to be a boot image";

	// Fixed values of the setup header.
	EXPECT_EQ(0x1f, img[0x1f1]) << "setup sectors";
	EXPECT_EQ(1, le16(img, 0x1f2)) << "root read-only";
	EXPECT_EQ(0xffff, le16(img, 0x1fa)) << "video mode";
	EXPECT_EQ(0xaa55, le16(img, 0x1fe));
	EXPECT_EQ(0, memcmp(&img[0x202], "HdrS", 4));
	EXPECT_EQ(0x020f, le16(img, 0x206)) << "protocol 2.15";
	EXPECT_EQ(0x1000, le16(img, 0x20c));
	EXPECT_EQ(1, img[0x211] & 1) << "loaded high";
	EXPECT_EQ(0x8000, le16(img, 0x212));
	EXPECT_EQ(0x100000u, le32(img, 0x214)) << "32-bit code start";
	// The setup heap ends inside the setup segment, above the setup sectors.
	EXPECT_GT(le16(img, 0x224), 0x4000) << "heap end";
	EXPECT_LE(le16(img, 0x224), 0x8000) << "heap end";
	EXPECT_EQ(0x7fffffffu, le32(img, 0x22c));
	EXPECT_EQ(0x100000u, le32(img, 0x230)) << "kernel alignment";
	EXPECT_EQ(1, img[0x234]) << "relocatable";
	EXPECT_EQ(13, img[0x235]) << "minimum alignment";
	EXPECT_EQ(0x4, le16(img, 0x236) & 0x4) << "32-bit EFI hand-over entry";
	EXPECT_EQ(0x7ffu, le32(img, 0x238)) << "command-line size";
	EXPECT_EQ(0x1000000u, le32(img, 0x258)) << "preferred load address";

	// The 32-bit part follows the setup sectors; its size is in 16-byte units.
	size_t code = (img[0x1f1] + 1) * 512;
	ASSERT_EQ(0x4000u, code);
	uint32_t code_size = le32(img, 0x1f4) * 16;
	ASSERT_EQ(img.size() - code, code_size) << "32-bit size in the header";
	EXPECT_EQ(0xfc, img[code]) << "startup_32 is the first byte: cld";
	EXPECT_EQ(0xfa, img[code + 1]) << "then cli";

	// The kernel-information block.
	uint32_t ki = le32(img, 0x268);
	ASSERT_LE((uint64_t)ki + 16, code_size);
	EXPECT_EQ(0, memcmp(&img[code + ki], "LToP", 4));
	EXPECT_EQ(16u, le32(img, code + ki + 4));
	EXPECT_EQ(16u, le32(img, code + ki + 8));
	EXPECT_EQ(0x80000009u, le32(img, code + ki + 12));
	EXPECT_LT(le32(img, 0x264), code_size) << "hand-over entry inside the 32-bit part";

	// The payload: one XZ stream, CRC32, x86 BCJ then LZMA2.
	uint32_t poff = le32(img, 0x248), plen = le32(img, 0x24c);
	ASSERT_GE(plen, 32u);
	ASSERT_LE((uint64_t)poff + plen, code_size);
	size_t p = code + poff, pend = p + plen;
	const uint8_t magic[] = { 0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00 };
	ASSERT_EQ(0, memcmp(&img[p], magic, 6)) << "XZ magic at the payload offset";
	EXPECT_EQ(0x01, img[p + 7]) << "CRC32 check";
	EXPECT_EQ(0, memcmp(&img[pend - 2], "YZ", 2)) << "stream footer at the payload end";

	size_t pos = p + 12;
	uint8_t flags = img[pos + 1];
	EXPECT_EQ(1, flags & 3) << "two filters";
	pos += 2;
	uint64_t v, id, props;
	if (flags & 0x40) {
		ASSERT_TRUE(read_vli(img, pend, pos, v)) << "compressed size";
	}
	if (flags & 0x80) {
		ASSERT_TRUE(read_vli(img, pend, pos, v)) << "uncompressed size";
	}
	ASSERT_TRUE(read_vli(img, pend, pos, id));
	ASSERT_TRUE(read_vli(img, pend, pos, props));
	EXPECT_EQ(0x04u, id) << "x86 BCJ first";
	EXPECT_EQ(0u, props);
	ASSERT_TRUE(read_vli(img, pend, pos, id));
	ASSERT_TRUE(read_vli(img, pend, pos, props));
	EXPECT_EQ(0x21u, id) << "then LZMA2";
	ASSERT_EQ(1u, props);
	const uint8_t dict_prop = img[pos];
	ASSERT_LE(dict_prop, 39);

	// Decompressed length from the stream index (records of unpadded and
	// uncompressed sizes).
	uint32_t backward = (le32(img, pend - 8) + 1) * 4;
	ASSERT_LE(backward + 12, plen);
	size_t idx = pend - 12 - backward;
	ASSERT_EQ(0, img[idx]) << "index indicator";
	idx++;
	uint64_t records, output_len = 0;
	ASSERT_TRUE(read_vli(img, pend, idx, records));
	EXPECT_EQ(1u, records) << "one block";
	for (uint64_t r = 0; r < records; r++) {
		uint64_t unpadded, uncompressed;
		ASSERT_TRUE(read_vli(img, pend, idx, unpadded));
		ASSERT_TRUE(read_vli(img, pend, idx, uncompressed));
		output_len += uncompressed;
	}

	// The payload is kernbody (without its debug information) followed by
	// its relocation table.
	std::string kb_name = "boot/" + name + "/kernbody.elf";
	std::vector<uint8_t> kb = read_file(std::string(BINARY_DIR) + "/" + kb_name);
	ASSERT_FALSE(kb.empty()) << kb_name << " is missing";
	EXPECT_GE(output_len, kb.size() + 4);
	EXPECT_EQ(0u, (output_len - kb.size()) % 4) << "whole words of relocation table";
	uint64_t total = kernbody_total_size(kb);
	ASSERT_GT(total, 0u);

	// The dictionary is the smallest the stream can name that covers the
	// whole payload: the decoder allocates all of it.
	auto dict_size = [](unsigned p) { return (uint64_t)(2 + (p & 1)) << (p / 2 + 11); };
	EXPECT_GE(dict_size(dict_prop), output_len) << "dictionary covers the payload";
	if (dict_prop > 0) {
		EXPECT_LT(dict_size(dict_prop - 1), output_len) << "no larger dictionary than needed";
	}

	// The init size covers the kernel, the decoder's dictionary and the
	// relocated 32-bit part.
	uint64_t needed = (std::max<uint64_t>(output_len, total) + 0xfff) & ~0xfffULL;
	EXPECT_GE(le32(img, 0x260), needed + dict_size(dict_prop) + code_size) << "init size";
}

INSTANTIATE_TEST_SUITE_P(images, bootcrate_image, testing::Values("bootcrate", "bootcrate-test"));

} // namespace
