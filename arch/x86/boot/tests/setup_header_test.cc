// The setup sectors of the built bootcrate image: the fixed header values a
// boot loader relies on, the entry jump, the version string and the
// signature the start code checks.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> read_image()
{
	std::string path = std::string(BINARY_DIR) + "/bootcrate";
	std::vector<unsigned char> data;
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return data;
	unsigned char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		data.insert(data.end(), buf, buf + n);
	fclose(f);
	return data;
}

unsigned long long field(const std::vector<unsigned char> &img, size_t off, int size)
{
	unsigned long long v = 0;
	for (int i = size - 1; i >= 0; i--)
		v = (v << 8) | img[off + i];
	return v;
}

class SetupHeader : public ::testing::Test {
protected:
	void SetUp() override
	{
		img = read_image();
		ASSERT_GE(img.size(), 0x4000u) << BINARY_DIR "/bootcrate is missing or too short: "
						   "build the bootcrate target first";
	}
	std::vector<unsigned char> img;
};

TEST_F(SetupHeader, FixedValues)
{
	const struct {
		size_t off;
		int size;
		unsigned long long value;
		const char *name;
	} fields[] = {
		{ 0x1ef, 1, 0xff, "sentinel" },
		{ 0x1f1, 1, 0x1f, "setup sectors" },
		{ 0x1f2, 2, 1, "root read-only" },
		{ 0x1fa, 2, 0xffff, "video mode" },
		{ 0x1fc, 2, 0, "root device" },
		{ 0x1fe, 2, 0xaa55, "boot signature" },
		{ 0x202, 4, 0x53726448, "HdrS" },
		{ 0x206, 2, 0x020f, "protocol" },
		{ 0x208, 4, 0, "real-mode switch hook" },
		{ 0x20c, 2, 0x1000, "load segment" },
		{ 0x20e, 2, 0x3780, "version string offset" },
		{ 0x210, 1, 0, "loader type" },
		{ 0x211, 1, 0x01, "load flags" },
		{ 0x212, 2, 0x8000, "setup move size" },
		{ 0x214, 4, 0x100000, "32-bit code start" },
		{ 0x22c, 4, 0x7fffffff, "initrd address limit" },
		{ 0x230, 4, 0x100000, "kernel alignment" },
		{ 0x234, 1, 1, "relocatable" },
		{ 0x235, 1, 13, "minimum alignment" },
		{ 0x236, 2, 0x4, "extended load flags" },
		{ 0x238, 4, 0x7ff, "command-line size" },
		{ 0x23c, 4, 0, "subarchitecture" },
		{ 0x250, 8, 0, "setup data" },
		{ 0x258, 8, 0x1000000, "preferred address" },
	};
	for (const auto &f : fields)
		EXPECT_EQ(field(img, f.off, f.size), f.value) << f.name << " at 0x" << std::hex << f.off;
}

TEST_F(SetupHeader, EntryVersionAndSignature)
{
	// A short jump at 0x200 to the start code right after the header.
	ASSERT_EQ(img[0x200], 0xeb);
	EXPECT_EQ(0x202 + (signed char)img[0x201], 0x26c);

	// A printable, terminated version string where the offset says.
	size_t end = 0x3980;
	while (end < 0x4000 && img[end] >= 0x20 && img[end] < 0x7f)
		end++;
	EXPECT_GT(end, 0x3980u);
	EXPECT_EQ(img[end], 0) << "version string not terminated";

	// The signature word lies in the loaded sectors, after the version.
	bool found = false;
	for (size_t off = 0x3980; off + 4 <= 0x4000; off += 4)
		found |= field(img, off, 4) == 0x5a5aaa55;
	EXPECT_TRUE(found) << "setup signature missing";

	// The heap end leaves room between the program and the stack.
	unsigned long long heap_end = field(img, 0x224, 2);
	EXPECT_GT(heap_end, 0x4000u);
	EXPECT_LE(heap_end + 0x200 + 0x400, 0x8000u);
}

} // namespace
