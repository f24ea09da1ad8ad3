// Virtqueues: the split and packed ring formats, the data path on them
// (adding buffers, deciding on notifications, collecting used buffers,
// interrupt suppression, taking back unused buffers) and the broken state.
//
// The ring memory is shared with the device, which may write anything into
// it at any time. What the driver needs to take a buffer back - the chain of
// descriptors, their addresses, lengths and flags, the buffer's writable
// size - is therefore read only from the driver's own records (desc_extra
// and the per-buffer state); from the ring the driver reads only the used
// index, ids and lengths, and checks each of them before use.
#include <omvek/virtio_ring.h>
#include <omvek/virtio_config.h>
#include <omvek/bug.h>
#include <omvek/dma-mapping.h>
#include <omvek/errno.h>
#include <omvek/mm.h>
#include <omvek/printk.h>
#include <omvek/scatterlist.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/vmalloc.h>

#include "virtio_ring_state.h"

// --- Barriers ------------------------------------------------------------

// Orders the driver's ring writes against its later reads of the device's
// suppression fields. Both kinds are a full barrier on x86.
static inline void virtio_mb(bool weak_barriers)
{
	if (weak_barriers)
		smp_mb();
	else
		mb();
}

static inline void virtio_wmb(bool weak_barriers) { smp_wmb(); }
static inline void virtio_rmb(bool weak_barriers) { smp_rmb(); }

// A store that must be visible before the loads that follow it.
static inline void virtio_store_mb(bool weak_barriers, u16 *p, u16 v)
{
	if (weak_barriers) {
		(void)__atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
	} else {
		WRITE_ONCE(*p, v);
		mb();
	}
}

// --- DMA mapping --------------------------------------------------------------

static inline device *vring_dma_dev(const virtqueue_ring_state *vq) { return vq->dma_dev; }

// Device address of one scatterlist entry, or -ENOMEM when it cannot be
// mapped.
static int vring_map_one_sg(const virtqueue_ring_state *vq, scatterlist *sg, dma_data_direction dir,
			    u64 *addr)
{
	if (vq->premapped) {
		*addr = sg->bus_address;
		return 0;
	}
	if (!vq->use_dma_api) {
		*addr = page_to_phys(sg_page(sg)) + sg->offset;
		return 0;
	}
	dma_addr_t a = dma_map_page_attrs(vring_dma_dev(vq), sg_page(sg), sg->offset, sg->length, dir, 0);
	if (dma_mapping_error(vring_dma_dev(vq), a))
		return -ENOMEM;
	*addr = a;
	return 0;
}

static u64 vring_map_single(const virtqueue_ring_state *vq, void *cpu_addr, size_t size,
			    dma_data_direction dir)
{
	if (!vq->use_dma_api)
		return page_to_phys(virt_to_page(cpu_addr)) + vring_offset_in_page(cpu_addr);
	// A vmalloc address is not contiguous in physical memory.
	if (WARN_ONCE(is_vmalloc_addr(cpu_addr), "%s %s: rejecting DMA map of vmalloc memory\n",
		      dev_driver_string(&vq->vq.vdev->dev), dev_name(&vq->vq.vdev->dev)))
		return DMA_MAPPING_ERROR;
	return dma_map_page_attrs(vring_dma_dev(vq), virt_to_page(cpu_addr), vring_offset_in_page(cpu_addr), size,
				  dir, 0);
}

static inline bool vring_mapping_error(const virtqueue_ring_state *vq, u64 addr)
{
	return vq->use_dma_api && addr == DMA_MAPPING_ERROR;
}

// Undoes the mapping of one descriptor recorded in extra.
static void vring_unmap_extra(const virtqueue_ring_state *vq, const desc_extra *extra)
{
	u16 flags = extra->flags;
	dma_data_direction dir = (flags & VRING_DESC_F_WRITE) ? DMA_FROM_DEVICE : DMA_TO_DEVICE;
	if (flags & VRING_DESC_F_INDIRECT) {
		if (!vq->use_dma_api)
			return;
	} else if (!vq->do_unmap) {
		return;
	}
	dma_unmap_page_attrs(vring_dma_dev(vq), (dma_addr_t)extra->addr, extra->len, dir, 0);
}

static void vring_unmap_desc(const virtqueue_ring_state *vq, u64 addr, u32 len, u16 flags)
{
	if (!vq->do_unmap)
		return;
	dma_data_direction dir = (flags & VRING_DESC_F_WRITE) ? DMA_FROM_DEVICE : DMA_TO_DEVICE;
	dma_unmap_page_attrs(vring_dma_dev(vq), (dma_addr_t)addr, len, dir, 0);
}

// A table of total descriptors for one indirect buffer; null (the caller
// then goes direct) when it cannot be had or its size would overflow.
static void *alloc_indirect(unsigned int total, size_t entry_size, gfp_t gfp)
{
	if (total > (~(size_t)0) / entry_size)
		return nullptr;
	// The table is mapped from its kernel address, so never high memory.
	return kmalloc(total * entry_size, gfp & ~__GFP_HIGHMEM);
}

// --- Split rings: adding ---------------------------------------------------

static int virtqueue_add_split(virtqueue_ring_state *vq, scatterlist *sgs[], unsigned int total_sg,
			       unsigned int out_sgs, unsigned int in_sgs, void *data, void *ctx, gfp_t gfp)
{
	split_ring_state &sr = vq->split;
	BUG_ON(!data);
	BUG_ON(ctx && vq->indirect);
	if (unlikely(vq->broken))
		return -EIO;
	BUG_ON(total_sg == 0);

	unsigned int head = vq->free_head;
	vring_desc *table = nullptr;
	if (vq->indirect && total_sg > 1 && vq->vq.num_free) {
		table = (vring_desc *)alloc_indirect(total_sg, sizeof(vring_desc), gfp);
		if (table)
			for (unsigned int i = 0; i < total_sg; i++)
				table[i].next = (u16)(i + 1);
	}
	unsigned int descs_used;
	if (table) {
		descs_used = 1;
	} else {
		WARN_ON_ONCE(total_sg > sr.vring.num && !vq->indirect);
		descs_used = total_sg;
	}
	if (unlikely(vq->vq.num_free < descs_used)) {
		// Readable buffers waiting for the device: let it drain the ring.
		if (out_sgs)
			(void)vq->notify(&vq->vq);
		kfree(table);
		return -ENOSPC;
	}

	unsigned int i = table ? 0 : head, prev = i, mapped = 0;
	u32 in_len = 0;
	for (unsigned int n = 0; n < out_sgs + in_sgs; n++) {
		bool writable = n >= out_sgs;
		for (scatterlist *sg = sgs[n]; sg; sg = sg_next(sg)) {
			u64 addr;
			if (vring_map_one_sg(vq, sg, writable ? DMA_FROM_DEVICE : DMA_TO_DEVICE, &addr))
				goto unmap_release;
			u16 flags = VRING_DESC_F_NEXT | (writable ? VRING_DESC_F_WRITE : 0);
			if (writable)
				in_len += sg->length;
			vring_desc *d = table ? &table[i] : &sr.vring.desc[i];
			d->addr = addr;
			d->len = sg->length;
			d->flags = flags;
			prev = i;
			if (table) {
				i = table[i].next;
			} else {
				desc_extra &e = sr.desc_extra[i];
				e.addr = addr;
				e.len = sg->length;
				e.flags = flags;
				d->next = e.next;
				i = e.next;
			}
			mapped++;
		}
	}
	// The last descriptor ends the chain, in the ring and in our record.
	if (table) {
		table[prev].flags &= (u16)~VRING_DESC_F_NEXT;
	} else {
		sr.vring.desc[prev].flags &= (u16)~VRING_DESC_F_NEXT;
		sr.desc_extra[prev].flags &= (u16)~VRING_DESC_F_NEXT;
	}

	if (table) {
		u64 addr = vring_map_single(vq, table, total_sg * sizeof(vring_desc), DMA_TO_DEVICE);
		if (vring_mapping_error(vq, addr))
			goto unmap_release;
		desc_extra &e = sr.desc_extra[head];
		e.addr = addr;
		e.len = total_sg * (u32)sizeof(vring_desc);
		e.flags = VRING_DESC_F_INDIRECT;
		sr.vring.desc[head] = {addr, e.len, VRING_DESC_F_INDIRECT, e.next};
		vq->vq.num_free -= 1;
		vq->free_head = e.next;
	} else {
		vq->vq.num_free -= descs_used;
		vq->free_head = i;
	}

	sr.desc_state[head] = {data, table ? (void *)table : ctx, in_len};

	{
		unsigned int avail = sr.avail_idx_shadow & (sr.vring.num - 1);
		sr.vring.avail->ring[avail] = (u16)head;
		// The descriptors must be visible before the index that offers them.
		virtio_wmb(vq->weak_barriers);
		sr.avail_idx_shadow++;
		WRITE_ONCE(sr.vring.avail->idx, sr.avail_idx_shadow);
		vq->num_added++;
	}
	// The kick decision measures 16-bit distances: never let them wrap.
	if (unlikely(vq->num_added == 0xffff))
		(void)virtqueue_kick(&vq->vq);
	return 0;

unmap_release:
	{
		// Undo what was mapped, which is at most the descriptors written.
		unsigned int j = table ? 0 : head;
		for (unsigned int k = 0; k < mapped; k++) {
			if (table) {
				vring_unmap_desc(vq, table[j].addr, table[j].len, table[j].flags);
				j = table[j].next;
			} else {
				vring_unmap_extra(vq, &sr.desc_extra[j]);
				j = sr.desc_extra[j].next;
			}
		}
		kfree(table);
		return -ENOMEM;
	}
}

static bool virtqueue_kick_prepare_split(virtqueue_ring_state *vq)
{
	split_ring_state &sr = vq->split;
	// The new index must be visible before the device's suppression is read.
	virtio_mb(vq->weak_barriers);
	u16 old = (u16)(sr.avail_idx_shadow - vq->num_added);
	u16 new_idx = sr.avail_idx_shadow;
	vq->num_added = 0;
	if (vq->event)
		return vring_need_event(READ_ONCE(*vring_avail_event(&sr.vring)), new_idx, old);
	return !(READ_ONCE(sr.vring.used->flags) & VRING_USED_F_NO_NOTIFY);
}

// --- Split rings: taking buffers back ----------------------------------------

// Returns the chain at head to the free list, walking the driver's records.
static void detach_buf_split(virtqueue_ring_state *vq, unsigned int head, void **ctx)
{
	split_ring_state &sr = vq->split;
	split_desc_state &st = sr.desc_state[head];
	st.data = nullptr;

	unsigned int i = head, seen = 1;
	while ((sr.desc_extra[i].flags & VRING_DESC_F_NEXT) && seen < sr.vring.num) {
		vring_unmap_extra(vq, &sr.desc_extra[i]);
		i = sr.desc_extra[i].next;
		vq->vq.num_free++;
		seen++;
	}
	vring_unmap_extra(vq, &sr.desc_extra[i]);
	sr.desc_extra[i].next = (u16)vq->free_head;
	vq->free_head = head;
	vq->vq.num_free++;

	if (vq->indirect) {
		auto *table = (vring_desc *)st.indir_desc;
		if (!table)
			return;
		u32 len = sr.desc_extra[head].len;
		BUG_ON(!(sr.desc_extra[head].flags & VRING_DESC_F_INDIRECT));
		BUG_ON(len == 0 || len % sizeof(vring_desc));
		if (vq->do_unmap)
			for (unsigned int j = 0; j < len / sizeof(vring_desc); j++)
				vring_unmap_desc(vq, table[j].addr, table[j].len, table[j].flags);
		kfree(table);
		st.indir_desc = nullptr;
	} else if (ctx) {
		*ctx = st.indir_desc;
	}
}

static inline bool more_used_split(const virtqueue_ring_state *vq)
{
	return vq->last_used_idx != READ_ONCE(vq->split.vring.used->idx);
}

static void *virtqueue_get_buf_ctx_split(virtqueue_ring_state *vq, unsigned int *len, void **ctx)
{
	split_ring_state &sr = vq->split;
	if (unlikely(vq->broken))
		return nullptr;
	if (!more_used_split(vq))
		return nullptr;
	// Read the entry only after seeing the index that published it.
	virtio_rmb(vq->weak_barriers);

	unsigned int slot = vq->last_used_idx & (sr.vring.num - 1);
	u32 id = READ_ONCE(sr.vring.used->ring[slot].id);
	u32 used_len = READ_ONCE(sr.vring.used->ring[slot].len);
	if (unlikely(id >= sr.vring.num)) {
		pr_err("%s:id %u out of range\n", vq->vq.name, id);
		vq->broken = true;
		return nullptr;
	}
	void *ret = sr.desc_state[id].data;
	if (unlikely(!ret)) {
		pr_err("%s:id %u is not a head!\n", vq->vq.name, id);
		vq->broken = true;
		return nullptr;
	}
	// The device cannot have written more than the buffer holds.
	if (len)
		*len = min(used_len, sr.desc_state[id].in_len);

	detach_buf_split(vq, id, ctx);
	vq->last_used_idx++;
	if (!(sr.avail_flags_shadow & VRING_AVAIL_F_NO_INTERRUPT))
		virtio_store_mb(vq->weak_barriers, vring_used_event(&sr.vring), vq->last_used_idx);
	return ret;
}

// --- Split rings: interrupt control -----------------------------------------

static void virtqueue_disable_cb_split(virtqueue_ring_state *vq)
{
	split_ring_state &sr = vq->split;
	if (!(sr.avail_flags_shadow & VRING_AVAIL_F_NO_INTERRUPT)) {
		sr.avail_flags_shadow |= VRING_AVAIL_F_NO_INTERRUPT;
		// After an event-index interrupt the device stays quiet anyway.
		if (vq->event_triggered)
			return;
		if (vq->event)
			WRITE_ONCE(*vring_used_event(&sr.vring), 0);
		else
			WRITE_ONCE(sr.vring.avail->flags, sr.avail_flags_shadow);
	}
}

static unsigned int virtqueue_enable_cb_prepare_split(virtqueue_ring_state *vq)
{
	split_ring_state &sr = vq->split;
	if (vq->event_triggered)
		vq->event_triggered = false;
	if (sr.avail_flags_shadow & VRING_AVAIL_F_NO_INTERRUPT) {
		sr.avail_flags_shadow &= (u16)~VRING_AVAIL_F_NO_INTERRUPT;
		if (!vq->event)
			WRITE_ONCE(sr.vring.avail->flags, sr.avail_flags_shadow);
	}
	WRITE_ONCE(*vring_used_event(&sr.vring), vq->last_used_idx);
	return vq->last_used_idx;
}

static bool virtqueue_poll_split(virtqueue_ring_state *vq, unsigned int last_used_idx)
{
	return (u16)last_used_idx != READ_ONCE(vq->split.vring.used->idx);
}

static bool virtqueue_enable_cb_delayed_split(virtqueue_ring_state *vq)
{
	split_ring_state &sr = vq->split;
	if (vq->event_triggered)
		vq->event_triggered = false;
	if (sr.avail_flags_shadow & VRING_AVAIL_F_NO_INTERRUPT) {
		sr.avail_flags_shadow &= (u16)~VRING_AVAIL_F_NO_INTERRUPT;
		if (!vq->event)
			WRITE_ONCE(sr.vring.avail->flags, sr.avail_flags_shadow);
	}
	// Interrupt once about three quarters of the outstanding buffers are done.
	u16 bufs = (u16)(((u16)(sr.avail_idx_shadow - vq->last_used_idx) * 3) / 4);
	virtio_store_mb(vq->weak_barriers, vring_used_event(&sr.vring), (u16)(vq->last_used_idx + bufs));
	if (unlikely((u16)(READ_ONCE(sr.vring.used->idx) - vq->last_used_idx) > bufs))
		return false;
	return true;
}

static void *virtqueue_detach_unused_buf_split(virtqueue_ring_state *vq)
{
	split_ring_state &sr = vq->split;
	for (unsigned int i = 0; i < sr.vring.num; i++) {
		void *buf = sr.desc_state[i].data;
		if (!buf)
			continue;
		detach_buf_split(vq, i, nullptr);
		sr.avail_idx_shadow--;
		WRITE_ONCE(sr.vring.avail->idx, sr.avail_idx_shadow);
		return buf;
	}
	BUG_ON(vq->vq.num_free != sr.vring.num);
	return nullptr;
}

// --- Packed rings: adding ----------------------------------------------------

static inline u16 packed_flip_flags(u16 flags)
{
	return flags ^ (VRING_PACKED_DESC_F_AVAIL | VRING_PACKED_DESC_F_USED);
}

static int virtqueue_add_indirect_packed(virtqueue_ring_state *vq, scatterlist *sgs[], unsigned int total_sg,
					 unsigned int out_sgs, unsigned int in_sgs, void *data,
					 vring_packed_desc *table)
{
	packed_ring_state &pr = vq->packed;
	unsigned int head = pr.next_avail_idx;
	u16 id = (u16)vq->free_head;
	BUG_ON(id == pr.num);

	unsigned int i = 0;
	u32 in_len = 0;
	for (unsigned int n = 0; n < out_sgs + in_sgs; n++) {
		bool writable = n >= out_sgs;
		for (scatterlist *sg = sgs[n]; sg; sg = sg_next(sg)) {
			u64 addr;
			if (vring_map_one_sg(vq, sg, writable ? DMA_FROM_DEVICE : DMA_TO_DEVICE, &addr))
				goto unmap_release;
			table[i] = {addr, sg->length, 0, (u16)(writable ? VRING_DESC_F_WRITE : 0)};
			if (writable)
				in_len += sg->length;
			i++;
		}
	}
	{
		u64 addr = vring_map_single(vq, table, total_sg * sizeof(vring_packed_desc), DMA_TO_DEVICE);
		if (vring_mapping_error(vq, addr))
			goto unmap_release;
		u32 len = total_sg * (u32)sizeof(vring_packed_desc);
		pr.desc[head].addr = addr;
		pr.desc[head].len = len;
		pr.desc[head].id = id;
		desc_extra &e = pr.desc_extra[id];
		e.addr = addr;
		e.len = len;
		e.flags = (u16)(VRING_DESC_F_INDIRECT | pr.avail_used_flags);
		// The slot becomes the device's with its flags: write them last.
		virtio_wmb(vq->weak_barriers);
		WRITE_ONCE(pr.desc[head].flags, (u16)(VRING_DESC_F_INDIRECT | pr.avail_used_flags));
	}
	vq->vq.num_free -= 1;
	if (++head >= pr.num) {
		head = 0;
		pr.avail_wrap_counter ^= 1;
		pr.avail_used_flags = packed_flip_flags(pr.avail_used_flags);
	}
	pr.next_avail_idx = (u16)head;
	vq->free_head = pr.desc_extra[id].next;
	pr.desc_state[id] = {data, table, 1, id, in_len};
	vq->num_added += 1;
	return 0;

unmap_release:
	if (!vq->premapped)
		for (unsigned int j = 0; j < i; j++)
			vring_unmap_desc(vq, table[j].addr, table[j].len, table[j].flags);
	return -ENOMEM;
}

static int virtqueue_add_packed(virtqueue_ring_state *vq, scatterlist *sgs[], unsigned int total_sg,
				unsigned int out_sgs, unsigned int in_sgs, void *data, void *ctx, gfp_t gfp)
{
	packed_ring_state &pr = vq->packed;
	BUG_ON(!data);
	BUG_ON(ctx && vq->indirect);
	if (unlikely(vq->broken))
		return -EIO;
	BUG_ON(total_sg == 0);

	if (vq->indirect && total_sg > 1 && vq->vq.num_free) {
		auto *table = (vring_packed_desc *)alloc_indirect(total_sg, sizeof(vring_packed_desc), gfp);
		if (table) {
			if (virtqueue_add_indirect_packed(vq, sgs, total_sg, out_sgs, in_sgs, data, table) == 0)
				return 0;
			// Mapping the table failed: try the buffer direct.
			kfree(table);
		}
	}

	unsigned int head = pr.next_avail_idx;
	u16 avail_used_flags = pr.avail_used_flags;
	WARN_ON_ONCE(total_sg > pr.num && !vq->indirect);
	if (unlikely(vq->vq.num_free < total_sg))
		return -ENOSPC;

	u16 id = (u16)vq->free_head;
	BUG_ON(id == pr.num);
	unsigned int curr = id, prev = id, i = head, c = 0;
	u16 head_flags = 0;
	u32 in_len = 0;
	for (unsigned int n = 0; n < out_sgs + in_sgs; n++) {
		bool writable = n >= out_sgs;
		for (scatterlist *sg = sgs[n]; sg; sg = sg_next(sg)) {
			u64 addr;
			if (vring_map_one_sg(vq, sg, writable ? DMA_FROM_DEVICE : DMA_TO_DEVICE, &addr))
				goto unmap_release;
			u16 flags = (u16)(pr.avail_used_flags | (++c == total_sg ? 0 : VRING_DESC_F_NEXT) |
					  (writable ? VRING_DESC_F_WRITE : 0));
			if (writable)
				in_len += sg->length;
			pr.desc[i].addr = addr;
			pr.desc[i].len = sg->length;
			pr.desc[i].id = id;
			if (i == head)
				head_flags = flags;
			else
				pr.desc[i].flags = flags;
			// Recorded always: taking the buffer back follows these
			// records, never the ring.
			desc_extra &e = pr.desc_extra[curr];
			e.addr = addr;
			e.len = sg->length;
			e.flags = flags;
			prev = curr;
			curr = e.next;
			if (++i >= pr.num) {
				i = 0;
				pr.avail_used_flags = packed_flip_flags(pr.avail_used_flags);
			}
		}
	}
	if (i <= head)
		pr.avail_wrap_counter ^= 1;

	vq->vq.num_free -= total_sg;
	pr.next_avail_idx = (u16)i;
	vq->free_head = curr;
	pr.desc_state[id] = {data, ctx, (u16)total_sg, (u16)prev, in_len};

	// Publishing the head's flags hands the whole chain over at once.
	virtio_wmb(vq->weak_barriers);
	WRITE_ONCE(pr.desc[head].flags, head_flags);
	vq->num_added += total_sg;
	return 0;

unmap_release:
	pr.avail_used_flags = avail_used_flags;
	{
		unsigned int j = id;
		for (unsigned int k = 0; k < c; k++) {
			vring_unmap_extra(vq, &pr.desc_extra[j]);
			j = pr.desc_extra[j].next;
		}
	}
	return -EIO;
}

static bool virtqueue_kick_prepare_packed(virtqueue_ring_state *vq)
{
	packed_ring_state &pr = vq->packed;
	virtio_mb(vq->weak_barriers);
	u16 old = (u16)(pr.next_avail_idx - vq->num_added);
	u16 new_idx = pr.next_avail_idx;
	vq->num_added = 0;

	// One load, so that offset and flags belong together.
	u32 word = READ_ONCE(*(u32 *)pr.device);
	u16 off_wrap = (u16)word, flags = (u16)(word >> 16);
	if (flags != VRING_PACKED_EVENT_FLAG_DESC)
		return flags != VRING_PACKED_EVENT_FLAG_DISABLE;

	bool wrap_counter = off_wrap >> VRING_PACKED_EVENT_F_WRAP_CTR;
	u16 event_idx = off_wrap & (u16)~(1u << VRING_PACKED_EVENT_F_WRAP_CTR);
	if (wrap_counter != pr.avail_wrap_counter)
		event_idx = (u16)(event_idx - pr.num);
	return vring_need_event(event_idx, new_idx, old);
}

// --- Packed rings: taking buffers back ---------------------------------------

static void detach_buf_packed(virtqueue_ring_state *vq, unsigned int id, void **ctx)
{
	packed_ring_state &pr = vq->packed;
	packed_desc_state &st = pr.desc_state[id];
	st.data = nullptr;
	pr.desc_extra[st.last].next = (u16)vq->free_head;
	vq->free_head = id;
	vq->vq.num_free += st.num;

	if (vq->use_dma_api) {
		unsigned int curr = id;
		for (unsigned int i = 0; i < st.num; i++) {
			vring_unmap_extra(vq, &pr.desc_extra[curr]);
			curr = pr.desc_extra[curr].next;
		}
	}

	if (vq->indirect) {
		auto *table = (vring_packed_desc *)st.indir_desc;
		if (!table)
			return;
		if (vq->do_unmap) {
			u32 len = pr.desc_extra[id].len;
			for (unsigned int j = 0; j < len / sizeof(vring_packed_desc); j++)
				vring_unmap_desc(vq, table[j].addr, table[j].len, table[j].flags);
		}
		kfree(table);
		st.indir_desc = nullptr;
	} else if (ctx) {
		*ctx = st.indir_desc;
	}
}

static inline bool is_used_desc_packed(const virtqueue_ring_state *vq, u16 idx, bool used_wrap_counter)
{
	u16 flags = READ_ONCE(vq->packed.desc[idx].flags);
	bool avail = flags & VRING_PACKED_DESC_F_AVAIL;
	bool used = flags & VRING_PACKED_DESC_F_USED;
	return avail == used && used == used_wrap_counter;
}

static inline u16 packed_last_used(u16 last_used_idx) { return last_used_idx & 0x7fff; }
static inline bool packed_used_wrap_counter(u16 last_used_idx) { return last_used_idx >> 15; }

static inline bool more_used_packed(const virtqueue_ring_state *vq)
{
	return is_used_desc_packed(vq, packed_last_used(vq->last_used_idx),
				   packed_used_wrap_counter(vq->last_used_idx));
}

static void *virtqueue_get_buf_ctx_packed(virtqueue_ring_state *vq, unsigned int *len, void **ctx)
{
	packed_ring_state &pr = vq->packed;
	if (unlikely(vq->broken))
		return nullptr;
	if (!more_used_packed(vq))
		return nullptr;
	virtio_rmb(vq->weak_barriers);

	u16 last_used = packed_last_used(vq->last_used_idx);
	bool used_wrap_counter = packed_used_wrap_counter(vq->last_used_idx);
	u16 id = READ_ONCE(pr.desc[last_used].id);
	u32 used_len = READ_ONCE(pr.desc[last_used].len);
	if (unlikely(id >= pr.num)) {
		pr_err("%s:id %u out of range\n", vq->vq.name, id);
		vq->broken = true;
		return nullptr;
	}
	void *ret = pr.desc_state[id].data;
	if (unlikely(!ret)) {
		pr_err("%s:id %u is not a head!\n", vq->vq.name, id);
		vq->broken = true;
		return nullptr;
	}
	if (len)
		*len = min(used_len, pr.desc_state[id].in_len);

	unsigned int advance = pr.desc_state[id].num;
	detach_buf_packed(vq, id, ctx);

	unsigned int slot = last_used + advance;
	if (slot >= pr.num) {
		slot -= pr.num;
		used_wrap_counter ^= 1;
	}
	vq->last_used_idx = (u16)(slot | ((unsigned int)used_wrap_counter << 15));
	if (pr.event_flags_shadow == VRING_PACKED_EVENT_FLAG_DESC)
		virtio_store_mb(vq->weak_barriers, &pr.driver->off_wrap, vq->last_used_idx);
	return ret;
}

// --- Packed rings: interrupt control ----------------------------------------

static void virtqueue_disable_cb_packed(virtqueue_ring_state *vq)
{
	packed_ring_state &pr = vq->packed;
	if (pr.event_flags_shadow != VRING_PACKED_EVENT_FLAG_DISABLE) {
		pr.event_flags_shadow = VRING_PACKED_EVENT_FLAG_DISABLE;
		if (vq->event_triggered)
			return;
		WRITE_ONCE(pr.driver->flags, pr.event_flags_shadow);
	}
}

static unsigned int virtqueue_enable_cb_prepare_packed(virtqueue_ring_state *vq)
{
	packed_ring_state &pr = vq->packed;
	if (vq->event_triggered)
		vq->event_triggered = false;
	if (vq->event) {
		WRITE_ONCE(pr.driver->off_wrap, vq->last_used_idx);
		// The offset must be in place before the flags make it count.
		virtio_wmb(vq->weak_barriers);
	}
	if (pr.event_flags_shadow == VRING_PACKED_EVENT_FLAG_DISABLE) {
		pr.event_flags_shadow = vq->event ? VRING_PACKED_EVENT_FLAG_DESC : VRING_PACKED_EVENT_FLAG_ENABLE;
		WRITE_ONCE(pr.driver->flags, pr.event_flags_shadow);
	}
	return vq->last_used_idx;
}

static bool virtqueue_poll_packed(virtqueue_ring_state *vq, u16 off_wrap)
{
	return is_used_desc_packed(vq, packed_last_used(off_wrap), packed_used_wrap_counter(off_wrap));
}

static bool virtqueue_enable_cb_delayed_packed(virtqueue_ring_state *vq)
{
	packed_ring_state &pr = vq->packed;
	if (vq->event_triggered)
		vq->event_triggered = false;
	if (vq->event) {
		u16 bufs = (u16)((pr.num - vq->vq.num_free) * 3 / 4);
		bool wrap_counter = packed_used_wrap_counter(vq->last_used_idx);
		unsigned int used_idx = packed_last_used(vq->last_used_idx) + bufs;
		if (used_idx >= pr.num) {
			used_idx -= pr.num;
			wrap_counter ^= 1;
		}
		WRITE_ONCE(pr.driver->off_wrap, (u16)(used_idx | ((unsigned int)wrap_counter << 15)));
		virtio_wmb(vq->weak_barriers);
	}
	if (pr.event_flags_shadow == VRING_PACKED_EVENT_FLAG_DISABLE) {
		pr.event_flags_shadow = vq->event ? VRING_PACKED_EVENT_FLAG_DESC : VRING_PACKED_EVENT_FLAG_ENABLE;
		WRITE_ONCE(pr.driver->flags, pr.event_flags_shadow);
	}
	virtio_mb(vq->weak_barriers);
	return !more_used_packed(vq);
}

static void *virtqueue_detach_unused_buf_packed(virtqueue_ring_state *vq)
{
	packed_ring_state &pr = vq->packed;
	for (unsigned int i = 0; i < pr.num; i++) {
		void *buf = pr.desc_state[i].data;
		if (!buf)
			continue;
		detach_buf_packed(vq, i, nullptr);
		return buf;
	}
	BUG_ON(vq->vq.num_free != pr.num);
	return nullptr;
}

// --- The public operations ---------------------------------------------------

static int virtqueue_add(virtqueue *_vq, scatterlist *sgs[], unsigned int total_sg, unsigned int out_sgs,
			 unsigned int in_sgs, void *data, void *ctx, gfp_t gfp)
{
	virtqueue_ring_state *vq = to_vvq(_vq);
	return vq->packed_ring ? virtqueue_add_packed(vq, sgs, total_sg, out_sgs, in_sgs, data, ctx, gfp)
			       : virtqueue_add_split(vq, sgs, total_sg, out_sgs, in_sgs, data, ctx, gfp);
}

int virtqueue_add_sgs(virtqueue *vq, scatterlist *sgs[], unsigned int out_sgs, unsigned int in_sgs,
		      void *data, gfp_t gfp)
{
	unsigned int total_sg = 0;
	for (unsigned int i = 0; i < out_sgs + in_sgs; i++)
		for (scatterlist *sg = sgs[i]; sg; sg = sg_next(sg))
			total_sg++;
	return virtqueue_add(vq, sgs, total_sg, out_sgs, in_sgs, data, nullptr, gfp);
}

int virtqueue_add_outbuf(virtqueue *vq, scatterlist *sg, unsigned int num, void *data, gfp_t gfp)
{
	return virtqueue_add(vq, &sg, num, 1, 0, data, nullptr, gfp);
}

int virtqueue_add_inbuf(virtqueue *vq, scatterlist *sg, unsigned int num, void *data, gfp_t gfp)
{
	return virtqueue_add(vq, &sg, num, 0, 1, data, nullptr, gfp);
}

int virtqueue_add_inbuf_ctx(virtqueue *vq, scatterlist *sg, unsigned int num, void *data, void *ctx,
			    gfp_t gfp)
{
	return virtqueue_add(vq, &sg, num, 0, 1, data, ctx, gfp);
}

bool virtqueue_kick_prepare(virtqueue *_vq)
{
	virtqueue_ring_state *vq = to_vvq(_vq);
	return vq->packed_ring ? virtqueue_kick_prepare_packed(vq) : virtqueue_kick_prepare_split(vq);
}

bool virtqueue_notify(virtqueue *_vq)
{
	virtqueue_ring_state *vq = to_vvq(_vq);
	if (unlikely(vq->broken))
		return false;
	if (!vq->notify(_vq)) {
		vq->broken = true;
		return false;
	}
	return true;
}

bool virtqueue_kick(virtqueue *vq)
{
	if (virtqueue_kick_prepare(vq))
		return virtqueue_notify(vq);
	return true;
}

void *virtqueue_get_buf_ctx(virtqueue *_vq, unsigned int *len, void **ctx)
{
	virtqueue_ring_state *vq = to_vvq(_vq);
	return vq->packed_ring ? virtqueue_get_buf_ctx_packed(vq, len, ctx)
			       : virtqueue_get_buf_ctx_split(vq, len, ctx);
}

void *virtqueue_get_buf(virtqueue *vq, unsigned int *len) { return virtqueue_get_buf_ctx(vq, len, nullptr); }

void virtqueue_disable_cb(virtqueue *_vq)
{
	virtqueue_ring_state *vq = to_vvq(_vq);
	if (vq->packed_ring)
		virtqueue_disable_cb_packed(vq);
	else
		virtqueue_disable_cb_split(vq);
}

unsigned int virtqueue_enable_cb_prepare(virtqueue *_vq)
{
	virtqueue_ring_state *vq = to_vvq(_vq);
	return vq->packed_ring ? virtqueue_enable_cb_prepare_packed(vq) : virtqueue_enable_cb_prepare_split(vq);
}

bool virtqueue_poll(virtqueue *_vq, unsigned int last_used_idx)
{
	virtqueue_ring_state *vq = to_vvq(_vq);
	if (unlikely(vq->broken))
		return false;
	virtio_mb(vq->weak_barriers);
	return vq->packed_ring ? virtqueue_poll_packed(vq, (u16)last_used_idx)
			       : virtqueue_poll_split(vq, last_used_idx);
}

bool virtqueue_enable_cb(virtqueue *vq)
{
	unsigned int last_used_idx = virtqueue_enable_cb_prepare(vq);
	return !virtqueue_poll(vq, last_used_idx);
}

bool virtqueue_enable_cb_delayed(virtqueue *_vq)
{
	virtqueue_ring_state *vq = to_vvq(_vq);
	return vq->packed_ring ? virtqueue_enable_cb_delayed_packed(vq) : virtqueue_enable_cb_delayed_split(vq);
}

void *virtqueue_detach_unused_buf(virtqueue *_vq)
{
	virtqueue_ring_state *vq = to_vvq(_vq);
	return vq->packed_ring ? virtqueue_detach_unused_buf_packed(vq) : virtqueue_detach_unused_buf_split(vq);
}

static inline bool more_used(const virtqueue_ring_state *vq)
{
	return vq->packed_ring ? more_used_packed(vq) : more_used_split(vq);
}

irqreturn_t vring_interrupt(int irq, void *_vq)
{
	virtqueue_ring_state *vq = to_vvq((virtqueue *)_vq);
	if (!more_used(vq))
		return IRQ_UNHANDLED;
	if (unlikely(vq->broken))
		return IRQ_SERVED;
	// The device will not interrupt again until the event index moves, so
	// the suppression writes of disable_cb can be skipped.
	if (vq->event)
		WRITE_ONCE(vq->event_triggered, true);
	if (vq->vq.callback)
		vq->vq.callback(&vq->vq);
	return IRQ_SERVED;
}

bool virtqueue_is_broken(const virtqueue *vq) { return READ_ONCE(to_vvq(vq)->broken); }

void __virtqueue_break(virtqueue *vq) { WRITE_ONCE(to_vvq(vq)->broken, true); }
void __virtqueue_unbreak(virtqueue *vq) { WRITE_ONCE(to_vvq(vq)->broken, false); }

void virtio_break_device(virtio_device *dev)
{
	spin_lock(&dev->vqs_list_lock);
	virtqueue *vq;
	list_for_each_entry(vq, &dev->vqs, list)
		WRITE_ONCE(to_vvq(vq)->broken, true);
	spin_unlock(&dev->vqs_list_lock);
}

void __virtio_unbreak_device(virtio_device *dev)
{
	spin_lock(&dev->vqs_list_lock);
	virtqueue *vq;
	list_for_each_entry(vq, &dev->vqs, list)
		WRITE_ONCE(to_vvq(vq)->broken, false);
	spin_unlock(&dev->vqs_list_lock);
}

unsigned int virtqueue_get_vring_size(const virtqueue *_vq)
{
	const virtqueue_ring_state *vq = to_vvq(_vq);
	return vq->packed_ring ? vq->packed.num : vq->split.vring.num;
}
