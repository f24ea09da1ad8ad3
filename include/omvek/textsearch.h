// Text search: find a byte pattern in data that may be split over several
// blocks (a packet's fragments, say) with an algorithm chosen by name.
// Algorithms register themselves (usually from modules named "ts_" and the
// algorithm's name, which the framework can load on demand).
//
// Registration and removal hold the registry spinlock; lookups walk the
// list under RCU and pin the algorithm's module. A configuration and its
// state belong to one caller at a time.
#pragma once

#include <omvek/types.h>
#include <omvek/gfp.h>
#include <omvek/list.h>

struct module;
struct ts_search_config;

#define TS_AUTOLOAD 1	// may load the algorithm's module
#define TS_IGNORECASE 2 // searches ignore case

// Search position and scratch room for the block callback.
struct ts_search_state {
	unsigned int offset;
	char cb[48];
};

struct ts_algorithm {
	const char *name;
	ts_search_config *(*init)(const void *pattern, unsigned int len, gfp_t gfp, int flags);
	// The position of the first match from state->offset on, or UINT_MAX.
	unsigned int (*find)(ts_search_config *conf, ts_search_state *state);
	void (*destroy)(ts_search_config *conf);
	void *(*get_pattern)(ts_search_config *conf);
	unsigned int (*get_pattern_len)(ts_search_config *conf);
	module *owner;
	list_head list;
};

// A prepared search; the algorithm's own data follows it.
struct ts_search_config {
	ts_algorithm *ops;
	int flags;
	// Hands out the data after `consumed` bytes: its length, 0 at the
	// end.
	unsigned int (*get_next_block)(unsigned int consumed, const u8 **dst, ts_search_config *conf,
				       ts_search_state *state);
	// Called after each search, if set.
	void (*finish)(ts_search_config *conf, ts_search_state *state);
};

#define TS_PRIV_ALIGNTO 8
#define TS_PRIV_ALIGN(len) (((len) + TS_PRIV_ALIGNTO - 1) & ~(TS_PRIV_ALIGNTO - 1))

// 0; -EINVAL when a required operation or the name is missing; -EEXIST
// when the name is taken.
[[nodiscard]] int textsearch_register(ts_algorithm *ops);
// 0, or -ENOENT when ops is not registered.
int textsearch_unregister(ts_algorithm *ops);
// A configuration for pattern, or an error pointer: -EINVAL for an empty
// pattern, -ENOENT for an unknown algorithm, or the algorithm's error.
ts_search_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len,
				     gfp_t gfp, int flags);
void textsearch_destroy(ts_search_config *conf);
// The first match in one contiguous area, or UINT_MAX.
unsigned int textsearch_find_continuous(ts_search_config *conf, ts_search_state *state,
					const void *data, unsigned int len);
// For algorithms: a zeroed configuration with payload bytes of private
// room, or an error pointer.
ts_search_config *alloc_ts_config(size_t payload, gfp_t gfp);

static inline void *ts_config_priv(ts_search_config *conf)
{
	return (u8 *)conf + TS_PRIV_ALIGN(sizeof(ts_search_config));
}

// Continues the search after the previous match.
static inline unsigned int textsearch_next(ts_search_config *conf, ts_search_state *state)
{
	unsigned int ret = conf->ops->find(conf, state);

	if (conf->finish)
		conf->finish(conf, state);
	return ret;
}

// Searches from the start of the data.
static inline unsigned int textsearch_find(ts_search_config *conf, ts_search_state *state)
{
	state->offset = 0;
	return textsearch_next(conf, state);
}

static inline void *textsearch_get_pattern(ts_search_config *conf)
{
	return conf->ops->get_pattern(conf);
}

static inline unsigned int textsearch_get_pattern_len(ts_search_config *conf)
{
	return conf->ops->get_pattern_len(conf);
}
