// The virtio bus: numbering and naming devices, matching them to drivers,
// the device status handshake and feature negotiation, configuration-change
// delivery, system sleep, and the identity files and device events.
#include <omvek/virtio.h>
#include <omvek/virtio_config.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/idr.h>
#include <omvek/init.h>
#include <omvek/kobject.h>
#include <omvek/might_sleep.h>
#include <omvek/panic.h>
#include <omvek/printk.h>
#include <omvek/spinlock.h>
#include <omvek/sysfs.h>

static DEFINE_IDA(virtio_index_ida);

bool virtio_no_restricted_mem_acc(virtio_device *dev) { return false; }
bool virtio_require_restricted_mem_acc(virtio_device *dev) { return true; }

bool (*virtio_check_mem_acc_cb)(virtio_device *dev) = virtio_no_restricted_mem_acc;

// --- Identity in sysfs ---------------------------------------------------------

static ssize_t device_show(device *_d, device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "0x%04x\n", dev_to_virtio(_d)->id.device);
}
static DEVICE_ATTR_RO(device);

static ssize_t vendor_show(device *_d, device_attribute *attr, char *buf)
{
	return sysfs_emit(buf, "0x%04x\n", dev_to_virtio(_d)->id.vendor);
}
static DEVICE_ATTR_RO(vendor);

static ssize_t status_show(device *_d, device_attribute *attr, char *buf)
{
	virtio_device *dev = dev_to_virtio(_d);
	return sysfs_emit(buf, "0x%08x\n", dev->config->get_status(dev));
}
static DEVICE_ATTR_RO(status);

static ssize_t modalias_show(device *_d, device_attribute *attr, char *buf)
{
	virtio_device *dev = dev_to_virtio(_d);
	return sysfs_emit(buf, "virtio:d%08Xv%08X\n", dev->id.device, dev->id.vendor);
}
static DEVICE_ATTR_RO(modalias);

static ssize_t features_show(device *_d, device_attribute *attr, char *buf)
{
	virtio_device *dev = dev_to_virtio(_d);
	// One character per feature bit, bit 0 first.
	for (unsigned int i = 0; i < 64; i++)
		buf[i] = __virtio_test_bit(dev, i) ? '1' : '0';
	buf[64] = '\n';
	return 65;
}
static DEVICE_ATTR_RO(features);

static attribute *virtio_dev_attrs[] = {
	&dev_attr_device.attr, &dev_attr_vendor.attr, &dev_attr_status.attr,
	&dev_attr_modalias.attr, &dev_attr_features.attr, nullptr,
};
static const attribute_group virtio_dev_group = {.attrs = virtio_dev_attrs};
static const attribute_group *virtio_dev_groups[] = {&virtio_dev_group, nullptr};

// --- Matching and events ---------------------------------------------------------

static bool virtio_id_match(const virtio_device *dev, const virtio_device_id *id)
{
	if (id->device != dev->id.device && id->device != VIRTIO_DEV_ANY_ID)
		return false;
	return id->vendor == VIRTIO_DEV_ANY_ID || id->vendor == dev->id.vendor;
}

static int virtio_dev_match(device *_dv, const driver *_dr)
{
	virtio_device *dev = dev_to_virtio(_dv);
	const virtio_device_id *ids = drv_to_virtio(_dr)->id_table;
	for (unsigned int i = 0; ids && ids[i].device; i++)
		if (virtio_id_match(dev, &ids[i]))
			return 1;
	return 0;
}

static int virtio_uevent(const device *_dv, kobj_uevent_env *env)
{
	const virtio_device *dev = dev_to_virtio((device *)_dv);
	return add_uevent_var(env, "MODALIAS=virtio:d%08Xv%08X", dev->id.device, dev->id.vendor);
}

// --- Status and features ---------------------------------------------------------

void virtio_add_status(virtio_device *dev, unsigned int status)
{
	might_sleep();
	dev->config->set_status(dev, (u8)(dev->config->get_status(dev) | status));
}

void virtio_reset_device(virtio_device *dev) { dev->config->reset(dev); }

bool virtio_check_driver_offered_feature(const virtio_device *vdev, unsigned int fbit)
{
	const virtio_driver *drv = drv_to_virtio(vdev->dev.driver);
	for (unsigned int i = 0; i < drv->feature_table_size; i++)
		if (drv->feature_table[i] == fbit)
			return true;
	if (drv->feature_table_legacy)
		for (unsigned int i = 0; i < drv->feature_table_size_legacy; i++)
			if (drv->feature_table_legacy[i] == fbit)
				return true;
	BUG();
}

int virtio_features_ok(virtio_device *dev)
{
	might_sleep();
	if (virtio_check_mem_acc_cb(dev)) {
		if (!__virtio_test_bit(dev, VIRTIO_F_VERSION_1)) {
			dev_warn(&dev->dev, "device must provide VIRTIO_F_VERSION_1\n");
			return -ENODEV;
		}
		if (!__virtio_test_bit(dev, VIRTIO_F_ACCESS_PLATFORM)) {
			dev_warn(&dev->dev, "device must provide VIRTIO_F_ACCESS_PLATFORM\n");
			return -ENODEV;
		}
	}
	// Legacy devices have no FEATURES_OK step.
	if (!__virtio_test_bit(dev, VIRTIO_F_VERSION_1))
		return 0;
	virtio_add_status(dev, VIRTIO_CONFIG_S_FEATURES_OK);
	u8 status = dev->config->get_status(dev);
	if (!(status & VIRTIO_CONFIG_S_FEATURES_OK)) {
		dev_err(&dev->dev, "virtio: device refuses features: %x\n", status);
		return -ENODEV;
	}
	return 0;
}

void vring_transport_features(virtio_device *vdev)
{
	for (unsigned int i = VIRTIO_TRANSPORT_F_START; i < VIRTIO_TRANSPORT_F_END; i++) {
		switch (i) {
		case VIRTIO_RING_F_INDIRECT_DESC:
		case VIRTIO_RING_F_EVENT_IDX:
		case VIRTIO_F_VERSION_1:
		case VIRTIO_F_ACCESS_PLATFORM:
		case VIRTIO_F_RING_PACKED:
		case VIRTIO_F_ORDER_PLATFORM:
		case VIRTIO_F_NOTIFICATION_DATA:
			break;
		default:
			__virtio_clear_bit(vdev, i);
		}
	}
}

// --- Configuration changes ---------------------------------------------------------

// Called with config_lock held.
static void __virtio_config_changed(virtio_device *dev)
{
	assert_spin_locked(&dev->config_lock);
	if (!dev->config_enabled) {
		dev->config_change_pending = true;
		return;
	}
	if (dev->dev.driver) {
		virtio_driver *drv = drv_to_virtio(dev->dev.driver);
		if (drv->config_changed)
			drv->config_changed(dev);
	}
}

void virtio_config_changed(virtio_device *dev)
{
	spin_lock_irqsave_guard g(&dev->config_lock);
	__virtio_config_changed(dev);
}

static void virtio_config_disable(virtio_device *dev)
{
	spin_lock_irq(&dev->config_lock);
	dev->config_enabled = false;
	spin_unlock_irq(&dev->config_lock);
}

static void virtio_config_enable(virtio_device *dev)
{
	spin_lock_irq(&dev->config_lock);
	dev->config_enabled = true;
	if (dev->config_change_pending)
		__virtio_config_changed(dev);
	dev->config_change_pending = false;
	spin_unlock_irq(&dev->config_lock);
}

// --- Probe and remove ---------------------------------------------------------------

static u64 virtio_feature_word(const unsigned int *table, unsigned int size)
{
	u64 word = 0;
	for (unsigned int i = 0; i < size; i++) {
		BUG_ON(table[i] >= 64);
		word |= 1ull << table[i];
	}
	return word;
}

static int virtio_dev_probe(device *_d)
{
	virtio_device *dev = dev_to_virtio(_d);
	virtio_driver *drv = drv_to_virtio(dev->dev.driver);
	int err;

	virtio_add_status(dev, VIRTIO_CONFIG_S_DRIVER);
	u64 device_features = dev->config->get_features(dev);
	u64 driver_features = virtio_feature_word(drv->feature_table, drv->feature_table_size);
	u64 legacy_features = driver_features;
	if (drv->feature_table_legacy)
		legacy_features = virtio_feature_word(drv->feature_table_legacy, drv->feature_table_size_legacy);

	if (device_features & (1ull << VIRTIO_F_VERSION_1))
		dev->features = driver_features & device_features;
	else
		dev->features = legacy_features & device_features;
	// Transport features stay as offered: the transport decides on them.
	for (unsigned int i = VIRTIO_TRANSPORT_F_START; i < VIRTIO_TRANSPORT_F_END; i++)
		if (device_features & (1ull << i))
			__virtio_set_bit(dev, i);

	err = dev->config->finalize_features(dev);
	if (err)
		goto err;
	if (drv->validate) {
		u64 features = dev->features;
		err = drv->validate(dev);
		if (err)
			goto err;
		// validate may have cleared features the device must not see.
		if (features != dev->features) {
			err = dev->config->finalize_features(dev);
			if (err)
				goto err;
		}
	}
	err = virtio_features_ok(dev);
	if (err)
		goto err;
	err = drv->probe(dev);
	if (err)
		goto err;
	// The driver may have set DRIVER_OK itself to use its queues in probe.
	if (!(dev->config->get_status(dev) & VIRTIO_CONFIG_S_DRIVER_OK))
		virtio_device_ready(dev);
	if (drv->scan)
		drv->scan(dev);
	virtio_config_enable(dev);
	return 0;
err:
	virtio_add_status(dev, VIRTIO_CONFIG_S_FAILED);
	return err;
}

static void virtio_dev_remove(device *_d)
{
	virtio_device *dev = dev_to_virtio(_d);
	virtio_driver *drv = drv_to_virtio(dev->dev.driver);
	virtio_config_disable(dev);
	drv->remove(dev);
	// The driver must leave the device reset.
	WARN_ON_ONCE(dev->config->get_status(dev));
	// Seen again, and ready for the next driver.
	virtio_add_status(dev, VIRTIO_CONFIG_S_ACKNOWLEDGE);
}

const bus_type virtio_bus = {
	.name = "virtio",
	.dev_groups = virtio_dev_groups,
	.match = virtio_dev_match,
	.uevent = virtio_uevent,
	.probe = virtio_dev_probe,
	.remove = virtio_dev_remove,
};

// --- Drivers and devices ------------------------------------------------------------

int register_virtio_driver(virtio_driver *driver)
{
	// A non-empty table must exist.
	BUG_ON(driver->feature_table_size && !driver->feature_table);
	driver->driver.bus = &virtio_bus;
	return driver_register(&driver->driver);
}

void unregister_virtio_driver(virtio_driver *driver) { driver_unregister(&driver->driver); }

int register_virtio_device(virtio_device *dev)
{
	int err;
	dev->dev.bus = &virtio_bus;
	device_initialize(&dev->dev);

	err = ida_alloc(&virtio_index_ida, GFP_KERNEL);
	if (err < 0)
		goto out;
	dev->index = err;
	err = dev_set_name(&dev->dev, "virtio%u", (unsigned int)dev->index);
	if (err)
		goto out_ida_remove;

	dev->config_enabled = false;
	dev->config_change_pending = false;
	spin_lock_init(&dev->config_lock);
	spin_lock_init(&dev->vqs_list_lock);
	INIT_LIST_HEAD(&dev->vqs);

	// Whatever a previous driver left behind is gone; then the device knows
	// it was seen.
	virtio_reset_device(dev);
	virtio_add_status(dev, VIRTIO_CONFIG_S_ACKNOWLEDGE);

	// May find a driver and probe at once.
	err = device_add(&dev->dev);
	if (err)
		goto out_ida_remove;
	return 0;

out_ida_remove:
	ida_free(&virtio_index_ida, (unsigned int)dev->index);
out:
	virtio_add_status(dev, VIRTIO_CONFIG_S_FAILED);
	return err;
}

bool is_virtio_device(device *dev) { return dev->bus == &virtio_bus; }

void unregister_virtio_device(virtio_device *dev)
{
	// The record may be gone once the device is unregistered.
	int index = dev->index;
	device_unregister(&dev->dev);
	ida_free(&virtio_index_ida, (unsigned int)index);
}

// --- System sleep ----------------------------------------------------------------

int virtio_device_freeze(virtio_device *dev)
{
	virtio_driver *drv = dev->dev.driver ? drv_to_virtio(dev->dev.driver) : nullptr;
	virtio_config_disable(dev);
	dev->failed = dev->config->get_status(dev) & VIRTIO_CONFIG_S_FAILED;
	if (drv && drv->freeze) {
		int ret = drv->freeze(dev);
		if (ret) {
			virtio_config_enable(dev);
			return ret;
		}
	}
	return 0;
}

int virtio_device_restore(virtio_device *dev)
{
	virtio_driver *drv = dev->dev.driver ? drv_to_virtio(dev->dev.driver) : nullptr;
	int ret;

	// The device may have lost its state across the sleep: start over.
	virtio_reset_device(dev);
	virtio_add_status(dev, VIRTIO_CONFIG_S_ACKNOWLEDGE);
	if (dev->failed)
		virtio_add_status(dev, VIRTIO_CONFIG_S_FAILED);
	if (!drv)
		return 0;

	virtio_add_status(dev, VIRTIO_CONFIG_S_DRIVER);
	ret = dev->config->finalize_features(dev);
	if (ret)
		goto err;
	ret = virtio_features_ok(dev);
	if (ret)
		goto err;
	if (drv->restore) {
		ret = drv->restore(dev);
		if (ret)
			goto err;
	}
	if (!(dev->config->get_status(dev) & VIRTIO_CONFIG_S_DRIVER_OK))
		virtio_device_ready(dev);
	virtio_config_enable(dev);
	return 0;
err:
	virtio_add_status(dev, VIRTIO_CONFIG_S_FAILED);
	return ret;
}

static int __init virtio_init(void)
{
	if (bus_register(&virtio_bus) != 0)
		panic("virtio bus registration failed");
	return 0;
}
core_initcall(virtio_init);
