#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <omvek/sort.h>

namespace {

int cmp_int(const void *a, const void *b)
{
	int x = *(const int *)a, y = *(const int *)b;
	return (x > y) - (x < y);
}

unsigned int cmp_calls;
int counting_cmp(const void *a, const void *b)
{
	cmp_calls++;
	return cmp_int(a, b);
}

// Elements of sizes that pick each built-in exchange; the key is the first
// 4 bytes (unaligned for the odd size), the rest is a checksum of the key so
// that a torn exchange shows.
template <size_t N> struct elem {
	unsigned char b[N];
};

template <size_t N> u32 key_of(const elem<N> &e)
{
	u32 k;
	memcpy(&k, e.b, 4);
	return k;
}

template <size_t N> int cmp_elem(const void *a, const void *b)
{
	u32 x = key_of(*(const elem<N> *)a), y = key_of(*(const elem<N> *)b);
	return (x > y) - (x < y);
}

template <size_t N> void check_sorts_elements()
{
	std::mt19937 rng(N);
	for (size_t num : {2u, 3u, 7u, 64u, 333u}) {
		std::vector<elem<N>> v(num);
		for (auto &e : v) {
			u32 k = rng() % 50; // plenty of duplicates
			memcpy(e.b, &k, 4);
			for (size_t i = 4; i < N; i++)
				e.b[i] = (unsigned char)(k * 7 + i);
		}
		sort(v.data(), num, N, cmp_elem<N>, nullptr);
		for (size_t i = 0; i < num; i++) {
			u32 k = key_of(v[i]);
			if (i) {
				ASSERT_LE(key_of(v[i - 1]), k) << N << " " << num;
			}
			for (size_t j = 4; j < N; j++)
				ASSERT_EQ((unsigned char)(k * 7 + j), v[i].b[j]) << N;
		}
	}
}

int swaps;
void counting_swap(void *a, void *b, int size)
{
	swaps++;
	char t[64];
	memcpy(t, a, size);
	memcpy(a, b, size);
	memcpy(b, t, size);
}

struct ctx {
	int calls;
	bool descending;
};

int cmp_r(const void *a, const void *b, const void *priv)
{
	ctx *c = (ctx *)priv;
	c->calls++;
	int r = cmp_int(a, b);
	return c->descending ? -r : r;
}

void swap_r(void *a, void *b, int size, const void *priv)
{
	((ctx *)priv)->calls += 1000;
	int t = *(int *)a;
	*(int *)a = *(int *)b;
	*(int *)b = t;
}

} // namespace

TEST(sort, integers_with_duplicates_match_std_sort)
{
	std::mt19937 rng(17);
	for (int iter = 0; iter < 200; iter++) {
		size_t num = rng() % 300;
		std::vector<int> v(num);
		for (auto &x : v)
			x = (int)(rng() % 100) - 50;
		std::vector<int> want = v;
		std::sort(want.begin(), want.end());
		sort(v.data(), num, sizeof(int), cmp_int, nullptr);
		ASSERT_EQ(want, v) << num;
	}
}

TEST(sort, every_builtin_exchange)
{
	check_sorts_elements<16>(); // 8-byte words
	check_sorts_elements<12>(); // 4-byte words
	check_sorts_elements<6>();  // bytes
	check_sorts_elements<5>();
}

TEST(sort, trivial_arrays_touch_nothing)
{
	int one = 5;
	cmp_calls = 0;
	sort(&one, 1, sizeof(int), counting_cmp, nullptr);
	sort(nullptr, 0, sizeof(int), counting_cmp, nullptr);
	int two[2] = {2, 1};
	sort(two, 2, 0, counting_cmp, nullptr);
	EXPECT_EQ(0u, cmp_calls);
	EXPECT_EQ(2, two[0]);
}

TEST(sort, callers_swap_is_used_for_every_exchange)
{
	std::vector<int> v = {5, 3, 9, 1, 7, 2, 8};
	swaps = 0;
	sort(v.data(), v.size(), sizeof(int), cmp_int, counting_swap);
	EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
	EXPECT_GT(swaps, 0);

	ctx c = {0, true};
	sort_r(v.data(), v.size(), sizeof(int), cmp_r, swap_r, &c);
	EXPECT_TRUE(std::is_sorted(v.rbegin(), v.rend()));
	EXPECT_GT(c.calls, 1000); // both callbacks got the context
}

TEST(sort, comparison_count_stays_near_n_log_n)
{
	// Bottom-up heapsort needs well under 2 n log2 n comparisons.
	const size_t n = 4096;
	std::vector<int> v(n);
	std::mt19937 rng(1);
	for (auto &x : v)
		x = rng();
	cmp_calls = 0;
	sort(v.data(), n, sizeof(int), counting_cmp, nullptr);
	EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
	EXPECT_LT(cmp_calls, 1.2 * n * 12);
}
