// The private side of a virtqueue, shared by the ring data path and the
// code that creates, resets and resizes queues.
#pragma once

#include <omvek/virtio_ring.h>
#include <omvek/mm.h>

struct device;

// The driver's record of one descriptor (split) or id slot (packed); also
// carries the free list. Only the driver writes it.
struct desc_extra {
	u64 addr;
	u32 len;
	u16 flags;
	u16 next;
};
using desc_extra_t = desc_extra;

// Indexed by head descriptor. in_len is the buffer's device-writable size:
// a used length above it is clamped.
struct split_desc_state {
	void *data;	// the token; non-null exactly while the head is in flight
	void *indir_desc;	// the indirect table, or the driver's context
	u32 in_len;
};

// Indexed by buffer id.
struct packed_desc_state {
	void *data;
	void *indir_desc;
	u16 num;	// ring slots the buffer occupies
	u16 last;	// last id slot of its chain
	u32 in_len;
};

struct split_ring_state {
	vring_t vring;
	u16 avail_flags_shadow;
	u16 avail_idx_shadow;
	split_desc_state *desc_state;
	desc_extra_t *desc_extra;
	u64 queue_dma_addr;
	u32 queue_size_in_bytes;
	u32 vring_align;
	bool may_reduce_num;
};

struct packed_ring_state {
	unsigned int num;
	vring_packed_desc *desc;
	vring_packed_desc_event *driver;
	vring_packed_desc_event *device;
	bool avail_wrap_counter;
	u16 avail_used_flags;
	u16 next_avail_idx;
	u16 event_flags_shadow;
	packed_desc_state *desc_state;
	desc_extra_t *desc_extra;
	u64 ring_dma_addr;
	u64 driver_event_dma_addr;
	u64 device_event_dma_addr;
	u32 ring_size_in_bytes;
	u32 event_size_in_bytes;
};

struct virtqueue_ring_state {
	virtqueue vq;
	bool packed_ring;
	bool use_dma_api;
	bool weak_barriers;
	bool broken;
	bool indirect;
	bool event;
	bool premapped;
	bool do_unmap;
	unsigned int free_head;
	unsigned int num_added;
	u16 last_used_idx;	// packed: bit 15 is the used wrap counter
	bool event_triggered;
	union {
		split_ring_state split;
		packed_ring_state packed;
	};
	bool (*notify)(virtqueue *vq);
	bool we_own_ring;
	device *dma_dev;
};

static inline unsigned long vring_offset_in_page(const void *p)
{
	return (unsigned long)p & (PAGE_SIZE - 1);
}

static inline virtqueue_ring_state *to_vvq(const virtqueue *vq)
{
	return container_of((virtqueue *)vq, virtqueue_ring_state, vq);
}
