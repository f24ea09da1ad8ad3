#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include <omvek/bsearch.h>

namespace {

std::vector<int> compared;

int cmp_int(const void *key, const void *elt)
{
	int k = *(const int *)key, e = *(const int *)elt;
	compared.push_back(e);
	return k < e ? -1 : k > e ? 1 : 0;
}

TEST(bsearch, small_array_probe_order)
{
	int a[3] = {1, 3, 5};
	int key = 5;
	compared.clear();
	EXPECT_EQ(bsearch(&key, a, 3, sizeof(int), cmp_int), &a[2]);
	EXPECT_EQ(compared, (std::vector<int>{3, 5}));

	key = 4;
	EXPECT_EQ(bsearch(&key, a, 3, sizeof(int), cmp_int), nullptr);
	key = 0;
	EXPECT_EQ(bsearch(&key, a, 3, sizeof(int), cmp_int), nullptr);
	key = 1;
	EXPECT_EQ(bsearch(&key, a, 3, sizeof(int), cmp_int), &a[0]);

	compared.clear();
	EXPECT_EQ(bsearch(&key, a, 0, sizeof(int), cmp_int), nullptr);
	EXPECT_TRUE(compared.empty());
}

TEST(bsearch, random_against_linear_search)
{
	std::mt19937 rng(3);
	for (int round = 0; round < 300; round++) {
		std::vector<int> a(rng() % 60);
		for (auto &x : a)
			x = rng() % 40;
		std::sort(a.begin(), a.end());
		for (int key = -1; key <= 41; key++) {
			compared.clear();
			int *hit = (int *)bsearch(&key, a.data(), a.size(), sizeof(int), cmp_int);
			bool present = std::binary_search(a.begin(), a.end(), key);
			ASSERT_EQ(hit != nullptr, present) << "key " << key << " size " << a.size();
			if (hit) {
				ASSERT_EQ(*hit, key);
				ASSERT_TRUE(hit >= a.data() && hit < a.data() + a.size());
			}
			// Logarithmic: never more than floor(log2 n) + 1 probes.
			size_t limit = 1;
			for (size_t n = a.size(); n > 1; n >>= 1)
				limit++;
			ASSERT_LE(compared.size(), a.empty() ? 0 : limit);
		}
	}
}

} // namespace
