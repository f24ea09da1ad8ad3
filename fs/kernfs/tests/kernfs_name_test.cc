// Host tests of kernfs name hashing and sibling order: the hash against a
// direct model, the reserved listing positions, and the three-level order
// (hash, tag address, name bytes) a directory's children are kept in.
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <vector>

#include "fs/kernfs/name.cc"

namespace {

u32 model_hash(const std::string &name, u32 seed)
{
	u32 h = seed;
	for (unsigned char c : name)
		h = (h + (c << 4) + (c >> 4)) * 11;
	h = (h * 0x61C88647u) & 0x7fffffffu;
	return h < 2 ? h + 2 : h == 0x7fffffffu ? 0x7ffffffeu : h;
}

TEST(KernfsNameHash, MatchesTheModelAndAvoidsReservedPositions)
{
	const char *names[] = {"", "a", "kernel", "uevent_seqnum", "devices", "\xff\x80", "a/b"};
	for (const char *n : names)
		for (u32 seed : {0u, 0x1000u, 0xc1234560u}) {
			u32 h = kernfs_name_hash(n, (const void *)(unsigned long)seed);
			EXPECT_EQ(h, model_hash(n, seed)) << n;
			EXPECT_GE(h, 2u);
			EXPECT_LE(h, 0x7ffffffeu);
		}
}

TEST(KernfsNameHash, ReservedValuesAreMoved)
{
	// Search short names for every remapped class: raw 0/1 become 2/3, and
	// raw 0x7fffffff becomes 0x7ffffffe.
	bool seen_low = false, seen_end = false;
	for (u32 seed = 0; seed < 400000 && !(seen_low && seen_end); seed++) {
		u32 raw = (seed * 0x61C88647u) & 0x7fffffffu;	// empty name: only the seed counts
		u32 h = kernfs_name_hash("", (const void *)(unsigned long)seed);
		if (raw < 2) {
			EXPECT_EQ(h, raw + 2);
			seen_low = true;
		} else if (raw == 0x7fffffffu) {
			EXPECT_EQ(h, 0x7ffffffeu);
			seen_end = true;
		} else {
			EXPECT_EQ(h, raw);
		}
	}
	EXPECT_TRUE(seen_low);
}

kernfs_node node(const char *name, const void *ns, u32 hash)
{
	kernfs_node kn = {};
	kn.name = name;
	kn.ns = ns;
	kn.hash = hash;
	return kn;
}

TEST(KernfsSiblingOrder, HashThenTagThenNameBytes)
{
	const void *lo = (const void *)0x1000, *hi = (const void *)0x2000;
	struct {
		u32 hash;
		const char *name;
		const void *ns;
		kernfs_node other;
		int sign;
	} cases[] = {
		{5, "z", nullptr, node("a", nullptr, 6), -1},	// smaller hash first, whatever the name
		{7, "a", nullptr, node("z", nullptr, 6), 1},
		{6, "z", lo, node("a", hi, 6), -1},		// equal hash: tag address decides
		{6, "a", hi, node("z", lo, 6), 1},
		{6, "ab", lo, node("b", lo, 6), -1},		// then the bytes
		{6, "\x80", lo, node("a", lo, 6), 1},		// compared unsigned
		{6, "a", lo, node("ab", lo, 6), -1},		// a prefix first
		{6, "same", lo, node("same", lo, 6), 0},
	};
	for (auto &c : cases) {
		int r = kernfs_name_compare(c.hash, c.name, c.ns, &c.other);
		EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.name << " vs " << c.other.name;
	}
}

TEST(KernfsSiblingOrder, SortedChildrenFollowTheirHashes)
{
	std::vector<std::string> names = {"kernel", "fs", "module", "devices", "bus", "class", "block", "power"};
	std::vector<kernfs_node> nodes;
	for (auto &n : names)
		nodes.push_back(node(n.c_str(), nullptr, kernfs_name_hash(n.c_str(), nullptr)));
	std::sort(nodes.begin(), nodes.end(), [](const kernfs_node &a, const kernfs_node &b) {
		return kernfs_name_compare(a.hash, a.name, a.ns, &b) < 0;
	});
	for (size_t i = 1; i < nodes.size(); i++)
		EXPECT_LT(nodes[i - 1].hash, nodes[i].hash);
}

} // namespace
