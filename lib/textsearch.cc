// The text search registry and the contiguous-area block source.
#include <omvek/textsearch.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/rculist.h>
#include <omvek/module.h>
#include <omvek/slab.h>
#include <omvek/spinlock.h>
#include <omvek/string.h>

namespace {

LIST_HEAD(ts_ops);
DEFINE_SPINLOCK(ts_mod_lock);

// The contiguous area's bookkeeping in the state's scratch room.
struct ts_linear_state {
	unsigned int len;
	const void *data;
};
static_assert(sizeof(ts_linear_state) <= sizeof(ts_search_state::cb));

// The algorithm named `name` with its module pinned, or null.
ts_algorithm *lookup_ts_algo(const char *name)
{
	ts_algorithm *o;

	rcu_read_lock();
	list_for_each_entry_rcu(o, &ts_ops, list) {
		if (!strcmp(name, o->name)) {
			if (!try_module_get(o->owner))
				o = nullptr;
			rcu_read_unlock();
			return o;
		}
	}
	rcu_read_unlock();
	return nullptr;
}

unsigned int get_linear_data(unsigned int consumed, const u8 **dst, ts_search_config *conf,
			     ts_search_state *state)
{
	ts_linear_state *st = (ts_linear_state *)state->cb;

	if (consumed < st->len) {
		*dst = (const u8 *)st->data + consumed;
		return st->len - consumed;
	}
	return 0;
}

} // namespace

int textsearch_register(ts_algorithm *ops)
{
	ts_algorithm *o;

	if (!ops->name || !ops->find || !ops->init || !ops->get_pattern || !ops->get_pattern_len)
		return -EINVAL;

	spin_lock_guard g(&ts_mod_lock);
	list_for_each_entry(o, &ts_ops, list)
		if (!strcmp(ops->name, o->name))
			return -EEXIST;
	list_add_tail_rcu(&ops->list, &ts_ops);
	return 0;
}

int textsearch_unregister(ts_algorithm *ops)
{
	ts_algorithm *o;

	spin_lock_guard g(&ts_mod_lock);
	list_for_each_entry(o, &ts_ops, list) {
		if (o == ops) {
			list_del_rcu(&o->list);
			return 0;
		}
	}
	return -ENOENT;
}

ts_search_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len,
				     gfp_t gfp, int flags)
{
	if (len == 0)
		return (ts_search_config *)ERR_PTR(-EINVAL);

	ts_algorithm *ops = lookup_ts_algo(algo);
	if (!ops && (flags & TS_AUTOLOAD)) {
		__request_module(true, "ts_%s", algo);
		ops = lookup_ts_algo(algo);
	}
	if (!ops)
		return (ts_search_config *)ERR_PTR(-ENOENT);

	ts_search_config *conf = ops->init(pattern, len, gfp, flags);
	if (IS_ERR_OR_NULL(conf)) {
		module_put(ops->owner);
		return (ts_search_config *)ERR_PTR(conf ? PTR_ERR(conf) : -ENOMEM);
	}
	conf->ops = ops;
	return conf;
}

unsigned int textsearch_find_continuous(ts_search_config *conf, ts_search_state *state,
					const void *data, unsigned int len)
{
	ts_linear_state *st = (ts_linear_state *)state->cb;

	conf->get_next_block = get_linear_data;
	st->data = data;
	st->len = len;
	return textsearch_find(conf, state);
}

void textsearch_destroy(ts_search_config *conf)
{
	if (conf->ops) {
		if (conf->ops->destroy)
			conf->ops->destroy(conf);
		module_put(conf->ops->owner);
	}
	kfree(conf);
}

ts_search_config *alloc_ts_config(size_t payload, gfp_t gfp)
{
	ts_search_config *conf =
		(ts_search_config *)kzalloc(TS_PRIV_ALIGN(sizeof(*conf)) + payload, gfp);
	if (!conf)
		return (ts_search_config *)ERR_PTR(-ENOMEM);
	return conf;
}
