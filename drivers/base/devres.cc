// Managed resources of devices: each carries its release function and is
// released, newest first, when the device lets go of its driver or is
// released itself. Groups bracket a run of resources so that part of a
// driver's set-up can be undone alone.
#include <omvek/device.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <asm/sections.h>

namespace {

struct devres_node {
	list_head entry;
	dr_release_t release;
	const char *name;
	size_t size;
};

struct devres {
	devres_node node;
	// The resource's bytes follow, aligned for any record.
	alignas(8) unsigned char data[];
};

struct devres_group {
	devres_node node[2];	// opening and closing markers
	void *id;
	int color;
};

void group_open_release(device *, void *) {}
void group_close_release(device *, void *) {}

devres_group *node_to_group(devres_node *node)
{
	if (node->release == group_open_release)
		return container_of(node, devres_group, node[0]);
	if (node->release == group_close_release)
		return container_of(node, devres_group, node[1]);
	return nullptr;
}

devres *res_of(void *data) { return (devres *)((char *)data - __builtin_offsetof(devres, data)); }

void add_dr(device *dev, devres_node *node)
{
	BUG_ON(!list_empty(&node->entry));
	list_add_tail(&node->entry, &dev->devres_head);
}

// The newest matching resource; devres_lock held.
devres *find_dr(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	devres_node *node;
	list_for_each_entry_reverse(node, &dev->devres_head, entry) {
		devres *dr = container_of(node, devres, node);
		if (node->release != release)
			continue;
		if (match && !match(dev, dr->data, match_data))
			continue;
		return dr;
	}
	return nullptr;
}

// Moves the ordinary resources of [first, end) and the groups wholly
// inside it to todo; returns how many resources (not groups) moved.
int remove_nodes(device *dev, list_head *first, list_head *end, list_head *todo)
{
	int cnt = 0, nr_groups = 0;
	list_head *cur = first;
	while (cur != end) {
		devres_node *node = list_entry(cur, devres_node, entry);
		cur = cur->next;
		devres_group *grp = node_to_group(node);
		if (grp) {
			grp->color = 0;
			nr_groups++;
		} else {
			if (&node->entry == first)
				first = first->next;
			list_move_tail(&node->entry, todo);
			cnt++;
		}
	}
	if (!nr_groups)
		return cnt;
	cur = first;
	while (cur != end) {
		devres_node *node = list_entry(cur, devres_node, entry);
		cur = cur->next;
		devres_group *grp = node_to_group(node);
		BUG_ON(!grp || list_empty(&grp->node[0].entry));
		grp->color++;
		if (list_empty(&grp->node[1].entry))
			grp->color++;
		BUG_ON(grp->color <= 0 || grp->color > 2);
		if (grp->color == 2) {
			list_move_tail(&grp->node[0].entry, todo);
			list_del_init(&grp->node[1].entry);
		}
	}
	return cnt;
}

void release_nodes(device *dev, list_head *todo)
{
	while (!list_empty(todo)) {
		devres_node *node = list_last_entry(todo, devres_node, entry);
		list_del(&node->entry);
		devres_group *grp = node_to_group(node);
		if (grp) {
			kfree(grp);
		} else {
			devres *dr = container_of(node, devres, node);
			node->release(dev, dr->data);
			kfree(dr);
		}
	}
}

devres_group *find_group(device *dev, void *id)
{
	devres_node *node;
	list_for_each_entry_reverse(node, &dev->devres_head, entry) {
		if (node->release != group_open_release)
			continue;
		devres_group *grp = container_of(node, devres_group, node[0]);
		if (id) {
			if (grp->id == id)
				return grp;
		} else if (list_empty(&grp->node[1].entry)) {
			return grp;
		}
	}
	return nullptr;
}

} // namespace

void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int, const char *name)
{
	if (size > SIZE_MAX - sizeof(devres))
		return nullptr;
	auto *dr = (devres *)kmalloc(sizeof(devres) + size, gfp | __GFP_ZERO);
	if (!dr)
		return nullptr;
	INIT_LIST_HEAD(&dr->node.entry);
	dr->node.release = release;
	dr->node.name = name;
	dr->node.size = size;
	return dr->data;
}

void devres_free(void *res)
{
	if (!res)
		return;
	devres *dr = res_of(res);
	BUG_ON(!list_empty(&dr->node.entry));
	kfree(dr);
}

void devres_add(device *dev, void *res)
{
	devres *dr = res_of(res);
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	add_dr(dev, &dr->node);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
}

void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	devres *dr = find_dr(dev, release, match, match_data);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return dr ? dr->data : nullptr;
}

void *devres_get(device *dev, void *new_res, dr_match_t match, void *match_data)
{
	devres *new_dr = res_of(new_res);
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	devres *dr = find_dr(dev, new_dr->node.release, match, match_data);
	if (!dr) {
		add_dr(dev, &new_dr->node);
		dr = new_dr;
		new_res = nullptr;
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	devres_free(new_res);
	return dr->data;
}

void *devres_remove(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	devres *dr = find_dr(dev, release, match, match_data);
	if (dr)
		list_del_init(&dr->node.entry);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return dr ? dr->data : nullptr;
}

int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);
	if (!res)
		return -ENOENT;
	devres_free(res);
	return 0;
}

int devres_release(device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);
	if (!res)
		return -ENOENT;
	release(dev, res);
	devres_free(res);
	return 0;
}

void devres_for_each_res(device *dev, dr_release_t release, dr_match_t match, void *match_data,
			 void (*fn)(device *dev, void *res, void *data), void *data)
{
	if (!fn)
		return;
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	devres_node *node;
	list_for_each_entry_reverse(node, &dev->devres_head, entry) {
		devres *dr = container_of(node, devres, node);
		if (node->release != release)
			continue;
		if (match && !match(dev, dr->data, match_data))
			continue;
		fn(dev, dr->data, data);
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
}

int devres_release_all(device *dev)
{
	// A device whose list was never set up has nothing that could be
	// released safely.
	if (WARN_ON(dev->devres_head.next == nullptr))
		return -ENODEV;
	if (list_empty(&dev->devres_head))
		return 0;
	LIST_HEAD(todo);
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	int cnt = remove_nodes(dev, dev->devres_head.next, &dev->devres_head, &todo);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	release_nodes(dev, &todo);
	return cnt;
}

void *devres_open_group(device *dev, void *id, gfp_t gfp)
{
	auto *grp = (devres_group *)kmalloc(sizeof(devres_group), gfp);
	if (!grp)
		return nullptr;
	grp->node[0].release = group_open_release;
	grp->node[0].name = "grp<";
	grp->node[0].size = 0;
	grp->node[1].release = group_close_release;
	grp->node[1].name = "grp>";
	grp->node[1].size = 0;
	INIT_LIST_HEAD(&grp->node[0].entry);
	INIT_LIST_HEAD(&grp->node[1].entry);
	grp->id = id ? id : grp;
	grp->color = 0;
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	add_dr(dev, &grp->node[0]);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	return grp->id;
}

void devres_close_group(device *dev, void *id)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	devres_group *grp = find_group(dev, id);
	if (grp)
		add_dr(dev, &grp->node[1]);
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	WARN_ON(!grp);
}

void devres_remove_group(device *dev, void *id)
{
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	devres_group *grp = find_group(dev, id);
	if (grp) {
		list_del_init(&grp->node[0].entry);
		list_del_init(&grp->node[1].entry);
	}
	spin_unlock_irqrestore(&dev->devres_lock, flags);
	WARN_ON(!grp);
	kfree(grp);
}

int devres_release_group(device *dev, void *id)
{
	LIST_HEAD(todo);
	int cnt = 0;
	unsigned long flags;
	spin_lock_irqsave(&dev->devres_lock, flags);
	devres_group *grp = find_group(dev, id);
	if (grp) {
		list_head *first = &grp->node[0].entry;
		list_head *end = &dev->devres_head;
		if (!list_empty(&grp->node[1].entry))
			end = grp->node[1].entry.next;
		cnt = remove_nodes(dev, first, end, &todo);
		spin_unlock_irqrestore(&dev->devres_lock, flags);
		release_nodes(dev, &todo);
	} else if (list_empty(&dev->devres_head)) {
		// Everything was released already, the group with it.
		spin_unlock_irqrestore(&dev->devres_lock, flags);
	} else {
		spin_unlock_irqrestore(&dev->devres_lock, flags);
		WARN_ON(1);
	}
	return cnt;
}

// ---- Actions -----------------------------------------------------------------------

namespace {

struct action_devres {
	void *data;
	void (*action)(void *);
};

void devm_action_release(device *, void *res)
{
	auto *a = (action_devres *)res;
	a->action(a->data);
}

int devm_action_match(device *, void *res, void *p)
{
	auto *a = (action_devres *)res, *t = (action_devres *)p;
	return a->action == t->action && a->data == t->data;
}

} // namespace

int __devm_add_action(device *dev, void (*action)(void *), void *data, const char *name)
{
	auto *a = (action_devres *)__devres_alloc_node(devm_action_release, sizeof(action_devres), GFP_KERNEL, -1,
						       name);
	if (!a)
		return -ENOMEM;
	a->data = data;
	a->action = action;
	devres_add(dev, a);
	return 0;
}

void devm_remove_action(device *dev, void (*action)(void *), void *data)
{
	action_devres a = {data, action};
	WARN_ON(devres_destroy(dev, devm_action_release, devm_action_match, &a));
}

void devm_release_action(device *dev, void (*action)(void *), void *data)
{
	action_devres a = {data, action};
	WARN_ON(devres_release(dev, devm_action_release, devm_action_match, &a));
}

// ---- Memory -----------------------------------------------------------------------------

namespace {

void devm_kmalloc_release(device *, void *) {}

int devm_kmalloc_match(device *, void *res, void *data) { return res == data; }

} // namespace

void *devm_kmalloc(device *dev, size_t size, gfp_t gfp)
{
	if (!size)
		return ZERO_SIZE_PTR;
	// The header is always zeroed; the data only when the caller asks.
	if (size > SIZE_MAX - sizeof(devres))
		return nullptr;
	auto *dr = (devres *)kmalloc(sizeof(devres) + size, gfp);
	if (!dr)
		return nullptr;
	memset(dr, 0, sizeof(devres));
	INIT_LIST_HEAD(&dr->node.entry);
	dr->node.release = devm_kmalloc_release;
	dr->node.name = "devm_kzalloc_release";
	dr->node.size = size;
	devres_add(dev, dr->data);
	return dr->data;
}

void devm_kfree(device *dev, const void *p)
{
	if (ZERO_OR_NULL_PTR(p) || ((const char *)p >= __start_rodata && (const char *)p < __end_rodata))
		return;
	int rc = devres_destroy(dev, devm_kmalloc_release, devm_kmalloc_match, (void *)p);
	WARN_ON(rc);
}

char *devm_kstrdup(device *dev, const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t size = strlen(s) + 1;
	auto *buf = (char *)devm_kmalloc(dev, size, gfp);
	if (buf)
		memcpy(buf, s, size);
	return buf;
}

void *devm_kmemdup(device *dev, const void *src, size_t len, gfp_t gfp)
{
	void *p = devm_kmalloc(dev, len, gfp);
	if (p && len)
		memcpy(p, src, len);
	return p;
}

char *devm_kvasprintf(device *dev, gfp_t gfp, const char *fmt, va_list ap)
{
	va_list aq;
	va_copy(aq, ap);
	int len = vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);
	if (len < 0)
		return nullptr;
	auto *p = (char *)devm_kmalloc(dev, (size_t)len + 1, gfp);
	if (!p)
		return nullptr;
	vsnprintf(p, (size_t)len + 1, fmt, ap);
	return p;
}

char *devm_kasprintf(device *dev, gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *p = devm_kvasprintf(dev, gfp, fmt, ap);
	va_end(ap);
	return p;
}
