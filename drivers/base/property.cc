// Firmware-node properties and names.
#include <omvek/fwnode.h>

// stand-in(drivers/base): firmware nodes of the driver core. A node has no
// name and no parents.
const char *fwnode_get_name(const fwnode_handle *fwnode)
{
	return "";
}

const char *fwnode_get_name_prefix(const fwnode_handle *fwnode)
{
	return "";
}

unsigned int fwnode_count_parents(const fwnode_handle *fwnode)
{
	return 0;
}

fwnode_handle *fwnode_get_nth_parent(fwnode_handle *fwnode, unsigned int depth)
{
	return nullptr;
}

void fwnode_handle_put(fwnode_handle *fwnode) {}
