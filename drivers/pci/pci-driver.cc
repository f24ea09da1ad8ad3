// The "pci" bus type: matching by static and dynamic ids and the driver
// override, probe and remove around the driver's hooks, uevents, driver
// registration, and the search routines.
#include <omvek/pci.h>
#include <omvek/errno.h>
#include <omvek/export.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include "pci.h"

static bool pci_match_one_id(const pci_id_entry *id, const pci_dev *dev)
{
	return (id->vendor == PCI_ANY_ID || id->vendor == dev->vendor) &&
	       (id->device == PCI_ANY_ID || id->device == dev->device) &&
	       (id->subvendor == PCI_ANY_ID || id->subvendor == dev->subsystem_vendor) &&
	       (id->subdevice == PCI_ANY_ID || id->subdevice == dev->subsystem_device) &&
	       !((id->class_ ^ dev->class_) & id->class_mask);
}

static bool pci_id_is_terminator(const pci_id_entry *id)
{
	return !id->vendor && !id->subvendor && !id->class_mask;
}

const pci_id_entry *pci_match_id(const pci_id_entry *ids, pci_dev *dev)
{
	if (!ids)
		return nullptr;
	for (; !pci_id_is_terminator(ids); ids++) {
		if (pci_match_one_id(ids, dev))
			return ids;
	}
	return nullptr;
}
EXPORT_SYMBOL(pci_match_id);

static const pci_id_entry pci_device_id_any = {
	.vendor = PCI_ANY_ID, .device = PCI_ANY_ID, .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID,
};

static const pci_id_entry *pci_match_device(pci_driver *drv, pci_dev *dev)
{
	// An override names the one driver the function may have.
	if (dev->driver_override && strcmp(dev->driver_override, drv->name))
		return nullptr;
	{
		spin_lock_guard g(&drv->dynids_lock);
		pci_dynid *dynid;
		list_for_each_entry(dynid, &drv->dynids, node) {
			if (pci_match_one_id(&dynid->id, dev))
				return &dynid->id;
		}
	}
	for (const pci_id_entry *ids = drv->id_table; ids && !pci_id_is_terminator(ids); ids++) {
		if (!pci_match_one_id(ids, dev))
			continue;
		if (ids->override_only && !dev->driver_override)
			continue;
		return ids;
	}
	if (dev->driver_override)
		return &pci_device_id_any;
	return nullptr;
}

int pci_add_dynid(pci_driver *drv, unsigned int vendor, unsigned int device, unsigned int subvendor,
		  unsigned int subdevice, unsigned int class_, unsigned int class_mask, unsigned long driver_data)
{
	auto *dynid = (pci_dynid *)kzalloc(sizeof(pci_dynid), GFP_KERNEL);
	if (!dynid)
		return -ENOMEM;
	dynid->id = {vendor, device, subvendor, subdevice, class_, class_mask, (u32)driver_data, 0};
	{
		spin_lock_guard g(&drv->dynids_lock);
		list_add_tail(&dynid->node, &drv->dynids);
	}
	return driver_attach(&drv->driver);
}
EXPORT_SYMBOL_GPL(pci_add_dynid);

int pci_remove_dynid(pci_driver *drv, unsigned int vendor, unsigned int device, unsigned int subvendor,
		     unsigned int subdevice, unsigned int class_, unsigned int class_mask)
{
	pci_dynid *dynid, *n, *found = nullptr;
	{
		spin_lock_guard g(&drv->dynids_lock);
		list_for_each_entry_safe(dynid, n, &drv->dynids, node) {
			const pci_id_entry *id = &dynid->id;
			if (id->vendor == vendor && id->device == device &&
			    (subvendor == PCI_ANY_ID || id->subvendor == subvendor) &&
			    (subdevice == PCI_ANY_ID || id->subdevice == subdevice) &&
			    !((id->class_ ^ class_) & class_mask)) {
				list_del(&dynid->node);
				found = dynid;
				break;
			}
		}
	}
	if (!found)
		return -ENODEV;
	kfree(found);
	return 0;
}
EXPORT_SYMBOL_GPL(pci_remove_dynid);

static void pci_free_dynids(pci_driver *drv)
{
	pci_dynid *dynid, *n;
	spin_lock_guard g(&drv->dynids_lock);
	list_for_each_entry_safe(dynid, n, &drv->dynids, node) {
		list_del(&dynid->node);
		kfree(dynid);
	}
}

static int pci_bus_match(device *dev, const driver_t *drv)
{
	pci_dev *pci_dev = to_pci_dev(dev);
	if (!pci_dev->match_driver)
		return 0;
	return pci_match_device(to_pci_driver(drv), pci_dev) ? 1 : 0;
}

// stand-in(drivers/pci): interrupt assignment at probe and runtime power
// management around it come with the interrupt and power Parts of the core.
static int pci_device_probe(device *dev)
{
	pci_dev *pci_dev = to_pci_dev(dev);
	pci_driver *drv = to_pci_driver(dev->driver);
	pci_dev_get(pci_dev);
	int error = 0;
	if (drv->probe) {
		const pci_id_entry *id = pci_match_device(drv, pci_dev);
		if (!id) {
			error = -ENODEV;
		} else {
			pci_dev->driver = drv;
			int rc = drv->probe(pci_dev, id);
			if (rc < 0) {
				pci_dev->driver = nullptr;
				error = rc;
			} else if (rc > 0) {
				pci_warn(pci_dev, "Driver probe function unexpectedly returned %d\n", rc);
			}
		}
	}
	if (error)
		pci_dev_put(pci_dev);
	return error;
}

static void pci_device_remove(device *dev)
{
	pci_dev *pci_dev = to_pci_dev(dev);
	pci_driver *drv = pci_dev->driver;
	if (drv && drv->remove)
		drv->remove(pci_dev);
	pci_dev->driver = nullptr;
	pci_dev_put(pci_dev);
}

static void pci_device_shutdown(device *dev)
{
	pci_dev *pci_dev = to_pci_dev(dev);
	pci_driver *drv = pci_dev->driver;
	if (drv && drv->shutdown)
		drv->shutdown(pci_dev);
}

static int pci_uevent(const device *dev, kobj_uevent_env *env)
{
	if (!dev)
		return -ENODEV;
	const pci_dev *pdev = to_pci_dev(dev);
	if (add_uevent_var(env, "PCI_CLASS=%04X", pdev->class_) ||
	    add_uevent_var(env, "PCI_ID=%04X:%04X", pdev->vendor, pdev->device) ||
	    add_uevent_var(env, "PCI_SUBSYS_ID=%04X:%04X", pdev->subsystem_vendor, pdev->subsystem_device) ||
	    add_uevent_var(env, "PCI_SLOT_NAME=%s", pci_name(pdev)) ||
	    add_uevent_var(env, "MODALIAS=pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X", pdev->vendor, pdev->device,
			   pdev->subsystem_vendor, pdev->subsystem_device, (u8)(pdev->class_ >> 16),
			   (u8)(pdev->class_ >> 8), (u8)pdev->class_))
		return -ENOMEM;
	return 0;
}

const bus_type pci_bus_type = {
	.name = "pci",
	.match = pci_bus_match,
	.uevent = pci_uevent,
	.probe = pci_device_probe,
	.remove = pci_device_remove,
	.shutdown = pci_device_shutdown,
};
EXPORT_SYMBOL(pci_bus_type);

static int __init pci_driver_init(void)
{
	return bus_register(&pci_bus_type);
}
postcore_initcall(pci_driver_init);

int __pci_register_driver(pci_driver *drv, module *owner, const char *mod_name)
{
	drv->driver.name = drv->name;
	drv->driver.bus = &pci_bus_type;
	drv->driver.owner = owner;
	drv->driver.mod_name = mod_name;
	drv->driver.groups = drv->groups;
	drv->driver.dev_groups = drv->dev_groups;
	spin_lock_init(&drv->dynids_lock);
	INIT_LIST_HEAD(&drv->dynids);
	return driver_register(&drv->driver);
}
EXPORT_SYMBOL(__pci_register_driver);

void pci_unregister_driver(pci_driver *drv)
{
	driver_unregister(&drv->driver);
	pci_free_dynids(drv);
}
EXPORT_SYMBOL(pci_unregister_driver);

pci_driver *pci_dev_driver(const pci_dev *dev)
{
	return dev->driver;
}
EXPORT_SYMBOL(pci_dev_driver);

pci_dev *pci_dev_get(pci_dev *dev)
{
	if (dev)
		get_device(&dev->dev);
	return dev;
}
EXPORT_SYMBOL(pci_dev_get);

void pci_dev_put(pci_dev *dev)
{
	if (dev)
		put_device(&dev->dev);
}
EXPORT_SYMBOL(pci_dev_put);

// ---- Search --------------------------------------------------------------------

static int match_pci_dev_by_id(device *dev, const void *data)
{
	return pci_match_one_id((const pci_id_entry *)data, to_pci_dev(dev));
}

static pci_dev *pci_get_dev_by_id(const pci_id_entry *id, pci_dev *from)
{
	device *dev_start = from ? &from->dev : nullptr;
	device *dev = bus_find_device(&pci_bus_type, dev_start, id, match_pci_dev_by_id);
	pci_dev_put(from);
	return dev ? to_pci_dev(dev) : nullptr;
}

pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor, unsigned int ss_device,
			pci_dev *from)
{
	pci_id_entry id = {vendor, device, ss_vendor, ss_device, 0, 0, 0, 0};
	return pci_get_dev_by_id(&id, from);
}
EXPORT_SYMBOL(pci_get_subsys);

pci_dev *pci_get_device(unsigned int vendor, unsigned int device, pci_dev *from)
{
	return pci_get_subsys(vendor, device, PCI_ANY_ID, PCI_ANY_ID, from);
}
EXPORT_SYMBOL(pci_get_device);

pci_dev *pci_get_class(unsigned int class_, pci_dev *from)
{
	pci_id_entry id = {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, class_, PCI_ANY_ID, 0, 0};
	return pci_get_dev_by_id(&id, from);
}
EXPORT_SYMBOL(pci_get_class);

pci_dev *pci_get_base_class(unsigned int class_, pci_dev *from)
{
	pci_id_entry id = {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, class_ << 16, 0xff0000, 0, 0};
	return pci_get_dev_by_id(&id, from);
}
EXPORT_SYMBOL(pci_get_base_class);

pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn)
{
	pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
		if (pci_domain_nr(dev->bus) == domain && dev->bus->number == bus && dev->devfn == devfn)
			return dev;
	}
	return nullptr;
}
EXPORT_SYMBOL(pci_get_domain_bus_and_slot);

int pci_dev_present(const pci_id_entry *ids)
{
	for (; !pci_id_is_terminator(ids); ids++) {
		pci_dev *found = pci_get_dev_by_id(ids, nullptr);
		if (found) {
			pci_dev_put(found);
			return 1;
		}
	}
	return 0;
}
EXPORT_SYMBOL(pci_dev_present);

pci_dev *pci_get_slot(pci_bus *bus, unsigned int devfn)
{
	down_read(&pci_bus_list_sem);
	pci_dev *dev, *found = nullptr;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (dev->devfn == devfn) {
			found = pci_dev_get(dev);
			break;
		}
	}
	up_read(&pci_bus_list_sem);
	return found;
}
EXPORT_SYMBOL(pci_get_slot);

static pci_bus *pci_do_find_bus(pci_bus *bus, unsigned char busnr)
{
	if (bus->number == busnr)
		return bus;
	pci_bus *tmp;
	list_for_each_entry(tmp, &bus->children, node) {
		pci_bus *child = pci_do_find_bus(tmp, busnr);
		if (child)
			return child;
	}
	return nullptr;
}

pci_bus *pci_find_bus(int domain, int busnr)
{
	pci_bus *bus = nullptr;
	while ((bus = pci_find_next_bus(bus)) != nullptr) {
		if (pci_domain_nr(bus) != domain)
			continue;
		pci_bus *tmp = pci_do_find_bus(bus, (unsigned char)busnr);
		if (tmp)
			return tmp;
	}
	return nullptr;
}
EXPORT_SYMBOL(pci_find_bus);

pci_bus *pci_find_next_bus(const pci_bus *from)
{
	down_read(&pci_bus_list_sem);
	list_head *n = from ? from->node.next : pci_root_buses.next;
	pci_bus *b = n != &pci_root_buses ? list_entry(n, pci_bus, node) : nullptr;
	up_read(&pci_bus_list_sem);
	return b;
}
EXPORT_SYMBOL(pci_find_next_bus);

bool no_pci_devices(void)
{
	device *dev = bus_find_device(&pci_bus_type, nullptr, nullptr, device_match_any);
	bool no_devices = dev == nullptr;
	put_device(dev);
	return no_devices;
}
EXPORT_SYMBOL(no_pci_devices);
