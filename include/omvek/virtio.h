// The virtio device model: devices that transports (PCI, memory-mapped
// registers) put on the "virtio" bus, the drivers that bind to them, and the
// virtqueues through which a driver hands buffers to its device.
//
// Locks: a device's config_lock (interrupt-safe) guards its configuration
// change flags and the delivery of a change; vqs_list_lock guards its queue
// list. A virtqueue has no lock of its own: its driver serialises the
// operations on one queue.
#pragma once

#include <omvek/types.h>
#include <omvek/device.h>
#include <omvek/gfp.h>
#include <omvek/irqreturn.h>
#include <omvek/list.h>
#include <omvek/spinlock.h>

struct scatterlist;
struct virtio_device;
struct virtio_transport_ops;

// Either field may be VIRTIO_DEV_ANY_ID in a driver's table; an entry with
// device 0 ends the table.
struct virtio_device_id {
	u32 device;
	u32 vendor;
};
static_assert(sizeof(virtio_device_id) == 8);

#define VIRTIO_DEV_ANY_ID 0xffffffffu

struct virtqueue {
	list_head list;	// in vdev->vqs, guarded by vdev->vqs_list_lock
	void (*callback)(virtqueue *vq);
	const char *name;
	virtio_device *vdev;
	unsigned int index;
	unsigned int num_free;
	unsigned int num_max;	// largest size the device allows; bounds a resize
	bool reset;	// the queue is reset in the device (the transport's flag)
	void *priv;	// the transport's
};

struct virtio_device {
	int index;	// from the bus-wide allocator; the name is "virtio%u"
	bool failed;	// FAILED was set when the device was frozen
	bool config_enabled;	// guarded by config_lock
	bool config_change_pending;	// guarded by config_lock
	spinlock_t config_lock;
	spinlock_t vqs_list_lock;
	device dev;
	virtio_device_id id;
	const virtio_transport_ops *config;
	list_head vqs;	// guarded by vqs_list_lock, in creation order
	u64 features;	// negotiated; bit n is feature n
	void *priv;	// the driver's
};

static inline virtio_device *dev_to_virtio(device *d) { return container_of(d, virtio_device, dev); }

struct virtio_driver {
	driver_t driver;
	const virtio_device_id *id_table;
	const unsigned int *feature_table;
	unsigned int feature_table_size;
	const unsigned int *feature_table_legacy;
	unsigned int feature_table_size_legacy;
	int (*validate)(virtio_device *dev);
	int (*probe)(virtio_device *dev);
	void (*scan)(virtio_device *dev);
	void (*remove)(virtio_device *dev);
	void (*config_changed)(virtio_device *dev);
	int (*freeze)(virtio_device *dev);
	int (*restore)(virtio_device *dev);
};

static inline virtio_driver *drv_to_virtio(const driver *drv)
{
	return container_of((driver *)drv, virtio_driver, driver);
}

// --- The bus ---------------------------------------------------------------

// Sets the driver's bus and registers it with the driver core.
[[nodiscard]] int register_virtio_driver(virtio_driver *drv);
void unregister_virtio_driver(virtio_driver *drv);
// For a transport that filled id, config and dev.parent: names the device,
// resets it, acknowledges it and adds it to the bus (which may probe at
// once). 0 or a negative error; on failure FAILED is added to the status.
[[nodiscard]] int register_virtio_device(virtio_device *dev);
// Unregisters the embedded device (which may free the record) and returns
// its index to the allocator.
void unregister_virtio_device(virtio_device *dev);
bool is_virtio_device(device *dev);

void virtio_add_status(virtio_device *dev, unsigned int status);
void virtio_reset_device(virtio_device *dev);
// The FEATURES_OK step of version 1 devices; 0 or -ENODEV.
[[nodiscard]] int virtio_features_ok(virtio_device *dev);
// Whether the bound driver lists the feature bit (a bug to ask about one it
// lists in neither table).
bool virtio_check_driver_offered_feature(const virtio_device *vdev, unsigned int fbit);
// The transport's configuration-change interrupt; may run in interrupt
// context, takes config_lock.
void virtio_config_changed(virtio_device *dev);
// System sleep of a device, called by transports; 0 or the error of the
// driver or transport.
[[nodiscard]] int virtio_device_freeze(virtio_device *dev);
[[nodiscard]] int virtio_device_restore(virtio_device *dev);

// Whether the platform insists that devices reach memory through its
// translation (then features 32 and 33 are mandatory).
extern bool (*virtio_check_mem_acc_cb)(virtio_device *dev);
bool virtio_require_restricted_mem_acc(virtio_device *dev);
bool virtio_no_restricted_mem_acc(virtio_device *dev);

extern const bus_type virtio_bus;

// --- Virtqueue data path -----------------------------------------------------
// All return 0 or a negative error: -EIO on a broken queue, -ENOSPC when the
// ring has too few free descriptors, -ENOMEM when a buffer cannot be mapped
// (-EIO on packed rings). The token comes back exactly once, through
// virtqueue_get_buf or virtqueue_detach_unused_buf.

[[nodiscard]] int virtqueue_add_sgs(virtqueue *vq, scatterlist *sgs[], unsigned int out_sgs,
				    unsigned int in_sgs, void *data, gfp_t gfp);
[[nodiscard]] int virtqueue_add_outbuf(virtqueue *vq, scatterlist sg[], unsigned int num, void *data,
				       gfp_t gfp);
[[nodiscard]] int virtqueue_add_inbuf(virtqueue *vq, scatterlist sg[], unsigned int num, void *data,
				      gfp_t gfp);
[[nodiscard]] int virtqueue_add_inbuf_ctx(virtqueue *vq, scatterlist sg[], unsigned int num, void *data,
					  void *ctx, gfp_t gfp);

// Whether the device must be told of the buffers added since the last call.
bool virtqueue_kick_prepare(virtqueue *vq);
// False when the queue is broken or the transport could not notify (the
// queue is then broken).
bool virtqueue_notify(virtqueue *vq);
bool virtqueue_kick(virtqueue *vq);

// The next used buffer's token, or null; *len is what the device wrote,
// never more than the buffer's writable size.
void *virtqueue_get_buf_ctx(virtqueue *vq, unsigned int *len, void **ctx);
void *virtqueue_get_buf(virtqueue *vq, unsigned int *len);

void virtqueue_disable_cb(virtqueue *vq);
unsigned int virtqueue_enable_cb_prepare(virtqueue *vq);
bool virtqueue_poll(virtqueue *vq, unsigned int last_used_idx);
bool virtqueue_enable_cb(virtqueue *vq);
bool virtqueue_enable_cb_delayed(virtqueue *vq);
// A token the device never consumed, or null; only on a stopped queue.
void *virtqueue_detach_unused_buf(virtqueue *vq);
unsigned int virtqueue_get_vring_size(const virtqueue *vq);
bool virtqueue_is_broken(const virtqueue *vq);

// The transport's per-queue interrupt handler: IRQ_SERVED, or IRQ_UNHANDLED when nothing was used.
irqreturn_t vring_interrupt(int irq, void *vq);

void virtio_break_device(virtio_device *dev);
void __virtio_unbreak_device(virtio_device *dev);
void __virtqueue_break(virtqueue *vq);
void __virtqueue_unbreak(virtqueue *vq);

// --- Queue reset, resize and DMA services -----------------------------------

// Hands outstanding tokens back through recycle. 0, -EPERM (ring not ours),
// -ENOENT (transport cannot reset one queue), the transport's error, or
// -EBUSY (the device would not re-enable the queue).
[[nodiscard]] int virtqueue_reset(virtqueue *vq, void (*recycle)(virtqueue *vq, void *buf));
// As virtqueue_reset, then the ring is num entries (a split ring may end
// smaller when its creator allowed it); also -E2BIG, -EINVAL, -ENOMEM (the
// old ring stays in service).
[[nodiscard]] int virtqueue_resize(virtqueue *vq, u32 num, void (*recycle)(virtqueue *vq, void *buf));

u64 virtqueue_get_desc_addr(const virtqueue *vq);
u64 virtqueue_get_avail_addr(const virtqueue *vq);
u64 virtqueue_get_used_addr(const virtqueue *vq);

[[nodiscard]] int virtqueue_set_dma_premapped(virtqueue *vq);
device *virtqueue_dma_dev(virtqueue *vq);
u64 virtqueue_dma_map_single_attrs(virtqueue *vq, void *ptr, size_t size, int dir, unsigned long attrs);
void virtqueue_dma_unmap_single_attrs(virtqueue *vq, u64 addr, size_t size, int dir, unsigned long attrs);
[[nodiscard]] int virtqueue_dma_mapping_error(virtqueue *vq, u64 addr);
bool virtqueue_dma_need_sync(virtqueue *vq, u64 addr);
void virtqueue_dma_sync_single_range_for_cpu(virtqueue *vq, u64 addr, unsigned long offset, size_t size,
					     int dir);
void virtqueue_dma_sync_single_range_for_device(virtqueue *vq, u64 addr, unsigned long offset,
						size_t size, int dir);
size_t virtio_max_dma_size(const virtio_device *vdev);
