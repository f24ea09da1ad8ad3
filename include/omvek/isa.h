// The "isa" bus: a driver names how many candidate devices it wants and
// gets one device per index, each probed with its index; devices that the
// driver's match hook rejects stay registered but never bind.
#pragma once

#include <omvek/device.h>

struct isa_driver {
	int (*match)(device *dev, unsigned int id);
	int (*probe)(device *dev, unsigned int id);
	void (*remove)(device *dev, unsigned int id);
	void (*shutdown)(device *dev, unsigned int id);
	int (*suspend)(device *dev, unsigned int id, int state);
	int (*resume)(device *dev, unsigned int id);
	driver_t driver;
	device *devices;	// newest first, linked through isa_dev.next
};

// Registers the driver and ndev devices "<driver>.<id>" below /sys/devices/isa:
// 0, -ENODEV for ndev 0, or the first error (everything undone).
[[nodiscard]] int isa_register_driver(isa_driver *drv, unsigned int ndev);
void isa_unregister_driver(isa_driver *drv);
