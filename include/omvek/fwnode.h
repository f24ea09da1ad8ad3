// Firmware nodes: the firmware's description of a device (ACPI or software
// nodes), walked by name.
//
// stand-in(drivers/base): the node record and its operations come with the
// driver core.
#pragma once

struct fwnode_handle;

const char *fwnode_get_name(const fwnode_handle *fwnode);
// The separator to print before the node's name ("/" or empty).
const char *fwnode_get_name_prefix(const fwnode_handle *fwnode);
unsigned int fwnode_count_parents(const fwnode_handle *fwnode);
// The depth-th ancestor with a reference taken (drop it with
// fwnode_handle_put), or null.
fwnode_handle *fwnode_get_nth_parent(fwnode_handle *fwnode, unsigned int depth);
void fwnode_handle_put(fwnode_handle *fwnode);
