// Pools owned by a device: destroyed with the device's other managed
// resources when its driver detaches or its probe fails.
#include <omvek/genalloc.h>
#include <omvek/device.h>
#include <omvek/err.h>
#include <omvek/slab.h>
#include <omvek/string.h>

namespace {

void devm_gen_pool_release(device *dev, void *res)
{
	gen_pool_destroy(*(gen_pool **)res);
}

// A null name matches only a pool without a name.
int devm_gen_pool_match(device *dev, void *res, void *data)
{
	gen_pool **p = (gen_pool **)res;

	if (!data && !(*p)->name)
		return 1;
	if (!data || !(*p)->name)
		return 0;
	return !strcmp((*p)->name, (const char *)data);
}

} // namespace

gen_pool *gen_pool_get(device *dev, const char *name)
{
	gen_pool **p = (gen_pool **)devres_find(dev, devm_gen_pool_release, devm_gen_pool_match,
						(void *)name);
	return p ? *p : nullptr;
}

gen_pool *devm_gen_pool_create(device *dev, int min_alloc_order, int nid, const char *name)
{
	const char *pool_name = nullptr;

	if (gen_pool_get(dev, name))
		return (gen_pool *)ERR_PTR(-EINVAL);

	if (name) {
		pool_name = kstrdup_const(name, GFP_KERNEL);
		if (!pool_name)
			return (gen_pool *)ERR_PTR(-ENOMEM);
	}

	gen_pool **ptr = (gen_pool **)__devres_alloc_node(devm_gen_pool_release, sizeof(*ptr), GFP_KERNEL,
							  nid, "devm_gen_pool_release");
	if (!ptr)
		goto free_pool_name;

	{
		gen_pool *pool = gen_pool_create(min_alloc_order, nid);
		if (!pool) {
			devres_free(ptr);
			goto free_pool_name;
		}
		*ptr = pool;
		pool->name = pool_name;
		devres_add(dev, ptr);
		return pool;
	}

free_pool_name:
	kfree_const(pool_name);
	return (gen_pool *)ERR_PTR(-ENOMEM);
}
