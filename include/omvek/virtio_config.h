// What a virtio transport offers the bus and the drivers: the table of
// transport operations, the device status bits and the feature bits the
// core interprets, and the inline functions drivers use on them.
#pragma once

#include <omvek/virtio.h>
#include <omvek/bug.h>

struct cpumask;
struct irq_affinity;

// Device status bits.
#define VIRTIO_CONFIG_S_ACKNOWLEDGE 0x01
#define VIRTIO_CONFIG_S_DRIVER 0x02
#define VIRTIO_CONFIG_S_DRIVER_OK 0x04
#define VIRTIO_CONFIG_S_FEATURES_OK 0x08
#define VIRTIO_CONFIG_S_FAILED 0x80

// Feature bits. 28 to 40 belong to the transport.
#define VIRTIO_TRANSPORT_F_START 28
#define VIRTIO_TRANSPORT_F_END 41
#define VIRTIO_RING_F_INDIRECT_DESC 28
#define VIRTIO_RING_F_EVENT_IDX 29
#define VIRTIO_F_VERSION_1 32
#define VIRTIO_F_ACCESS_PLATFORM 33
#define VIRTIO_F_RING_PACKED 34
#define VIRTIO_F_ORDER_PLATFORM 36
#define VIRTIO_F_NOTIFICATION_DATA 38
#define VIRTIO_F_RING_RESET 40

struct virtio_shm_region {
	u64 addr;
	u64 len;
};

typedef void vq_callback_t(virtqueue *vq);

// Slots a transport leaves empty are null; the table says which ones each
// transport fills.
struct virtio_transport_ops {
	void (*get)(virtio_device *vdev, unsigned int offset, void *buf, unsigned int len);
	void (*set)(virtio_device *vdev, unsigned int offset, const void *buf, unsigned int len);
	u32 (*generation)(virtio_device *vdev);
	u8 (*get_status)(virtio_device *vdev);
	void (*set_status)(virtio_device *vdev, u8 status);	// never 0: that is reset
	void (*reset)(virtio_device *vdev);	// returns once the device reads back 0
	int (*find_vqs)(virtio_device *vdev, unsigned int nvqs, virtqueue *vqs[], vq_callback_t *callbacks[],
			const char *const names[], const bool *ctx, irq_affinity *desc);
	void (*del_vqs)(virtio_device *vdev);
	void (*synchronize_cbs)(virtio_device *vdev);
	u64 (*get_features)(virtio_device *vdev);
	int (*finalize_features)(virtio_device *vdev);
	const char *(*bus_name)(virtio_device *vdev);
	int (*set_vq_affinity)(virtqueue *vq, const cpumask *cpu_mask);
	const cpumask *(*get_vq_affinity)(virtio_device *vdev, int index);
	bool (*get_shm_region)(virtio_device *vdev, virtio_shm_region *region, u8 id);
	int (*disable_vq_and_reset)(virtqueue *vq);
	int (*enable_vq_after_reset)(virtqueue *vq);
};

static inline bool __virtio_test_bit(const virtio_device *vdev, unsigned int fbit)
{
	return fbit < 64 && (vdev->features >> fbit) & 1;
}

static inline void __virtio_set_bit(virtio_device *vdev, unsigned int fbit)
{
	BUG_ON(fbit >= 64);
	vdev->features |= 1ull << fbit;
}

static inline void __virtio_clear_bit(virtio_device *vdev, unsigned int fbit)
{
	BUG_ON(fbit >= 64);
	vdev->features &= ~(1ull << fbit);
}

// A negotiated feature. Device features must have been offered by the
// driver; transport features are the transport's to grant.
static inline bool virtio_has_feature(const virtio_device *vdev, unsigned int fbit)
{
	if (fbit < VIRTIO_TRANSPORT_F_START)
		(void)virtio_check_driver_offered_feature(vdev, fbit);
	return __virtio_test_bit(vdev, fbit);
}

// Clears the transport features this kernel does not support; transports
// call it from finalize_features before writing the features out.
void vring_transport_features(virtio_device *vdev);

// Reads a multi-field configuration until the generation counter says no
// change came in between.
static inline void virtio_cread_bytes(virtio_device *vdev, unsigned int offset, void *buf, size_t len)
{
	u32 before, after;
	do {
		before = vdev->config->generation ? vdev->config->generation(vdev) : 0;
		vdev->config->get(vdev, offset, buf, (unsigned int)len);
		after = vdev->config->generation ? vdev->config->generation(vdev) : 0;
	} while (before != after);
}

static inline void virtio_device_ready(virtio_device *dev)
{
	u8 status = dev->config->get_status(dev);
	BUG_ON(status & VIRTIO_CONFIG_S_DRIVER_OK);
	dev->config->set_status(dev, status | VIRTIO_CONFIG_S_DRIVER_OK);
}
