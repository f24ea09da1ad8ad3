// The misc device registry: small drivers share character major 10, each
// owning one minor, fixed or handed out on registration.
#pragma once

#include <omvek/list.h>
#include <omvek/types.h>

struct device;
struct file_ops_table;
struct attribute_group;

constexpr unsigned int MISC_MAJOR = 10;
// Asks misc_register for the lowest free minor from 256 up.
constexpr int MISC_DYNAMIC_MINOR = 255;

// Filled by the registering driver, which owns it.
struct misc_device {
	int minor;			// wanted minor; MISC_DYNAMIC_MINOR is replaced by the one given
	const char *name;		// node name, and the name /proc/misc shows
	const file_ops_table *fops;	// installed on the file at open
	list_head list;			// in the registry, under misc_mtx
	device *parent;
	device *this_device;		// set by registration
	const attribute_group **groups;
	const char *nodename;		// node path under /dev when it differs from name
	umode_t mode;			// node mode; 0 keeps the default
};

// Gives misc a minor and routes opens of (10, minor) to its operations.
// 0, or -EBUSY when the fixed minor is taken or no dynamic one is left.
[[nodiscard]] int misc_register(misc_device *misc);
// Removes misc; a dynamic minor goes back to MISC_DYNAMIC_MINOR so the
// record can be registered again. An unregistered record only warns.
void misc_deregister(misc_device *misc);
