// Virtqueue creation, deletion, per-queue reset and resize, the addresses a
// transport programs into the device, and the DMA services for drivers that
// map their own buffers.
#include <omvek/virtio_ring.h>
#include <omvek/virtio_config.h>
#include <omvek/bug.h>
#include <omvek/dma-mapping.h>
#include <omvek/errno.h>
#include <omvek/mm.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/vmalloc.h>

#include "virtio_ring_state.h"

// Whether buffers and ring memory go through the DMA mapping service: only
// for devices that reach memory through the platform's translation.
static bool vring_use_dma_api(const virtio_device *vdev)
{
	return __virtio_test_bit(vdev, VIRTIO_F_ACCESS_PLATFORM);
}

static void *vring_alloc_queue(const virtio_device *vdev, size_t size, u64 *dma_handle, gfp_t flag,
			       device *dma_dev)
{
	if (vring_use_dma_api(vdev)) {
		dma_addr_t a;
		void *p = dma_alloc_attrs(dma_dev, size, &a, flag,
					  (flag & __GFP_NOWARN) ? DMA_ATTR_NO_WARN : 0);
		if (p)
			*dma_handle = a;
		return p;
	}
	auto p = (void *)__get_free_pages(flag | __GFP_ZERO, (unsigned int)get_order(size));
	if (p)
		*dma_handle = page_to_phys(virt_to_page(p));
	return p;
}

static void vring_free_queue(const virtio_device *vdev, size_t size, void *queue, u64 dma_handle,
			     device *dma_dev)
{
	if (!queue)
		return;
	if (vring_use_dma_api(vdev))
		dma_free_attrs(dma_dev, size, queue, (dma_addr_t)dma_handle, 0);
	else
		free_pages((unsigned long)queue, (unsigned int)get_order(size));
}

static desc_extra *vring_alloc_desc_extra(unsigned int num)
{
	auto *extra = (desc_extra *)kmalloc_array(num, sizeof(desc_extra), GFP_KERNEL | __GFP_ZERO);
	if (!extra)
		return nullptr;
	for (unsigned int i = 0; i < num - 1; i++)
		extra[i].next = (u16)(i + 1);
	return extra;
}

// --- Split rings ---------------------------------------------------------------

// Ring memory for num entries, halving num while a multi-page ring cannot
// be had and the caller allows it. 0 or -ENOMEM.
static int vring_alloc_queue_split(split_ring_state *sr, virtio_device *vdev, u32 num, unsigned int vring_align,
				   bool may_reduce_num, device *dma_dev)
{
	if (num & (num - 1) || !num) {
		dev_warn(&vdev->dev, "Bad virtqueue length %u\n", num);
		return -EINVAL;
	}
	void *queue = nullptr;
	u64 dma_addr = 0;
	for (; num && vring_size(num, vring_align) > PAGE_SIZE; num /= 2) {
		queue = vring_alloc_queue(vdev, vring_size(num, vring_align), &dma_addr, GFP_KERNEL | __GFP_NOWARN,
					  dma_dev);
		if (queue)
			break;
		if (!may_reduce_num)
			return -ENOMEM;
	}
	if (!num)
		return -ENOMEM;
	if (!queue) {
		queue = vring_alloc_queue(vdev, vring_size(num, vring_align), &dma_addr, GFP_KERNEL, dma_dev);
		if (!queue)
			return -ENOMEM;
	}
	vring_init(&sr->vring, num, queue, vring_align);
	sr->queue_dma_addr = dma_addr;
	sr->queue_size_in_bytes = vring_size(num, vring_align);
	sr->vring_align = vring_align;
	sr->may_reduce_num = may_reduce_num;
	return 0;
}

static int vring_alloc_state_extra_split(split_ring_state *sr)
{
	unsigned int num = sr->vring.num;
	sr->desc_state = (split_desc_state *)kmalloc_array(num, sizeof(split_desc_state), GFP_KERNEL | __GFP_ZERO);
	sr->desc_extra = vring_alloc_desc_extra(num);
	if (!sr->desc_state || !sr->desc_extra) {
		kfree(sr->desc_state);
		kfree(sr->desc_extra);
		sr->desc_state = nullptr;
		sr->desc_extra = nullptr;
		return -ENOMEM;
	}
	return 0;
}

// The driver side of a fresh or reset split ring; without a callback the
// device is asked not to interrupt.
static void virtqueue_vring_init_split(split_ring_state *sr, virtqueue_ring_state *vq)
{
	sr->avail_idx_shadow = 0;
	sr->avail_flags_shadow = 0;
	if (!vq->vq.callback) {
		sr->avail_flags_shadow |= VRING_AVAIL_F_NO_INTERRUPT;
		if (!vq->event)
			sr->vring.avail->flags = sr->avail_flags_shadow;
	}
}

static void virtqueue_init(virtqueue_ring_state *vq, u32 num)
{
	vq->vq.num_free = num;
	vq->last_used_idx = vq->packed_ring ? 0x8000 : 0;
	vq->event_triggered = false;
	vq->num_added = 0;
	vq->free_head = 0;
}

static void virtqueue_reinit_split(virtqueue_ring_state *vq)
{
	split_ring_state &sr = vq->split;
	unsigned int num = sr.vring.num;
	sr.vring.avail->flags = 0;
	sr.vring.avail->idx = 0;
	*vring_used_event(&sr.vring) = 0;
	sr.vring.used->flags = 0;
	sr.vring.used->idx = 0;
	*vring_avail_event(&sr.vring) = 0;
	// The recycle left every descriptor on the free list; keep its order.
	unsigned int free_head = vq->free_head;
	virtqueue_init(vq, num);
	vq->free_head = free_head;
	virtqueue_vring_init_split(&sr, vq);
}

static virtqueue_ring_state *virtqueue_alloc_record(unsigned int index, virtio_device *vdev, bool weak_barriers,
						    bool context, bool (*notify)(virtqueue *),
						    void (*callback)(virtqueue *), const char *name, device *dma_dev,
						    bool packed)
{
	auto *vq = (virtqueue_ring_state *)kzalloc(sizeof(virtqueue_ring_state), GFP_KERNEL);
	if (!vq)
		return nullptr;
	vq->packed_ring = packed;
	vq->vq.callback = callback;
	vq->vq.vdev = vdev;
	vq->vq.name = name;
	vq->vq.index = index;
	vq->vq.reset = false;
	vq->we_own_ring = false;
	vq->notify = notify;
	vq->weak_barriers = weak_barriers;
	vq->broken = false;
	vq->dma_dev = dma_dev;
	vq->use_dma_api = vring_use_dma_api(vdev);
	vq->premapped = false;
	vq->do_unmap = vq->use_dma_api;
	vq->indirect = __virtio_test_bit(vdev, VIRTIO_RING_F_INDIRECT_DESC) && !context;
	vq->event = __virtio_test_bit(vdev, VIRTIO_RING_F_EVENT_IDX);
	if (__virtio_test_bit(vdev, VIRTIO_F_ORDER_PLATFORM))
		vq->weak_barriers = false;
	return vq;
}

static void virtqueue_link(virtqueue_ring_state *vq)
{
	virtio_device *vdev = vq->vq.vdev;
	spin_lock(&vdev->vqs_list_lock);
	list_add_tail(&vq->vq.list, &vdev->vqs);
	spin_unlock(&vdev->vqs_list_lock);
}

static virtqueue *new_virtqueue_split(unsigned int index, split_ring_state *sr, virtio_device *vdev,
				      bool weak_barriers, bool context, bool (*notify)(virtqueue *),
				      void (*callback)(virtqueue *), const char *name, device *dma_dev)
{
	if (__virtio_test_bit(vdev, VIRTIO_F_RING_PACKED))
		return nullptr;
	virtqueue_ring_state *vq =
		virtqueue_alloc_record(index, vdev, weak_barriers, context, notify, callback, name, dma_dev, false);
	if (!vq)
		return nullptr;
	vq->split = *sr;
	if (vring_alloc_state_extra_split(&vq->split)) {
		kfree(vq);
		return nullptr;
	}
	virtqueue_vring_init_split(&vq->split, vq);
	virtqueue_init(vq, vq->split.vring.num);
	virtqueue_link(vq);
	return &vq->vq;
}

virtqueue *__vring_new_virtqueue(unsigned int index, vring *vr, virtio_device *vdev, bool weak_barriers,
				 bool context, bool (*notify)(virtqueue *), void (*callback)(virtqueue *),
				 const char *name, device *dma_dev)
{
	split_ring_state sr = {};
	sr.vring = *vr;
	return new_virtqueue_split(index, &sr, vdev, weak_barriers, context, notify, callback, name, dma_dev);
}

virtqueue *vring_new_virtqueue(unsigned int index, unsigned int num, unsigned int vring_align,
			       virtio_device *vdev, bool weak_barriers, bool context, void *pages,
			       bool (*notify)(virtqueue *), void (*callback)(virtqueue *), const char *name)
{
	if (__virtio_test_bit(vdev, VIRTIO_F_RING_PACKED))
		return nullptr;
	if (!num || num & (num - 1))
		return nullptr;
	split_ring_state sr = {};
	vring_init(&sr.vring, num, pages, vring_align);
	return new_virtqueue_split(index, &sr, vdev, weak_barriers, context, notify, callback, name,
				   vdev->dev.parent);
}

static virtqueue *vring_create_virtqueue_split(unsigned int index, unsigned int num, unsigned int vring_align,
					       virtio_device *vdev, bool weak_barriers, bool may_reduce_num,
					       bool context, bool (*notify)(virtqueue *),
					       void (*callback)(virtqueue *), const char *name, device *dma_dev)
{
	split_ring_state sr = {};
	if (vring_alloc_queue_split(&sr, vdev, num, vring_align, may_reduce_num, dma_dev))
		return nullptr;
	virtqueue *vq = new_virtqueue_split(index, &sr, vdev, weak_barriers, context, notify, callback, name,
					    dma_dev);
	if (!vq) {
		vring_free_queue(vdev, sr.queue_size_in_bytes, sr.vring.desc, sr.queue_dma_addr, dma_dev);
		return nullptr;
	}
	to_vvq(vq)->we_own_ring = true;
	return vq;
}

// --- Packed rings ----------------------------------------------------------------

static void vring_free_packed(packed_ring_state *pr, const virtio_device *vdev, device *dma_dev)
{
	vring_free_queue(vdev, pr->ring_size_in_bytes, pr->desc, pr->ring_dma_addr, dma_dev);
	vring_free_queue(vdev, pr->event_size_in_bytes, pr->driver, pr->driver_event_dma_addr, dma_dev);
	vring_free_queue(vdev, pr->event_size_in_bytes, pr->device, pr->device_event_dma_addr, dma_dev);
	kfree(pr->desc_state);
	kfree(pr->desc_extra);
}

static int vring_alloc_queue_packed(packed_ring_state *pr, virtio_device *vdev, u32 num, device *dma_dev)
{
	*pr = {};
	if (!num || num > 0x8000)
		return -ENOMEM;	// slot numbers must fit below the wrap bit
	pr->ring_size_in_bytes = num * (u32)sizeof(vring_packed_desc);
	pr->event_size_in_bytes = sizeof(vring_packed_desc_event);
	pr->num = num;
	pr->desc = (vring_packed_desc *)vring_alloc_queue(vdev, pr->ring_size_in_bytes, &pr->ring_dma_addr,
							  GFP_KERNEL | __GFP_NOWARN, dma_dev);
	pr->driver = (vring_packed_desc_event *)vring_alloc_queue(vdev, pr->event_size_in_bytes,
								  &pr->driver_event_dma_addr,
								  GFP_KERNEL | __GFP_NOWARN, dma_dev);
	pr->device = (vring_packed_desc_event *)vring_alloc_queue(vdev, pr->event_size_in_bytes,
								  &pr->device_event_dma_addr,
								  GFP_KERNEL | __GFP_NOWARN, dma_dev);
	if (!pr->desc || !pr->driver || !pr->device) {
		vring_free_packed(pr, vdev, dma_dev);
		*pr = {};
		return -ENOMEM;
	}
	return 0;
}

static int vring_alloc_state_extra_packed(packed_ring_state *pr)
{
	pr->desc_state = (packed_desc_state *)kmalloc_array(pr->num, sizeof(packed_desc_state),
							    GFP_KERNEL | __GFP_ZERO);
	pr->desc_extra = vring_alloc_desc_extra(pr->num);
	if (!pr->desc_state || !pr->desc_extra) {
		kfree(pr->desc_state);
		kfree(pr->desc_extra);
		pr->desc_state = nullptr;
		pr->desc_extra = nullptr;
		return -ENOMEM;
	}
	return 0;
}

static void virtqueue_vring_init_packed(packed_ring_state *pr, virtqueue_ring_state *vq)
{
	pr->next_avail_idx = 0;
	pr->avail_wrap_counter = 1;
	pr->avail_used_flags = VRING_PACKED_DESC_F_AVAIL;
	pr->event_flags_shadow = VRING_PACKED_EVENT_FLAG_ENABLE;
	if (!vq->vq.callback) {
		pr->event_flags_shadow = VRING_PACKED_EVENT_FLAG_DISABLE;
		pr->driver->flags = pr->event_flags_shadow;
	}
}

static void virtqueue_reinit_packed(virtqueue_ring_state *vq)
{
	packed_ring_state &pr = vq->packed;
	memset(pr.device, 0, pr.event_size_in_bytes);
	memset(pr.driver, 0, pr.event_size_in_bytes);
	memset(pr.desc, 0, pr.ring_size_in_bytes);
	virtqueue_init(vq, pr.num);
	virtqueue_vring_init_packed(&pr, vq);
}

static virtqueue *vring_create_virtqueue_packed(unsigned int index, unsigned int num, virtio_device *vdev,
						bool weak_barriers, bool context, bool (*notify)(virtqueue *),
						void (*callback)(virtqueue *), const char *name, device *dma_dev)
{
	packed_ring_state pr;
	if (vring_alloc_queue_packed(&pr, vdev, num, dma_dev))
		return nullptr;
	virtqueue_ring_state *vq =
		virtqueue_alloc_record(index, vdev, weak_barriers, context, notify, callback, name, dma_dev, true);
	if (!vq || vring_alloc_state_extra_packed(&pr)) {
		kfree(vq);
		vring_free_packed(&pr, vdev, dma_dev);
		return nullptr;
	}
	vq->packed = pr;
	vq->we_own_ring = true;
	virtqueue_vring_init_packed(&vq->packed, vq);
	virtqueue_init(vq, num);
	virtqueue_link(vq);
	return &vq->vq;
}

// --- Creation and deletion -------------------------------------------------------

virtqueue *vring_create_virtqueue_dma(unsigned int index, unsigned int num, unsigned int vring_align,
				      virtio_device *vdev, bool weak_barriers, bool may_reduce_num, bool context,
				      bool (*notify)(virtqueue *), void (*callback)(virtqueue *), const char *name,
				      device *dma_dev)
{
	if (__virtio_test_bit(vdev, VIRTIO_F_RING_PACKED))
		return vring_create_virtqueue_packed(index, num, vdev, weak_barriers, context, notify, callback,
						     name, dma_dev);
	return vring_create_virtqueue_split(index, num, vring_align, vdev, weak_barriers, may_reduce_num,
					    context, notify, callback, name, dma_dev);
}

virtqueue *vring_create_virtqueue(unsigned int index, unsigned int num, unsigned int vring_align,
				  virtio_device *vdev, bool weak_barriers, bool may_reduce_num, bool context,
				  bool (*notify)(virtqueue *), void (*callback)(virtqueue *), const char *name)
{
	return vring_create_virtqueue_dma(index, num, vring_align, vdev, weak_barriers, may_reduce_num, context,
					  notify, callback, name, vdev->dev.parent);
}

static void vring_free(virtqueue_ring_state *vq)
{
	if (vq->packed_ring) {
		if (vq->we_own_ring)
			vring_free_packed(&vq->packed, vq->vq.vdev, vq->dma_dev);
		return;
	}
	if (vq->we_own_ring)
		vring_free_queue(vq->vq.vdev, vq->split.queue_size_in_bytes, vq->split.vring.desc,
				 vq->split.queue_dma_addr, vq->dma_dev);
	kfree(vq->split.desc_state);
	kfree(vq->split.desc_extra);
}

void vring_del_virtqueue(virtqueue *_vq)
{
	virtqueue_ring_state *vq = to_vvq(_vq);
	virtio_device *vdev = vq->vq.vdev;
	spin_lock(&vdev->vqs_list_lock);
	list_del(&_vq->list);
	spin_unlock(&vdev->vqs_list_lock);
	vring_free(vq);
	kfree(vq);
}

// --- Reset and resize ------------------------------------------------------------

static int virtqueue_disable_and_recycle(virtqueue *_vq, void (*recycle)(virtqueue *vq, void *buf))
{
	virtqueue_ring_state *vq = to_vvq(_vq);
	virtio_device *vdev = vq->vq.vdev;
	if (!vq->we_own_ring)
		return -EPERM;
	if (!vdev->config->disable_vq_and_reset || !vdev->config->enable_vq_after_reset)
		return -ENOENT;
	int err = vdev->config->disable_vq_and_reset(_vq);
	if (err)
		return err;
	void *buf;
	while ((buf = virtqueue_detach_unused_buf(_vq)) != nullptr)
		recycle(_vq, buf);
	return 0;
}

static int virtqueue_enable_after_reset(virtqueue *_vq)
{
	virtio_device *vdev = _vq->vdev;
	if (vdev->config->enable_vq_after_reset(_vq))
		return -EBUSY;
	return 0;
}

int virtqueue_reset(virtqueue *_vq, void (*recycle)(virtqueue *vq, void *buf))
{
	virtqueue_ring_state *vq = to_vvq(_vq);
	int err = virtqueue_disable_and_recycle(_vq, recycle);
	if (err)
		return err;
	if (vq->packed_ring)
		virtqueue_reinit_packed(vq);
	else
		virtqueue_reinit_split(vq);
	return virtqueue_enable_after_reset(_vq);
}

static int virtqueue_resize_split(virtqueue_ring_state *vq, u32 num)
{
	virtio_device *vdev = vq->vq.vdev;
	split_ring_state sr = {};
	int err = vring_alloc_queue_split(&sr, vdev, num, vq->split.vring_align, vq->split.may_reduce_num,
					  vq->dma_dev);
	if (!err) {
		err = vring_alloc_state_extra_split(&sr);
		if (err)
			vring_free_queue(vdev, sr.queue_size_in_bytes, sr.vring.desc, sr.queue_dma_addr, vq->dma_dev);
	}
	if (err) {
		virtqueue_reinit_split(vq);
		return -ENOMEM;
	}
	vring_free(vq);
	vq->split = sr;
	virtqueue_vring_init_split(&vq->split, vq);
	virtqueue_init(vq, vq->split.vring.num);
	return 0;
}

static int virtqueue_resize_packed(virtqueue_ring_state *vq, u32 num)
{
	virtio_device *vdev = vq->vq.vdev;
	packed_ring_state pr;
	int err = vring_alloc_queue_packed(&pr, vdev, num, vq->dma_dev);
	if (!err) {
		err = vring_alloc_state_extra_packed(&pr);
		if (err)
			vring_free_packed(&pr, vdev, vq->dma_dev);
	}
	if (err) {
		virtqueue_reinit_packed(vq);
		return -ENOMEM;
	}
	vring_free(vq);
	vq->packed = pr;
	virtqueue_vring_init_packed(&vq->packed, vq);
	virtqueue_init(vq, num);
	return 0;
}

int virtqueue_resize(virtqueue *_vq, u32 num, void (*recycle)(virtqueue *vq, void *buf))
{
	virtqueue_ring_state *vq = to_vvq(_vq);
	if (num > vq->vq.num_max)
		return -E2BIG;
	if (!num)
		return -EINVAL;
	if (virtqueue_get_vring_size(_vq) == num)
		return 0;
	int err = virtqueue_disable_and_recycle(_vq, recycle);
	if (err)
		return err;
	err = vq->packed_ring ? virtqueue_resize_packed(vq, num) : virtqueue_resize_split(vq, num);
	int enable = virtqueue_enable_after_reset(_vq);
	return enable ? enable : err;
}

// --- Addresses for the transport --------------------------------------------------

u64 virtqueue_get_desc_addr(const virtqueue *_vq)
{
	const virtqueue_ring_state *vq = to_vvq(_vq);
	BUG_ON(!vq->we_own_ring);
	return vq->packed_ring ? vq->packed.ring_dma_addr : vq->split.queue_dma_addr;
}

u64 virtqueue_get_avail_addr(const virtqueue *_vq)
{
	const virtqueue_ring_state *vq = to_vvq(_vq);
	BUG_ON(!vq->we_own_ring);
	if (vq->packed_ring)
		return vq->packed.driver_event_dma_addr;
	return vq->split.queue_dma_addr + (u64)((char *)vq->split.vring.avail - (char *)vq->split.vring.desc);
}

u64 virtqueue_get_used_addr(const virtqueue *_vq)
{
	const virtqueue_ring_state *vq = to_vvq(_vq);
	BUG_ON(!vq->we_own_ring);
	if (vq->packed_ring)
		return vq->packed.device_event_dma_addr;
	return vq->split.queue_dma_addr + (u64)((char *)vq->split.vring.used - (char *)vq->split.vring.desc);
}

const vring *virtqueue_get_vring(const virtqueue *vq) { return &to_vvq(vq)->split.vring; }

u32 vring_notification_data(virtqueue *_vq)
{
	virtqueue_ring_state *vq = to_vvq(_vq);
	u16 next = vq->packed_ring ? (u16)(vq->packed.next_avail_idx |
					    ((unsigned int)vq->packed.avail_wrap_counter << 15))
				   : vq->split.avail_idx_shadow;
	return (u32)next << 16 | (_vq->index & 0xffff);
}

size_t virtio_max_dma_size(const virtio_device *vdev)
{
	if (vring_use_dma_api(vdev))
		return dma_max_mapping_size(vdev->dev.parent);
	return 0xffffffffu;
}

// --- Drivers that map their own buffers ----------------------------------------

int virtqueue_set_dma_premapped(virtqueue *_vq)
{
	virtqueue_ring_state *vq = to_vvq(_vq);
	if (vq->vq.num_free != virtqueue_get_vring_size(_vq) || !vq->use_dma_api)
		return -EINVAL;
	vq->premapped = true;
	vq->do_unmap = false;
	return 0;
}

device *virtqueue_dma_dev(virtqueue *_vq)
{
	virtqueue_ring_state *vq = to_vvq(_vq);
	return vq->use_dma_api ? vq->dma_dev : nullptr;
}

u64 virtqueue_dma_map_single_attrs(virtqueue *_vq, void *ptr, size_t size, int dir, unsigned long attrs)
{
	virtqueue_ring_state *vq = to_vvq(_vq);
	if (!vq->use_dma_api)
		return page_to_phys(virt_to_page(ptr)) + vring_offset_in_page(ptr);
	if (WARN_ONCE(is_vmalloc_addr(ptr), "%s %s: rejecting DMA map of vmalloc memory\n",
		      dev_driver_string(&_vq->vdev->dev), dev_name(&_vq->vdev->dev)))
		return DMA_MAPPING_ERROR;
	return dma_map_page_attrs(vq->dma_dev, virt_to_page(ptr), vring_offset_in_page(ptr), size,
				  (dma_data_direction)dir, attrs);
}

void virtqueue_dma_unmap_single_attrs(virtqueue *_vq, u64 addr, size_t size, int dir, unsigned long attrs)
{
	virtqueue_ring_state *vq = to_vvq(_vq);
	if (vq->use_dma_api)
		dma_unmap_page_attrs(vq->dma_dev, (dma_addr_t)addr, size, (dma_data_direction)dir, attrs);
}

int virtqueue_dma_mapping_error(virtqueue *_vq, u64 addr)
{
	virtqueue_ring_state *vq = to_vvq(_vq);
	if (!vq->use_dma_api)
		return 0;
	return addr == DMA_MAPPING_ERROR ? -ENOMEM : 0;
}

bool virtqueue_dma_need_sync(virtqueue *_vq, u64 addr)
{
	virtqueue_ring_state *vq = to_vvq(_vq);
	return vq->use_dma_api && dma_need_sync(vq->dma_dev, (dma_addr_t)addr);
}

void virtqueue_dma_sync_single_range_for_cpu(virtqueue *_vq, u64 addr, unsigned long offset, size_t size,
					     int dir)
{
	virtqueue_ring_state *vq = to_vvq(_vq);
	if (vq->use_dma_api)
		dma_sync_single_for_cpu(vq->dma_dev, (dma_addr_t)(addr + offset), size, (dma_data_direction)dir);
}

void virtqueue_dma_sync_single_range_for_device(virtqueue *_vq, u64 addr, unsigned long offset, size_t size,
						int dir)
{
	virtqueue_ring_state *vq = to_vvq(_vq);
	if (vq->use_dma_api)
		dma_sync_single_for_device(vq->dma_dev, (dma_addr_t)(addr + offset), size,
					   (dma_data_direction)dir);
}
