// Host tests of the virtqueue rings against a device written here, which
// consumes what the driver offers in the ring memory and can misbehave on
// request: the event-index rule, the self-kick before 16-bit distances wrap,
// used entries with bad ids or lengths, a device that rewrites descriptor
// links, packed rings over several wraps, interrupt suppression, and queue
// reset and resize handing back every outstanding token.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "drivers/virtio/virtio_ring.cc"
#include "drivers/virtio/virtio_ring_setup.cc"
#include "host_pages.h"
#include "host_support.h"

// The driver core's message functions, for the ring code's few device messages.
void _dev_warn(const device *, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vprintk(fmt, ap);
	va_end(ap);
}
const char *dev_driver_string(const device *) { return "virtio"; }

// The DMA service for devices that negotiate platform translation: the
// identity of physical memory, with a count of live streaming mappings and
// a failure on request.
namespace {
long live_maps;
long map_fail_countdown = -1;	// the mapping this many from now fails
unsigned long maps_done;
} // namespace

void *dma_alloc_attrs(device *, size_t size, dma_addr_t *handle, gfp_t gfp, unsigned long)
{
	auto p = (void *)__get_free_pages(gfp | __GFP_ZERO, (unsigned int)get_order(size));
	if (p)
		*handle = (dma_addr_t)__pa(p);
	return p;
}
void dma_free_attrs(device *, size_t size, void *p, dma_addr_t, unsigned long)
{
	free_pages((unsigned long)p, (unsigned int)get_order(size));
}
dma_addr_t dma_map_page_attrs(device *, page *pg, size_t offset, size_t, dma_data_direction, unsigned long)
{
	maps_done++;
	if (map_fail_countdown >= 0 && map_fail_countdown-- == 0)
		return DMA_MAPPING_ERROR;
	live_maps++;
	return (dma_addr_t)(page_to_phys(pg) + offset);
}
void dma_unmap_page_attrs(device *, dma_addr_t, size_t, dma_data_direction, unsigned long) { live_maps--; }
void dma_sync_single_for_cpu(device *, dma_addr_t, size_t, dma_data_direction) {}
void dma_sync_single_for_device(device *, dma_addr_t, size_t, dma_data_direction) {}
bool dma_need_sync(device *, dma_addr_t) { return false; }
size_t dma_max_mapping_size(device *) { return 65536; }

namespace {

constexpr u64 bit(unsigned int n) { return 1ull << n; }

int notifies;
bool notify_ok = true;
bool notify(virtqueue *) { notifies++; return notify_ok; }
int callbacks;
void callback(virtqueue *) { callbacks++; }

int resets, enables;
int enable_result;
int disable_vq_and_reset(virtqueue *vq) { resets++; vq->reset = true; return 0; }
int enable_vq_after_reset(virtqueue *vq) { enables++; vq->reset = false; return enable_result; }
const virtio_transport_ops queue_reset_ops = {
	.disable_vq_and_reset = disable_vq_and_reset,
	.enable_vq_after_reset = enable_vq_after_reset,
};
const virtio_transport_ops no_queue_reset_ops = {};

// The device's view of a split ring: it walks the chain in ring memory, as
// a device does, and reports what it was told to.
struct split_device {
	virtqueue_ring_state *vq;
	u16 avail_seen = 0;
	u16 used_idx = 0;

	const vring &vr() const { return vq->split.vring; }
	bool pending() const { return avail_seen != READ_ONCE(vr().avail->idx); }
	u16 next_head() const { return vr().avail->ring[avail_seen % vr().num]; }
	// The writable bytes of the chain at head, read from the ring.
	u32 writable(u16 head) const
	{
		const vring_desc *d = &vr().desc[head];
		if (d->flags & VRING_DESC_F_INDIRECT) {
			auto *t = (const vring_desc *)__va((unsigned long)d->addr);
			u32 n = 0;
			for (unsigned int i = 0; i < d->len / 16; i++)
				n += (t[i].flags & VRING_DESC_F_WRITE) ? t[i].len : 0;
			return n;
		}
		u32 n = 0;
		for (unsigned int i = 0; i < vr().num; i++, d = &vr().desc[d->next]) {
			n += (d->flags & VRING_DESC_F_WRITE) ? d->len : 0;
			if (!(d->flags & VRING_DESC_F_NEXT))
				break;
		}
		return n;
	}
	void push_used(u32 id, u32 len)
	{
		vr().used->ring[used_idx % vr().num] = {id, len};
		WRITE_ONCE(vr().used->idx, ++used_idx);
	}
	// Uses the next offered buffer, with its true length unless told.
	void use_one(long len = -1)
	{
		u16 head = next_head();
		avail_seen++;
		push_used(head, len < 0 ? writable(head) : (u32)len);
	}
	void use_all()
	{
		while (pending())
			use_one();
	}
};

// The device's view of a packed ring.
struct packed_device {
	virtqueue_ring_state *vq;
	unsigned int idx = 0;	// next slot the device reads (and writes used)
	bool wrap = true;

	packed_ring_state &pr() const { return vq->packed; }
	bool pending() const
	{
		u16 f = READ_ONCE(pr().desc[idx].flags);
		return !!(f & VRING_PACKED_DESC_F_AVAIL) == wrap && !!(f & VRING_PACKED_DESC_F_USED) != wrap;
	}
	// Uses the buffer at idx: writes one used descriptor for its chain.
	void use_one(long len = -1, long id = -1)
	{
		unsigned int start = idx;
		bool start_wrap = wrap;
		u32 wlen = 0;
		u16 buf_id = 0;
		for (;;) {
			vring_packed_desc &d = pr().desc[idx];
			buf_id = d.id;
			if (d.flags & VRING_DESC_F_INDIRECT) {
				auto *t = (const vring_packed_desc *)__va((unsigned long)d.addr);
				for (unsigned int i = 0; i < d.len / 16; i++)
					wlen += (t[i].flags & VRING_DESC_F_WRITE) ? t[i].len : 0;
			} else if (d.flags & VRING_DESC_F_WRITE) {
				wlen += d.len;
			}
			bool more = d.flags & VRING_DESC_F_NEXT;
			if (++idx == pr().num) {
				idx = 0;
				wrap = !wrap;
			}
			if (!more)
				break;
		}
		vring_packed_desc &u = pr().desc[start];
		u.id = id < 0 ? buf_id : (u16)id;
		u.len = len < 0 ? wlen : (u32)len;
		// Used entries are written in order, so the used slot is the chain's
		// first, with the wrap counter it had there.
		u16 flags = start_wrap ? (VRING_PACKED_DESC_F_AVAIL | VRING_PACKED_DESC_F_USED) : 0;
		WRITE_ONCE(u.flags, flags);
	}
	void use_all()
	{
		while (pending())
			use_one();
	}
};

struct ring_fixture : ::testing::Test {
	virtio_device vdev = {};
	std::vector<virtqueue *> queues;
	char bufs[64][32];

	void SetUp() override
	{
		host::clear_log();
		host::reset_alloc_stats();
		host::reset_page_stats();
		notifies = callbacks = resets = enables = enable_result = 0;
		notify_ok = true;
		live_maps = 0;
		maps_done = 0;
		map_fail_countdown = -1;
		spin_lock_init(&vdev.vqs_list_lock);
		INIT_LIST_HEAD(&vdev.vqs);
		vdev.config = &queue_reset_ops;
	}
	void TearDown() override
	{
		for (virtqueue *vq : queues) {
			while (virtqueue_detach_unused_buf(vq))
				;
			vring_del_virtqueue(vq);
		}
		EXPECT_EQ(host::live_objects(), 0);
		EXPECT_EQ(host::live_pages(), 0);
		EXPECT_EQ(live_maps, 0);
	}
	virtqueue_ring_state *make(unsigned int num, u64 features, bool with_callback = true,
				   unsigned int align = 4096)
	{
		vdev.features = features;
		virtqueue *vq = vring_create_virtqueue(0, num, align, &vdev, true, true, false, notify,
						       with_callback ? callback : nullptr, "vq-test");
		if (!vq)
			return nullptr;
		vq->num_max = 1024;
		queues.push_back(vq);
		return to_vvq(vq);
	}
	// Adds one buffer: `out` readable and `in` writable entries of 8 bytes.
	int add(virtqueue_ring_state *vq, void *token, unsigned int out, unsigned int in, size_t buf = 0)
	{
		scatterlist o[4], i[4];
		sg_init_table(o, 4);
		sg_init_table(i, 4);
		for (unsigned int k = 0; k < out; k++)
			sg_set_buf_fixture(&o[k], bufs[(buf + k) % 64], 8);
		for (unsigned int k = 0; k < in; k++)
			sg_set_buf_fixture(&i[k], bufs[(buf + 4 + k) % 64], 8);
		if (out)
			sg_mark_end(&o[out - 1]);
		if (in)
			sg_mark_end(&i[in - 1]);
		scatterlist *sgs[2];
		unsigned int n = 0;
		if (out)
			sgs[n++] = o;
		if (in)
			sgs[n++] = i;
		return virtqueue_add_sgs(&vq->vq, sgs, out ? 1 : 0, in ? 1 : 0, token, GFP_KERNEL);
	}
	static void sg_set_buf_fixture(scatterlist *sg, void *p, unsigned int len)
	{
		sg_set_page(sg, virt_to_page(p), len, (unsigned int)vring_offset_in_page(p));
	}
};

void *token(uintptr_t n) { return (void *)(n << 4 | 1); }

// --- Split rings ---------------------------------------------------------------

TEST_F(ring_fixture, EventIndexDecidesTheKick)
{
	// avail_event relative to the new index after three adds: new - 1 and
	// every index from old on notify; old - 1 (before the new entries) and
	// the new index itself do not.
	struct { int event_from_new; bool kick; } cases[] = {
		{-1, true}, {-3, true}, {-2, true}, {-4, false}, {0, false}, {-5, false},
	};
	for (auto c : cases) {
		virtqueue_ring_state *vq = make(8, bit(VIRTIO_RING_F_EVENT_IDX));
		ASSERT_TRUE(vq);
		split_device dev{vq};
		for (int n = 0; n < 3; n++)
			ASSERT_EQ(add(vq, token(n + 1), 1, 0), 0);
		u16 new_idx = vq->split.avail_idx_shadow;
		*vring_avail_event(&vq->split.vring) = (u16)(new_idx + c.event_from_new);
		EXPECT_EQ(virtqueue_kick_prepare(&vq->vq), c.kick) << "avail_event new" << c.event_from_new;
		// The decision consumed the added count.
		EXPECT_FALSE(virtqueue_kick_prepare(&vq->vq));
		dev.use_all();
		while (virtqueue_get_buf(&vq->vq, nullptr))
			;
	}
}

TEST_F(ring_fixture, WithoutEventIndexNoNotifyFlagDecides)
{
	virtqueue_ring_state *vq = make(8, 0);
	ASSERT_TRUE(vq);
	ASSERT_EQ(add(vq, token(1), 1, 0), 0);
	vq->split.vring.used->flags = VRING_USED_F_NO_NOTIFY;
	EXPECT_FALSE(virtqueue_kick(&vq->vq) && notifies);
	vq->split.vring.used->flags = 0;
	ASSERT_EQ(add(vq, token(2), 1, 0), 0);
	EXPECT_TRUE(virtqueue_kick(&vq->vq));
	EXPECT_EQ(notifies, 1);
}

TEST_F(ring_fixture, The65535thAddKicksItself)
{
	virtqueue_ring_state *vq = make(4, 0);
	ASSERT_TRUE(vq);
	split_device dev{vq};
	for (unsigned int n = 1; n <= 65535; n++) {
		ASSERT_EQ(add(vq, token(n), 1, 0), 0);
		if (n == 65534) {
			ASSERT_EQ(notifies, 0);
		}
		dev.use_all();
		ASSERT_EQ(virtqueue_get_buf(&vq->vq, nullptr), token(n));
	}
	EXPECT_EQ(notifies, 1);
	EXPECT_EQ(vq->num_added, 0u);
}

TEST_F(ring_fixture, BadUsedIdBreaksTheQueue)
{
	struct { bool packed; u32 id; const char *msg; } cases[] = {
		{false, 8, "vq-test:id 8 out of range"},
		{false, 0xffffffff, "vq-test:id 4294967295 out of range"},
		{false, 3, "vq-test:id 3 is not a head!"},
		{true, 8, "vq-test:id 8 out of range"},
		{true, 5, "vq-test:id 5 is not a head!"},
	};
	for (auto c : cases) {
		host::clear_log();
		virtqueue_ring_state *vq = make(8, c.packed ? bit(VIRTIO_F_RING_PACKED) : 0);
		ASSERT_TRUE(vq);
		ASSERT_EQ(add(vq, token(1), 1, 1), 0);
		if (c.packed) {
			packed_device dev{vq};
			dev.use_one(-1, c.id);
		} else {
			split_device dev{vq};
			dev.avail_seen++;
			dev.push_used(c.id, 0);
		}
		EXPECT_EQ(virtqueue_get_buf(&vq->vq, nullptr), nullptr);
		EXPECT_NE(host::log().find(c.msg), std::string::npos) << host::log();
		EXPECT_TRUE(virtqueue_is_broken(&vq->vq));
		EXPECT_EQ(add(vq, token(2), 1, 0), -EIO);
		EXPECT_FALSE(virtqueue_notify(&vq->vq));
		EXPECT_TRUE(virtqueue_enable_cb(&vq->vq));
		// The broken state hides later used entries too.
		EXPECT_EQ(virtqueue_get_buf(&vq->vq, nullptr), nullptr);
		__virtqueue_unbreak(&vq->vq);
	}
}

TEST_F(ring_fixture, UsedLengthIsBoundByTheBuffer)
{
	// {packed, indirect, readable entries, writable entries, device length, length seen}
	struct { bool packed, indirect; unsigned int out, in; u32 dev_len, seen; } cases[] = {
		{false, false, 1, 1, 1000, 8},	{false, false, 0, 3, 24, 24}, {false, false, 2, 0, 5, 0},
		{false, true, 1, 2, 0xffffffff, 16}, {true, false, 1, 1, 1000, 8}, {true, false, 0, 2, 3, 3},
		{true, true, 2, 2, 4096, 16},
	};
	for (auto c : cases) {
		u64 f = (c.packed ? bit(VIRTIO_F_RING_PACKED) : 0) | (c.indirect ? bit(VIRTIO_RING_F_INDIRECT_DESC) : 0);
		virtqueue_ring_state *vq = make(8, f);
		ASSERT_TRUE(vq);
		ASSERT_EQ(add(vq, token(7), c.out, c.in), 0);
		if (c.packed)
			packed_device{vq}.use_one(c.dev_len);
		else
			split_device{vq}.use_one(c.dev_len);
		unsigned int len = 12345;
		EXPECT_EQ(virtqueue_get_buf(&vq->vq, &len), token(7));
		EXPECT_EQ(len, c.seen) << "packed " << c.packed << " indirect " << c.indirect << " in " << c.in;
		EXPECT_EQ(vq->vq.num_free, 8u);
	}
}

TEST_F(ring_fixture, DetachFollowsTheDriversRecordsNotTheRing)
{
	virtqueue_ring_state *vq = make(8, 0);
	ASSERT_TRUE(vq);
	split_device dev{vq};
	ASSERT_EQ(add(vq, token(1), 1, 1), 0);	// descriptors 0, 1
	ASSERT_EQ(add(vq, token(2), 2, 1), 0);	// descriptors 2, 3, 4
	ASSERT_EQ(vq->vq.num_free, 3u);
	// The device rewrites the first chain: its last descriptor now claims to
	// continue into the second buffer, and the head skips its own tail.
	vring_desc *d = vq->split.vring.desc;
	d[1].flags |= VRING_DESC_F_NEXT;
	d[1].next = 2;
	d[0].next = 3;
	dev.use_one();
	unsigned int len;
	ASSERT_EQ(virtqueue_get_buf(&vq->vq, &len), token(1));
	EXPECT_EQ(len, 8u);
	// Only the first buffer's two descriptors came free.
	EXPECT_EQ(vq->vq.num_free, 5u);
	// The second buffer is intact and still comes back once.
	dev.use_one();
	EXPECT_EQ(virtqueue_get_buf(&vq->vq, &len), token(2));
	EXPECT_EQ(len, 8u);
	EXPECT_EQ(vq->vq.num_free, 8u);
	// Every descriptor is on the free list exactly once: eight one-entry
	// buffers fit, the ninth does not.
	for (unsigned int n = 0; n < 8; n++)
		ASSERT_EQ(add(vq, token(10 + n), 1, 0), 0);
	EXPECT_EQ(add(vq, token(20), 0, 1), -ENOSPC);
}

TEST_F(ring_fixture, OutOfOrderCompletionAgainstAModel)
{
	// The device completes offered buffers in random order; every token
	// comes back once, in the order used, with its writable size, and the
	// free count always matches the descriptors still out.
	for (bool indirect : {false, true}) {
		virtqueue_ring_state *vq = make(16, indirect ? bit(VIRTIO_RING_F_INDIRECT_DESC) : 0);
		ASSERT_TRUE(vq);
		split_device dev{vq};
		std::vector<u16> offered;	// heads the device has seen, not yet used
		void *token_of[16] = {};
		unsigned int descs_of[16] = {}, writable_of[16] = {}, out_descs = 0;
		unsigned int seed = 12345;
		auto rnd = [&](unsigned int n) { seed = seed * 1103515245 + 12345; return (seed >> 16) % n; };
		uintptr_t next_token = 1;
		unsigned int returned = 0;
		for (int step = 0; step < 3000; step++) {
			if (rnd(2)) {
				unsigned int out = rnd(3), in = rnd(3);
				if (!out && !in)
					in = 1;
				int err = add(vq, token(next_token), out, in, rnd(60));
				unsigned int need = (indirect && out + in > 1) ? 1 : out + in;
				if (need > 16 - out_descs) {
					ASSERT_EQ(err, -ENOSPC);
					continue;
				}
				ASSERT_EQ(err, 0);
				u16 head = dev.next_head();
				dev.avail_seen++;
				offered.push_back(head);
				token_of[head] = token(next_token++);
				descs_of[head] = need;
				writable_of[head] = 8 * in;
				out_descs += need;
			} else if (!offered.empty()) {
				size_t k = rnd((unsigned int)offered.size());
				u16 head = offered[k];
				offered.erase(offered.begin() + (long)k);
				dev.push_used(head, rnd(2) ? 4096 : writable_of[head]);
				unsigned int len;
				ASSERT_EQ(virtqueue_get_buf(&vq->vq, &len), token_of[head]);
				EXPECT_EQ(len, writable_of[head]);
				out_descs -= descs_of[head];
				returned++;
			}
			ASSERT_EQ(vq->vq.num_free, 16 - out_descs);
		}
		EXPECT_GT(returned, 500u);
		EXPECT_EQ(virtqueue_get_buf(&vq->vq, nullptr), nullptr);
	}
}

TEST_F(ring_fixture, IndirectAndDirectDescriptors)
{
	virtqueue_ring_state *vq = make(4, bit(VIRTIO_RING_F_INDIRECT_DESC));
	ASSERT_TRUE(vq);
	// One entry never goes indirect; two take one ring descriptor.
	ASSERT_EQ(add(vq, token(1), 1, 0), 0);
	EXPECT_EQ(vq->vq.num_free, 3u);
	EXPECT_FALSE(vq->split.vring.desc[0].flags & VRING_DESC_F_INDIRECT);
	ASSERT_EQ(add(vq, token(2), 1, 1), 0);
	EXPECT_EQ(vq->vq.num_free, 2u);
	EXPECT_EQ(vq->split.vring.desc[1].flags, VRING_DESC_F_INDIRECT);
	EXPECT_EQ(vq->split.vring.desc[1].len, 32u);
	// A failed table allocation falls back to direct descriptors.
	host::fail_alloc_after(0);
	ASSERT_EQ(add(vq, token(3), 1, 1), 0);
	host::fail_alloc_after(-1);
	EXPECT_EQ(vq->vq.num_free, 0u);
	// A full ring refuses with -ENOSPC after one courtesy notify for
	// readable buffers, none for writable-only ones.
	EXPECT_EQ(add(vq, token(4), 1, 1), -ENOSPC);
	EXPECT_EQ(notifies, 1);
	EXPECT_EQ(add(vq, token(4), 0, 2), -ENOSPC);
	EXPECT_EQ(notifies, 1);
	split_device dev{vq};
	dev.use_all();
	for (uintptr_t n = 1; n <= 3; n++)
		EXPECT_EQ(virtqueue_get_buf(&vq->vq, nullptr), token(n));
	EXPECT_EQ(vq->vq.num_free, 4u);
}

TEST_F(ring_fixture, DelayedCallbackAtThreeQuarters)
{
	virtqueue_ring_state *vq = make(16, bit(VIRTIO_RING_F_EVENT_IDX));
	ASSERT_TRUE(vq);
	for (unsigned int n = 0; n < 8; n++)
		ASSERT_EQ(add(vq, token(n + 1), 1, 0), 0);
	virtqueue_disable_cb(&vq->vq);
	EXPECT_TRUE(virtqueue_enable_cb_delayed(&vq->vq));
	EXPECT_EQ(*vring_used_event(&vq->split.vring), 6);
	split_device dev{vq};
	for (int n = 0; n < 7; n++)
		dev.use_one();
	EXPECT_FALSE(virtqueue_enable_cb_delayed(&vq->vq));
	// An interrupt with used entries runs the callback once.
	EXPECT_EQ(vring_interrupt(0, &vq->vq), IRQ_SERVED);
	EXPECT_EQ(callbacks, 1);
	while (virtqueue_get_buf(&vq->vq, nullptr))
		;
	EXPECT_EQ(vring_interrupt(0, &vq->vq), IRQ_UNHANDLED);
}

TEST_F(ring_fixture, MappingsAreUndoneOnFailureAndOnCompletion)
{
	const u64 dma = bit(VIRTIO_F_ACCESS_PLATFORM);
	const u64 ind = bit(VIRTIO_RING_F_INDIRECT_DESC);
	const u64 packed = bit(VIRTIO_F_RING_PACKED);
	// {features, mapping that fails (0 = the first), the add's result,
	//  mappings left while the buffer is out}
	struct { u64 features; long fail_at; int err; long live; } cases[] = {
		{dma, 1, -ENOMEM, 0},		// split, second entry
		{dma | ind, 2, -ENOMEM, 0},	// split, the indirect table
		{dma | ind, 0, -ENOMEM, 0},	// split, first table entry
		{dma | packed, 1, -EIO, 0},	// packed, second entry
		// packed: a table that cannot be mapped falls back to direct
		{dma | packed | ind, 2, 0, 2},
		{dma, -1, 0, 2},
		{dma | ind, -1, 0, 3},
		{dma | packed | ind, -1, 0, 3},
	};
	for (auto c : cases) {
		virtqueue_ring_state *vq = make(8, c.features);
		ASSERT_TRUE(vq);
		EXPECT_TRUE(vq->use_dma_api);
		u16 next = vq->packed_ring ? vq->packed.next_avail_idx : 0;
		u16 flags = vq->packed_ring ? vq->packed.avail_used_flags : 0;
		map_fail_countdown = c.fail_at;
		EXPECT_EQ(add(vq, token(1), 1, 1), c.err) << c.features << " " << c.fail_at;
		map_fail_countdown = -1;
		EXPECT_EQ(live_maps, c.live);
		if (c.err) {
			EXPECT_EQ(vq->vq.num_free, 8u);
			if (vq->packed_ring) {
				EXPECT_EQ(vq->packed.next_avail_idx, next);
				EXPECT_EQ(vq->packed.avail_used_flags, flags);
			}
			continue;
		}
		if (vq->packed_ring)
			packed_device{vq}.use_one();
		else
			split_device{vq}.use_one();
		EXPECT_EQ(virtqueue_get_buf(&vq->vq, nullptr), token(1));
		EXPECT_EQ(live_maps, 0);
	}
}

TEST_F(ring_fixture, PremappedOnlyOnAnEmptyQueueThroughTheDmaService)
{
	virtqueue_ring_state *plain = make(8, 0);
	ASSERT_TRUE(plain);
	EXPECT_EQ(virtqueue_set_dma_premapped(&plain->vq), -EINVAL);
	EXPECT_EQ(virtqueue_dma_dev(&plain->vq), nullptr);
	EXPECT_EQ(virtio_max_dma_size(&vdev), 0xffffffffu);

	virtqueue_ring_state *vq = make(8, bit(VIRTIO_F_ACCESS_PLATFORM));
	ASSERT_TRUE(vq);
	EXPECT_EQ(virtio_max_dma_size(&vdev), 65536u);
	split_device dev{vq};
	ASSERT_EQ(add(vq, token(1), 1, 0), 0);
	EXPECT_EQ(virtqueue_set_dma_premapped(&vq->vq), -EINVAL);
	dev.use_one();
	ASSERT_EQ(virtqueue_get_buf(&vq->vq, nullptr), token(1));
	ASSERT_EQ(virtqueue_set_dma_premapped(&vq->vq), 0);
	// The driver's own addresses go to the device as given, and stay mapped.
	scatterlist sg;
	sg_init_table(&sg, 1);
	sg.length = 16;
	sg.bus_address = 0x1234000;
	ASSERT_EQ(virtqueue_add_inbuf(&vq->vq, &sg, 1, token(2), GFP_KERNEL), 0);
	EXPECT_EQ(live_maps, 0);
	EXPECT_EQ(vq->split.vring.desc[0].addr, 0x1234000u);	// the freed head is reused first
	dev.use_one();
	ASSERT_EQ(virtqueue_get_buf(&vq->vq, nullptr), token(2));
	EXPECT_EQ(live_maps, 0);
}

// --- Packed rings ----------------------------------------------------------------

TEST_F(ring_fixture, PackedRingOverThreeWraps)
{
	for (bool indirect : {false, true}) {
		// Five slots: chains of 1, 2 and 3 entries keep landing across the
		// end of the ring.
		virtqueue_ring_state *vq =
			make(5, bit(VIRTIO_F_RING_PACKED) | (indirect ? bit(VIRTIO_RING_F_INDIRECT_DESC) : 0));
		ASSERT_TRUE(vq);
		packed_device dev{vq};
		unsigned int slots = 0, driver_flips = 0, n = 0;
		bool wrap_before = vq->packed.avail_wrap_counter;
		while (slots < 3 * 5 + 2) {
			unsigned int entries = n % 3 + 1;
			ASSERT_EQ(add(vq, token(n + 1), entries - entries / 2, entries / 2, n), 0) << n;
			if (vq->packed.avail_wrap_counter != wrap_before) {
				driver_flips++;
				wrap_before = vq->packed.avail_wrap_counter;
			}
			ASSERT_TRUE(dev.pending());
			dev.use_one();
			unsigned int len = 99;
			ASSERT_EQ(virtqueue_get_buf(&vq->vq, &len), token(n + 1)) << n;
			EXPECT_EQ(len, 8 * (entries / 2));
			EXPECT_EQ(vq->vq.num_free, 5u);
			slots += (indirect && entries > 1) ? 1 : entries;
			n++;
		}
		EXPECT_GE(driver_flips, 3u);
		// Driver and device agree on position and wrap.
		EXPECT_EQ(vq->packed.next_avail_idx, dev.idx);
		EXPECT_EQ(vq->packed.avail_wrap_counter, dev.wrap);
		EXPECT_EQ(vq->last_used_idx, (u16)(dev.idx | (dev.wrap ? 0x8000 : 0)));
	}
}

TEST_F(ring_fixture, PackedChainAcrossTheEndCarriesBothWraps)
{
	virtqueue_ring_state *vq = make(4, bit(VIRTIO_F_RING_PACKED));
	ASSERT_TRUE(vq);
	packed_device dev{vq};
	for (unsigned int n = 0; n < 3; n++) {
		ASSERT_EQ(add(vq, token(n + 1), 1, 0), 0);
		dev.use_one();
		ASSERT_EQ(virtqueue_get_buf(&vq->vq, nullptr), token(n + 1));
	}
	ASSERT_EQ(vq->packed.next_avail_idx, 3);
	ASSERT_EQ(add(vq, token(9), 2, 1), 0);	// slots 3, 0, 1
	vring_packed_desc *d = vq->packed.desc;
	EXPECT_EQ(d[3].flags & 0x8080, VRING_PACKED_DESC_F_AVAIL);
	EXPECT_EQ(d[0].flags & 0x8080, VRING_PACKED_DESC_F_USED);
	EXPECT_EQ(d[1].flags & 0x8080, VRING_PACKED_DESC_F_USED);
	EXPECT_FALSE(vq->packed.avail_wrap_counter);
	EXPECT_EQ(vring_notification_data(&vq->vq), 2u << 16);
	dev.use_one();
	EXPECT_EQ(virtqueue_get_buf(&vq->vq, nullptr), token(9));
	EXPECT_EQ(vq->last_used_idx, 2);	// slot 2, used wrap counter 0
}

TEST_F(ring_fixture, PackedEventSuppression)
{
	// Without a callback the device is told not to interrupt from the start.
	virtqueue_ring_state *quiet = make(8, bit(VIRTIO_F_RING_PACKED), false);
	ASSERT_TRUE(quiet);
	EXPECT_EQ(quiet->packed.driver->flags, VRING_PACKED_EVENT_FLAG_DISABLE);

	// {device flags, off_wrap relative to the new index, other wrap, kick}
	struct { u16 flags; int off; bool other_wrap; bool kick; } cases[] = {
		{VRING_PACKED_EVENT_FLAG_ENABLE, 0, false, true},
		{VRING_PACKED_EVENT_FLAG_DISABLE, 0, false, false},
		{VRING_PACKED_EVENT_FLAG_DESC, -1, false, true},
		{VRING_PACKED_EVENT_FLAG_DESC, -3, false, false},
		// The other wrap bit reads the offset as one ring earlier.
		{VRING_PACKED_EVENT_FLAG_DESC, 8 - 1, true, true},
	};
	for (auto c : cases) {
		virtqueue_ring_state *vq = make(8, bit(VIRTIO_F_RING_PACKED) | bit(VIRTIO_RING_F_EVENT_IDX));
		ASSERT_TRUE(vq);
		ASSERT_EQ(add(vq, token(1), 1, 0), 0);
		ASSERT_EQ(add(vq, token(2), 1, 0), 0);
		u16 wrap = (vq->packed.avail_wrap_counter ^ c.other_wrap) ? 0x8000 : 0;
		vq->packed.device->off_wrap = (u16)((vq->packed.next_avail_idx + c.off) | wrap);
		vq->packed.device->flags = c.flags;
		EXPECT_EQ(virtqueue_kick_prepare(&vq->vq), c.kick) << c.flags << " " << c.off;
	}
}

// --- Creation, reset and resize --------------------------------------------------

std::vector<void *> recycled;
void recycle(virtqueue *, void *buf) { recycled.push_back(buf); }

TEST_F(ring_fixture, ResetAndResizeRecycleEveryToken)
{
	struct { bool packed; bool resize; u32 new_num; } cases[] = {
		{false, false, 0}, {true, false, 0}, {false, true, 32}, {true, true, 11}, {false, true, 4},
	};
	for (auto c : cases) {
		recycled.clear();
		virtqueue_ring_state *vq = make(16, c.packed ? bit(VIRTIO_F_RING_PACKED) : 0);
		ASSERT_TRUE(vq);
		std::vector<void *> outstanding;
		for (unsigned int n = 0; n < 6; n++) {
			ASSERT_EQ(add(vq, token(n + 1), 1, n % 2), 0);
			outstanding.push_back(token(n + 1));
		}
		int err = c.resize ? virtqueue_resize(&vq->vq, c.new_num, recycle) : virtqueue_reset(&vq->vq, recycle);
		ASSERT_EQ(err, 0);
		EXPECT_EQ(recycled, outstanding);
		unsigned int num = c.resize ? c.new_num : 16;
		EXPECT_EQ(virtqueue_get_vring_size(&vq->vq), num);
		EXPECT_EQ(vq->vq.num_free, num);
		EXPECT_FALSE(vq->vq.reset);
		// The queue works again from a clean start.
		ASSERT_EQ(add(vq, token(50), 1, 1), 0);
		if (c.packed) {
			packed_device dev{vq};
			dev.use_one();
		} else {
			split_device dev{vq};
			EXPECT_EQ(vq->split.vring.avail->idx, 1);
			dev.use_one();
		}
		EXPECT_EQ(virtqueue_get_buf(&vq->vq, nullptr), token(50));
	}
	EXPECT_EQ(resets, 5);
	EXPECT_EQ(enables, 5);
}

TEST_F(ring_fixture, ResizeAndResetRefusals)
{
	// Small enough for one page at this alignment: no smaller size is tried.
	virtqueue_ring_state *vq = make(16, 0, true, 64);
	ASSERT_TRUE(vq);
	EXPECT_EQ(virtqueue_resize(&vq->vq, 16, recycle), 0);
	EXPECT_EQ(resets, 0);
	EXPECT_EQ(virtqueue_resize(&vq->vq, 2048, recycle), -E2BIG);
	EXPECT_EQ(virtqueue_resize(&vq->vq, 0, recycle), -EINVAL);
	enable_result = -EIO;
	EXPECT_EQ(virtqueue_reset(&vq->vq, recycle), -EBUSY);
	enable_result = 0;
	// A ring that cannot be had leaves the old one in service.
	ASSERT_EQ(add(vq, token(1), 1, 0), 0);
	recycled.clear();
	host::fail_page_alloc_after(0);
	EXPECT_EQ(virtqueue_resize(&vq->vq, 8, recycle), -ENOMEM);
	host::fail_page_alloc_after(-1);
	EXPECT_EQ(recycled.size(), 1u);
	EXPECT_EQ(virtqueue_get_vring_size(&vq->vq), 16u);
	EXPECT_EQ(vq->vq.num_free, 16u);
	vdev.config = &no_queue_reset_ops;
	EXPECT_EQ(virtqueue_reset(&vq->vq, recycle), -ENOENT);
	EXPECT_EQ(virtqueue_resize(&vq->vq, 8, recycle), -ENOENT);
}

TEST_F(ring_fixture, SplitRingSizeHalvesWhenMemoryIsShort)
{
	// 32768 entries need eight pages or more: one failure gives 16384.
	host::fail_page_alloc_after(0);
	virtqueue_ring_state *vq = make(32768, 0);
	host::fail_page_alloc_after(-1);
	ASSERT_TRUE(vq);
	EXPECT_EQ(virtqueue_get_vring_size(&vq->vq), 16384u);
	// A bad size is refused with a message.
	EXPECT_EQ(make(48, 0), nullptr);
	EXPECT_NE(host::log().find("Bad virtqueue length 48"), std::string::npos);
	EXPECT_EQ(vring_size(128, 4096), 5126u);
	// A queue without callback asks the device for no interrupts.
	virtqueue_ring_state *quiet = make(64, 0, false, 64);
	ASSERT_TRUE(quiet);
	EXPECT_EQ(quiet->split.vring.avail->flags, VRING_AVAIL_F_NO_INTERRUPT);
}

} // namespace
