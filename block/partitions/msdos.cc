// DOS master boot records: four primary partitions and a chain of logical
// partitions inside an extended one, numbered from 5.
#include "check.h"

namespace {

constexpr unsigned int MSDOS_LABEL_MAGIC_OFFSET = 510;
constexpr unsigned int MBR_RECORDS_OFFSET = 446;
constexpr unsigned int MBR_DISK_SIGNATURE_OFFSET = 440;
// Links of an extended chain followed without finding a data partition.
constexpr int MAX_EMPTY_LINKS = 100;

enum : u8 {
	DOS_EXTENDED_PARTITION = 0x05,
	LINUX_EXTENDED_PARTITION = 0x85,
	WIN98_EXTENDED_PARTITION = 0x0f,
	LINUX_SWAP_PARTITION = 0x82,
	LINUX_DATA_PARTITION = 0x83,
	LINUX_LVM_PARTITION = 0x8e,
	LINUX_RAID_PARTITION = 0xfd,
	EFI_PMBR_OSTYPE_EFI_GPT = 0xee,
	DM6_PARTITION = 0x54,
	EZD_PARTITION = 0x55,
};

struct msdos_partition_record {
	u8 boot_ind;
	u8 head;
	u8 sector;
	u8 cyl;
	u8 sys_ind;
	u8 end_head;
	u8 end_sector;
	u8 end_cyl;
	u8 start_sect[4];	// little-endian
	u8 nr_sects[4];
} __attribute__((packed));
static_assert(sizeof(msdos_partition_record) == 16);

u32 get_le32(const u8 *p)
{
	return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

sector_t nr_sects(const msdos_partition_record *p)
{
	return get_le32(p->nr_sects);
}
sector_t start_sect(const msdos_partition_record *p)
{
	return get_le32(p->start_sect);
}

bool is_extended_partition(const msdos_partition_record *p)
{
	return (p->sys_ind & 0x7f) == DOS_EXTENDED_PARTITION || p->sys_ind == WIN98_EXTENDED_PARTITION;
}

bool msdos_magic_present(const unsigned char *p)
{
	return p[MSDOS_LABEL_MAGIC_OFFSET] == 0x55 && p[MSDOS_LABEL_MAGIC_OFFSET + 1] == 0xaa;
}

const msdos_partition_record *records(const unsigned char *data)
{
	return (const msdos_partition_record *)(data + MBR_RECORDS_OFFSET);
}

// An AIX volume label: its magic, no record of a type other systems use,
// and the LVM signature in sector 7.
bool aix_magic_present(scan_state *state, const unsigned char *p)
{
	if (!(p[0] == 0xc9 && p[1] == 0xc2 && p[2] == 0xd4 && p[3] == 0xc1))
		return false;
	const msdos_partition_record *pt = records(p);
	for (int slot = 1; slot <= 4; slot++, pt++) {
		switch (pt->sys_ind) {
		case DOS_EXTENDED_PARTITION:
		case WIN98_EXTENDED_PARTITION:
		case LINUX_SWAP_PARTITION:
		case LINUX_DATA_PARTITION:
		case LINUX_EXTENDED_PARTITION:
		case LINUX_LVM_PARTITION:
		case LINUX_RAID_PARTITION:
			return false;
		default:
			break;
		}
	}
	sector_handle sect;
	unsigned char *d = read_part_sector(state, 7, &sect);
	bool ret = false;
	if (d) {
		ret = d[0] == '_' && d[1] == 'L' && d[2] == 'V' && d[3] == 'M';
		put_dev_sector(sect);
	}
	return ret;
}

void set_info(scan_state *state, int slot, u32 disksig)
{
	scan_entry *e = &state->entries[slot];
	snprintf(e->info.uuid, sizeof(e->info.uuid), "%08x-%02x", disksig, slot);
	e->info.volume_name[0] = 0;
	e->has_info = true;
}

// Walks the chain of extended boot records starting at the extended
// partition [first_sector, first_sector + first_size).
void parse_extended(scan_state *state, sector_t first_sector, sector_t first_size, u32 disksig)
{
	sector_t this_sector = first_sector;
	sector_t this_size = first_size;
	unsigned int sector_size = scan_sector_factor(state);
	int loopct = 0;

	for (;;) {
		if (++loopct > MAX_EMPTY_LINKS)
			return;
		if (state->next_logical == state->limit)
			return;
		sector_handle sect;
		unsigned char *data = read_part_sector(state, this_sector, &sect);
		if (!data)
			return;
		if (!msdos_magic_present(data))
			goto done;

		{
			const msdos_partition_record *p = records(data);
			// Records 3 and 4 are accepted only inside this extended record
			// and the chain's bounds; some tools leave garbage there.
			for (int i = 0; i < 4; i++, p++) {
				sector_t offs, size, next;
				if (!nr_sects(p) || is_extended_partition(p))
					continue;
				offs = start_sect(p) * sector_size;
				size = nr_sects(p) * sector_size;
				next = this_sector + offs;
				if (i >= 2) {
					if (offs + size > this_size)
						continue;
					if (next < first_sector)
						continue;
					if (next + size > first_sector + first_size)
						continue;
				}
				put_partition(state, state->next_logical, next, size);
				set_info(state, state->next_logical, disksig);
				if (p->sys_ind == LINUX_RAID_PARTITION)
					state->entries[state->next_logical].flags = ADDPART_FLAG_RAID;
				loopct = 0;
				if (++state->next_logical == state->limit)
					goto done;
			}

			// The next link is the first extended record of this one.
			p -= 4;
			int i;
			for (i = 0; i < 4; i++, p++)
				if (nr_sects(p) && is_extended_partition(p))
					break;
			if (i == 4)
				goto done;
			this_sector = first_sector + start_sect(p) * sector_size;
			this_size = nr_sects(p) * sector_size;
		}
		put_dev_sector(sect);
		continue;
done:
		put_dev_sector(sect);
		return;
	}
}

// Whether sector 0 is a FAT boot sector rather than a partition table.
bool fat_valid_media(u8 media)
{
	return media >= 0xf8 || media == 0xf0;
}

bool looks_like_fat(const unsigned char *data)
{
	u16 reserved = (u16)(data[14] | data[15] << 8);
	return reserved && data[16] && fat_valid_media(data[21]);
}

} // namespace

int msdos_partition(scan_state *state)
{
	unsigned int sector_size = scan_sector_factor(state);
	sector_handle sect;
	unsigned char *data = read_part_sector(state, 0, &sect);
	if (!data)
		return -1;

	if (aix_magic_present(state, data)) {
		put_dev_sector(sect);
		scan_report(state, " [AIX]");
		return 0;
	}
	if (!msdos_magic_present(data)) {
		put_dev_sector(sect);
		return 0;
	}

	// A boot indicator other than 0x00 and 0x80 means this is no partition
	// table; in the first record of a FAT medium it is a partitionless disk.
	const msdos_partition_record *p = records(data);
	for (int slot = 1; slot <= 4; slot++, p++) {
		if (p->boot_ind != 0 && p->boot_ind != 0x80) {
			if (slot == 1 && looks_like_fat(data)) {
				put_dev_sector(sect);
				scan_report(state, "\n");
				return 1;
			}
			put_dev_sector(sect);
			return 0;
		}
	}
	p = records(data);
	for (int slot = 1; slot <= 4; slot++, p++) {
		if (p->sys_ind == EFI_PMBR_OSTYPE_EFI_GPT) {
			put_dev_sector(sect);
			return 0;
		}
	}

	u32 disksig = get_le32(data + MBR_DISK_SIGNATURE_OFFSET);
	state->next_logical = 5;
	p = records(data);
	for (int slot = 1; slot <= 4; slot++, p++) {
		sector_t start = start_sect(p) * sector_size;
		sector_t size = nr_sects(p) * sector_size;
		if (!size)
			continue;
		if (is_extended_partition(p)) {
			// Room for a boot loader in the extended partition itself,
			// nothing that could hold a file system.
			sector_t n = sector_size > 2 ? sector_size : 2;
			put_partition(state, slot, start, size < n ? size : n);
			scan_report(state, " <");
			parse_extended(state, start, size, disksig);
			scan_report(state, " >");
			continue;
		}
		put_partition(state, slot, start, size);
		set_info(state, slot, disksig);
		if (p->sys_ind == LINUX_RAID_PARTITION)
			state->entries[slot].flags = ADDPART_FLAG_RAID;
		if (p->sys_ind == DM6_PARTITION)
			scan_report(state, "[DM]");
		if (p->sys_ind == EZD_PARTITION)
			scan_report(state, "[EZD]");
	}
	scan_report(state, "\n");
	put_dev_sector(sect);
	return 1;
}
