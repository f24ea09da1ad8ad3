// GUID partition tables: a protective MBR, the primary header at LBA 1 and
// the alternate at the end of the disk, both checked by CRC32; the usable
// one's entries become partitions with their unique GUIDs and names.
#include <omvek/crc32.h>
#include <omvek/ctype.h>
#include <omvek/init.h>
#include <omvek/math64.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include "check.h"

int force_gpt;

namespace {

int __init force_gpt_fn(char *)
{
	force_gpt = 1;
	return 1;
}
__setup("gpt", force_gpt_fn);

constexpr u64 GPT_HEADER_SIGNATURE = 0x5452415020494645ull; // "EFI PART"
constexpr u32 GPT_PRIMARY_PARTITION_TABLE_LBA = 1;
constexpr u8 EFI_PMBR_OSTYPE_EFI_GPT = 0xee;
constexpr u32 GPT_ENTRY_SIZE = 128;
constexpr u64 GPT_MAX_ENTRY_ARRAY = 4u * 1024 * 1024;

struct gpt_header {
	u64 signature;
	u32 revision;
	u32 header_size;
	u32 header_crc32;
	u32 reserved1;
	u64 my_lba;
	u64 alternate_lba;
	u64 first_usable_lba;
	u64 last_usable_lba;
	u8 disk_guid[16];
	u64 partition_entry_lba;
	u32 num_partition_entries;
	u32 sizeof_partition_entry;
	u32 partition_entry_array_crc32;
} __attribute__((packed));
static_assert(sizeof(gpt_header) == 92);

struct gpt_entry {
	u8 partition_type_guid[16];
	u8 unique_partition_guid[16];
	u64 starting_lba;
	u64 ending_lba;
	u64 attributes;
	u16 partition_name[36];	// UTF-16LE
} __attribute__((packed));
static_assert(sizeof(gpt_entry) == 128);
static_assert(offsetof(gpt_entry, starting_lba) == 32 && offsetof(gpt_entry, partition_name) == 56);

struct mbr_record {
	u8 boot_indicator;
	u8 start_head;
	u8 start_sector;
	u8 start_track;
	u8 os_type;
	u8 end_head;
	u8 end_sector;
	u8 end_track;
	u32 starting_lba;
	u32 size_in_lba;
} __attribute__((packed));
static_assert(sizeof(mbr_record) == 16);

// The RAID-member partition type a19d880f-05fc-4d3b-a006-743f0f84911e, as stored.
constexpr u8 PARTITION_LINUX_RAID_GUID[16] = {0x0f, 0x88, 0x9d, 0xa1, 0xfc, 0x05, 0x3b, 0x4d,
					      0xa0, 0x06, 0x74, 0x3f, 0x0f, 0x84, 0x91, 0x1e};

u32 efi_crc32(const void *buf, unsigned long len)
{
	return crc32_le(~0u, buf, len) ^ ~0u;
}

unsigned int bdev_logical_block_size_of(gendisk *disk)
{
	request_queue *q = disk->queue;
	return q && q->limits.logical_block_size ? q->limits.logical_block_size : 512;
}

u64 last_lba(gendisk *disk)
{
	return div_u64((u64)get_capacity(disk) << SECTOR_SHIFT, bdev_logical_block_size_of(disk)) - 1ull;
}

// Copies count bytes from LBA lba on; the number of bytes copied.
size_t read_lba(scan_state *state, u64 lba, u8 *buffer, size_t count)
{
	gendisk *disk = state->disk;
	size_t totalreadcount = 0;
	sector_t n = lba * scan_sector_factor(state);
	if (!buffer || lba > last_lba(disk))
		return 0;
	while (count) {
		size_t copied = 512;
		sector_handle sect;
		unsigned char *data = read_part_sector(state, n++, &sect);
		if (!data)
			break;
		if (copied > count)
			copied = count;
		memcpy(buffer, data, copied);
		put_dev_sector(sect);
		buffer += copied;
		totalreadcount += copied;
		count -= copied;
	}
	return totalreadcount;
}

// 1 when sector 0 holds a protective (or hybrid) MBR.
bool is_pmbr_valid(const u8 *mbr)
{
	if (mbr[510] != 0x55 || mbr[511] != 0xaa)
		return false;
	const mbr_record *rec = (const mbr_record *)(mbr + 446);
	int part = -1;
	for (int i = 0; i < 4; i++)
		if (rec[i].os_type == EFI_PMBR_OSTYPE_EFI_GPT && rec[i].starting_lba == GPT_PRIMARY_PARTITION_TABLE_LBA) {
			part = i;
			break;
		}
	return part >= 0;
}

gpt_entry *alloc_read_gpt_entries(scan_state *state, const gpt_header *gpt)
{
	size_t count = (size_t)gpt->num_partition_entries * gpt->sizeof_partition_entry;
	if (!count)
		return nullptr;
	gpt_entry *pte = (gpt_entry *)kmalloc(count, GFP_KERNEL);
	if (!pte)
		return nullptr;
	if (read_lba(state, gpt->partition_entry_lba, (u8 *)pte, count) < count) {
		kfree(pte);
		return nullptr;
	}
	return pte;
}

gpt_header *alloc_read_gpt_header(scan_state *state, u64 lba)
{
	unsigned int ssz = bdev_logical_block_size_of(state->disk);
	gpt_header *gpt = (gpt_header *)kmalloc(ssz, GFP_KERNEL);
	if (!gpt)
		return nullptr;
	if (read_lba(state, lba, (u8 *)gpt, ssz) < ssz) {
		kfree(gpt);
		return nullptr;
	}
	return gpt;
}

// Whether the header at lba and its entry array are sound; on success
// *gpt and *ptes hold them (the caller frees both).
bool is_gpt_valid(scan_state *state, u64 lba, gpt_header **gpt, gpt_entry **ptes)
{
	if (!ptes)
		return false;
	*gpt = alloc_read_gpt_header(state, lba);
	if (!*gpt)
		return false;
	gpt_header *h = *gpt;
	u64 lastlba;
	u32 crc, origcrc;
	if (h->signature != GPT_HEADER_SIGNATURE)
		goto fail;
	if (h->header_size < sizeof(gpt_header) || h->header_size > bdev_logical_block_size_of(state->disk))
		goto fail;
	origcrc = h->header_crc32;
	h->header_crc32 = 0;
	crc = efi_crc32(h, h->header_size);
	h->header_crc32 = origcrc;
	if (crc != origcrc)
		goto fail;
	if (h->my_lba != lba)
		goto fail;
	lastlba = last_lba(state->disk);
	if (h->first_usable_lba > lastlba || h->last_usable_lba > lastlba)
		goto fail;
	if (h->last_usable_lba < h->first_usable_lba)
		goto fail;
	if (h->sizeof_partition_entry != GPT_ENTRY_SIZE)
		goto fail;
	if ((u64)h->num_partition_entries * GPT_ENTRY_SIZE > GPT_MAX_ENTRY_ARRAY)
		goto fail;
	*ptes = alloc_read_gpt_entries(state, h);
	if (!*ptes)
		goto fail;
	crc = efi_crc32(*ptes, (unsigned long)h->num_partition_entries * h->sizeof_partition_entry);
	if (crc != h->partition_entry_array_crc32) {
		kfree(*ptes);
		*ptes = nullptr;
		goto fail;
	}
	return true;
fail:
	kfree(*gpt);
	*gpt = nullptr;
	return false;
}

bool is_pte_valid(const gpt_entry *pte, u64 lastlba)
{
	static const u8 zero[16] = {};
	if (!memcmp(pte->partition_type_guid, zero, 16) || pte->starting_lba > lastlba ||
	    pte->ending_lba > lastlba)
		return false;
	return true;
}

// Reports how the two headers disagree; each difference is one warning.
void compare_gpts(const gpt_header *pgpt, const gpt_header *agpt, u64 lastlba)
{
	int error_found = 0;
	if (pgpt->my_lba != agpt->alternate_lba) {
		pr_warn("GPT:Primary header LBA != Alt. header alternate_lba\n");
		pr_warn("GPT:%lld != %lld\n", (long long)pgpt->my_lba, (long long)agpt->alternate_lba);
		error_found++;
	}
	if (pgpt->alternate_lba != agpt->my_lba) {
		pr_warn("GPT:Primary header alternate_lba != Alt. header my_lba\n");
		pr_warn("GPT:%lld != %lld\n", (long long)pgpt->alternate_lba, (long long)agpt->my_lba);
		error_found++;
	}
	if (pgpt->first_usable_lba != agpt->first_usable_lba) {
		pr_warn("GPT:first_usable_lbas don't match.\n");
		pr_warn("GPT:%lld != %lld\n", (long long)pgpt->first_usable_lba, (long long)agpt->first_usable_lba);
		error_found++;
	}
	if (pgpt->last_usable_lba != agpt->last_usable_lba) {
		pr_warn("GPT:last_usable_lbas don't match.\n");
		pr_warn("GPT:%lld != %lld\n", (long long)pgpt->last_usable_lba, (long long)agpt->last_usable_lba);
		error_found++;
	}
	if (memcmp(pgpt->disk_guid, agpt->disk_guid, 16)) {
		pr_warn("GPT:disk_guids don't match.\n");
		error_found++;
	}
	if (pgpt->num_partition_entries != agpt->num_partition_entries) {
		pr_warn("GPT:num_partition_entries don't match: 0x%x != 0x%x\n", pgpt->num_partition_entries,
			agpt->num_partition_entries);
		error_found++;
	}
	if (pgpt->sizeof_partition_entry != agpt->sizeof_partition_entry) {
		pr_warn("GPT:sizeof_partition_entry values don't match: 0x%x != 0x%x\n",
			pgpt->sizeof_partition_entry, agpt->sizeof_partition_entry);
		error_found++;
	}
	if (pgpt->partition_entry_array_crc32 != agpt->partition_entry_array_crc32) {
		pr_warn("GPT:partition_entry_array_crc32 values don't match: 0x%x != 0x%x\n",
			pgpt->partition_entry_array_crc32, agpt->partition_entry_array_crc32);
		error_found++;
	}
	if (pgpt->alternate_lba != lastlba) {
		pr_warn("GPT:Primary header thinks Alt. header is not at the end of the disk.\n");
		pr_warn("GPT:%lld != %lld\n", (long long)pgpt->alternate_lba, (long long)lastlba);
		error_found++;
	}
	if (agpt->my_lba != lastlba) {
		pr_warn("GPT:Alternate GPT header not at the end of the disk.\n");
		pr_warn("GPT:%lld != %lld\n", (long long)agpt->my_lba, (long long)lastlba);
		error_found++;
	}
	if (error_found)
		pr_warn("GPT: Use GNU Parted to correct GPT errors.\n");
}

// Chooses the header to use: *gpt and *ptes are the caller's to free.
bool find_valid_gpt(scan_state *state, gpt_header **gpt, gpt_entry **ptes)
{
	gpt_header *pgpt = nullptr, *agpt = nullptr;
	gpt_entry *pptes = nullptr, *aptes = nullptr;
	gendisk *disk = state->disk;
	u64 lastlba = last_lba(disk);

	if (!force_gpt) {
		u8 *legacymbr = (u8 *)kzalloc(512, GFP_KERNEL);
		if (!legacymbr)
			return false;
		bool ok = read_lba(state, 0, legacymbr, 512) == 512 && is_pmbr_valid(legacymbr);
		kfree(legacymbr);
		if (!ok)
			return false;
	}

	bool good_pgpt = is_gpt_valid(state, GPT_PRIMARY_PARTITION_TABLE_LBA, &pgpt, &pptes);
	bool good_agpt = false;
	if (good_pgpt)
		good_agpt = is_gpt_valid(state, pgpt->alternate_lba, &agpt, &aptes);
	if (!good_agpt && force_gpt)
		good_agpt = is_gpt_valid(state, lastlba, &agpt, &aptes);
	if (!good_agpt && force_gpt && disk->ops && disk->ops->alternative_gpt_sector) {
		sector_t agpt_sector;
		if (!disk->ops->alternative_gpt_sector(disk, &agpt_sector))
			good_agpt = is_gpt_valid(state, agpt_sector, &agpt, &aptes);
	}

	if (!good_pgpt && !good_agpt)
		goto fail;
	if (good_pgpt && good_agpt)
		compare_gpts(pgpt, agpt, lastlba);

	if (good_pgpt) {
		*gpt = pgpt;
		*ptes = pptes;
		kfree(agpt);
		kfree(aptes);
		if (!good_agpt)
			pr_warn("Alternate GPT is invalid, using primary GPT.\n");
		return true;
	}
	*gpt = agpt;
	*ptes = aptes;
	kfree(pgpt);
	kfree(pptes);
	pr_warn("Primary GPT is invalid, using alternate GPT.\n");
	return true;
fail:
	kfree(pgpt);
	kfree(agpt);
	kfree(pptes);
	kfree(aptes);
	*gpt = nullptr;
	*ptes = nullptr;
	return false;
}

// The GUID as text, the first three groups byte-swapped.
void format_guid_le(char *out, const u8 *g)
{
	static const u8 order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
	static const char hex[] = "0123456789abcdef";
	char *p = out;
	for (int i = 0; i < 16; i++) {
		if (i == 4 || i == 6 || i == 8 || i == 10)
			*p++ = '-';
		*p++ = hex[g[order[i]] >> 4];
		*p++ = hex[g[order[i]] & 15];
	}
	*p = 0;
}

} // namespace

int efi_partition(scan_state *state)
{
	gpt_header *gpt = nullptr;
	gpt_entry *ptes = nullptr;
	unsigned int ssz = bdev_logical_block_size_of(state->disk) / 512;

	if (!find_valid_gpt(state, &gpt, &ptes) || !gpt || !ptes) {
		kfree(gpt);
		kfree(ptes);
		return 0;
	}
	u64 lastlba = last_lba(state->disk);
	for (u32 i = 0; i < gpt->num_partition_entries && i < (u32)state->limit - 1; i++) {
		const gpt_entry *e = &ptes[i];
		u64 start = e->starting_lba * ssz;
		u64 size = (e->ending_lba - e->starting_lba + 1ull) * ssz;
		if (!is_pte_valid(e, lastlba))
			continue;
		put_partition(state, (int)i + 1, start, size);
		scan_entry *se = &state->entries[i + 1];
		if (!memcmp(e->partition_type_guid, PARTITION_LINUX_RAID_GUID, 16))
			se->flags = ADDPART_FLAG_RAID;
		format_guid_le(se->info.uuid, e->unique_partition_guid);
		// Names keep the low seven bits of each code unit: the volume name
		// is plain ASCII, whatever the table holds.
		unsigned int label_max = sizeof(se->info.volume_name) - 1;
		if (label_max > 36)
			label_max = 36;
		unsigned int label_count = 0;
		while (label_count < label_max) {
			u8 c = (u8)(e->partition_name[label_count] & 0x7f);
			if (c && !isprint(c))
				c = '!';
			se->info.volume_name[label_count] = (char)c;
			label_count++;
		}
		se->info.volume_name[label_count] = 0;
		se->has_info = true;
	}
	kfree(ptes);
	kfree(gpt);
	scan_report(state, "\n");
	return 1;
}
