#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/textsearch.h>

#include "host_module.h"
#include "host_support.h"

namespace {

// A naive algorithm over the block interface, matching across block
// boundaries, as the modules provide.
struct naive_priv {
	unsigned int len;
	char pattern[32];
};

int destroyed;

ts_search_config *naive_init(const void *pattern, unsigned int len, gfp_t gfp, int flags)
{
	if (len > 32)
		return (ts_search_config *)ERR_PTR(-E2BIG);
	ts_search_config *conf = alloc_ts_config(sizeof(naive_priv), gfp);
	if (IS_ERR(conf))
		return conf;
	naive_priv *p = (naive_priv *)ts_config_priv(conf);
	p->len = len;
	memcpy(p->pattern, pattern, len);
	conf->flags = flags;
	return conf;
}

unsigned int naive_find(ts_search_config *conf, ts_search_state *state)
{
	naive_priv *p = (naive_priv *)ts_config_priv(conf);
	// Gather everything (the blocks may be fragments), then scan.
	std::string all;
	const u8 *block;
	unsigned int n;
	while ((n = conf->get_next_block(all.size(), &block, conf, state)))
		all.append((const char *)block, n);
	size_t at = all.find(std::string(p->pattern, p->len), state->offset);
	if (at == std::string::npos)
		return UINT_MAX;
	state->offset = at + 1;
	return at;
}

void naive_destroy(ts_search_config *) { destroyed++; }
void *naive_pattern(ts_search_config *conf) { return ((naive_priv *)ts_config_priv(conf))->pattern; }
unsigned int naive_pattern_len(ts_search_config *conf) { return ((naive_priv *)ts_config_priv(conf))->len; }

module *const owner = (module *)0xabc0;

ts_algorithm naive = {
	.name = "naive",
	.init = naive_init,
	.find = naive_find,
	.destroy = naive_destroy,
	.get_pattern = naive_pattern,
	.get_pattern_len = naive_pattern_len,
	.owner = owner,
};

ts_algorithm lazy = {
	.name = "lazy",
	.init = naive_init,
	.find = naive_find,
	.get_pattern = naive_pattern,
	.get_pattern_len = naive_pattern_len,
};

int finished;
void count_finish(ts_search_config *, ts_search_state *) { finished++; }

} // namespace

TEST(textsearch, registry)
{
	ASSERT_EQ(0, textsearch_register(&naive));
	ts_algorithm dup = naive;
	EXPECT_EQ(-EEXIST, textsearch_register(&dup));
	struct {
		const char *what;
		void (*spoil)(ts_algorithm &);
	} missing[] = {
		{"name", [](ts_algorithm &a) { a.name = nullptr; }},
		{"find", [](ts_algorithm &a) { a.find = nullptr; }},
		{"init", [](ts_algorithm &a) { a.init = nullptr; }},
		{"get_pattern", [](ts_algorithm &a) { a.get_pattern = nullptr; }},
		{"get_pattern_len", [](ts_algorithm &a) { a.get_pattern_len = nullptr; }},
	};
	for (auto &m : missing) {
		ts_algorithm a = naive;
		a.name = "other";
		m.spoil(a);
		EXPECT_EQ(-EINVAL, textsearch_register(&a)) << m.what;
	}
	EXPECT_EQ(-ENOENT, textsearch_unregister(&dup));
	EXPECT_EQ(0, textsearch_unregister(&naive));
	EXPECT_EQ(-ENOENT, textsearch_unregister(&naive));
}

TEST(textsearch, prepare_find_destroy)
{
	ASSERT_EQ(0, textsearch_register(&naive));
	long live = host::live_objects();

	ts_search_config *conf = textsearch_prepare("naive", "needle", 6, GFP_KERNEL, 0);
	ASSERT_FALSE(IS_ERR(conf));
	EXPECT_EQ(&naive, conf->ops);
	EXPECT_EQ(1, host::module_refs(owner));
	EXPECT_EQ(6u, textsearch_get_pattern_len(conf));
	EXPECT_EQ(0, memcmp("needle", textsearch_get_pattern(conf), 6));

	conf->finish = count_finish;
	finished = 0;
	ts_search_state state;
	const char hay[] = "haystack with a needle and another needle";
	EXPECT_EQ(16u, textsearch_find_continuous(conf, &state, hay, strlen(hay)));
	EXPECT_EQ(35u, textsearch_next(conf, &state));
	EXPECT_EQ(UINT_MAX, textsearch_next(conf, &state));
	EXPECT_EQ(UINT_MAX, textsearch_find_continuous(conf, &state, "need", 4));
	EXPECT_EQ(UINT_MAX, textsearch_find_continuous(conf, &state, hay, 0));
	EXPECT_EQ(5, finished);

	destroyed = 0;
	textsearch_destroy(conf);
	EXPECT_EQ(1, destroyed);
	EXPECT_EQ(0, host::module_refs(owner));
	EXPECT_EQ(live, host::live_objects());

	// The algorithm's own error comes back, and its module is released.
	conf = textsearch_prepare("naive", std::string(40, 'x').data(), 40, GFP_KERNEL, 0);
	EXPECT_EQ(-E2BIG, PTR_ERR(conf));
	EXPECT_EQ(0, host::module_refs(owner));
	host::fail_alloc_after(0);
	EXPECT_EQ(-ENOMEM, PTR_ERR(textsearch_prepare("naive", "x", 1, GFP_KERNEL, 0)));
	host::reset_alloc_stats();
	EXPECT_EQ(0, host::module_refs(owner));

	// An algorithm whose module is going away is not found.
	host::set_module_unloading(owner, true);
	EXPECT_EQ(-ENOENT, PTR_ERR(textsearch_prepare("naive", "x", 1, GFP_KERNEL, 0)));
	host::set_module_unloading(owner, false);
	EXPECT_EQ(0, textsearch_unregister(&naive));
}

TEST(textsearch, unknown_names_and_autoload)
{
	host::clear_module_requests();
	host::on_module_request(nullptr);
	EXPECT_EQ(-EINVAL, PTR_ERR(textsearch_prepare("nosuch", "x", 0, GFP_KERNEL, TS_AUTOLOAD)));
	EXPECT_TRUE(host::module_requests().empty());
	EXPECT_EQ(-ENOENT, PTR_ERR(textsearch_prepare("nosuch", "x", 1, GFP_KERNEL, 0)));
	EXPECT_TRUE(host::module_requests().empty());
	EXPECT_EQ(-ENOENT, PTR_ERR(textsearch_prepare("nosuch", "x", 1, GFP_KERNEL, TS_AUTOLOAD)));
	EXPECT_EQ(std::vector<std::string>{"ts_nosuch"}, host::module_requests());

	// Loading the module registers the algorithm; the lookup is repeated.
	host::clear_module_requests();
	host::on_module_request([](const char *name) {
		return std::string(name) == "ts_lazy" ? textsearch_register(&lazy) : -ENOENT;
	});
	ts_search_config *conf = textsearch_prepare("lazy", "ab", 2, GFP_KERNEL, TS_AUTOLOAD | TS_IGNORECASE);
	ASSERT_FALSE(IS_ERR(conf));
	EXPECT_EQ(TS_AUTOLOAD | TS_IGNORECASE, conf->flags);
	EXPECT_EQ(std::vector<std::string>{"ts_lazy"}, host::module_requests());
	ts_search_state state;
	EXPECT_EQ(2u, textsearch_find_continuous(conf, &state, "xxab", 4));
	textsearch_destroy(conf); // no destroy operation: fine
	host::on_module_request(nullptr);
	EXPECT_EQ(0, textsearch_unregister(&lazy));
}
