// The device map: ranges of device numbers hashed by major into 255
// chains, each chain sorted by range size so that the narrowest range that
// holds a number answers first.
#include <omvek/errno.h>
#include <omvek/kobj_map.h>
#include <omvek/kdev_t.h>
#include <omvek/module.h>
#include <omvek/mutex.h>
#include <omvek/slab.h>

struct kobj_domain {
	struct probe {
		probe *next;
		u32 dev;
		unsigned long range;
		module *owner;
		kobj_probe_t get;
		kobj_lock_t lock;
		void *data;
	} *probes[255];
	mutex *lock;
};

int kobj_map(kobj_domain *domain, u32 dev, unsigned long range, module *owner, kobj_probe_t probe,
	     kobj_lock_t lock, void *data)
{
	// One entry per major the range touches.
	unsigned int n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
	unsigned int index = MAJOR(dev);
	if (n > 255)
		n = 255;
	kobj_domain::probe *p = (kobj_domain::probe *)kmalloc_array(n, sizeof(*p), GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	for (unsigned int i = 0; i < n; i++)
		p[i] = {nullptr, dev, range, owner, probe, lock, data};
	mutex_guard g(domain->lock);
	for (unsigned int i = 0; i < n; i++, index++) {
		kobj_domain::probe **s = &domain->probes[index % 255];
		while (*s && (*s)->range < range)
			s = &(*s)->next;
		p[i].next = *s;
		*s = &p[i];
	}
	return 0;
}

void kobj_unmap(kobj_domain *domain, u32 dev, unsigned long range)
{
	unsigned int n = MAJOR(dev + range - 1) - MAJOR(dev) + 1;
	unsigned int index = MAJOR(dev);
	kobj_domain::probe *found = nullptr;
	if (n > 255)
		n = 255;
	{
		mutex_guard g(domain->lock);
		for (unsigned int i = 0; i < n; i++, index++) {
			for (kobj_domain::probe **s = &domain->probes[index % 255]; *s; s = &(*s)->next) {
				kobj_domain::probe *p = *s;
				if (p->dev == dev && p->range == range) {
					*s = p->next;
					if (!found)
						found = p;
					break;
				}
			}
		}
	}
	kfree(found);
}

void *kobj_lookup(kobj_domain *domain, u32 dev, int *index)
{
	unsigned long best = ~0ul;
	for (;;) {
		kobj_probe_t probe = nullptr;
		module *owner = nullptr;
		void *data = nullptr;
		{
			mutex_guard g(domain->lock);
			for (kobj_domain::probe *p = domain->probes[MAJOR(dev) % 255]; p; p = p->next) {
				if (p->dev > dev || p->dev + p->range - 1 < dev)
					continue;
				// A range no narrower than one that answered nothing
				// cannot answer either.
				if (p->range - 1 >= best)
					break;
				if (!try_module_get(p->owner))
					continue;
				owner = p->owner;
				data = p->data;
				best = p->range - 1;
				*index = (int)(dev - p->dev);
				if (p->lock && p->lock(dev, data) < 0) {
					module_put(owner);
					continue;
				}
				probe = p->get;
				break;
			}
		}
		if (!probe)
			return nullptr;
		void *obj = probe(dev, index, data);
		module_put(owner);
		if (obj)
			return obj;
	}
}

kobj_domain *kobj_map_init(kobj_probe_t base_probe, mutex *lock)
{
	kobj_domain *p = (kobj_domain *)kzalloc(sizeof(*p), GFP_KERNEL);
	kobj_domain::probe *base = (kobj_domain::probe *)kzalloc(sizeof(*base), GFP_KERNEL);
	if (!p || !base) {
		kfree(p);
		kfree(base);
		return nullptr;
	}
	*base = {nullptr, 1, ~0ul, nullptr, base_probe, nullptr, nullptr};
	for (unsigned int i = 0; i < 255; i++)
		p->probes[i] = base;
	p->lock = lock;
	return p;
}
