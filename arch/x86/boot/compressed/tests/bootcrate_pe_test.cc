// The finished boot images as UEFI firmware sees them: the DOS and PE/COFF
// headers in the boot sector must describe the real layout of the image,
// sections mapping the file one to one, the entry point on the EFI entry.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image_file.h"

namespace {

struct section {
	std::string name;
	uint32_t vsize, va, raw_size, raw_ptr, flags;
};

constexpr uint32_t SCN_CODE = 0x20, SCN_IDATA = 0x40, SCN_EXEC = 0x20000000,
		   SCN_READ = 0x40000000, SCN_WRITE = 0x80000000;

// The EFI entries begin by saving the callee-saved registers and calling
// the image's self fix-up: push %ebp; mov %esp,%ebp; push %ebx; push %esi;
// push %edi; call.
const uint8_t entry_prologue[] = { 0x55, 0x89, 0xe5, 0x53, 0x56, 0x57, 0xe8 };

class bootcrate_pe : public testing::TestWithParam<const char *> {};

TEST_P(bootcrate_pe, headers_describe_the_image)
{
	std::string path = std::string(BINARY_DIR) + "/" + GetParam();
	std::vector<uint8_t> img = read_file(path);
	ASSERT_GT(img.size(), 0x4000u) << path << " is missing: build it first";

	// DOS header and PE signature; the boot sector stays a boot sector.
	ASSERT_EQ(0, memcmp(&img[0], "MZ", 2));
	uint32_t pe = le32(img, 0x3c);
	ASSERT_EQ(0x40u, pe);
	ASSERT_EQ(0, memcmp(&img[pe], "PE\0\0", 4));
	EXPECT_EQ(0xaa55, le16(img, 0x1fe));
	EXPECT_EQ(0, memcmp(&img[0x202], "HdrS", 4));

	// COFF header.
	size_t coff = pe + 4;
	EXPECT_EQ(0x014c, le16(img, coff)) << "machine i386";
	uint16_t nsect = le16(img, coff + 2);
	uint16_t opt_size = le16(img, coff + 16);
	uint16_t chars = le16(img, coff + 18);
	EXPECT_EQ(3, nsect);
	EXPECT_TRUE(chars & 0x0002) << "executable image";
	EXPECT_TRUE(chars & 0x0100) << "32-bit machine";
	EXPECT_FALSE(chars & 0x0001) << "relocations are not stripped: any address will do";

	// Optional header (PE32).
	size_t opt = coff + 20;
	EXPECT_EQ(0x010b, le16(img, opt));
	uint32_t entry = le32(img, opt + 16);
	uint32_t base_of_code = le32(img, opt + 20), base_of_data = le32(img, opt + 24);
	EXPECT_EQ(0u, le32(img, opt + 28)) << "image base";
	uint32_t salign = le32(img, opt + 32), falign = le32(img, opt + 36);
	EXPECT_EQ(0x1000u, salign);
	EXPECT_EQ(0x200u, falign);
	uint32_t size_of_image = le32(img, opt + 56), size_of_headers = le32(img, opt + 60);
	EXPECT_EQ(10, le16(img, opt + 68)) << "EFI application";
	EXPECT_EQ(0x100, le16(img, opt + 70) & 0x100) << "NX compatible";
	uint32_t ndirs = le32(img, opt + 92);
	EXPECT_EQ(96u + 8 * ndirs, opt_size);
	ASSERT_GE(ndirs, 6u);
	EXPECT_EQ(0u, le32(img, opt + 96 + 5 * 8 + 4)) << "no base relocations to apply";

	// Section table.
	size_t st = opt + opt_size;
	ASSERT_LE(st + nsect * 40, size_of_headers);
	EXPECT_EQ(0u, size_of_headers % falign);
	std::vector<section> s;
	for (int i = 0; i < nsect; i++) {
		size_t o = st + 40 * i;
		section x;
		x.name.assign((const char *)&img[o], strnlen((const char *)&img[o], 8));
		x.vsize = le32(img, o + 8);
		x.va = le32(img, o + 12);
		x.raw_size = le32(img, o + 16);
		x.raw_ptr = le32(img, o + 20);
		x.flags = le32(img, o + 36);
		s.push_back(x);
	}
	ASSERT_EQ(3u, s.size());
	EXPECT_EQ(".setup", s[0].name);
	EXPECT_EQ(".text", s[1].name);
	EXPECT_EQ(".data", s[2].name);

	uint32_t code32 = (img[0x1f1] + 1) * 512;
	EXPECT_EQ(0x1000u, s[0].va);
	EXPECT_EQ(code32, s[0].va + s[0].vsize) << ".setup ends where the 32-bit part starts";
	EXPECT_EQ(code32, s[1].va);
	EXPECT_EQ(s[1].va + s[1].vsize, s[2].va) << ".data follows .text";
	for (const auto &x : s) {
		EXPECT_EQ(x.va, x.raw_ptr) << x.name << ": the file maps 1:1";
		EXPECT_EQ(0u, x.va % salign) << x.name;
		EXPECT_EQ(0u, x.raw_ptr % falign) << x.name;
		EXPECT_EQ(0u, x.raw_size % falign) << x.name;
		EXPECT_LE(x.raw_size, x.vsize) << x.name;
		EXPECT_LE((uint64_t)x.raw_ptr + x.raw_size, img.size()) << x.name;
		EXPECT_GE(x.raw_ptr, size_of_headers) << x.name;
	}
	EXPECT_EQ(img.size(), (size_t)s[2].raw_ptr + s[2].raw_size) << "the file ends with .data";
	EXPECT_EQ(s[2].va + s[2].vsize, size_of_image);
	EXPECT_EQ(0u, size_of_image % salign);
	EXPECT_EQ(SCN_CODE | SCN_EXEC | SCN_READ, s[1].flags);
	EXPECT_EQ(SCN_IDATA | SCN_READ | SCN_WRITE, s[2].flags);
	EXPECT_EQ(s[0].va, base_of_code);
	EXPECT_EQ(s[2].va, base_of_data);

	// The entry point is the EFI entry in the code section, and the
	// hand-over entry of the setup header is its sibling.
	EXPECT_GE(entry, s[1].va);
	EXPECT_LT(entry, s[1].va + s[1].vsize);
	ASSERT_LT(entry + sizeof(entry_prologue), img.size());
	EXPECT_EQ(0, memcmp(&img[entry], entry_prologue, sizeof(entry_prologue)));
	uint32_t handover = code32 + le32(img, 0x264);
	ASSERT_LT(handover + sizeof(entry_prologue), img.size());
	EXPECT_EQ(0, memcmp(&img[handover], entry_prologue, sizeof(entry_prologue)));
	EXPECT_NE(entry, handover);
}

INSTANTIATE_TEST_SUITE_P(images, bootcrate_pe, testing::Values("bootcrate", "bootcrate-test"));

} // namespace
