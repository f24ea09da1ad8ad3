// Probing and binding: matching a device with its bus's drivers, the probe
// sequence with its unwinding, binding and unbinding, asynchronous probing
// and deferred probing with its lists, triggers and time-out.
#include "base.h"

#include <omvek/async.h>
#include <omvek/bitops.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/cmdline.h>
#include <omvek/kernel.h>
#include <omvek/jiffies.h>
#include <omvek/kstrtox.h>
#include <omvek/module.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/wait.h>
#include <omvek/workqueue.h>

namespace {

// Guards both deferred lists and the recorded reasons; never held while
// probing.
DEFINE_MUTEX(deferred_probe_mutex);
LIST_HEAD(deferred_probe_pending_list);
LIST_HEAD(deferred_probe_active_list);
atomic_t deferred_trigger_count;
bool deferred_probe_enabled;
bool defer_all_probes;
bool initcalls_done;
atomic_t probe_count;
DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);
int deferred_probe_timeout = 10;
work_struct deferred_probe_work;
delayed_work deferred_probe_timeout_work;

constexpr size_t ASYNC_DRV_NAMES_MAX_LEN = 256;
char async_probe_drv_names[ASYNC_DRV_NAMES_MAX_LEN];
bool async_probe_default;

void deferred_probe_work_func(work_struct *)
{
	mutex_lock(&deferred_probe_mutex);
	while (!list_empty(&deferred_probe_active_list)) {
		device_core_state *p = list_first_entry(&deferred_probe_active_list, device_core_state,
							deferred_probe);
		device *dev = get_device(p->device);
		list_del_init(&p->deferred_probe);
		kfree(p->deferred_probe_reason);
		p->deferred_probe_reason = nullptr;
		mutex_unlock(&deferred_probe_mutex);
		// stand-in(drivers/base): moving the device to the end of the
		// power-management order comes with device links.
		bus_probe_device(dev);
		mutex_lock(&deferred_probe_mutex);
		put_device(dev);
	}
	mutex_unlock(&deferred_probe_mutex);
}

void deferred_probe_timeout_work_func(work_struct *)
{
	deferred_probe_timeout = 0;
	driver_deferred_probe_trigger();
	flush_work(&deferred_probe_work);
	mutex_lock(&deferred_probe_mutex);
	device_core_state *p;
	list_for_each_entry(p, &deferred_probe_pending_list, deferred_probe)
		dev_info(p->device, "deferred probe pending\n");
	mutex_unlock(&deferred_probe_mutex);
}

int deferred_probe_timeout_setup(char *str)
{
	int timeout;
	if (!kstrtoint(str, 10, &timeout))
		deferred_probe_timeout = timeout;
	return 1;
}

int save_async_options(char *buf)
{
	if (strlen(buf) >= ASYNC_DRV_NAMES_MAX_LEN)
		pr_warn("Too long list of driver names for 'driver_async_probe'!\n");
	strscpy(async_probe_drv_names, buf, ASYNC_DRV_NAMES_MAX_LEN);
	async_probe_default = parse_option_str(async_probe_drv_names, "*");
	return 1;
}

bool driver_allows_async_probing(const driver *drv)
{
	switch (drv->probe_type) {
	case PROBE_PREFER_ASYNCHRONOUS:
		return true;
	case PROBE_FORCE_SYNCHRONOUS:
		return false;
	default:
		if (async_probe_default != parse_option_str(async_probe_drv_names, drv->name))
			return true;
		// stand-in(kernel/modules): the module's own request for
		// asynchronous probing; built-in drivers have no owner.
		return false;
	}
}

ssize_t coredump_store(device *dev, device_attribute *, const char *, size_t count)
{
	device_lock(dev);
	if (dev->driver && dev->driver->coredump)
		dev->driver->coredump(dev);
	device_unlock(dev);
	return (ssize_t)count;
}

DEVICE_ATTR_WO(coredump);

[[nodiscard]] int driver_sysfs_add(device *dev)
{
	bus_notify(dev, BUS_NOTIFY_BIND_DRIVER);
	int ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
	if (ret)
		goto fail;
	ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
	if (ret)
		goto rm_dev;
	if (!dev->driver->coredump)
		return 0;
	ret = device_create_file(dev, &dev_attr_coredump);
	if (!ret)
		return 0;
	sysfs_remove_link(&dev->kobj, "driver");
rm_dev:
	sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
fail:
	return ret;
}

void driver_sysfs_remove(device *dev)
{
	const driver *drv = dev->driver;
	if (drv) {
		if (drv->coredump)
			device_remove_file(dev, &dev_attr_coredump);
		sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
		sysfs_remove_link(&dev->kobj, "driver");
	}
}

ssize_t state_synced_show(device *dev, device_attribute *, char *buf)
{
	device_lock(dev);
	bool val = dev->state_synced;
	device_unlock(dev);
	return sysfs_emit(buf, "%u\n", val);
}

ssize_t state_synced_store(device *dev, device_attribute *, const char *buf, size_t count)
{
	if (strcmp("1", buf))
		return -EINVAL;
	device_lock(dev);
	int ret = 0;
	if (dev->state_synced) {
		ret = -EINVAL;
	} else {
		dev->state_synced = true;
		if (dev->bus->sync_state)
			dev->bus->sync_state(dev);
		else if (dev->driver && dev->driver->sync_state)
			dev->driver->sync_state(dev);
	}
	device_unlock(dev);
	return ret ? ret : (ssize_t)count;
}

DEVICE_ATTR_RW(state_synced);

bool dev_has_sync_state(device *dev)
{
	return (dev->driver && dev->driver->sync_state) || (dev->bus && dev->bus->sync_state);
}

void device_unbind_cleanup(device *dev)
{
	devres_release_all(dev);
	kfree(dev->dma_range_map);
	dev->dma_range_map = nullptr;
	dev->driver = nullptr;
	dev_set_drvdata(dev, nullptr);
	// stand-in(drivers/base): the PM domain's dismiss hook and the
	// runtime-PM reset.
}

void device_remove(device *dev)
{
	device_remove_file(dev, &dev_attr_state_synced);
	device_remove_groups(dev, dev->driver->dev_groups);
	if (dev->bus->remove)
		dev->bus->remove(dev);
	else if (dev->driver->remove)
		dev->driver->remove(dev);
}

void driver_bound(device *dev)
{
	if (klist_node_attached(&dev->core_state->knode_driver)) {
		pr_warn("%s: device %s already bound\n", "driver_bound", kobject_name(&dev->kobj));
		return;
	}
	klist_add_tail(&dev->core_state->knode_driver, &dev->driver->p->klist_devices);
	dev->links.status = DL_DEV_DRIVER_BOUND;
	driver_deferred_probe_del(dev);
	driver_deferred_probe_trigger();
	bus_notify(dev, BUS_NOTIFY_BOUND_DRIVER);
	kobject_uevent(&dev->kobj, KOBJ_BIND);
}

[[nodiscard]] int really_probe(device *dev, const driver *drv)
{
	if (defer_all_probes) {
		dev_dbg(dev, "Driver %s force probe deferral\n", drv->name);
		return -EPROBE_DEFER;
	}
	// stand-in(drivers/base): supplier checks come with device links; no
	// device has suppliers yet.
	int link_ret = 0;
	if (!list_empty(&dev->devres_head)) {
		dev_crit(dev, "Resources present before probing\n");
		return -EBUSY;
	}
	int ret;
	dev->driver = (driver *)drv;
	// stand-in(drivers/base): pin states; no device has pins here.
	if (dev->bus->dma_configure) {
		ret = dev->bus->dma_configure(dev);
		if (ret)
			goto pinctrl_bind_failed;
	}
	ret = driver_sysfs_add(dev);
	if (ret) {
		pr_err("%s: driver_sysfs_add(%s) failed\n", "really_probe", dev_name(dev));
		goto sysfs_failed;
	}
	if (dev->bus->probe)
		ret = dev->bus->probe(dev);
	else if (drv->probe)
		ret = drv->probe(dev);
	if (ret) {
		if (ret != -EPROBE_DEFER && ret != -ENODEV && ret != -ENXIO)
			dev_warn(dev, "%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
		ret = link_ret == -EAGAIN ? EPROBE_DEFER : -ret;
		goto probe_failed;
	}
	ret = device_add_groups(dev, drv->dev_groups);
	if (ret) {
		dev_err(dev, "device_add_groups() failed\n");
		goto dev_groups_failed;
	}
	if (dev_has_sync_state(dev)) {
		ret = device_create_file(dev, &dev_attr_state_synced);
		if (ret) {
			dev_err(dev, "state_synced sysfs add failed\n");
			goto dev_sysfs_state_synced_failed;
		}
	}
	driver_bound(dev);
	return 0;

dev_sysfs_state_synced_failed:
dev_groups_failed:
	device_remove(dev);
probe_failed:
	driver_sysfs_remove(dev);
sysfs_failed:
	bus_notify(dev, BUS_NOTIFY_DRIVER_NOT_BOUND);
	if (dev->bus->dma_cleanup)
		dev->bus->dma_cleanup(dev);
pinctrl_bind_failed:
	dev->links.status = DL_DEV_NO_DRIVER;
	device_unbind_cleanup(dev);
	return ret;
}

[[nodiscard]] int __driver_probe_device(const driver *drv, device *dev)
{
	if (dev->core_state->dead || !device_is_registered(dev))
		return -ENODEV;
	if (dev->driver)
		return -EBUSY;
	if (!test_bit(0, &dev->ready_to_probe))
		return dev_err_probe(dev, -EPROBE_DEFER, "Device not ready to probe\n");
	dev->can_match = true;
	// stand-in(drivers/base): runtime-PM references on the suppliers
	// and the parent's resume.
	return really_probe(dev, drv);
}

struct device_attach_data {
	device *dev;
	bool check_async;	// the walk is selective
	bool want_async;	// which drivers a selective walk takes
	bool have_async;	// a matching driver prefers asynchronous probing
};

int __device_attach_driver(driver *drv, void *_data)
{
	auto *data = (device_attach_data *)_data;
	device *dev = data->dev;
	int ret = driver_match_device(drv, dev);
	if (ret == 0)
		return 0;
	if (ret == -EPROBE_DEFER) {
		dev->can_match = true;
		driver_deferred_probe_add(dev);
		return ret;
	}
	if (ret < 0)
		return ret;
	bool async_allowed = driver_allows_async_probing(drv);
	if (async_allowed)
		data->have_async = true;
	if (data->check_async && async_allowed != data->want_async)
		return 0;
	ret = driver_probe_device(drv, dev);
	if (ret < 0)
		return ret;
	return ret == 0;
}

void __device_attach_async_helper(void *_dev, async_cookie_t)
{
	auto *dev = (device *)_dev;
	device_attach_data data = {.dev = dev, .check_async = true, .want_async = true, .have_async = false};
	device_lock(dev);
	if (!dev->core_state->dead && !dev->driver)
		(void)bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
	device_unlock(dev);
	put_device(dev);
}

int __device_attach(device *dev, bool allow_async)
{
	int ret = 0;
	bool async = false;
	device_lock(dev);
	if (dev->core_state->dead)
		goto out_unlock;
	if (dev->driver) {
		if (device_is_bound(dev)) {
			ret = 1;
			goto out_unlock;
		}
		ret = device_bind_driver(dev);
		if (ret == 0) {
			ret = 1;
		} else {
			dev->driver = nullptr;
			ret = 0;
		}
	} else {
		device_attach_data data = {
			.dev = dev, .check_async = allow_async, .want_async = false, .have_async = false};
		ret = bus_for_each_drv(dev->bus, nullptr, &data, __device_attach_driver);
		if (!ret && allow_async && data.have_async) {
			get_device(dev);
			async = true;
		}
	}
out_unlock:
	device_unlock(dev);
	if (async)
		async_schedule_node(__device_attach_async_helper, dev, -1);
	return ret;
}

void __driver_attach_async_helper(void *_dev, async_cookie_t)
{
	auto *dev = (device *)_dev;
	device_lock_with_parent(dev, dev->parent);
	const driver *drv = dev->core_state->async_driver;
	dev->core_state->async_driver = nullptr;
	if (drv)
		(void)driver_probe_device(drv, dev);
	device_unlock_with_parent(dev, dev->parent);
	put_device(dev);
}

int __driver_attach(device *dev, void *data)
{
	auto *drv = (const driver *)data;
	int ret = driver_match_device(drv, dev);
	if (ret == 0)
		return 0;
	if (ret == -EPROBE_DEFER) {
		dev->can_match = true;
		driver_deferred_probe_add(dev);
		return 0;
	}
	if (ret < 0)
		return 0;
	if (driver_allows_async_probing(drv)) {
		bool schedule = false;
		device_lock(dev);
		if (!dev->driver && !dev->core_state->async_driver) {
			get_device(dev);
			dev->core_state->async_driver = drv;
			schedule = true;
		}
		device_unlock(dev);
		if (schedule)
			async_schedule_node(__driver_attach_async_helper, dev, -1);
		return 0;
	}
	device_lock_with_parent(dev, dev->parent);
	(void)driver_probe_device(drv, dev);
	device_unlock_with_parent(dev, dev->parent);
	return 0;
}

} // namespace

void driver_deferred_probe_add(device *dev)
{
	if (!dev->can_match)
		return;
	mutex_lock(&deferred_probe_mutex);
	if (list_empty(&dev->core_state->deferred_probe))
		list_add_tail(&dev->core_state->deferred_probe, &deferred_probe_pending_list);
	mutex_unlock(&deferred_probe_mutex);
}

void driver_deferred_probe_del(device *dev)
{
	if (!dev->core_state)
		return;
	mutex_lock(&deferred_probe_mutex);
	list_del_init(&dev->core_state->deferred_probe);
	kfree(dev->core_state->deferred_probe_reason);
	dev->core_state->deferred_probe_reason = nullptr;
	mutex_unlock(&deferred_probe_mutex);
}

void driver_deferred_probe_trigger(void)
{
	if (!deferred_probe_enabled)
		return;
	mutex_lock(&deferred_probe_mutex);
	atomic_inc(&deferred_trigger_count);
	list_splice_tail_init(&deferred_probe_pending_list, &deferred_probe_active_list);
	mutex_unlock(&deferred_probe_mutex);
	queue_work(system_unbound_wq, &deferred_probe_work);
}

bool driver_deferred_probe_enabled(void) { return deferred_probe_enabled; }

void device_block_probing(void)
{
	defer_all_probes = true;
	wait_for_device_probe();
}

void device_unblock_probing(void)
{
	defer_all_probes = false;
	driver_deferred_probe_trigger();
}

void device_set_deferred_probe_reason(const device *dev, va_format_record *vaf)
{
	const char *drv = dev_driver_string(dev);
	mutex_lock(&deferred_probe_mutex);
	if (dev->core_state) {
		kfree(dev->core_state->deferred_probe_reason);
		dev->core_state->deferred_probe_reason = kasprintf(GFP_KERNEL, "%s: %pV", drv, vaf);
	}
	mutex_unlock(&deferred_probe_mutex);
}

const char *device_deferred_probe_reason(const device *dev)
{
	return dev->core_state ? dev->core_state->deferred_probe_reason : nullptr;
}

bool device_probe_deferred(const device *dev)
{
	if (!dev->core_state)
		return false;
	mutex_lock(&deferred_probe_mutex);
	bool on = false;
	device_core_state *p;
	list_for_each_entry(p, &deferred_probe_pending_list, deferred_probe)
		if (p == dev->core_state)
			on = true;
	mutex_unlock(&deferred_probe_mutex);
	return on;
}

int driver_deferred_probe_check_state(device *dev)
{
	if (!initcalls_done || deferred_probe_timeout > 0)
		return -EPROBE_DEFER;
	dev_warn(dev, "deferred probe timeout, ignoring dependency\n");
	return -ETIMEDOUT;
}

void deferred_probe_extend_timeout(void)
{
	// Registering a driver may satisfy what a deferred device waits for;
	// give it the full time-out again.
	if (cancel_delayed_work(&deferred_probe_timeout_work))
		schedule_delayed_work(&deferred_probe_timeout_work, (unsigned long)deferred_probe_timeout * HZ);
}

void driver_deferred_probe_init(void)
{
	INIT_WORK(&deferred_probe_work, deferred_probe_work_func);
	INIT_DELAYED_WORK(&deferred_probe_timeout_work, deferred_probe_timeout_work_func);
}

namespace {

int __init deferred_probe_initcall(void)
{
	// stand-in(fs/debugfs): the "devices_deferred" listing.
	deferred_probe_enabled = true;
	driver_deferred_probe_trigger();
	flush_work(&deferred_probe_work);
	initcalls_done = true;
	driver_deferred_probe_trigger();
	flush_work(&deferred_probe_work);
	if (deferred_probe_timeout > 0)
		queue_delayed_work(system_percpu_wq, &deferred_probe_timeout_work,
				   (unsigned long)deferred_probe_timeout * HZ);
	return 0;
}

} // namespace

late_initcall(deferred_probe_initcall);
__setup("deferred_probe_timeout=", deferred_probe_timeout_setup);
__setup("driver_async_probe=", save_async_options);

bool device_is_bound(device *dev)
{
	return dev->core_state && klist_node_attached(&dev->core_state->knode_driver);
}

int device_bind_driver(device *dev)
{
	int ret = driver_sysfs_add(dev);
	if (!ret)
		driver_bound(dev);
	else
		bus_notify(dev, BUS_NOTIFY_DRIVER_NOT_BOUND);
	return ret;
}

int driver_probe_device(const driver *drv, device *dev)
{
	int trigger_count = atomic_read(&deferred_trigger_count);
	atomic_inc(&probe_count);
	int ret = __driver_probe_device(drv, dev);
	if (ret == -EPROBE_DEFER || ret == EPROBE_DEFER) {
		driver_deferred_probe_add(dev);
		// A trigger that ran while this probe did may have missed it.
		if (trigger_count != atomic_read(&deferred_trigger_count) && !defer_all_probes)
			driver_deferred_probe_trigger();
	}
	atomic_dec(&probe_count);
	wake_up_all(&probe_waitqueue);
	return ret;
}

void wait_for_device_probe(void)
{
	flush_work(&deferred_probe_work);
	wait_event(probe_waitqueue, atomic_read(&probe_count) == 0);
	async_synchronize_full();
}

void device_initial_probe(device *dev) { (void)__device_attach(dev, true); }

int device_attach(device *dev) { return __device_attach(dev, false); }

int device_driver_attach(const driver *drv, device *dev)
{
	device_lock_with_parent(dev, dev->parent);
	int ret = __driver_probe_device(drv, dev);
	device_unlock_with_parent(dev, dev->parent);
	if (ret > 0)
		ret = -ret;
	if (ret == -EPROBE_DEFER)
		return -EAGAIN;
	return ret;
}

int driver_attach(const driver *drv)
{
	return bus_for_each_dev(drv->bus, nullptr, (void *)drv, __driver_attach);
}

void device_release_driver_internal(device *dev, const driver *drv, device *parent)
{
	device_lock_with_parent(dev, parent);
	if (dev->driver && (!drv || drv == dev->driver)) {
		// stand-in(drivers/base): runtime resume and the busy check
		// of device links (no device has consumers yet).
		driver_sysfs_remove(dev);
		bus_notify(dev, BUS_NOTIFY_UNBIND_DRIVER);
		dev->links.status = DL_DEV_UNBINDING;
		device_remove(dev);
		if (dev->bus->dma_cleanup)
			dev->bus->dma_cleanup(dev);
		klist_remove(&dev->core_state->knode_driver);
		device_unbind_cleanup(dev);
		dev->links.status = DL_DEV_NO_DRIVER;
		bus_notify(dev, BUS_NOTIFY_UNBOUND_DRIVER);
		kobject_uevent(&dev->kobj, KOBJ_UNBIND);
	}
	device_unlock_with_parent(dev, parent);
}

void device_release_driver(device *dev)
{
	// The device lock and a parent lock serialise with probes; the driver
	// is whatever is bound.
	device_release_driver_internal(dev, nullptr, nullptr);
}

void device_driver_detach(device *dev)
{
	device_release_driver_internal(dev, nullptr, dev->parent);
}

void driver_detach(const driver *drv)
{
	if (driver_allows_async_probing(drv))
		async_synchronize_full();
	for (;;) {
		spin_lock(&drv->p->klist_devices.k_lock);
		if (list_empty(&drv->p->klist_devices.k_list)) {
			spin_unlock(&drv->p->klist_devices.k_lock);
			break;
		}
		klist_node *n = list_last_entry(&drv->p->klist_devices.k_list, klist_node, n_node);
		device *dev = get_device(to_device_private_driver(n)->device);
		spin_unlock(&drv->p->klist_devices.k_lock);
		device_release_driver_internal(dev, drv, dev->parent);
		put_device(dev);
	}
}
