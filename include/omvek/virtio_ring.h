// Virtqueue ring formats, little-endian as the device reads them, and the
// operations transports use to create, address and delete queues.
#pragma once

#include <omvek/types.h>
#include <omvek/virtio.h>

// Split ring descriptor flags.
#define VRING_DESC_F_NEXT 0x1
#define VRING_DESC_F_WRITE 0x2	// device-writable
#define VRING_DESC_F_INDIRECT 0x4
// Packed ring descriptor flags.
#define VRING_PACKED_DESC_F_AVAIL 0x80
#define VRING_PACKED_DESC_F_USED 0x8000

#define VRING_AVAIL_F_NO_INTERRUPT 0x1
#define VRING_USED_F_NO_NOTIFY 0x1

// Flags of a packed ring's event suppression area.
#define VRING_PACKED_EVENT_FLAG_ENABLE 0x0
#define VRING_PACKED_EVENT_FLAG_DISABLE 0x1
#define VRING_PACKED_EVENT_FLAG_DESC 0x2
#define VRING_PACKED_EVENT_F_WRAP_CTR 15

struct vring_desc {
	u64 addr;
	u32 len;
	u16 flags;
	u16 next;
};
static_assert(sizeof(vring_desc) == 16);

struct vring_avail {
	u16 flags;
	u16 idx;
	u16 ring[];	// num entries, then used_event
};
static_assert(sizeof(vring_avail) == 4);

struct vring_used_elem {
	u32 id;
	u32 len;
};
static_assert(sizeof(vring_used_elem) == 8);

struct vring_used {
	u16 flags;
	u16 idx;
	vring_used_elem ring[];	// num entries, then avail_event
} __attribute__((aligned(4)));
static_assert(sizeof(vring_used) == 4);

// A split ring laid out in memory.
struct vring {
	unsigned int num;
	vring_desc *desc;
	vring_avail *avail;
	vring_used *used;
};

struct vring_packed_desc_event {
	u16 off_wrap;
	u16 flags;
};
static_assert(sizeof(vring_packed_desc_event) == 4);

struct vring_packed_desc {
	u64 addr;
	u32 len;
	u16 id;
	u16 flags;
};
static_assert(sizeof(vring_packed_desc) == 16);

using vring_t = vring;

static inline u16 *vring_used_event(const vring *vr) { return &vr->avail->ring[vr->num]; }
static inline u16 *vring_avail_event(const vring *vr) { return (u16 *)&vr->used->ring[vr->num]; }

static inline void vring_init(vring *vr, unsigned int num, void *p, unsigned long align)
{
	vr->num = num;
	vr->desc = (vring_desc *)p;
	vr->avail = (vring_avail *)((char *)p + num * sizeof(vring_desc));
	vr->used = (vring_used *)(((unsigned long)&vr->avail->ring[num] + sizeof(u16) + align - 1) & ~(align - 1));
}

static inline unsigned int vring_size(unsigned int num, unsigned long align)
{
	return (unsigned int)(((sizeof(vring_desc) * num + sizeof(u16) * (3 + num) + align - 1) & ~(align - 1)) +
			      sizeof(u16) * 3 + sizeof(vring_used_elem) * num);
}

// Whether moving the index from old to new_idx crossed the event index:
// the distances are 16-bit, so at most 65535 entries may lie between them.
static inline bool vring_need_event(u16 event_idx, u16 new_idx, u16 old)
{
	return (u16)(new_idx - event_idx - 1) < (u16)(new_idx - old);
}

struct device;

// Queue creation for transports; null on failure. The ring is packed when
// feature 34 was negotiated.
virtqueue *vring_create_virtqueue(unsigned int index, unsigned int num, unsigned int vring_align,
				  virtio_device *vdev, bool weak_barriers, bool may_reduce_num, bool ctx,
				  bool (*notify)(virtqueue *vq), void (*callback)(virtqueue *vq),
				  const char *name);
virtqueue *vring_create_virtqueue_dma(unsigned int index, unsigned int num, unsigned int vring_align,
				      virtio_device *vdev, bool weak_barriers, bool may_reduce_num, bool ctx,
				      bool (*notify)(virtqueue *vq), void (*callback)(virtqueue *vq),
				      const char *name, device *dma_dev);
// A split queue in the caller's memory, which the queue never frees.
virtqueue *vring_new_virtqueue(unsigned int index, unsigned int num, unsigned int vring_align,
			       virtio_device *vdev, bool weak_barriers, bool ctx, void *pages,
			       bool (*notify)(virtqueue *vq), void (*callback)(virtqueue *vq),
			       const char *name);
virtqueue *__vring_new_virtqueue(unsigned int index, vring *vr, virtio_device *vdev, bool weak_barriers,
				 bool ctx, bool (*notify)(virtqueue *vq), void (*callback)(virtqueue *vq),
				 const char *name, device *dma_dev);
void vring_del_virtqueue(virtqueue *vq);

const vring *virtqueue_get_vring(const virtqueue *vq);
// The value written to the notification area when feature 38 is in force.
u32 vring_notification_data(virtqueue *vq);
