// The device map: ranges of device numbers to the objects that serve them,
// each found through a probe function of its own.
#pragma once

#include <omvek/types.h>

struct module;
struct mutex;
struct kobj_domain;

// The object for dev (with *index set to dev's offset in the range), or
// null; a non-null result carries a reference for the caller.
typedef void *(*kobj_probe_t)(u32 dev, int *index, void *data);
// Takes a reference on the range's object before the map lets go of its
// lock: 0, or negative to skip the range.
typedef int (*kobj_lock_t)(u32 dev, void *data);

// base_probe serves every number no range claims; lock is the caller's
// mutex, which the map takes around its changes and lookups.
kobj_domain *kobj_map_init(kobj_probe_t base_probe, mutex *lock);
[[nodiscard]] int kobj_map(kobj_domain *domain, u32 dev, unsigned long range, module *owner, kobj_probe_t probe,
			   kobj_lock_t lock, void *data);
void kobj_unmap(kobj_domain *domain, u32 dev, unsigned long range);
// The object for dev from the narrowest range that answers, or null.
void *kobj_lookup(kobj_domain *domain, u32 dev, int *index);
