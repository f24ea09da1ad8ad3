// Virtio device ids, the device field of virtio_device_id.
#pragma once

#define VIRTIO_ID_RNG 4
#define VIRTIO_ID_BALLOON 5
#define VIRTIO_ID_INPUT 18
