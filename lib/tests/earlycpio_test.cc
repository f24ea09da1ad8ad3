#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <omvek/earlycpio.h>

#include "guarded_buffer.h"
#include "host_support.h"

namespace {

// Archives written by the build machine's cpio (see fixtures.cmake).
std::vector<uint8_t> read_fixture(const char *name)
{
	std::string path = std::string(BINARY_DIR) + "/fixtures/" + name;
	std::ifstream in(path, std::ios::binary);
	EXPECT_TRUE(in.good()) << "missing fixture " << path << " (target lib_test_fixtures)";
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string as_text(const cpio_data &cd)
{
	return std::string((const char *)cd.data, cd.size);
}

// One "newc" member written by hand: header fields as given, then name and
// data with their padding.
std::string member(const std::string &name, const std::string &data, unsigned mode = 0100644,
		   const char *magic = "070701")
{
	char hdr[111];
	snprintf(hdr, sizeof(hdr), "%s%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", magic, 1,
		 mode, 0, 0, 1, 0, (unsigned)data.size(), 0, 0, 0, 0, (unsigned)name.size() + 1, 0);
	std::string m(hdr, 110);
	m += name;
	m += '\0';
	while (m.size() % 4)
		m += '\0';
	m += data;
	while (m.size() % 4)
		m += '\0';
	return m;
}

} // namespace

class earlycpio_fixture : public ::testing::TestWithParam<const char *> {};

TEST_P(earlycpio_fixture, finds_regular_files_of_system_archives)
{
	std::vector<uint8_t> archive = read_fixture(GetParam());
	ASSERT_FALSE(archive.empty());
	host::guarded_buffer buf(archive.data(), archive.size());
	const char *prefix = "kernel/x86/microcode/";

	long off = -1;
	cpio_data cd = find_cpio_data("kernel/x86/microcode/GenuineIntel.bin", buf.data(), buf.size(), &off);
	EXPECT_EQ("intel microcode!!", as_text(cd));
	EXPECT_STREQ("", cd.name);
	EXPECT_GT(off, 0);
	EXPECT_EQ(0, off % 4);

	// Walk every regular file under the prefix, continuing after each.
	std::vector<std::string> names, contents;
	size_t pos = 0;
	host::clear_log();
	for (;;) {
		long next = 0;
		cd = find_cpio_data(prefix, buf.data() + pos, buf.size() - pos, &next);
		if (!cd.data)
			break;
		names.push_back(cd.name);
		contents.push_back(as_text(cd));
		pos += next;
	}
	std::vector<std::string> want_names = {"GenuineIntel.bin", "AuthenticAMD.bin",
					       "a-rather-long-upd"};
	std::vector<std::string> want_contents = {"intel microcode!!", "amd-1", "long"};
	EXPECT_EQ(want_names, names);
	EXPECT_EQ(want_contents, contents);
	EXPECT_EQ("\0014File kernel/x86/microcode/a-rather-long-update-name.bin exceeding "
		  "MAX_CPIO_FILE_NAME [18]\n",
		  host::log());

	// Directories and symbolic links never match; an empty file does.
	EXPECT_EQ(nullptr, find_cpio_data("kernel/x86/microcode/link", buf.data(), buf.size(), nullptr).data);
	cd = find_cpio_data("kernel", buf.data(), buf.size(), nullptr);
	EXPECT_EQ("intel microcode!!", as_text(cd));
	EXPECT_STREQ("/x86/microcode/Ge", cd.name);
	cd = find_cpio_data("empty", buf.data(), buf.size(), nullptr);
	EXPECT_NE(nullptr, cd.data);
	EXPECT_EQ(0u, cd.size);
	EXPECT_EQ(nullptr, find_cpio_data("TRAILER!!!", buf.data(), buf.size(), nullptr).data);
}

TEST_P(earlycpio_fixture, truncated_and_corrupt_archives_find_nothing_beyond_them)
{
	std::vector<uint8_t> archive = read_fixture(GetParam());
	ASSERT_FALSE(archive.empty());
	const char *path = "kernel/x86/microcode/AuthenticAMD.bin";
	cpio_data whole = find_cpio_data(path, archive.data(), archive.size(), nullptr);
	ASSERT_NE(nullptr, whole.data);
	size_t member_end = (const uint8_t *)whole.data - archive.data() + whole.size;

	// Every truncation: found exactly when the member's padded end fits.
	for (size_t len = 0; len <= archive.size(); len++) {
		host::guarded_buffer buf(archive.data(), len);
		cpio_data cd = find_cpio_data(path, buf.data(), len, nullptr);
		if (len >= ((member_end + 3) & ~size_t(3)))
			EXPECT_EQ("amd-1", as_text(cd)) << len;
		else
			EXPECT_EQ(nullptr, cd.data) << len;
	}

	// Random corruption of bytes and of whole header fields.
	std::mt19937 rng(4242);
	for (int round = 0; round < 3000; round++) {
		std::vector<uint8_t> bad = archive;
		int hits = 1 + rng() % 4;
		for (int h = 0; h < hits; h++) {
			size_t at = rng() % 600;
			if (rng() % 2)
				bad[at] = (uint8_t)rng();
			else
				for (int i = 0; i < 8 && at + i < bad.size(); i++)
					bad[at + i] = "0123456789ABCDEFf"[rng() % 17];
		}
		size_t len = rng() % (bad.size() + 1);
		host::guarded_buffer buf(bad.data(), len);
		long next = -1;
		cpio_data cd = find_cpio_data("kernel/", buf.data(), len, &next);
		if (cd.data) {
			ASSERT_GE((uint8_t *)cd.data, buf.data());
			ASSERT_LE((uint8_t *)cd.data + cd.size, buf.data() + len);
			ASSERT_LE((size_t)next, len);
			ASSERT_LT(strnlen(cd.name, MAX_CPIO_FILE_NAME), (size_t)MAX_CPIO_FILE_NAME);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(formats, earlycpio_fixture, ::testing::Values("newc.cpio", "crc.cpio"));

TEST(earlycpio, header_checks)
{
	struct {
		const char *what;
		std::string archive;
		bool found;
	} cases[] = {
		{"plain", member("f", "data"), true},
		{"crc magic", member("f", "data", 0100644, "070702"), true},
		{"lower-case hex", [] {
			 std::string m = member("f", std::string(0xab, 'x'));
			 size_t at = m.find("000000AB");
			 m.replace(at, 8, "000000ab");
			 return m;
		 }(), true},
		{"old binary magic", member("f", "data", 0100644, "070707"), false},
		{"magic 070700", member("f", "data", 0100644, "070700"), false},
		{"non-hex field", [] {
			 std::string m = member("f", "data");
			 m[20] = 'g';
			 return m;
		 }(), false},
		{"size beyond the buffer", [] {
			 std::string m = member("f", "data");
			 m.replace(54, 8, "00001000");
			 return m;
		 }(), false},
		{"size that wraps", [] {
			 std::string m = member("f", "data");
			 m.replace(54, 8, "FFFFFFFE");
			 return m;
		 }(), false},
		{"name size that wraps", [] {
			 std::string m = member("f", "data");
			 m.replace(94, 8, "FFFFFFFF");
			 return m;
		 }(), false},
		{"leading padding", std::string(8, '\0') + member("f", "data"), true},
		{"fifo", member("f", "data", 0010644), false},
	};
	for (auto &c : cases) {
		std::string a = c.archive + member("TRAILER!!!", "", 0);
		host::guarded_buffer buf(a.data(), a.size());
		cpio_data cd = find_cpio_data("f", buf.data(), buf.size(), nullptr);
		EXPECT_EQ(c.found, cd.data != nullptr) << c.what;
	}

	// A name shorter than the prefix does not match even when the prefix
	// starts like it.
	std::string a = member("ab", "x");
	EXPECT_EQ(nullptr, find_cpio_data("abc", a.data(), a.size(), nullptr).data);
	// The name field is cut at 17 characters plus the terminator.
	a = member("dir/0123456789abcdefghij", "x");
	host::clear_log();
	cpio_data cd = find_cpio_data("dir/", a.data(), a.size(), nullptr);
	EXPECT_STREQ("0123456789abcdefg", cd.name);
	EXPECT_NE(std::string::npos, host::log().find("exceeding MAX_CPIO_FILE_NAME [18]"));
	host::clear_log();
	cd = find_cpio_data("dir/0123456", a.data(), a.size(), nullptr);
	EXPECT_STREQ("789abcdefghij", cd.name);
	EXPECT_EQ("", host::log());
}
