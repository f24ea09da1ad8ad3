// The device model: devices, the buses that match them with drivers, the
// classes that group them for the user, and the resources a driver binds to
// a device, released newest first when it lets go or its probe fails.
//
// Lock order: a parent's device lock before its child's; a device lock
// before its class's or bus's subsystem mutex; the deferred-probe mutex is
// never held while probing; devres_lock is a leaf (interrupts saved).
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>
#include <omvek/gfp.h>
#include <omvek/list.h>
#include <omvek/spinlock.h>
#include <omvek/mutex.h>
#include <omvek/kobject.h>
#include <omvek/klist.h>
#include <omvek/printk.h>
#include <omvek/atomic.h>
#include <omvek/sprintf.h>
#include <omvek/init.h>
#include <stdarg.h>

struct device;
struct driver;
struct device_class;
struct bus_type;
struct module;
struct fwnode_handle;
struct notifier_block;
struct device_core_state;
struct subsys_core_state;
struct driver_core_state;
struct physical_location;
struct dev_pin_info;

typedef void (*dr_release_t)(device *dev, void *res);
typedef int (*dr_match_t)(device *dev, void *res, void *match_data);

// ---- Attributes ---------------------------------------------------------------

struct device_attribute {
	attribute attr;
	ssize_t (*show)(device *dev, device_attribute *attr, char *buf);
	ssize_t (*store)(device *dev, device_attribute *attr, const char *buf, size_t count);
};

// An attribute whose generic show/store read and write *var.
struct dev_ext_attribute {
	device_attribute attr;
	void *var;
};

#define DEVICE_ATTR_INIT(_name, _mode, _show, _store) {{#_name, _mode}, _show, _store}
#define DEVICE_ATTR_RO(_name) device_attribute dev_attr_##_name = DEVICE_ATTR_INIT(_name, 0444, _name##_show, nullptr)
#define DEVICE_ATTR_RW(_name) device_attribute dev_attr_##_name = DEVICE_ATTR_INIT(_name, 0644, _name##_show, _name##_store)
#define DEVICE_ATTR_WO(_name) device_attribute dev_attr_##_name = DEVICE_ATTR_INIT(_name, 0200, nullptr, _name##_store)

// ---- Kinds of device -----------------------------------------------------------

struct device_type {
	const char *name;	// DEVTYPE of the uevent
	const attribute_group **groups;
	int (*uevent)(const device *dev, kobj_uevent_env *env);
	char *(*devnode)(const device *dev, umode_t *mode, u32 *uid, u32 *gid);
	void (*release)(device *dev);
	const void *pm;
};

// ---- The device ----------------------------------------------------------------

// Removability as the "removable" file shows it.
enum device_removable {
	DEVICE_REMOVABLE_NOT_SUPPORTED = 0,
	DEVICE_REMOVABLE_UNKNOWN = 1,
	DEVICE_FIXED = 2,
	DEVICE_REMOVABLE = 3,
};

enum dl_dev_state {
	DL_DEV_NO_DRIVER = 0,
	DL_DEV_PROBING,
	DL_DEV_DRIVER_BOUND,
	DL_DEV_UNBINDING,
};

struct dev_links_info {
	list_head suppliers;
	list_head consumers;
	list_head defer_sync;
	dl_dev_state status;
};

// Member names below shadow their types; the aliases keep them apart.
using device_type_t = device_type;
using driver_t = driver;
using device_class_t = device_class;
using device_mutex_t = mutex;
using physical_location_t = physical_location;

struct device {
	kobject kobj;
	device *parent;
	device_core_state *core_state;
	const char *init_name;	// consumed by device_add
	const device_type_t *type;
	const bus_type *bus;
	driver_t *driver;	// written only by binding
	void *platform_data;
	void *driver_data;
	const char *driver_override;	// guarded by driver_override_lock
	spinlock_t driver_override_lock;
	device_mutex_t mutex;	// the device lock
	dev_links_info links;
	void *dma_range_map;
	list_head dma_pools;	// newest first; guarded by the pools mutex
	u64 coherent_dma_mask;
	u64 dma_mask;
	void *of_node;	// always null here
	fwnode_handle *fwnode;
	u32 devt;
	u32 id;
	spinlock_t devres_lock;
	list_head devres_head;	// oldest first; guarded by devres_lock
	const device_class_t *class_;	// "class" is a keyword of C++
	const attribute_group **groups;
	void (*release)(device *dev);
	physical_location_t *physical_location;
	dev_pin_info *pins;
	device_removable removable;
	bool offline_disabled : 1;
	bool offline : 1;
	bool of_node_reused : 1;
	bool state_synced : 1;
	bool can_match : 1;
	unsigned long ready_to_probe;	// bit 0, set atomically
};

static inline device *kobj_to_dev(const kobject *kobj) { return container_of((kobject *)kobj, device, kobj); }
static inline const char *dev_name(const device *dev)
{
	// Until device_add a statically named device answers with its initial name.
	if (dev->init_name)
		return dev->init_name;
	return kobject_name(&dev->kobj) ? kobject_name(&dev->kobj) : "";
}
static inline void *dev_get_drvdata(const device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(device *dev, void *data) { dev->driver_data = data; }
static inline void *dev_get_platdata(const device *dev) { return dev->platform_data; }
static inline bool device_is_registered(const device *dev) { return dev->kobj.state_in_sysfs; }
static inline void device_lock(device *dev) { mutex_lock(&dev->mutex); }
static inline int device_trylock(device *dev) { return mutex_trylock(&dev->mutex); }
static inline void device_unlock(device *dev) { mutex_unlock(&dev->mutex); }
static inline void device_lock_assert(device *dev) { lockdep_assert_held(&dev->mutex); }

// Initialises a device for device_add; from here on it is freed only by
// its last put_device.
void device_initialize(device *dev);
__printf(2, 3) [[nodiscard]] int dev_set_name(device *dev, const char *fmt, ...);
// Names the device, places it in sysfs, joins its bus and class and probes
// it; every step is undone on failure: 0 or a negative error number. On
// failure the caller still holds its reference and drops it with put_device.
[[nodiscard]] int device_add(device *dev);
[[nodiscard]] int device_register(device *dev);
// Unbinds and removes the device from sysfs, its bus and its class.
void device_del(device *dev);
void device_unregister(device *dev);
device *get_device(device *dev);
void put_device(device *dev);
// Marks the device dead under its lock; false if it already was.
bool kill_device(device *dev);
// The bound driver's name, else the bus's, else the class's, else "".
const char *dev_driver_string(const device *dev);

__printf(5, 6) device *device_create(const device_class *cls, device *parent, u32 devt, void *drvdata,
				     const char *fmt, ...);
__printf(6, 7) device *device_create_with_groups(const device_class *cls, device *parent, u32 devt,
						 void *drvdata, const attribute_group **groups,
						 const char *fmt, ...);
void device_destroy(const device_class *cls, u32 devt);
device *__root_device_register(const char *name, module *owner);
#define root_device_register(name) __root_device_register(name, nullptr)
void root_device_unregister(device *root);
// The object /sys/devices/virtual, made on first use; null when it cannot be.
kobject *virtual_device_parent(void);

int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data));
int device_for_each_child_reverse(device *parent, void *data, int (*fn)(device *dev, void *data));
int device_for_each_child_reverse_from(device *parent, device *from, void *data,
				       int (*fn)(device *dev, void *data));
device *device_find_child(device *parent, void *data, int (*match)(device *dev, void *data));
device *device_find_child_by_name(device *parent, const char *name);
device *device_find_any_child(device *parent);

int device_match_name(device *dev, const void *name);
int device_match_devt(device *dev, const void *pdevt);
int device_match_fwnode(device *dev, const void *fwnode);
int device_match_of_node(device *dev, const void *np);
int device_match_any(device *dev, const void *unused);

void device_set_node(device *dev, fwnode_handle *fwnode);
void set_primary_fwnode(device *dev, fwnode_handle *fwnode);
void set_secondary_fwnode(device *dev, fwnode_handle *fwnode);

// ---- Attribute files --------------------------------------------------------------

[[nodiscard]] int device_create_file(device *dev, const device_attribute *attr);
void device_remove_file(device *dev, const device_attribute *attr);
bool device_remove_file_self(device *dev, const device_attribute *attr);
[[nodiscard]] int device_create_bin_file(device *dev, const bin_attribute *attr);
void device_remove_bin_file(device *dev, const bin_attribute *attr);
[[nodiscard]] int device_add_groups(device *dev, const attribute_group **groups);
void device_remove_groups(device *dev, const attribute_group **groups);
[[nodiscard]] int devm_device_add_group(device *dev, const attribute_group *grp);
[[nodiscard]] int devm_device_add_groups(device *dev, const attribute_group **groups);
ssize_t device_show_ulong(device *dev, device_attribute *attr, char *buf);
ssize_t device_store_ulong(device *dev, device_attribute *attr, const char *buf, size_t count);
ssize_t device_show_int(device *dev, device_attribute *attr, char *buf);
ssize_t device_store_int(device *dev, device_attribute *attr, const char *buf, size_t count);
ssize_t device_show_bool(device *dev, device_attribute *attr, char *buf);
ssize_t device_store_bool(device *dev, device_attribute *attr, const char *buf, size_t count);

// The uevent variables of a device, and its node name under /dev: the
// device's own name, a name the type or class makes (handed back through
// tmp, to be freed by the caller), or null when memory runs out.
int dev_uevent(const kobject *kobj, kobj_uevent_env *env);
const char *device_get_devnode(const device *dev, umode_t *mode, u32 *uid, u32 *gid, const char **tmp);

// ---- Buses and drivers ------------------------------------------------------------

// Bus notifier events; the device is the data.
enum {
	BUS_NOTIFY_ADD_DEVICE = 0,
	BUS_NOTIFY_DEL_DEVICE = 1,
	BUS_NOTIFY_REMOVED_DEVICE = 2,
	BUS_NOTIFY_BIND_DRIVER = 3,
	BUS_NOTIFY_BOUND_DRIVER = 4,
	BUS_NOTIFY_UNBIND_DRIVER = 5,
	BUS_NOTIFY_UNBOUND_DRIVER = 6,
	BUS_NOTIFY_DRIVER_NOT_BOUND = 7,
};

struct bus_type {
	const char *name;
	const char *dev_name;	// prefix of "%s%u" names made from the id
	const attribute_group **bus_groups;
	const attribute_group **dev_groups;
	const attribute_group **drv_groups;
	int (*match)(device *dev, const driver_t *drv);
	int (*uevent)(const device *dev, kobj_uevent_env *env);
	int (*probe)(device *dev);
	void (*sync_state)(device *dev);
	void (*remove)(device *dev);
	void (*shutdown)(device *dev);
	int (*online)(device *dev);
	int (*offline)(device *dev);
	int (*suspend)(device *dev, int state);
	int (*resume)(device *dev);
	int (*num_vf)(device *dev);
	int (*dma_configure)(device *dev);
	void (*dma_cleanup)(device *dev);
	const void *pm;
	const void *iommu_ops;
	bool driver_override;	// devices get the "driver_override" file
	bool need_parent_lock;
};

enum probe_type {
	PROBE_DEFAULT_STRATEGY = 0,
	PROBE_PREFER_ASYNCHRONOUS = 1,
	PROBE_FORCE_SYNCHRONOUS = 2,
};

using probe_type_t = probe_type;

struct driver {
	const char *name;
	const bus_type *bus;
	module *owner;
	const char *mod_name;
	bool suppress_bind_attrs;
	probe_type_t probe_type;
	const void *of_match_table;
	const void *acpi_match_table;
	int (*probe)(device *dev);
	void (*sync_state)(device *dev);
	int (*remove)(device *dev);
	void (*shutdown)(device *dev);
	int (*suspend)(device *dev, int state);
	int (*resume)(device *dev);
	const attribute_group **groups;
	const attribute_group **dev_groups;
	const void *pm;
	void (*coredump)(device *dev);
	driver_core_state *p;
};

struct driver_attribute {
	attribute attr;
	ssize_t (*show)(driver_t *drv, char *buf);
	ssize_t (*store)(driver_t *drv, const char *buf, size_t count);
};

struct bus_attribute {
	attribute attr;
	ssize_t (*show)(const bus_type *bus, char *buf);
	ssize_t (*store)(const bus_type *bus, const char *buf, size_t count);
};

struct subsys_interface {
	const char *name;
	const bus_type *subsys;
	list_head node;
	int (*add_dev)(device *dev, subsys_interface *sif);
	void (*remove_dev)(device *dev, subsys_interface *sif);
};

[[nodiscard]] int bus_register(const bus_type *bus);
void bus_unregister(const bus_type *bus);
[[nodiscard]] int subsys_system_register(const bus_type *subsys, const attribute_group **groups);
[[nodiscard]] int subsys_virtual_register(const bus_type *subsys, const attribute_group **groups);
device *bus_get_dev_root(const bus_type *bus);
kset *bus_get_kset(const bus_type *bus);
bool bus_is_registered(const bus_type *bus);
[[nodiscard]] int bus_create_file(const bus_type *bus, bus_attribute *attr);
void bus_remove_file(const bus_type *bus, bus_attribute *attr);
[[nodiscard]] int bus_register_notifier(const bus_type *bus, notifier_block *nb);
int bus_unregister_notifier(const bus_type *bus, notifier_block *nb);
void bus_notify(device *dev, unsigned long event);
int bus_for_each_dev(const bus_type *bus, device *start, void *data, int (*fn)(device *dev, void *data));
device *bus_find_device(const bus_type *bus, device *start, const void *data,
			int (*match)(device *dev, const void *data));
static inline device *bus_find_device_by_name(const bus_type *bus, device *start, const char *name)
{
	return bus_find_device(bus, start, name, device_match_name);
}
int bus_for_each_drv(const bus_type *bus, driver_t *start, void *data, int (*fn)(driver_t *drv, void *data));
int bus_rescan_devices(const bus_type *bus);
int device_reprobe(device *dev);
void bus_sort_breadthfirst(const bus_type *bus, int (*compare)(const device *a, const device *b));
[[nodiscard]] int subsys_interface_register(subsys_interface *sif);
void subsys_interface_unregister(subsys_interface *sif);

[[nodiscard]] int driver_register(driver_t *drv);
void driver_unregister(driver_t *drv);
driver_t *driver_find(const char *name, const bus_type *bus);
int driver_for_each_device(driver_t *drv, device *start, void *data, int (*fn)(device *dev, void *data));
device *driver_find_device(driver_t *drv, device *start, const void *data,
			   int (*match)(device *dev, const void *data));
[[nodiscard]] int driver_create_file(driver_t *drv, const driver_attribute *attr);
void driver_remove_file(driver_t *drv, const driver_attribute *attr);
[[nodiscard]] int driver_add_groups(driver_t *drv, const attribute_group **groups);
void driver_remove_groups(driver_t *drv, const attribute_group **groups);
// Sets a bus-specific override string (under the device lock) or the
// device's own driver_override (under its spin lock): 0, -EINVAL, -ENOMEM.
[[nodiscard]] int driver_set_override(device *dev, const char **override, const char *s, size_t len);
[[nodiscard]] int __device_set_driver_override(device *dev, const char *s, size_t len);

// ---- Probing and binding ------------------------------------------------------------

#define EPROBE_DEFER 517

void device_initial_probe(device *dev);
// 1 if bound, 0 if no driver bound, or a negative error.
int device_attach(device *dev);
int driver_attach(const driver_t *drv);
// One probe of drv on dev under the binding locks: 0 or a negative error
// (-EAGAIN when the probe asked to be deferred).
[[nodiscard]] int device_driver_attach(const driver_t *drv, device *dev);
[[nodiscard]] int device_bind_driver(device *dev);
void device_release_driver(device *dev);
void device_driver_detach(device *dev);
void driver_detach(const driver_t *drv);
bool device_is_bound(device *dev);
void wait_for_device_probe(void);
void device_block_probing(void);
void device_unblock_probing(void);
void driver_deferred_probe_trigger(void);
void driver_deferred_probe_add(device *dev);
void driver_deferred_probe_del(device *dev);
int driver_deferred_probe_check_state(device *dev);
void deferred_probe_extend_timeout(void);
void device_set_deferred_probe_reason(const device *dev, va_format_record *vaf);
// Whether deferred probing has been switched on by late start-up.
bool driver_deferred_probe_enabled(void);
// The reason recorded for a deferred device, or null.
const char *device_deferred_probe_reason(const device *dev);
// Whether the device waits on the pending deferred-probe list.
bool device_probe_deferred(const device *dev);

// ---- Classes -----------------------------------------------------------------------

struct device_class {
	const char *name;
	const attribute_group **class_groups;
	const attribute_group **dev_groups;
	int (*dev_uevent)(const device *dev, kobj_uevent_env *env);
	char *(*devnode)(const device *dev, umode_t *mode);
	void (*class_release)(const device_class *cls);
	void (*dev_release)(device *dev);
	int (*shutdown_pre)(device *dev);
	const kobj_ns_type_operations *ns_type;
	const void *(*namespace_)(const device *dev);
	void (*get_ownership)(const device *dev, u32 *uid, u32 *gid);
	const void *pm;
};

struct class_interface {
	list_head node;
	const device_class *class_;
	int (*add_dev)(device *dev);
	void (*remove_dev)(device *dev);
};

struct class_attribute {
	attribute attr;
	ssize_t (*show)(const device_class *cls, const class_attribute *attr, char *buf);
	ssize_t (*store)(const device_class *cls, const class_attribute *attr, const char *buf, size_t count);
};

struct class_attribute_string {
	class_attribute attr;
	const char *str;
};

struct class_dev_iter {
	klist_iter ki;
	const device_type *type;
	subsys_core_state *sp;
};

struct class_compat {
	kobject *kobj;
};

[[nodiscard]] int class_register(const device_class *cls);
void class_unregister(const device_class *cls);
device_class *class_create(const char *name);
void class_destroy(const device_class *cls);
bool class_is_registered(const device_class *cls);
[[nodiscard]] int class_create_file_ns(const device_class *cls, const class_attribute *attr, const void *ns);
void class_remove_file_ns(const device_class *cls, const class_attribute *attr, const void *ns);
ssize_t show_class_attr_string(const device_class *cls, const class_attribute *attr, char *buf);
void class_dev_iter_init(class_dev_iter *iter, const device_class *cls, const device *start,
			 const device_type *type);
device *class_dev_iter_next(class_dev_iter *iter);
void class_dev_iter_exit(class_dev_iter *iter);
int class_for_each_device(const device_class *cls, const device *start, void *data,
			  int (*fn)(device *dev, void *data));
device *class_find_device(const device_class *cls, const device *start, const void *data,
			  int (*match)(device *dev, const void *data));
static inline device *class_find_device_by_devt(const device_class *cls, u32 devt)
{
	return class_find_device(cls, nullptr, &devt, device_match_devt);
}
[[nodiscard]] int class_interface_register(class_interface *intf);
void class_interface_unregister(class_interface *intf);
class_compat *class_compat_register(const char *name);
void class_compat_unregister(class_compat *cls);
[[nodiscard]] int class_compat_create_link(class_compat *cls, device *dev, device *device_link);
void class_compat_remove_link(class_compat *cls, device *dev, device *device_link);

// ---- Managed resources ----------------------------------------------------------------

// A zeroed resource of size bytes whose release runs on detach; null when
// out of memory. It belongs to no device until devres_add.
void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name);
#define devres_alloc(release, size, gfp) __devres_alloc_node(release, size, gfp, -1, #release)
void devres_add(device *dev, void *res);
// Frees a resource that was never added.
void devres_free(void *res);
// The newest resource of dev with this release for which match (if any)
// says yes, or null.
void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data);
void *devres_get(device *dev, void *new_res, dr_match_t match, void *match_data);
void *devres_remove(device *dev, dr_release_t release, dr_match_t match, void *match_data);
// Removes and frees without releasing: 0, or -ENOENT.
int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data);
// Removes, releases and frees: 0, or -ENOENT.
int devres_release(device *dev, dr_release_t release, dr_match_t match, void *match_data);
void devres_for_each_res(device *dev, dr_release_t release, dr_match_t match, void *match_data,
			 void (*fn)(device *dev, void *res, void *data), void *data);
void *devres_open_group(device *dev, void *id, gfp_t gfp);
void devres_close_group(device *dev, void *id);
void devres_remove_group(device *dev, void *id);
int devres_release_group(device *dev, void *id);
// Releases every managed resource of dev, newest first: how many, or
// -ENODEV for a device never initialised.
int devres_release_all(device *dev);
// Runs action(data) on detach; 0 or -ENOMEM.
int __devm_add_action(device *dev, void (*action)(void *), void *data, const char *name);
#define devm_add_action(dev, action, data) __devm_add_action(dev, action, data, #action)
void devm_remove_action(device *dev, void (*action)(void *), void *data);
void devm_release_action(device *dev, void (*action)(void *), void *data);
void *devm_kmalloc(device *dev, size_t size, gfp_t gfp);
static inline void *devm_kzalloc(device *dev, size_t size, gfp_t gfp) { return devm_kmalloc(dev, size, gfp | __GFP_ZERO); }
void devm_kfree(device *dev, const void *p);
char *devm_kstrdup(device *dev, const char *s, gfp_t gfp);
void *devm_kmemdup(device *dev, const void *src, size_t len, gfp_t gfp);
__printf(3, 0) char *devm_kvasprintf(device *dev, gfp_t gfp, const char *fmt, va_list ap);
__printf(3, 4) char *devm_kasprintf(device *dev, gfp_t gfp, const char *fmt, ...);

// ---- Log lines -------------------------------------------------------------------------

__printf(3, 4) int dev_printk_emit(int level, const device *dev, const char *fmt, ...);
__printf(3, 0) int dev_vprintk_emit(int level, const device *dev, const char *fmt, va_list args);
__printf(3, 4) void _dev_printk(const char *level, const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_emerg(const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_alert(const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_crit(const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_err(const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_warn(const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_notice(const device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_info(const device *dev, const char *fmt, ...);
// The device description a log record carries (subsystem and identifier).
void dev_printk_fill_info(const device *dev, dev_printk_info *info);
// Probe-time errors: deferral records a reason instead of logging, running
// out of memory logs nothing; the error is returned unchanged.
__printf(3, 4) int dev_err_probe(const device *dev, int err, const char *fmt, ...);
__printf(3, 4) int dev_warn_probe(const device *dev, int err, const char *fmt, ...);

#define dev_printk(level, dev, fmt, ...) _dev_printk(level, dev, fmt, ##__VA_ARGS__)
#define dev_emerg(dev, fmt, ...) _dev_emerg(dev, fmt, ##__VA_ARGS__)
#define dev_alert(dev, fmt, ...) _dev_alert(dev, fmt, ##__VA_ARGS__)
#define dev_crit(dev, fmt, ...) _dev_crit(dev, fmt, ##__VA_ARGS__)
#define dev_err(dev, fmt, ...) _dev_err(dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) _dev_warn(dev, fmt, ##__VA_ARGS__)
#define dev_notice(dev, fmt, ...) _dev_notice(dev, fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) _dev_info(dev, fmt, ##__VA_ARGS__)
#define dev_dbg(dev, fmt, ...) ({ if (0) _dev_printk(KERN_DEBUG, dev, fmt, ##__VA_ARGS__); })

// ---- Start-up -----------------------------------------------------------------------------

// /sys/devices, /sys/dev, /sys/bus, /sys/class and /sys/devices/system.
void __init driver_init(void);
[[nodiscard]] int devices_init(void);
[[nodiscard]] int buses_init(void);
[[nodiscard]] int classes_init(void);
extern kset *devices_kset;
