// The checksums of ext4 metadata, over records in memory. All of them run
// the volume routine (CRC32C without inversions) from the volume seed or a
// seed derived from it, so a record can be checked wherever it came from.
#include "ext4.h"

#include <omvek/crc16.h>
#include <omvek/crc32.h>
#include <omvek/compiler.h>

u32 ext4_chksum(u32 crc, const void *address, unsigned int length)
{
	return __crc32c_le(crc, address, length);
}

u32 ext4_volume_csum_seed(const ext4_disk_super *es)
{
	if (ext4_has_incompat(es, EXT4_FEATURE_INCOMPAT_CSUM_SEED))
		return es->checksum_seed;
	if (ext4_es_has_metadata_csum(es) || ext4_has_incompat(es, EXT4_FEATURE_INCOMPAT_EA_INODE))
		return ext4_chksum(~0u, es->volume_uuid, sizeof(es->volume_uuid));
	return 0;
}

u32 ext4_superblock_csum(const ext4_disk_super *es)
{
	return ext4_chksum(~0u, es, offsetof(ext4_disk_super, sb_checksum));
}

u16 ext4_group_desc_csum(const ext4_disk_super *es, u32 seed, u32 group, const void *gd, u32 desc_size)
{
	const u8 *p = (const u8 *)gd;
	const u32 csum_off = offsetof(ext4_disk_group_desc, gd_checksum);
	__le32 le_group = group;

	if (ext4_es_has_metadata_csum(es)) {
		const u16 zero = 0;
		u32 c = ext4_chksum(seed, &le_group, sizeof(le_group));
		c = ext4_chksum(c, p, csum_off);
		c = ext4_chksum(c, &zero, sizeof(zero));
		if (desc_size > csum_off + 2)
			c = ext4_chksum(c, p + csum_off + 2, desc_size - csum_off - 2);
		return c & 0xffff;
	}
	if (!ext4_has_ro_compat(es, EXT4_FEATURE_RO_COMPAT_GDT_CSUM))
		return 0;
	u16 c = crc16(0xffff, es->volume_uuid, sizeof(es->volume_uuid));
	c = crc16(c, (const u8 *)&le_group, sizeof(le_group));
	c = crc16(c, p, csum_off);
	if (ext4_has_incompat(es, EXT4_FEATURE_INCOMPAT_64BIT) && desc_size > csum_off + 2)
		c = crc16(c, p + csum_off + 2, desc_size - csum_off - 2);
	return c;
}

u32 ext4_inode_csum_seed(u32 volume_seed, u32 ino, u32 generation)
{
	__le32 le_ino = ino, le_gen = generation;
	u32 c = ext4_chksum(volume_seed, &le_ino, sizeof(le_ino));
	return ext4_chksum(c, &le_gen, sizeof(le_gen));
}

u32 ext4_inode_csum(u32 inode_seed, const ext4_disk_inode *raw, u32 inode_size)
{
	const u8 *p = (const u8 *)raw;
	const u16 zero = 0;
	const u32 lo = offsetof(ext4_disk_inode, i_checksum_low);
	const u32 hi = offsetof(ext4_disk_inode, i_checksum_high);

	// The checksum fields themselves count as zero.
	u32 c = ext4_chksum(inode_seed, p, lo);
	c = ext4_chksum(c, &zero, sizeof(zero));
	c = ext4_chksum(c, p + lo + 2, EXT4_GOOD_OLD_INODE_SIZE - lo - 2);
	if (inode_size > EXT4_GOOD_OLD_INODE_SIZE) {
		c = ext4_chksum(c, p + EXT4_GOOD_OLD_INODE_SIZE, hi - EXT4_GOOD_OLD_INODE_SIZE);
		if (ext4_inode_field_fits(raw, hi, 2)) {
			c = ext4_chksum(c, &zero, sizeof(zero));
			c = ext4_chksum(c, p + hi + 2, inode_size - hi - 2);
		} else {
			c = ext4_chksum(c, p + hi, inode_size - hi);
		}
	}
	return c;
}

u32 ext4_extent_block_csum(u32 inode_seed, const extent_tree_header *eh)
{
	return ext4_chksum(inode_seed, eh, sizeof(*eh) + eh->eh_max * sizeof(extent_leaf_entry));
}

u32 ext4_dirblock_csum(u32 inode_seed, const void *block, u32 blocksize)
{
	return ext4_chksum(inode_seed, block, blocksize - sizeof(dir_block_tail));
}

u32 ext4_dx_csum(u32 inode_seed, const void *block, u32 count_offset, u32 count, const htree_index_tail *t)
{
	const __le32 zero = 0;
	u32 c = ext4_chksum(inode_seed, block, count_offset + count * sizeof(htree_index_entry));
	c = ext4_chksum(c, &t->dt_reserved, sizeof(t->dt_reserved));
	return ext4_chksum(c, &zero, sizeof(zero));
}
