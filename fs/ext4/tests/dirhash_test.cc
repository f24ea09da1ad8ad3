// Host tests of the directory name hashes against e2fsprogs' debugfs,
// which computes the same values from its own implementation: every hash
// version, with and without a seed, over names that cross the block sizes
// of half-MD4 (32 bytes) and TEA (16 bytes) and carry bytes above 0x7f.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "fs/ext4/hash.cc"

static std::vector<std::string> warnings;

void __ext4_warning_inode(const inode *, const char *, unsigned int, const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	warnings.push_back(buf);
}

namespace {

struct reference {
	bool ok;
	u32 hash, minor;
};

// Asks debugfs for the hash of name under version (0..5) and seed (a UUID
// text, or empty for none).
reference debugfs_hash(const std::string &name, int version, const std::string &seed)
{
	std::string cmd = "debugfs -R 'dx_hash -h " + std::to_string(version);
	if (!seed.empty())
		cmd += " -s " + seed;
	cmd += " \"" + name + "\"' 2>/dev/null";
	reference r{};
	FILE *f = popen(cmd.c_str(), "r");
	if (!f)
		return r;
	char line[1024];
	while (fgets(line, sizeof(line), f)) {
		const char *p = strstr(line, " is 0x");
		unsigned int h, m;
		if (p && sscanf(p, " is 0x%x (minor 0x%x)", &h, &m) == 2) {
			r = {true, h, m};
		}
	}
	pclose(f);
	return r;
}

bool have_debugfs()
{
	return system("debugfs -V >/dev/null 2>&1") == 0;
}

std::vector<std::string> names()
{
	std::vector<std::string> v = {"", ".", "..", "a", "hello", "lost+found", "Makefile.in",
				      "\x80", "h\xe9llo", "\xff\xfe\xfd\xfc\xfb", "UPPER_lower-123"};
	for (size_t len : {15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 255}) {
		std::string s;
		for (size_t i = 0; i < len; i++)
			s += (char)((i % 7 == 3) ? 0xa0 + (i % 50) : 'a' + (i % 26));
		v.push_back(s);
	}
	return v;
}

const char *const seeds[] = {"", "00000000-0000-0000-0000-000000000000",
			     "d5a6b3c2-1f0e-4d8c-9b7a-605142332415"};

// The seed words as the superblock holds them: the UUID bytes read as
// little-endian words.
void parse_seed(const char *text, u32 out[4])
{
	unsigned char b[16];
	int n = 0;
	for (const char *p = text; *p && n < 16; p++) {
		if (*p == '-')
			continue;
		unsigned int v;
		sscanf(p, "%2x", &v);
		b[n++] = (unsigned char)v;
		p++;
	}
	for (int i = 0; i < 4; i++)
		out[i] = b[4 * i] | b[4 * i + 1] << 8 | b[4 * i + 2] << 16 | (u32)b[4 * i + 3] << 24;
}

} // namespace

TEST(ext4_dirhash, matches_debugfs_for_every_version_seed_and_name)
{
	if (!have_debugfs())
		GTEST_SKIP() << "debugfs (e2fsprogs) is not installed";
	for (const char *seed : seeds) {
		u32 words[4];
		if (*seed)
			parse_seed(seed, words);
		for (int version = 0; version <= 5; version++)
			for (const std::string &name : names()) {
				reference ref = debugfs_hash(name, version, seed);
				ASSERT_TRUE(ref.ok) << "debugfs gave no hash for version " << version;
				name_hash_info info{};
				info.hash_version = version;
				info.seed = *seed ? words : nullptr;
				ASSERT_EQ(0, ext4fs_dirhash(nullptr, name.data(), (int)name.size(), &info));
				EXPECT_EQ(ref.hash, info.hash)
					<< "version " << version << " seed '" << seed << "' name length " << name.size();
				EXPECT_EQ(ref.minor, info.minor_hash)
					<< "version " << version << " seed '" << seed << "' name length " << name.size();
			}
	}
}

TEST(ext4_dirhash, signedness_matters_only_for_high_bytes)
{
	for (int v = 0; v < 3; v++) {
		name_hash_info s{0, 0, v, nullptr}, u{0, 0, v + 3, nullptr};
		ASSERT_EQ(0, ext4fs_dirhash(nullptr, "plain", 5, &s));
		ASSERT_EQ(0, ext4fs_dirhash(nullptr, "plain", 5, &u));
		EXPECT_EQ(s.hash, u.hash);
		ASSERT_EQ(0, ext4fs_dirhash(nullptr, "h\xe9llo", 5, &s));
		ASSERT_EQ(0, ext4fs_dirhash(nullptr, "h\xe9llo", 5, &u));
		EXPECT_NE(s.hash, u.hash) << "version " << v;
	}
}

TEST(ext4_dirhash, empty_legacy_name_and_never_odd_or_eof)
{
	name_hash_info info{0, 0, DX_HASH_LEGACY, nullptr};
	ASSERT_EQ(0, ext4fs_dirhash(nullptr, "", 0, &info));
	EXPECT_EQ(0x2547fc5au, info.hash);
	EXPECT_EQ(0u, info.minor_hash);

	char name[8] = {};
	for (u32 i = 0; i < 20000; i++) {
		snprintf(name, sizeof(name), "%u", i);
		for (int v = 0; v <= 5; v++) {
			info = {0, 0, v, nullptr};
			ASSERT_EQ(0, ext4fs_dirhash(nullptr, name, (int)strlen(name), &info));
			ASSERT_EQ(0u, info.hash & 1);
			ASSERT_NE(0xfffffffeu, info.hash);
		}
	}
}

TEST(ext4_dirhash, packing_pads_with_the_full_length)
{
	// 33 bytes: the second half-MD4 block packs 1 byte, then padding words
	// built from the remaining length (1).
	u32 buf[8];
	str2hashbuf_unsigned("\x05", 1, buf, 8);
	EXPECT_EQ(0x01010101u << 8 | 5, buf[0]);
	for (int i = 1; i < 8; i++)
		EXPECT_EQ(0x01010101u, buf[i]);
	// A signed byte is sign-extended into the word being built.
	signed char neg = (signed char)0x80;
	str2hashbuf_signed((const char *)&neg, 1, buf, 1);
	EXPECT_EQ((0x01010101u << 8) - 0x80, buf[0]);
	str2hashbuf_unsigned((const char *)&neg, 1, buf, 1);
	EXPECT_EQ((0x01010101u << 8) + 0x80, buf[0]);
}

TEST(ext4_dirhash, unknown_and_keyed_versions_fail_with_their_warnings)
{
	warnings.clear();
	name_hash_info info{7, 7, 6, nullptr};
	EXPECT_EQ(-1, ext4fs_dirhash(nullptr, "x", 1, &info));
	EXPECT_EQ(7u, info.hash);
	info = {7, 7, 9, nullptr};
	EXPECT_EQ(-EINVAL, ext4fs_dirhash(nullptr, "x", 1, &info));
	EXPECT_EQ(0u, info.hash);
	EXPECT_EQ(0u, info.minor_hash);
	ASSERT_EQ(2u, warnings.size());
	EXPECT_EQ("Siphash requires key", warnings[0]);
	EXPECT_EQ("invalid/unsupported hash tree version 9", warnings[1]);
}
