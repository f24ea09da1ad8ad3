// The "mq" directory of a registered blk-mq disk: one directory per
// hardware queue with its tag counts and CPUs, and one per mapped CPU.
#include <omvek/blkdev.h>
#include <omvek/blk-mq.h>
#include <omvek/errno.h>
#include <omvek/kobject.h>
#include <omvek/mm.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/sysfs.h>
#include "blk.h"

namespace {

// A hardware queue's directory; its CPU directories hang below it.
struct hctx_dir {
	kobject kobj;
	::hctx *h;
	kobject *cpu_dirs[NR_CPUS];
};

struct hctx_sysfs_entry {
	attribute attr;
	ssize_t (*show)(::hctx *h, char *page);
};

ssize_t nr_tags_show(::hctx *h, char *page)
{
	return sysfs_emit(page, "%u\n", h->driver_tags ? h->driver_tags->nr_tags : 0);
}

ssize_t nr_reserved_tags_show(::hctx *h, char *page)
{
	return sysfs_emit(page, "%u\n", h->driver_tags ? h->driver_tags->nr_reserved_tags : 0);
}

ssize_t cpu_list_show(::hctx *h, char *page)
{
	const size_t size = PAGE_SIZE - 1;
	size_t pos = 0;
	bool first = true;
	unsigned int cpu;
	for_each_cpu(cpu, &h->cpu_set) {
		int ret = snprintf(page + pos, size - pos, first ? "%u" : ", %u", cpu);
		if (ret < 0 || (size_t)ret >= size - pos)
			break;
		pos += (size_t)ret;
		first = false;
	}
	pos += (size_t)snprintf(page + pos, size + 1 - pos, "\n");
	return (ssize_t)pos;
}

hctx_sysfs_entry nr_tags_entry = {{"nr_tags", 0444}, nr_tags_show};
hctx_sysfs_entry nr_reserved_tags_entry = {{"nr_reserved_tags", 0444}, nr_reserved_tags_show};
hctx_sysfs_entry cpu_list_entry = {{"cpu_list", 0444}, cpu_list_show};

attribute *hctx_attrs[] = {&nr_tags_entry.attr, &nr_reserved_tags_entry.attr, &cpu_list_entry.attr, nullptr};
const attribute_group hctx_attr_group = {.attrs = hctx_attrs};
const attribute_group *hctx_attr_groups[] = {&hctx_attr_group, nullptr};

ssize_t hctx_attr_show(kobject *kobj, attribute *attr, char *page)
{
	hctx_sysfs_entry *entry = container_of(attr, hctx_sysfs_entry, attr);
	hctx_dir *d = container_of(kobj, hctx_dir, kobj);
	if (!entry->show)
		return -EIO;
	mutex_guard g(&d->h->queue->sysfs_lock);
	return entry->show(d->h, page);
}

const sysfs_ops hctx_sysfs_ops = {.show = hctx_attr_show};

void hctx_dir_release(kobject *kobj)
{
	kfree(container_of(kobj, hctx_dir, kobj));
}

const kobj_type hctx_ktype = {
	.release = hctx_dir_release,
	.sysfs_ops = &hctx_sysfs_ops,
	.default_groups = hctx_attr_groups,
};

void unregister_hctx(::hctx *h)
{
	hctx_dir *d = h->sysfs_dir ? container_of(h->sysfs_dir, hctx_dir, kobj) : nullptr;
	if (!d)
		return;
	for (kobject *&c : d->cpu_dirs) {
		if (c) {
			kobject_del(c);
			kobject_put(c);
			c = nullptr;
		}
	}
	h->sysfs_dir = nullptr;
	kobject_del(&d->kobj);
	kobject_put(&d->kobj);
}

int register_hctx(::hctx *h)
{
	request_queue *q = h->queue;
	if (!h->nr_sw_ctx)
		return 0;
	hctx_dir *d = (hctx_dir *)kzalloc(sizeof(*d), GFP_KERNEL);
	if (!d)
		return -ENOMEM;
	d->h = h;
	int ret = kobject_init_and_add(&d->kobj, &hctx_ktype, q->mq_kobj, "%u", h->index);
	if (ret) {
		kobject_put(&d->kobj);
		return ret;
	}
	h->sysfs_dir = &d->kobj;
	for (unsigned int i = 0; i < h->nr_sw_ctx; i++) {
		char name[16];
		unsigned int cpu = h->sw_ctxs[i]->cpu;
		snprintf(name, sizeof(name), "cpu%u", cpu);
		kobject *c = kobject_create_and_add(name, &d->kobj);
		if (!c) {
			unregister_hctx(h);
			return -ENOMEM;
		}
		d->cpu_dirs[cpu < NR_CPUS ? cpu : 0] = c;
	}
	return 0;
}

} // namespace

int blk_mq_sysfs_register(gendisk *disk)
{
	request_queue *q = disk->queue;
	q->mq_kobj = kobject_create_and_add("mq", &disk_to_dev(disk)->kobj);
	if (!q->mq_kobj)
		return -ENOMEM;
	kobject_uevent(q->mq_kobj, KOBJ_ADD);
	::hctx *h;
	unsigned int i;
	int ret = 0;
	queue_for_each_hw_ctx(q, h, i) {
		ret = register_hctx(h);
		if (ret)
			break;
	}
	if (ret) {
		queue_for_each_hw_ctx(q, h, i)
			unregister_hctx(h);
		kobject_uevent(q->mq_kobj, KOBJ_REMOVE);
		kobject_del(q->mq_kobj);
		kobject_put(q->mq_kobj);
		q->mq_kobj = nullptr;
		return ret;
	}
	q->mq_sysfs_ready = true;
	return 0;
}

void blk_mq_sysfs_unregister(gendisk *disk)
{
	request_queue *q = disk->queue;
	::hctx *h;
	unsigned int i;
	queue_for_each_hw_ctx(q, h, i)
		unregister_hctx(h);
	if (q->mq_kobj) {
		kobject_uevent(q->mq_kobj, KOBJ_REMOVE);
		kobject_del(q->mq_kobj);
		kobject_put(q->mq_kobj);
		q->mq_kobj = nullptr;
	}
	q->mq_sysfs_ready = false;
}

void blk_mq_sysfs_unregister_hctxs(request_queue *q)
{
	mutex_guard g(&q->sysfs_dir_lock);
	if (!q->mq_sysfs_ready)
		return;
	::hctx *h;
	unsigned int i;
	queue_for_each_hw_ctx(q, h, i)
		unregister_hctx(h);
}

int blk_mq_sysfs_register_hctxs(request_queue *q)
{
	mutex_guard g(&q->sysfs_dir_lock);
	if (!q->mq_sysfs_ready)
		return 0;
	::hctx *h;
	unsigned int i;
	queue_for_each_hw_ctx(q, h, i) {
		int ret = register_hctx(h);
		if (ret)
			return ret;
	}
	return 0;
}
