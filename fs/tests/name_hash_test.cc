// Host tests of the dentry name hash: values against a byte-at-a-time
// model of the hash, with every name placed so that a load past its end or
// past its page would touch a PROT_NONE guard page.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cstring>
#include <string>

#include "fs/name_hash.cc"

namespace {

// The hash taken byte by byte: words assembled from single bytes, so the
// model never reads past a name.
struct model {
	u32 x = 0, y;
	explicit model(u32 salt) : y(salt) {}
	void mix(u32 a)
	{
		x ^= a;
		y ^= x;
		x = (x << 7) | (x >> 25);
		x += y;
		y = (y << 20) | (y >> 12);
		y *= 9;
	}
	u32 fold() const { return ((x * 0x61C88647U) ^ y) * 0x61C88647U; }
};

u32 model_hash(u32 salt, const unsigned char *p, unsigned int len)
{
	model m(salt);
	if (!len)
		return salt * 0x61C88647U;
	unsigned int i = 0;
	for (; i + 4 <= len; i += 4)
		m.mix(p[i] | p[i + 1] << 8 | p[i + 2] << 16 | (u32)p[i + 3] << 24);
	u32 tail = 0;
	for (unsigned int k = 0; i + k < len; k++)
		tail |= (u32)p[i + k] << (8 * k);
	m.x ^= tail;
	return m.fold();
}

// Three pages: two readable, then a guard page.
struct guarded {
	unsigned char *base;
	size_t page = (size_t)sysconf(_SC_PAGESIZE);
	guarded()
	{
		base = (unsigned char *)mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE,
					     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		memset(base, 0xA5, 2 * page);
		mprotect(base + 2 * page, page, PROT_NONE);
	}
	~guarded() { munmap(base, 3 * page); }
	unsigned char *guard() { return base + 2 * page; }
	// Places name at p (bytes only, no NUL) and returns p.
	unsigned char *put(unsigned char *p, const std::string &name)
	{
		memcpy(p, name.data(), name.size());
		return p;
	}
};

std::string make_name(unsigned int len, unsigned int seed)
{
	std::string s;
	for (unsigned int i = 0; i < len; i++)
		s += (char)('a' + (i * 7 + seed) % 26 + ((i + seed) % 3 == 0 ? 0x80 - 'a' : 0));
	return s;
}

constexpr u32 salts[] = {0, 1, 0xC12345C0, 0xFFFFFFFF};

// Values worked out by hand from the mixing steps, pinning the model too.
TEST(NameHash, KnownValues)
{
	struct {
		u32 salt;
		const char *name;
		u32 hash;
	} cases[] = {
		{0, "a", 0x26c54a11},
		{0x12345678, "passwd", 0x65a1f9d7},
		{0, "hello world!", 0x185d08a4},
		{0xC0100040, "dcache", 0xb395017b},
		{0xC0100040, "", 0x169191c0},
	};
	for (auto &c : cases) {
		unsigned int len = strlen(c.name);
		EXPECT_EQ(full_name_hash((void *)(unsigned long)c.salt, c.name, len), c.hash) << c.name;
		EXPECT_EQ(model_hash(c.salt, (const unsigned char *)c.name, len), c.hash) << c.name;
		EXPECT_EQ(hashlen_string((void *)(unsigned long)c.salt, c.name), (u64)len << 32 | c.hash);
	}
}

TEST(NameHash, CountedNamesEndingAtGuardPage)
{
	guarded g;
	ASSERT_NE(g.base, MAP_FAILED);
	for (unsigned int len = 0; len <= 41; len++)
		for (u32 salt : salts) {
			std::string name = make_name(len, len + salt);
			unsigned char *p = g.put(g.guard() - len, name);
			EXPECT_EQ(full_name_hash((void *)(unsigned long)salt, (const char *)p, len),
				  model_hash(salt, p, len))
				<< "len " << len << " salt " << salt;
		}
}

TEST(NameHash, StringsEndingAtGuardPage)
{
	guarded g;
	ASSERT_NE(g.base, MAP_FAILED);
	for (unsigned int len = 0; len <= 41; len++)
		for (u32 salt : salts) {
			std::string name = make_name(len, len ^ salt);
			unsigned char *p = g.put(g.guard() - len - 1, name);
			p[len] = 0;
			u64 hl = hashlen_string((void *)(unsigned long)salt, (const char *)p);
			EXPECT_EQ((u32)(hl >> 32), len);
			EXPECT_EQ((u32)hl, model_hash(salt, p, len)) << "len " << len;
		}
}

// Names that start in the last bytes of a page and continue on the next,
// at every alignment: the load near the page end must still see the bytes
// beyond it, and the terminating NUL on the next page.
TEST(NameHash, NamesCrossingIntoTheNextPage)
{
	guarded g;
	ASSERT_NE(g.base, MAP_FAILED);
	unsigned char *boundary = g.base + g.page;
	for (unsigned int before = 1; before <= 5; before++)
		for (unsigned int len = before; len <= before + 6; len++) {
			std::string name = make_name(len, before);
			unsigned char *p = g.put(boundary - before, name);
			p[len] = 0;
			u32 want = model_hash(7, p, len);
			EXPECT_EQ(full_name_hash((void *)7, (const char *)p, len), want);
			u64 hl = hashlen_string((void *)7, (const char *)p);
			EXPECT_EQ((u32)hl, want) << before << "/" << len;
			EXPECT_EQ((u32)(hl >> 32), len);
			memset(boundary - 8, 0xA5, 16);
		}
}

TEST(NameHash, PropertiesOfTheHash)
{
	const void *dir = (void *)0xC0100040;
	// An empty name gives the salt times the multiplier.
	EXPECT_EQ(full_name_hash(dir, "", 0), 0xC0100040U * 0x61C88647U);
	EXPECT_EQ((u32)hashlen_string(dir, ""), 0xC0100040U * 0x61C88647U);
	// One name in two directories hashes differently.
	EXPECT_NE(full_name_hash(dir, "passwd", 6), full_name_hash((void *)0xC0100080, "passwd", 6));
	// A slash is an ordinary byte here.
	u64 hl = hashlen_string(dir, "a/b");
	EXPECT_EQ(hl >> 32, 3U);
	EXPECT_EQ((u32)hl, full_name_hash(dir, "a/b", 3));
	// Names differing only in the last byte differ, at every tail length.
	struct {
		const char *a, *b;
	} pairs[] = {{"abcd", "abce"}, {"abcde", "abcdf"}, {"abcdefg", "abcdefh"}};
	for (auto &c : pairs)
		EXPECT_NE(full_name_hash(dir, c.a, strlen(c.a)), full_name_hash(dir, c.b, strlen(c.b)));
	// A 0x01 byte above a zero is marked by the borrow; the first zero
	// still ends the name.
	const char tricky[] = {'\x05', '\x00', '\x01', '\x00'};
	EXPECT_EQ(hashlen_string(dir, tricky) >> 32, 1U);
	EXPECT_EQ((u32)hashlen_string(dir, tricky), full_name_hash(dir, tricky, 1));
}

} // namespace
