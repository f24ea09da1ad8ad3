// The "isa" bus: candidate devices made by their driver, one per index,
// matched only with the driver that made them.
#include <omvek/isa.h>

#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/slab.h>

namespace {

struct isa_dev {
	device dev;
	device *next;
	unsigned int id;
};

isa_dev *to_isa_dev(device *dev) { return container_of(dev, isa_dev, dev); }

isa_driver *to_isa_driver(const driver *drv) { return container_of((driver *)drv, isa_driver, driver); }

// The driver that made the device; cleared for a device its match hook
// rejected, which then never matches again.
isa_driver *isa_owner(device *dev) { return (isa_driver *)dev->platform_data; }

int isa_bus_match(device *dev, const driver *drv)
{
	isa_driver *isa_driver = to_isa_driver(drv);
	if (dev->platform_data != isa_driver)
		return 0;
	if (!isa_driver->match || isa_driver->match(dev, to_isa_dev(dev)->id))
		return 1;
	dev->platform_data = nullptr;
	return 0;
}

int isa_bus_probe(device *dev)
{
	isa_driver *d = isa_owner(dev);
	return d && d->probe ? d->probe(dev, to_isa_dev(dev)->id) : 0;
}

void isa_bus_remove(device *dev)
{
	isa_driver *d = isa_owner(dev);
	if (d && d->remove)
		d->remove(dev, to_isa_dev(dev)->id);
}

void isa_bus_shutdown(device *dev)
{
	isa_driver *d = isa_owner(dev);
	if (d && d->shutdown)
		d->shutdown(dev, to_isa_dev(dev)->id);
}

int isa_bus_suspend(device *dev, int state)
{
	isa_driver *d = isa_owner(dev);
	return d && d->suspend ? d->suspend(dev, to_isa_dev(dev)->id, state) : 0;
}

int isa_bus_resume(device *dev)
{
	isa_driver *d = isa_owner(dev);
	return d && d->resume ? d->resume(dev, to_isa_dev(dev)->id) : 0;
}

const bus_type isa_bus_type = {
	.name = "isa",
	.match = isa_bus_match,
	.probe = isa_bus_probe,
	.remove = isa_bus_remove,
	.shutdown = isa_bus_shutdown,
	.suspend = isa_bus_suspend,
	.resume = isa_bus_resume,
};

void isa_dev_release(device *dev) { kfree(to_isa_dev(dev)); }

// The root of every ISA device; registered once, never released.
device isa_bus = {.init_name = "isa"};

} // namespace

void isa_unregister_driver(isa_driver *isa_driver)
{
	device *dev = isa_driver->devices;
	while (dev) {
		device *next = to_isa_dev(dev)->next;
		device_unregister(dev);
		dev = next;
	}
	isa_driver->devices = nullptr;
	driver_unregister(&isa_driver->driver);
}

int isa_register_driver(isa_driver *isa_driver, unsigned int ndev)
{
	isa_driver->driver.bus = &isa_bus_type;
	isa_driver->devices = nullptr;
	int error = driver_register(&isa_driver->driver);
	if (error)
		return error;
	for (unsigned int id = 0; id < ndev; id++) {
		auto *isa_dev = (struct isa_dev *)kzalloc(sizeof(struct isa_dev), GFP_KERNEL);
		if (!isa_dev) {
			error = -ENOMEM;
			break;
		}
		isa_dev->dev.parent = &isa_bus;
		isa_dev->dev.bus = &isa_bus_type;
		error = dev_set_name(&isa_dev->dev, "%s.%u", isa_driver->driver.name, id);
		if (error) {
			kfree(isa_dev);
			break;
		}
		isa_dev->dev.platform_data = isa_driver;
		isa_dev->dev.release = isa_dev_release;
		isa_dev->id = id;
		// ISA DMA reaches the first 16 MiB only.
		isa_dev->dev.coherent_dma_mask = 0xffffff;
		isa_dev->dev.dma_mask = 0xffffff;
		error = device_register(&isa_dev->dev);
		if (error) {
			put_device(&isa_dev->dev);
			break;
		}
		isa_dev->next = isa_driver->devices;
		isa_driver->devices = &isa_dev->dev;
	}
	if (!error && !isa_driver->devices)
		error = -ENODEV;
	if (error)
		isa_unregister_driver(isa_driver);
	return error;
}

static int __init isa_bus_init(void)
{
	int error = bus_register(&isa_bus_type);
	if (!error) {
		error = device_register(&isa_bus);
		if (error)
			bus_unregister(&isa_bus_type);
	}
	return error;
}
postcore_initcall(isa_bus_init);
