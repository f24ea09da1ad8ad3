// Firmware update packages in the PLDM format (package header revision 1):
// a header naming the device records the package applies to and the
// component images it carries, checked by a CRC-32. The library validates
// the whole header, picks the first record that matches the device and
// drives the driver's operations through the update; it never touches the
// device itself.
#pragma once

#include <omvek/types.h>
#include <omvek/list.h>

struct device;
struct firmware;

// Descriptor types of device records.
#define PLDM_DESC_ID_PCI_VENDOR_ID 0x0000
#define PLDM_DESC_ID_IANA_ENTERPRISE_ID 0x0001
#define PLDM_DESC_ID_UUID 0x0002
#define PLDM_DESC_ID_PNP_VENDOR_ID 0x0003
#define PLDM_DESC_ID_ACPI_VENDOR_ID 0x0004
#define PLDM_DESC_ID_PCI_DEVICE_ID 0x0100
#define PLDM_DESC_ID_PCI_SUBVENDOR_ID 0x0101
#define PLDM_DESC_ID_PCI_SUBDEV_ID 0x0102
#define PLDM_DESC_ID_PCI_REVISION_ID 0x0103
#define PLDM_DESC_ID_PNP_PRODUCT_ID 0x0104
#define PLDM_DESC_ID_ACPI_PRODUCT_ID 0x0105
#define PLDM_DESC_ID_VENDOR_DEFINED 0xffff

// Transfer flags passed with each component-table entry.
#define PLDM_TRANSFER_FLAG_START 0x1
#define PLDM_TRANSFER_FLAG_MIDDLE 0x2
#define PLDM_TRANSFER_FLAG_END 0x4
#define PLDM_TRANSFER_FLAG_START_AND_END 0x5

// One descriptor of a device record; data points into the file.
struct pldmfw_desc_tlv {
	list_head entry;
	u16 type;
	u16 size;
	const u8 *data;
};

// One device record: the descriptors that identify the device, the
// package data meant for it and the bitmap of the components that apply.
struct pldmfw_record {
	list_head entry;
	list_head descs;
	u8 version_type;
	u8 version_len;
	const u8 *version_string;
	u16 package_data_len;
	const u8 *package_data;
	u16 component_bitmap_len; // in bits
	unsigned long *component_bitmap;
};

// One component image.
struct pldmfw_component {
	list_head entry;
	u16 classification;
	u16 identifier;
	u16 options;
	u16 activation_method;
	u32 comparison_stamp;
	u32 component_size;
	const u8 *component_data;
	u8 version_type;
	u8 version_len;
	const u8 *version_string;
	u8 index; // position in the component table
};

struct pldmfw_context;

// The driver's operations; activate_firmware may be null.
struct pldmfw_ops_table {
	bool (*matches_record)(pldmfw_context *context, pldmfw_record *record);
	int (*pass_package_data)(pldmfw_context *context, const u8 *data, u16 length);
	int (*pass_component_table)(pldmfw_context *context, pldmfw_component *component,
				    u8 transfer_flag);
	int (*update_component)(pldmfw_context *context, pldmfw_component *component);
	int (*activate_firmware)(pldmfw_context *context);
};

// Given by the driver, usually embedded in its own state.
struct pldmfw_context {
	const pldmfw_ops_table *ops;
	device *dev;
};

// Validates the package in fw and flashes the components of the first
// record the driver accepts. 0, or the first failing step's error:
// -EINVAL, -EOPNOTSUPP, -EFAULT, -EBADMSG, -ENOMEM for a bad or unusable
// package, -ENOENT when no record matches, or a driver operation's error.
[[nodiscard]] int pldmfw_flash_image(pldmfw_context *context, const firmware *fw);

// A matches_record for PCI devices: the record's PCI vendor, device,
// subsystem vendor and subsystem descriptors (0 meaning any) must all
// agree with the device.
bool pldmfw_op_pci_match_record(pldmfw_context *context, pldmfw_record *record);
