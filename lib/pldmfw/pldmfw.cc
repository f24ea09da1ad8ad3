// PLDM firmware package parsing and the update sequence. The package comes
// from a file anyone with access to the firmware directory can write, so
// the parser moves one checked cursor over it: no field is read before the
// file is known to hold it, and nothing reaches the device before the whole
// header, checksum included, has been validated.
#include <omvek/pldmfw.h>
#include <omvek/bitmap.h>
#include <omvek/bitops.h>
#include <omvek/bug.h>
#include <omvek/crc32.h>
#include <omvek/errno.h>
#include <omvek/firmware.h>
#include <omvek/kernel.h>
#include <omvek/pci.h>
#include <omvek/slab.h>
#include <omvek/string.h>

namespace {

constexpr u8 package_header_id[16] = {0xf0, 0x18, 0x87, 0x8c, 0xcb, 0x7d, 0x49, 0x43,
				      0x98, 0x00, 0xa0, 0x2f, 0x05, 0x9a, 0xca, 0x02};
constexpr u8 supported_header_revision = 1;

// Byte sizes of the fixed parts of each area.
constexpr size_t header_fixed_size = 36;
constexpr size_t record_fixed_size = 11;
constexpr size_t desc_header_size = 4;
constexpr size_t component_fixed_size = 22;
constexpr size_t checksum_size = 4;

// The data lengths the known descriptor types must have; 0 for types of
// any length.
u16 desc_required_length(u16 type)
{
	switch (type) {
	case PLDM_DESC_ID_PCI_VENDOR_ID:
	case PLDM_DESC_ID_PCI_DEVICE_ID:
	case PLDM_DESC_ID_PCI_SUBVENDOR_ID:
	case PLDM_DESC_ID_PCI_SUBDEV_ID:
		return 2;
	case PLDM_DESC_ID_PCI_REVISION_ID:
		return 1;
	case PLDM_DESC_ID_PNP_VENDOR_ID:
		return 3;
	case PLDM_DESC_ID_IANA_ENTERPRISE_ID:
	case PLDM_DESC_ID_ACPI_VENDOR_ID:
	case PLDM_DESC_ID_PNP_PRODUCT_ID:
	case PLDM_DESC_ID_ACPI_PRODUCT_ID:
		return 4;
	case PLDM_DESC_ID_UUID:
		return 16;
	default:
		return 0;
	}
}

u16 get_le16(const u8 *p)
{
	return (u16)(p[0] | (p[1] << 8));
}

u32 get_le32(const u8 *p)
{
	return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

// The parse state: a cursor over the file and what was built so far.
struct pldmfw_priv {
	pldmfw_context *context;
	const firmware *fw;
	size_t offset;

	u16 header_size;
	u16 component_bitmap_len;
	u8 record_count;
	u16 component_count;

	list_head records;
	list_head components;
	pldmfw_record *matching_record;
};

// Returns the bytes at the cursor and moves past them, or null when the
// file ends first.
const u8 *take(pldmfw_priv *data, size_t bytes)
{
	if (bytes > data->fw->size - data->offset)
		return nullptr;
	const u8 *p = data->fw->data + data->offset;
	data->offset += bytes;
	return p;
}

int parse_header_info(pldmfw_priv *data)
{
	const u8 *hdr = take(data, header_fixed_size);
	if (!hdr)
		return -EFAULT;

	if (memcmp(hdr, package_header_id, sizeof(package_header_id)))
		return -EINVAL;
	if (hdr[16] != supported_header_revision)
		return -EOPNOTSUPP;

	data->header_size = get_le16(hdr + 17);
	if (data->header_size > data->fw->size)
		return -EFAULT;

	data->component_bitmap_len = get_le16(hdr + 32);
	if (data->component_bitmap_len % 8)
		return -EINVAL;

	// The package version string is not ours to interpret.
	if (!take(data, hdr[35]))
		return -EFAULT;

	const u8 *count = take(data, 1);
	if (!count)
		return -EFAULT;
	data->record_count = *count;
	return 0;
}

int parse_descriptors(pldmfw_priv *data, pldmfw_record *record, u8 desc_count)
{
	for (unsigned int i = 0; i < desc_count; i++) {
		const u8 *dh = take(data, desc_header_size);
		if (!dh)
			return -EFAULT;
		u16 type = get_le16(dh), size = get_le16(dh + 2);

		u16 required = desc_required_length(type);
		if (required && size != required)
			return -EINVAL;

		const u8 *desc_data = take(data, size);
		if (!desc_data)
			return -EFAULT;

		pldmfw_desc_tlv *desc = (pldmfw_desc_tlv *)kzalloc(sizeof(*desc), GFP_KERNEL);
		if (!desc)
			return -ENOMEM;
		desc->type = type;
		desc->size = size;
		desc->data = desc_data;
		list_add_tail(&desc->entry, &record->descs);
	}
	return 0;
}

int parse_one_record(pldmfw_priv *data)
{
	size_t start = data->offset;

	pldmfw_record *record = (pldmfw_record *)kzalloc(sizeof(*record), GFP_KERNEL);
	if (!record)
		return -ENOMEM;
	INIT_LIST_HEAD(&record->descs);
	list_add_tail(&record->entry, &data->records);

	const u8 *fixed = take(data, record_fixed_size);
	if (!fixed)
		return -EFAULT;
	u16 record_len = get_le16(fixed);
	u8 desc_count = fixed[2];
	record->version_type = fixed[7];
	record->version_len = fixed[8];
	record->package_data_len = get_le16(fixed + 9);

	// The bitmap is the only thing copied out of the file: its bits are
	// looked up by component index, byte i / 8 bit i % 8.
	record->component_bitmap_len = data->component_bitmap_len;
	record->component_bitmap = bitmap_zalloc(record->component_bitmap_len, GFP_KERNEL);
	if (!record->component_bitmap)
		return -ENOMEM;
	const u8 *bitmap = take(data, record->component_bitmap_len / 8);
	if (!bitmap)
		return -EFAULT;
	for (unsigned int i = 0; i < record->component_bitmap_len; i++)
		if (bitmap[i / 8] & (1u << (i % 8)))
			__set_bit(i, record->component_bitmap);

	record->version_string = take(data, record->version_len);
	if (!record->version_string)
		return -EFAULT;

	int err = parse_descriptors(data, record, desc_count);
	if (err)
		return err;

	record->package_data = take(data, record->package_data_len);
	if (!record->package_data)
		return -EFAULT;

	if (data->offset - start != record_len)
		return -EFAULT;
	return 0;
}

int parse_records(pldmfw_priv *data)
{
	for (unsigned int i = 0; i < data->record_count; i++) {
		int err = parse_one_record(data);
		if (err)
			return err;
	}
	return 0;
}

int parse_components(pldmfw_priv *data)
{
	const u8 *count = take(data, 2);
	if (!count)
		return -EFAULT;
	data->component_count = get_le16(count);

	// The index is the 8-bit position the bitmaps refer to; a table
	// declaring more than 255 entries keeps going until the header data
	// run out.
	for (u8 index = 0; data->component_count > 255 || index < data->component_count; index++) {
		const u8 *fixed = take(data, component_fixed_size);
		if (!fixed)
			return -EFAULT;

		pldmfw_component comp = {};
		comp.classification = get_le16(fixed);
		comp.identifier = get_le16(fixed + 2);
		comp.comparison_stamp = get_le32(fixed + 4);
		comp.options = get_le16(fixed + 8);
		comp.activation_method = get_le16(fixed + 10);
		u32 location = get_le32(fixed + 12);
		comp.component_size = get_le32(fixed + 16);
		comp.version_type = fixed[20];
		comp.version_len = fixed[21];
		comp.index = index;

		comp.version_string = take(data, comp.version_len);
		if (!comp.version_string)
			return -EFAULT;

		if ((u64)location + comp.component_size > data->fw->size)
			return -EFAULT;
		comp.component_data = data->fw->data + location;

		pldmfw_component *c = (pldmfw_component *)kmalloc(sizeof(*c), GFP_KERNEL);
		if (!c)
			return -ENOMEM;
		*c = comp;
		list_add_tail(&c->entry, &data->components);
	}
	return 0;
}

int verify_checksum(pldmfw_priv *data)
{
	const u8 *sum = take(data, checksum_size);
	if (!sum)
		return -EFAULT;
	if (data->offset != data->header_size)
		return -EFAULT;

	u32 computed = ~crc32_le(~0u, data->fw->data, data->offset - checksum_size);
	return computed == get_le32(sum) ? 0 : -EBADMSG;
}

int parse_package(pldmfw_priv *data)
{
	int err = parse_header_info(data);
	if (!err)
		err = parse_records(data);
	if (!err)
		err = parse_components(data);
	if (!err)
		err = verify_checksum(data);
	return err;
}

void free_priv(pldmfw_priv *data)
{
	list_head *pos, *n;

	for (pos = data->components.next; pos != &data->components; pos = n) {
		n = pos->next;
		kfree(container_of(pos, pldmfw_component, entry));
	}
	for (pos = data->records.next; pos != &data->records; pos = n) {
		n = pos->next;
		pldmfw_record *record = container_of(pos, pldmfw_record, entry);
		list_head *d, *dn;
		for (d = record->descs.next; d != &record->descs; d = dn) {
			dn = d->next;
			kfree(container_of(d, pldmfw_desc_tlv, entry));
		}
		if (record->component_bitmap)
			bitmap_free(record->component_bitmap);
		kfree(record);
	}
}

int find_matching_record(pldmfw_priv *data)
{
	pldmfw_context *context = data->context;

	for (list_head *pos = data->records.next; pos != &data->records; pos = pos->next) {
		pldmfw_record *record = container_of(pos, pldmfw_record, entry);
		if (context->ops->matches_record(context, record)) {
			data->matching_record = record;
			return 0;
		}
	}
	return -ENOENT;
}

bool component_applies(const pldmfw_record *record, const pldmfw_component *comp)
{
	return comp->index < record->component_bitmap_len &&
	       test_bit(comp->index, record->component_bitmap);
}

int send_component_tables(pldmfw_priv *data)
{
	pldmfw_record *record = data->matching_record;
	unsigned long first = find_first_bit(record->component_bitmap, record->component_bitmap_len);
	unsigned long last = find_last_bit(record->component_bitmap, record->component_bitmap_len);

	for (list_head *pos = data->components.next; pos != &data->components; pos = pos->next) {
		pldmfw_component *comp = container_of(pos, pldmfw_component, entry);
		if (!component_applies(record, comp))
			continue;

		u8 flag = 0;
		if (comp->index == first)
			flag |= PLDM_TRANSFER_FLAG_START;
		if (comp->index == last)
			flag |= PLDM_TRANSFER_FLAG_END;
		if (!flag)
			flag = PLDM_TRANSFER_FLAG_MIDDLE;

		int err = data->context->ops->pass_component_table(data->context, comp, flag);
		if (err)
			return err;
	}
	return 0;
}

int flash_components(pldmfw_priv *data)
{
	pldmfw_record *record = data->matching_record;

	for (list_head *pos = data->components.next; pos != &data->components; pos = pos->next) {
		pldmfw_component *comp = container_of(pos, pldmfw_component, entry);
		if (!component_applies(record, comp))
			continue;
		int err = data->context->ops->update_component(data->context, comp);
		if (err)
			return err;
	}
	return 0;
}

int flash_device(pldmfw_priv *data)
{
	pldmfw_context *context = data->context;
	pldmfw_record *record;

	int err = find_matching_record(data);
	if (err)
		return err;
	record = data->matching_record;

	err = context->ops->pass_package_data(context, record->package_data, record->package_data_len);
	if (err)
		return err;
	err = send_component_tables(data);
	if (err)
		return err;
	err = flash_components(data);
	if (err)
		return err;
	if (context->ops->activate_firmware)
		return context->ops->activate_firmware(context);
	return 0;
}

} // namespace

int pldmfw_flash_image(pldmfw_context *context, const firmware *fw)
{
	if (WARN_ON(!context || !context->dev || !fw || !fw->data || !fw->size))
		return -EINVAL;

	pldmfw_priv data = {};
	data.context = context;
	data.fw = fw;
	INIT_LIST_HEAD(&data.records);
	INIT_LIST_HEAD(&data.components);

	int err = parse_package(&data);
	if (!err)
		err = flash_device(&data);
	free_priv(&data);
	return err;
}

bool pldmfw_op_pci_match_record(pldmfw_context *context, pldmfw_record *record)
{
	const pci_dev *pdev = to_pci_dev(context->dev);
	// 0 stands for "any value", also for fields without a descriptor.
	u16 vendor = 0, device = 0, subsystem_vendor = 0, subsystem_device = 0;

	for (list_head *pos = record->descs.next; pos != &record->descs; pos = pos->next) {
		const pldmfw_desc_tlv *desc = container_of(pos, pldmfw_desc_tlv, entry);
		u16 *wanted;

		switch (desc->type) {
		case PLDM_DESC_ID_PCI_VENDOR_ID:
			wanted = &vendor;
			break;
		case PLDM_DESC_ID_PCI_DEVICE_ID:
			wanted = &device;
			break;
		case PLDM_DESC_ID_PCI_SUBVENDOR_ID:
			wanted = &subsystem_vendor;
			break;
		case PLDM_DESC_ID_PCI_SUBDEV_ID:
			wanted = &subsystem_device;
			break;
		default:
			continue;
		}
		// The parser has checked that these carry 2 bytes.
		*wanted = get_le16(desc->data);
	}

	return (!vendor || vendor == pdev->vendor) && (!device || device == pdev->device) &&
	       (!subsystem_vendor || subsystem_vendor == pdev->subsystem_vendor) &&
	       (!subsystem_device || subsystem_device == pdev->subsystem_device);
}
