#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

#include <omvek/win_minmax.h>

namespace {

TEST(win_minmax, increasing_series_tracks_latest)
{
	minmax m;
	minmax_reset(&m, 0, 0);
	for (u32 t = 1; t < 100; t++)
		EXPECT_EQ(t * 3, minmax_running_max(&m, 10, t, t * 3));
	minmax_reset(&m, 0, 1000);
	for (u32 t = 1; t < 100; t++)
		EXPECT_EQ(1000 - t, minmax_running_min(&m, 10, t, 1000 - t));
}

TEST(win_minmax, peak_expires_after_one_window)
{
	minmax m;
	minmax_reset(&m, 100, 500);
	// Smaller samples inside the window keep the peak.
	for (u32 t = 101; t <= 200; t++)
		EXPECT_EQ(500u, minmax_running_max(&m, 100, t, t % 7 == 0 ? 90 : 50)) << t;
	// Past the window the estimate falls to the best of the newer ones.
	EXPECT_EQ(90u, minmax_running_max(&m, 100, 201, 40));
	EXPECT_LE(minmax_get(&m), 90u);

	minmax_reset(&m, 100, 5);
	for (u32 t = 101; t <= 200; t++)
		EXPECT_EQ(5u, minmax_running_min(&m, 100, t, 60 + t % 3)) << t;
	u32 v = minmax_running_min(&m, 100, 201, 70);
	EXPECT_GE(v, 60u);
	EXPECT_LE(v, 62u);
}

TEST(win_minmax, gap_longer_than_window_resets)
{
	minmax m;
	minmax_reset(&m, 0, 900);
	minmax_running_max(&m, 50, 10, 800);
	minmax_running_max(&m, 50, 20, 700);
	EXPECT_EQ(3u, minmax_running_max(&m, 50, 200, 3));
	for (const minmax_sample &s : m.s) {
		EXPECT_EQ(200u, s.t);
		EXPECT_EQ(3u, s.v);
	}
	minmax_reset(&m, 0, 1);
	EXPECT_EQ(99u, minmax_running_min(&m, 50, 51, 99));
}

// Random series, times wrapping past 2^32: the estimate is always the
// value of a sample from within the last window, never below the current
// sample (maximum) or above it (minimum), and the kept samples stay in
// order of value and time.
TEST(win_minmax, estimate_comes_from_the_window)
{
	std::mt19937 rng(12345);
	for (int is_max = 0; is_max < 2; is_max++) {
		const u32 win = 40;
		u32 t = 0xffffff00u;
		minmax m;
		minmax_reset(&m, t, 500);
		std::deque<minmax_sample> history = {{t, 500}};
		for (int i = 0; i < 20000; i++) {
			t += rng() % 7;
			u32 v = rng() % 1000;
			u32 est = is_max ? minmax_running_max(&m, win, t, v)
					 : minmax_running_min(&m, win, t, v);
			history.push_back({t, v});
			while (t - history.front().t > win)
				history.pop_front();
			bool seen = std::any_of(history.begin(), history.end(),
						[&](const minmax_sample &s) { return s.v == est; });
			ASSERT_TRUE(seen) << i;
			if (is_max)
				ASSERT_GE(est, v) << i;
			else
				ASSERT_LE(est, v) << i;
			ASSERT_EQ(est, minmax_get(&m));
			for (int k = 0; k < 2; k++) {
				ASSERT_LE(m.s[k + 1].t - m.s[k].t, win) << i;
				if (is_max)
					ASSERT_GE(m.s[k].v, m.s[k + 1].v) << i;
				else
					ASSERT_LE(m.s[k].v, m.s[k + 1].v) << i;
			}
		}
	}
}

} // namespace
