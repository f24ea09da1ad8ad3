// The chief ext4 header: the on-disk records (superblock, group
// descriptors, inodes, extent trees, directory blocks and hashed indexes)
// with their feature bits and checksums, the name hashes, the checks of
// extent-tree nodes, the mount options, the per-mount record and the
// in-memory inode with its extent status cache. Every integer on disk is
// little-endian, as is the processor, so the records are read in place.
#pragma once

#include <omvek/compiler.h>
#include <omvek/fs.h>
#include <omvek/list.h>
#include <omvek/percpu_counter.h>
#include <omvek/rbtree.h>
#include <omvek/spinlock.h>
#include <omvek/types.h>
#include <omvek/uidgid.h>

struct inode;
struct superblock;

#define EXT4_SUPER_MAGIC 0xEF53
#define EXT4_MIN_BLOCK_LOG_SIZE 10
#define EXT4_MAX_BLOCK_LOG_SIZE 16
#define EXT4_MAX_CLUSTER_LOG_SIZE 30
#define EXT4_GOOD_OLD_INODE_SIZE 128
#define EXT4_GOOD_OLD_FIRST_INO 11
#define EXT4_MIN_DESC_SIZE 32
#define EXT4_MIN_DESC_SIZE_64BIT 64
#define EXT4_MAX_DESC_SIZE 1024
#define EXT4_ROOT_INO 2
#define EXT4_CRC32C_CHKSUM 1

// Bad structure and bad checksums, as the rest of the kernel spells them.
#define EFSCORRUPTED EUCLEAN
#define EFSBADCRC EBADMSG

// --- Superblock ----------------------------------------------------------

struct ext4_disk_super {
	__le32 inode_total;			// 0x000
	__le32 block_total_lo;
	__le32 reserved_blocks_lo;
	__le32 free_blocks_lo;
	__le32 free_inodes;			// 0x010
	__le32 first_data_block;
	__le32 log_block_size;
	__le32 log_cluster_size;
	__le32 blocks_per_group;		// 0x020
	__le32 clusters_per_group;
	__le32 inodes_per_group;
	__le32 mount_time_lo;
	__le32 write_time_lo;			// 0x030
	__le16 mount_count;
	s16 max_mount_count;
	__le16 magic;
	__le16 state;
	__le16 error_policy;
	__le16 unused_3e;
	__le32 last_check_time_lo;		// 0x040
	__le32 check_interval;
	__le32 creator_os;
	__le32 revision;
	__le16 reserve_uid;			// 0x050
	__le16 reserve_gid;
	__le32 first_free_inode;
	__le16 inode_size;
	__le16 unused_5a;
	__le32 feature_compat;
	__le32 feature_incompat;		// 0x060
	__le32 feature_ro_compat;
	u8 volume_uuid[16];			// 0x068
	char volume_label[16];			// 0x078
	u8 unused_88[70];			// 0x088
	__le16 s_reserved_gdt_blocks;		// 0x0CE
	u8 journal_uuid[16];			// 0x0D0
	__le32 journal_inode;			// 0x0E0
	__le32 journal_device;
	__le32 orphan_head;
	__le32 hash_seed[4];			// 0x0EC
	u8 default_hash;			// 0x0FC
	u8 unused_fd;
	__le16 descriptor_size;			// 0x0FE
	__le32 default_mount_flags;		// 0x100
	__le32 first_meta_group;
	u8 unused_108[72];			// 0x108
	__le32 block_total_hi;			// 0x150
	__le32 reserved_blocks_hi;
	__le32 free_blocks_hi;
	__le16 s_min_extra_isize;		// 0x15C
	__le16 s_want_extra_isize;
	__le32 misc_flags;			// 0x160
	__le16 raid_stride;
	__le16 mmp_interval;
	__le64 mmp_block;			// 0x168
	__le32 raid_stripe_width;		// 0x170
	u8 log_groups_per_flex;
	u8 checksum_type;
	u8 encryption_level;
	u8 unused_177;
	__le64 lifetime_kbytes_written;		// 0x178
	u8 unused_180[20];			// 0x180
	__le32 errors_count;			// 0x194
	__le32 first_error_time;
	__le32 first_error_ino;
	__le64 first_error_block;		// 0x1A0
	char first_error_func[32];		// 0x1A8
	__le32 first_error_line;		// 0x1C8
	__le32 last_error_time;
	__le32 last_error_ino;
	__le32 last_error_line;
	__le64 last_error_block;		// 0x1D8
	char last_error_func[32];		// 0x1E0
	char stored_mount_options[64];		// 0x200
	__le32 user_quota_inode;		// 0x240
	__le32 group_quota_inode;
	__le32 overhead_clusters;
	__le32 backup_groups[2];
	u8 unused_254[24];			// 0x254
	__le32 project_quota_inode;		// 0x26C
	__le32 checksum_seed;			// 0x270
	u8 write_time_hi;			// 0x274
	u8 mount_time_hi;
	u8 unused_276;
	u8 last_check_time_hi;
	u8 first_error_time_hi;			// 0x278
	u8 last_error_time_hi;
	u8 first_error_errcode;
	u8 last_error_errcode;
	u8 unused_27c[4];			// 0x27C
	__le32 orphan_file_inode;		// 0x280
	u8 unused_284[376];
	__le32 sb_checksum;			// 0x3FC
};
static_assert(sizeof(ext4_disk_super) == 1024);
static_assert(__builtin_offsetof(ext4_disk_super, log_block_size) == 0x18);
static_assert(__builtin_offsetof(ext4_disk_super, max_mount_count) == 0x36);
static_assert(__builtin_offsetof(ext4_disk_super, magic) == 0x38);
static_assert(__builtin_offsetof(ext4_disk_super, error_policy) == 0x3C);
static_assert(__builtin_offsetof(ext4_disk_super, last_check_time_lo) == 0x40);
static_assert(__builtin_offsetof(ext4_disk_super, revision) == 0x4C);
static_assert(__builtin_offsetof(ext4_disk_super, first_free_inode) == 0x54);
static_assert(__builtin_offsetof(ext4_disk_super, inode_size) == 0x58);
static_assert(__builtin_offsetof(ext4_disk_super, feature_compat) == 0x5C);
static_assert(__builtin_offsetof(ext4_disk_super, feature_incompat) == 0x60);
static_assert(__builtin_offsetof(ext4_disk_super, feature_ro_compat) == 0x64);
static_assert(__builtin_offsetof(ext4_disk_super, volume_uuid) == 0x68);
static_assert(__builtin_offsetof(ext4_disk_super, volume_label) == 0x78);
static_assert(__builtin_offsetof(ext4_disk_super, s_reserved_gdt_blocks) == 0xCE);
static_assert(__builtin_offsetof(ext4_disk_super, journal_uuid) == 0xD0);
static_assert(__builtin_offsetof(ext4_disk_super, journal_inode) == 0xE0);
static_assert(__builtin_offsetof(ext4_disk_super, orphan_head) == 0xE8);
static_assert(__builtin_offsetof(ext4_disk_super, hash_seed) == 0xEC);
static_assert(__builtin_offsetof(ext4_disk_super, default_hash) == 0xFC);
static_assert(__builtin_offsetof(ext4_disk_super, descriptor_size) == 0xFE);
static_assert(__builtin_offsetof(ext4_disk_super, default_mount_flags) == 0x100);
static_assert(__builtin_offsetof(ext4_disk_super, first_meta_group) == 0x104);
static_assert(__builtin_offsetof(ext4_disk_super, block_total_hi) == 0x150);
static_assert(__builtin_offsetof(ext4_disk_super, s_min_extra_isize) == 0x15C);
static_assert(__builtin_offsetof(ext4_disk_super, misc_flags) == 0x160);
static_assert(__builtin_offsetof(ext4_disk_super, mmp_interval) == 0x166);
static_assert(__builtin_offsetof(ext4_disk_super, mmp_block) == 0x168);
static_assert(__builtin_offsetof(ext4_disk_super, log_groups_per_flex) == 0x174);
static_assert(__builtin_offsetof(ext4_disk_super, checksum_type) == 0x175);
static_assert(__builtin_offsetof(ext4_disk_super, encryption_level) == 0x176);
static_assert(__builtin_offsetof(ext4_disk_super, lifetime_kbytes_written) == 0x178);
static_assert(__builtin_offsetof(ext4_disk_super, errors_count) == 0x194);
static_assert(__builtin_offsetof(ext4_disk_super, first_error_block) == 0x1A0);
static_assert(__builtin_offsetof(ext4_disk_super, first_error_func) == 0x1A8);
static_assert(__builtin_offsetof(ext4_disk_super, first_error_line) == 0x1C8);
static_assert(__builtin_offsetof(ext4_disk_super, last_error_block) == 0x1D8);
static_assert(__builtin_offsetof(ext4_disk_super, last_error_func) == 0x1E0);
static_assert(__builtin_offsetof(ext4_disk_super, stored_mount_options) == 0x200);
static_assert(__builtin_offsetof(ext4_disk_super, user_quota_inode) == 0x240);
static_assert(__builtin_offsetof(ext4_disk_super, overhead_clusters) == 0x248);
static_assert(__builtin_offsetof(ext4_disk_super, backup_groups) == 0x24C);
static_assert(__builtin_offsetof(ext4_disk_super, project_quota_inode) == 0x26C);
static_assert(__builtin_offsetof(ext4_disk_super, checksum_seed) == 0x270);
static_assert(__builtin_offsetof(ext4_disk_super, write_time_hi) == 0x274);
static_assert(__builtin_offsetof(ext4_disk_super, last_check_time_hi) == 0x277);
static_assert(__builtin_offsetof(ext4_disk_super, first_error_errcode) == 0x27A);
static_assert(__builtin_offsetof(ext4_disk_super, last_error_errcode) == 0x27B);
static_assert(__builtin_offsetof(ext4_disk_super, orphan_file_inode) == 0x280);
static_assert(__builtin_offsetof(ext4_disk_super, sb_checksum) == 0x3FC);

// Superblock state bits.
#define EXT4_VALID_FS 0x0001
#define EXT4_ERROR_FS 0x0002
#define EXT4_ORPHAN_FS 0x0004
#define EXT4_FC_REPLAY 0x0020

// error_policy values.
#define EXT4_ERRORS_CONTINUE 1
#define EXT4_ERRORS_RO 2
#define EXT4_ERRORS_PANIC 3

// misc_flags: which way the directory hash reads name bytes.
#define EXT2_FLAGS_SIGNED_HASH 0x0001
#define EXT2_FLAGS_UNSIGNED_HASH 0x0002

// default_mount_flags.
#define EXT4_DEFM_DEBUG 0x0001
#define EXT4_DEFM_BSDGROUPS 0x0002
#define EXT4_DEFM_UID16 0x0010
#define EXT4_DEFM_JMODE 0x0060
#define EXT4_DEFM_JMODE_DATA 0x0020
#define EXT4_DEFM_JMODE_ORDERED 0x0040
#define EXT4_DEFM_JMODE_WBACK 0x0060
#define EXT4_DEFM_NOBARRIER 0x0100
#define EXT4_DEFM_DISCARD 0x0400
#define EXT4_DEFM_NODELALLOC 0x0800

// Feature bits, by word.
#define EXT4_FEATURE_COMPAT_HAS_JOURNAL 0x0004
#define EXT4_FEATURE_COMPAT_EXT_ATTR 0x0008
#define EXT4_FEATURE_COMPAT_RESIZE_INODE 0x0010
#define EXT4_FEATURE_COMPAT_DIR_INDEX 0x0020
#define EXT4_FEATURE_COMPAT_SPARSE_SUPER2 0x0200
#define EXT4_FEATURE_COMPAT_FAST_COMMIT 0x0400
#define EXT4_FEATURE_COMPAT_ORPHAN_FILE 0x1000

#define EXT4_FEATURE_INCOMPAT_FILETYPE 0x0002
#define EXT4_FEATURE_INCOMPAT_RECOVER 0x0004
#define EXT4_FEATURE_INCOMPAT_JOURNAL_DEV 0x0008
#define EXT4_FEATURE_INCOMPAT_META_BG 0x0010
#define EXT4_FEATURE_INCOMPAT_EXTENTS 0x0040
#define EXT4_FEATURE_INCOMPAT_64BIT 0x0080
#define EXT4_FEATURE_INCOMPAT_MMP 0x0100
#define EXT4_FEATURE_INCOMPAT_FLEX_BG 0x0200
#define EXT4_FEATURE_INCOMPAT_EA_INODE 0x0400
#define EXT4_FEATURE_INCOMPAT_CSUM_SEED 0x2000
#define EXT4_FEATURE_INCOMPAT_LARGEDIR 0x4000
#define EXT4_FEATURE_INCOMPAT_INLINE_DATA 0x8000
#define EXT4_FEATURE_INCOMPAT_ENCRYPT 0x10000
#define EXT4_FEATURE_INCOMPAT_CASEFOLD 0x20000

#define EXT4_FEATURE_RO_COMPAT_SPARSE_SUPER 0x0001
#define EXT4_FEATURE_RO_COMPAT_LARGE_FILE 0x0002
#define EXT4_FEATURE_RO_COMPAT_HUGE_FILE 0x0008
#define EXT4_FEATURE_RO_COMPAT_GDT_CSUM 0x0010
#define EXT4_FEATURE_RO_COMPAT_DIR_NLINK 0x0020
#define EXT4_FEATURE_RO_COMPAT_EXTRA_ISIZE 0x0040
#define EXT4_FEATURE_RO_COMPAT_QUOTA 0x0100
#define EXT4_FEATURE_RO_COMPAT_BIGALLOC 0x0200
#define EXT4_FEATURE_RO_COMPAT_METADATA_CSUM 0x0400
#define EXT4_FEATURE_RO_COMPAT_READONLY 0x1000
#define EXT4_FEATURE_RO_COMPAT_PROJECT 0x2000
#define EXT4_FEATURE_RO_COMPAT_VERITY 0x8000
#define EXT4_FEATURE_RO_COMPAT_ORPHAN_PRESENT 0x10000

// What this system mounts: unknown incompatible bits are refused always,
// unknown read-only-compatible bits for writable mounts.
#define EXT4_FEATURE_INCOMPAT_SUPP 0x3E7D6u
#define EXT4_FEATURE_RO_COMPAT_SUPP 0x1A77Fu
static_assert(~EXT4_FEATURE_INCOMPAT_SUPP == 0xFFFC1829u);
static_assert(~EXT4_FEATURE_RO_COMPAT_SUPP == 0xFFFE5880u);

static inline bool ext4_has_compat(const ext4_disk_super *es, u32 bit)
{
	return es->feature_compat & bit;
}

static inline bool ext4_has_incompat(const ext4_disk_super *es, u32 bit)
{
	return es->feature_incompat & bit;
}

static inline bool ext4_has_ro_compat(const ext4_disk_super *es, u32 bit)
{
	return es->feature_ro_compat & bit;
}

static inline bool ext4_es_has_metadata_csum(const ext4_disk_super *es)
{
	return ext4_has_ro_compat(es, EXT4_FEATURE_RO_COMPAT_METADATA_CSUM);
}

static inline u64 ext4_es_blocks_count(const ext4_disk_super *es)
{
	u64 hi = ext4_has_incompat(es, EXT4_FEATURE_INCOMPAT_64BIT) ? es->block_total_hi : 0;
	return hi << 32 | es->block_total_lo;
}

static inline u64 ext4_es_free_blocks_count(const ext4_disk_super *es)
{
	u64 hi = ext4_has_incompat(es, EXT4_FEATURE_INCOMPAT_64BIT) ? es->free_blocks_hi : 0;
	return hi << 32 | es->free_blocks_lo;
}

static inline u32 ext4_es_desc_size(const ext4_disk_super *es)
{
	return ext4_has_incompat(es, EXT4_FEATURE_INCOMPAT_64BIT) ? es->descriptor_size : EXT4_MIN_DESC_SIZE;
}

static inline u32 ext4_es_inode_size(const ext4_disk_super *es)
{
	return es->revision == 0 ? EXT4_GOOD_OLD_INODE_SIZE : es->inode_size;
}

// --- Group descriptors ---------------------------------------------------

struct ext4_disk_group_desc {
	__le32 gd_block_bitmap_lo;
	__le32 gd_inode_bitmap_lo;
	__le32 gd_inode_table_lo;
	__le16 gd_free_clusters_lo;
	__le16 gd_free_inodes_lo;
	__le16 gd_used_dirs_lo;		// 0x10
	__le16 gd_flags;
	__le32 gd_unused_14;
	__le16 gd_block_bitmap_csum_lo;	// 0x18
	__le16 gd_inode_bitmap_csum_lo;
	__le16 gd_itable_unused_lo;
	__le16 gd_checksum;
	// Present only in descriptors of 64 bytes and more.
	__le32 gd_block_bitmap_hi;	// 0x20
	__le32 gd_inode_bitmap_hi;
	__le32 gd_inode_table_hi;
	__le16 gd_free_clusters_hi;
	__le16 gd_free_inodes_hi;
	__le16 gd_used_dirs_hi;		// 0x30
	__le16 gd_itable_unused_hi;
	__le32 gd_unused_34;
	__le16 gd_block_bitmap_csum_hi;	// 0x38
	__le16 gd_inode_bitmap_csum_hi;
	__le32 gd_unused_3c;
};
static_assert(sizeof(ext4_disk_group_desc) == 64);
static_assert(__builtin_offsetof(ext4_disk_group_desc, gd_free_clusters_lo) == 0x0C);
static_assert(__builtin_offsetof(ext4_disk_group_desc, gd_flags) == 0x12);
static_assert(__builtin_offsetof(ext4_disk_group_desc, gd_block_bitmap_csum_lo) == 0x18);
static_assert(__builtin_offsetof(ext4_disk_group_desc, gd_itable_unused_lo) == 0x1C);
static_assert(__builtin_offsetof(ext4_disk_group_desc, gd_checksum) == 0x1E);
static_assert(__builtin_offsetof(ext4_disk_group_desc, gd_block_bitmap_hi) == 0x20);
static_assert(__builtin_offsetof(ext4_disk_group_desc, gd_free_clusters_hi) == 0x2C);
static_assert(__builtin_offsetof(ext4_disk_group_desc, gd_itable_unused_hi) == 0x32);
static_assert(__builtin_offsetof(ext4_disk_group_desc, gd_block_bitmap_csum_hi) == 0x38);
static_assert(__builtin_offsetof(ext4_disk_group_desc, gd_inode_bitmap_csum_hi) == 0x3A);

#define EXT4_BG_INODE_UNINIT 0x0001
#define EXT4_BG_BLOCK_UNINIT 0x0002
#define EXT4_BG_INODE_ZEROED 0x0004

// A descriptor's logical fields; the high halves count only when the
// descriptor is at least 64 bytes long (desc_size is the volume's).
static inline u64 ext4_gd_lohi(u32 lo, u32 hi, u32 desc_size)
{
	return (desc_size >= EXT4_MIN_DESC_SIZE_64BIT ? (u64)hi << 32 : 0) | lo;
}

static inline u64 ext4_gd_block_bitmap(const ext4_disk_group_desc *gd, u32 desc_size)
{
	return ext4_gd_lohi(gd->gd_block_bitmap_lo, gd->gd_block_bitmap_hi, desc_size);
}

static inline u64 ext4_gd_inode_bitmap(const ext4_disk_group_desc *gd, u32 desc_size)
{
	return ext4_gd_lohi(gd->gd_inode_bitmap_lo, gd->gd_inode_bitmap_hi, desc_size);
}

static inline u64 ext4_gd_inode_table(const ext4_disk_group_desc *gd, u32 desc_size)
{
	return ext4_gd_lohi(gd->gd_inode_table_lo, gd->gd_inode_table_hi, desc_size);
}

static inline u32 ext4_gd_lohi16(u16 lo, u16 hi, u32 desc_size)
{
	return (desc_size >= EXT4_MIN_DESC_SIZE_64BIT ? (u32)hi << 16 : 0) | lo;
}

static inline u32 ext4_gd_free_clusters(const ext4_disk_group_desc *gd, u32 desc_size)
{
	return ext4_gd_lohi16(gd->gd_free_clusters_lo, gd->gd_free_clusters_hi, desc_size);
}

static inline u32 ext4_gd_free_inodes(const ext4_disk_group_desc *gd, u32 desc_size)
{
	return ext4_gd_lohi16(gd->gd_free_inodes_lo, gd->gd_free_inodes_hi, desc_size);
}

static inline u32 ext4_gd_used_dirs(const ext4_disk_group_desc *gd, u32 desc_size)
{
	return ext4_gd_lohi16(gd->gd_used_dirs_lo, gd->gd_used_dirs_hi, desc_size);
}

static inline u32 ext4_gd_itable_unused(const ext4_disk_group_desc *gd, u32 desc_size)
{
	return ext4_gd_lohi16(gd->gd_itable_unused_lo, gd->gd_itable_unused_hi, desc_size);
}

// --- Inodes --------------------------------------------------------------

#define EXT4_N_BLOCKS 15

struct ext4_disk_inode {
	__le16 i_mode;
	__le16 i_uid_low;
	__le32 i_size_lo;
	__le32 i_access_time;		// 0x08
	__le32 i_change_time;
	__le32 i_modify_time;		// 0x10
	__le32 i_delete_time;
	__le16 i_gid_low;		// 0x18
	__le16 i_link_count;
	__le32 i_block_count_low;
	__le32 i_disk_flags;		// 0x20
	__le32 i_change_counter_low;
	__le32 i_block[EXT4_N_BLOCKS];	// 0x28
	__le32 i_gen_number;		// 0x64
	__le32 i_xattr_block_low;
	__le32 i_size_high;		// 0x6C
	__le32 i_unused_70;
	__le16 i_block_count_high;	// 0x74
	__le16 i_xattr_block_high;
	__le16 i_uid_high;		// 0x78
	__le16 i_gid_high;
	__le16 i_checksum_low;		// 0x7C
	__le16 i_reserved_7e;
	// The extra fields: present where 128 + extra_isize covers them.
	__le16 extra_isize;		// 0x80
	__le16 i_checksum_high;
	__le32 i_change_time_extra;
	__le32 i_modify_time_extra;	// 0x88
	__le32 i_access_time_extra;
	__le32 i_create_time;		// 0x90
	__le32 i_create_time_extra;
	__le32 i_change_counter_high;	// 0x98
	__le32 i_project_id;
};
static_assert(sizeof(ext4_disk_inode) == 160);
static_assert(__builtin_offsetof(ext4_disk_inode, i_access_time) == 0x08);
static_assert(__builtin_offsetof(ext4_disk_inode, i_gid_low) == 0x18);
static_assert(__builtin_offsetof(ext4_disk_inode, i_block_count_low) == 0x1C);
static_assert(__builtin_offsetof(ext4_disk_inode, i_disk_flags) == 0x20);
static_assert(__builtin_offsetof(ext4_disk_inode, i_block) == 0x28);
static_assert(__builtin_offsetof(ext4_disk_inode, i_gen_number) == 0x64);
static_assert(__builtin_offsetof(ext4_disk_inode, i_size_high) == 0x6C);
static_assert(__builtin_offsetof(ext4_disk_inode, i_block_count_high) == 0x74);
static_assert(__builtin_offsetof(ext4_disk_inode, i_uid_high) == 0x78);
static_assert(__builtin_offsetof(ext4_disk_inode, i_checksum_low) == 0x7C);
static_assert(__builtin_offsetof(ext4_disk_inode, extra_isize) == 0x80);
static_assert(__builtin_offsetof(ext4_disk_inode, i_checksum_high) == 0x82);
static_assert(__builtin_offsetof(ext4_disk_inode, i_change_time_extra) == 0x84);
static_assert(__builtin_offsetof(ext4_disk_inode, i_create_time) == 0x90);
static_assert(__builtin_offsetof(ext4_disk_inode, i_change_counter_high) == 0x98);
static_assert(__builtin_offsetof(ext4_disk_inode, i_project_id) == 0x9C);

// Whether the extra field at byte offset off, w bytes wide, lies inside the
// record's extra area.
static inline bool ext4_inode_field_fits(const ext4_disk_inode *raw, u32 off, u32 w)
{
	return EXT4_GOOD_OLD_INODE_SIZE + (u32)raw->extra_isize >= off + w;
}

#define EXT4_XATTR_MAGIC_IN_INODE 0xEA020000u

// i_disk_flags.
#define EXT4_COMPR_FL 0x00000004
#define EXT4_SYNC_FL 0x00000008
#define EXT4_IMMUTABLE_FL 0x00000010
#define EXT4_APPEND_FL 0x00000020
#define EXT4_NODUMP_FL 0x00000040
#define EXT4_NOATIME_FL 0x00000080
#define EXT4_ENCRYPT_FL 0x00000800
#define EXT4_INDEX_FL 0x00001000
#define EXT4_JOURNAL_DATA_FL 0x00004000
#define EXT4_DIRSYNC_FL 0x00010000
#define EXT4_HUGE_FILE_FL 0x00040000
#define EXT4_EXTENTS_FL 0x00080000
#define EXT4_VERITY_FL 0x00100000
#define EXT4_EA_INODE_FL 0x00200000
#define EXT4_INLINE_DATA_FL 0x10000000
#define EXT4_CASEFOLD_FL 0x40000000

// --- Extent trees --------------------------------------------------------

#define EXT4_EXT_MAGIC 0xF30A
#define EXT_INIT_LEN_LIMIT 0x8000
#define EXT_UNWRIT_LEN_LIMIT (EXT_INIT_LEN_LIMIT - 1)
#define EXT_TREE_MAX_DEPTH 5
#define EXT_LBLK_END 0xFFFFFFFFu
#define EXT4_EXT_ROOT_MAX 4

struct extent_tree_header {
	__le16 eh_sig;
	__le16 eh_entries;
	__le16 eh_max;
	__le16 eh_depth;
	__le32 eh_gen;
};
static_assert(sizeof(extent_tree_header) == 12);

struct extent_leaf_entry {
	__le32 ee_block;
	__le16 ee_len;
	__le16 ee_phys_hi;
	__le32 ee_phys_lo;
};
static_assert(sizeof(extent_leaf_entry) == 12);
static_assert(__builtin_offsetof(extent_leaf_entry, ee_phys_lo) == 8);

struct extent_index_entry {
	__le32 ei_block;
	__le32 ei_child_lo;
	__le16 ei_child_hi;
	__le16 ei_pad;
};
static_assert(sizeof(extent_index_entry) == 12);
static_assert(__builtin_offsetof(extent_index_entry, ei_child_hi) == 8);

struct extent_tree_tail {
	__le32 et_crc;
};
static_assert(sizeof(extent_tree_tail) == 4);

static inline bool ext4_ext_is_unwritten(const extent_leaf_entry *ex)
{
	return ex->ee_len > EXT_INIT_LEN_LIMIT;
}

static inline u32 ext4_ext_get_actual_len(const extent_leaf_entry *ex)
{
	return ex->ee_len <= EXT_INIT_LEN_LIMIT ? ex->ee_len : ex->ee_len - EXT_INIT_LEN_LIMIT;
}

static inline u64 ext4_ext_pblock(const extent_leaf_entry *ex)
{
	return (u64)ex->ee_phys_hi << 32 | ex->ee_phys_lo;
}

static inline u64 ext4_idx_pblock(const extent_index_entry *ix)
{
	return (u64)ix->ei_child_hi << 32 | ix->ei_child_lo;
}

static inline extent_leaf_entry *EXT_FIRST_EXTENT(extent_tree_header *eh)
{
	return (extent_leaf_entry *)(eh + 1);
}

static inline extent_index_entry *EXT_FIRST_INDEX(extent_tree_header *eh)
{
	return (extent_index_entry *)(eh + 1);
}

static inline const extent_leaf_entry *EXT_FIRST_EXTENT(const extent_tree_header *eh)
{
	return (const extent_leaf_entry *)(eh + 1);
}

static inline const extent_index_entry *EXT_FIRST_INDEX(const extent_tree_header *eh)
{
	return (const extent_index_entry *)(eh + 1);
}

// Entries a non-root node of one block holds.
static inline u32 ext4_ext_space_block(u32 blocksize)
{
	return (blocksize - sizeof(extent_tree_header)) / sizeof(extent_leaf_entry);
}

// --- Directory blocks ----------------------------------------------------

#define EXT4_NAME_LEN 255

struct dir_entry_record {
	__le32 inode;
	__le16 rec_len;
	u8 name_len;
	u8 entry_type;
	char name[EXT4_NAME_LEN];
};
static_assert(__builtin_offsetof(dir_entry_record, rec_len) == 4);
static_assert(__builtin_offsetof(dir_entry_record, name_len) == 6);
static_assert(__builtin_offsetof(dir_entry_record, entry_type) == 7);
static_assert(__builtin_offsetof(dir_entry_record, name) == 8);

// The hash trailer of entries in directories that keep names' hashes.
struct dir_entry_hash {
	__le32 hash;
	__le32 minor_hash;
};
static_assert(sizeof(dir_entry_hash) == 8);

#define EXT4_FT_UNKNOWN 0
#define EXT4_FT_REG_FILE 1
#define EXT4_FT_DIR 2
#define EXT4_FT_CHRDEV 3
#define EXT4_FT_BLKDEV 4
#define EXT4_FT_FIFO 5
#define EXT4_FT_SOCK 6
#define EXT4_FT_SYMLINK 7
#define EXT4_FT_MAX 8
#define EXT4_FT_DIR_CSUM 0xDE

// Smallest record for a name of len bytes, without the hash trailer.
static inline u32 ext4_dir_rec_len(u32 name_len, bool hashed)
{
	return ((name_len + 8 + 3) & ~3u) + (hashed ? sizeof(dir_entry_hash) : 0);
}

struct dir_block_tail {
	__le32 det_reserved_zero1;
	__le16 det_rec_len;
	u8 det_reserved_zero2;
	u8 det_reserved_ft;
	__le32 det_checksum;
};
static_assert(sizeof(dir_block_tail) == 12);
static_assert(__builtin_offsetof(dir_block_tail, det_checksum) == 8);

// --- Hashed directory index ----------------------------------------------

struct htree_root_info {
	__le32 reserved_zero;
	u8 hash_version;
	u8 info_length;
	u8 indirect_levels;
	u8 unused_flags;
};
static_assert(sizeof(htree_root_info) == 8);

struct htree_index_entry {
	__le32 hash;
	__le32 block;
};
static_assert(sizeof(htree_index_entry) == 8);

// Entry 0 of an index array: limit and count in place of the hash.
struct htree_countlimit {
	__le16 limit;
	__le16 count;
};
static_assert(sizeof(htree_countlimit) == 4);

struct htree_fake_dirent {
	__le32 inode;
	__le16 rec_len;
	u8 name_len;
	u8 file_type;
};
static_assert(sizeof(htree_fake_dirent) == 8);

struct htree_root_block {
	htree_fake_dirent dot;
	char dot_name[4];
	htree_fake_dirent dotdot;
	char dotdot_name[4];
	htree_root_info info;
	htree_index_entry entries[];
};
static_assert(sizeof(htree_root_block) == 32);
static_assert(__builtin_offsetof(htree_root_block, dotdot) == 12);
static_assert(__builtin_offsetof(htree_root_block, info) == 24);

struct htree_node_block {
	htree_fake_dirent fake;
	htree_index_entry entries[];
};
static_assert(sizeof(htree_node_block) == 8);

struct htree_index_tail {
	__le32 dt_reserved;
	__le32 dt_checksum;
};
static_assert(sizeof(htree_index_tail) == 8);

// --- Messages ------------------------------------------------------------

// Warnings about one inode: "EXT4-fs warning (device %s): %s:%d: inode
// #%lu: comm %s: ..." with the reporting function and line.
__printf(4, 5) void __ext4_warning_inode(const inode *inode, const char *function, unsigned int line,
					 const char *fmt, ...);
#define ext4_warning_inode(inode, fmt, ...) \
	__ext4_warning_inode(inode, __func__, __LINE__, fmt, ##__VA_ARGS__)

// A plain message at the log level prefix gives: "EXT4-fs (%s): ..." with
// the volume's device, or "EXT4-fs: ..." without a volume.
__printf(3, 4) void __ext4_msg(const superblock *sb, const char *prefix, const char *fmt, ...);
#define ext4_msg(sb, level, fmt, ...) __ext4_msg(sb, level, fmt, ##__VA_ARGS__)

// A warning about the volume: "EXT4-fs warning (device %s): %s:%d: ...".
__printf(4, 5) void __ext4_warning(const superblock *sb, const char *function, unsigned int line,
				   const char *fmt, ...);
#define ext4_warning(sb, fmt, ...) __ext4_warning(sb, __func__, __LINE__, fmt, ##__VA_ARGS__)

// --- Name hashes ---------------------------------------------------------

#define DX_HASH_LEGACY 0
#define DX_HASH_HALF_MD4 1
#define DX_HASH_TEA 2
#define DX_HASH_LEGACY_UNSIGNED 3
#define DX_HASH_HALF_MD4_UNSIGNED 4
#define DX_HASH_TEA_UNSIGNED 5
#define DX_HASH_SIPHASH 6

// The 32-bit end-of-directory position shifted into a hash: never produced.
#define EXT4_HTREE_EOF_32BIT 0x7fffffffu

struct name_hash_info {
	u32 hash;
	u32 minor_hash;
	int hash_version;
	const u32 *seed;
};

// Hashes len bytes of name into info->hash and info->minor_hash under
// info->hash_version and info->seed. 0, -EINVAL for an unknown version
// (hash and minor hash then 0), -1 for the keyed hash, which needs a name
// key this system does not have. dir only labels the warnings.
[[nodiscard]] int ext4fs_dirhash(const inode *dir, const char *name, int len, name_hash_info *info);

void str2hashbuf_signed(const char *msg, int len, u32 *buf, int num);
void str2hashbuf_unsigned(const char *msg, int len, u32 *buf, int num);

// --- Checksums -----------------------------------------------------------

// The volume checksum routine: CRC32C continued from crc, no inversions.
u32 ext4_chksum(u32 crc, const void *address, unsigned int length);

// The seed every metadata checksum of the volume starts from.
u32 ext4_volume_csum_seed(const ext4_disk_super *es);

// The checksum of the superblock's bytes 0-1019.
u32 ext4_superblock_csum(const ext4_disk_super *es);

// gd_checksum of group's descriptor of desc_size bytes, under the volume's
// checksum feature (0 when it keeps none).
u16 ext4_group_desc_csum(const ext4_disk_super *es, u32 seed, u32 group, const void *gd, u32 desc_size);

// The per-inode seed: the volume seed over the inode number and generation.
u32 ext4_inode_csum_seed(u32 volume_seed, u32 ino, u32 generation);

// The checksum of an on-disk inode record of inode_size bytes.
u32 ext4_inode_csum(u32 inode_seed, const ext4_disk_inode *raw, u32 inode_size);

// The tail checksum of an extent-tree block.
u32 ext4_extent_block_csum(u32 inode_seed, const extent_tree_header *eh);

// The tail checksum of a directory leaf block of blocksize bytes.
u32 ext4_dirblock_csum(u32 inode_seed, const void *block, u32 blocksize);

// The checksum of an index block: count_offset is 32 for a root and 8 for
// a node, count the entries in use, t the tail after the entry array.
u32 ext4_dx_csum(u32 inode_seed, const void *block, u32 count_offset, u32 count, const htree_index_tail *t);

// --- Extent-node checks --------------------------------------------------

// What a node is checked against.
struct ext4_ext_check_ctx {
	u32 blocksize;
	u16 tree_depth;		// the inode's tree depth (the root's eh_depth)
	bool csum;		// the volume keeps metadata checksums
	u32 inode_seed;		// per-inode checksum seed
	// Whether the physical range [start, start + count) may belong to the
	// file; none accepts every range.
	bool (*block_valid)(const void *arg, u64 start, u32 count);
	const void *arg;
};

// The outcome of a node check: 0, -EFSCORRUPTED or -EFSBADCRC, the reason
// text, and the block to report (the node's, or an offending entry's).
struct ext4_ext_check_result {
	int err;
	const char *reason;
	u64 pblk;
	u32 max;		// the allowed capacity, 0 where not yet computed
};

// Checks one node (header plus entries, and for a tree block its tail) at
// the expected depth; lblk is the key the parent gave for it. Reports
// nothing itself: the caller reports through its error path.
[[nodiscard]] ext4_ext_check_result ext4_ext_check_node(const ext4_ext_check_ctx *ctx,
							 const extent_tree_header *eh, int depth,
							 u64 pblk, u32 lblk);

// The index entry to descend through for block: the last whose key is not
// above block, or the first when block precedes them all. The node must
// have at least one entry.
const extent_index_entry *ext4_ext_binsearch_idx(const extent_tree_header *eh, u32 block);

// The leaf entry for block in the same sense; none for an empty leaf.
const extent_leaf_entry *ext4_ext_binsearch(const extent_tree_header *eh, u32 block);

// --- Mount options -------------------------------------------------------

struct fs_context;
struct mount_param;
struct seq_file;
struct dentry;
struct jbd2_journal;
struct fs_type;
struct fs_param_spec;

// The three names the volumes mount under; one context operation, one
// parameter table.
extern fs_type ext4_fs_type, ext3_fs_type, ext2_fs_type;
extern const fs_param_spec ext4_param_specs[];

// The first option word of a volume (ext4_sb_info.mount_opts).
#define EXT4_MOUNT_NO_MBCACHE (1u << 0)
#define EXT4_MOUNT_GRPID (1u << 1)
#define EXT4_MOUNT_DEBUG (1u << 2)
#define EXT4_MOUNT_ERRORS_CONT (1u << 3)
#define EXT4_MOUNT_ERRORS_RO (1u << 4)
#define EXT4_MOUNT_ERRORS_PANIC (1u << 5)
#define EXT4_MOUNT_ERRORS_MASK (EXT4_MOUNT_ERRORS_CONT | EXT4_MOUNT_ERRORS_RO | EXT4_MOUNT_ERRORS_PANIC)
#define EXT4_MOUNT_MINIX_DF (1u << 6)
#define EXT4_MOUNT_NOLOAD (1u << 7)
#define EXT4_MOUNT_JOURNAL_DATA (1u << 8)
#define EXT4_MOUNT_ORDERED_DATA (1u << 9)
#define EXT4_MOUNT_WRITEBACK_DATA (EXT4_MOUNT_JOURNAL_DATA | EXT4_MOUNT_ORDERED_DATA)
#define EXT4_MOUNT_DATA_FLAGS EXT4_MOUNT_WRITEBACK_DATA
#define EXT4_MOUNT_NO_UID32 (1u << 10)
#define EXT4_MOUNT_XATTR_USER (1u << 11)
#define EXT4_MOUNT_POSIX_ACL (1u << 12)
#define EXT4_MOUNT_NO_AUTO_DA_ALLOC (1u << 13)
#define EXT4_MOUNT_BARRIER (1u << 14)
#define EXT4_MOUNT_QUOTA (1u << 15)
#define EXT4_MOUNT_USRQUOTA (1u << 16)
#define EXT4_MOUNT_GRPQUOTA (1u << 17)
#define EXT4_MOUNT_PRJQUOTA (1u << 18)
#define EXT4_MOUNT_DIOREAD_NOLOCK (1u << 19)
#define EXT4_MOUNT_JOURNAL_CHECKSUM (1u << 20)
#define EXT4_MOUNT_JOURNAL_ASYNC_COMMIT (1u << 21)
#define EXT4_MOUNT_WARN_ON_ERROR (1u << 22)
#define EXT4_MOUNT_NO_PREFETCH_BLOCK_BITMAPS (1u << 23)
#define EXT4_MOUNT_DELALLOC (1u << 24)
#define EXT4_MOUNT_DATA_ERR_ABORT (1u << 25)
#define EXT4_MOUNT_BLOCK_VALIDITY (1u << 26)
#define EXT4_MOUNT_DISCARD (1u << 27)
#define EXT4_MOUNT_INIT_INODE_TABLE (1u << 28)

// The second option word (ext4_sb_info.mount_opts2).
#define EXT4_MOUNT2_EXPLICIT_DELALLOC (1u << 0)
#define EXT4_MOUNT2_STD_GROUP_SIZE (1u << 1)
#define EXT4_MOUNT2_HURD_COMPAT (1u << 2)
#define EXT4_MOUNT2_EXPLICIT_JOURNAL_CHECKSUM (1u << 3)
#define EXT4_MOUNT2_JOURNAL_FAST_COMMIT (1u << 4)
#define EXT4_MOUNT2_DAX_NEVER (1u << 5)
#define EXT4_MOUNT2_DAX_INODE (1u << 6)
#define EXT4_MOUNT2_MB_OPTIMIZE_SCAN (1u << 7)
#define EXT4_MOUNT2_ABORT (1u << 8)

#define EXT4_DEF_COMMIT_INTERVAL_S 5
#define EXT4_HZ 100
#define EXT4_DEF_MIN_BATCH_TIME 0
#define EXT4_DEF_MAX_BATCH_TIME 15000
#define EXT4_DEF_INODE_READAHEAD_BLKS 32
#define EXT4_DEF_LI_WAIT_MULT 10
#define EXT4_MB_OPTIMIZE_MIN_GROUPS 16
// The journal thread's I/O priority: best-effort class, this level.
#define EXT4_IOPRIO_CLASS_BE 2
#define EXT4_IOPRIO_CLASS_SHIFT 13
#define EXT4_DEF_JOURNAL_IOPRIO ((EXT4_IOPRIO_CLASS_BE << EXT4_IOPRIO_CLASS_SHIFT) | 3)

// The per-mount record: the fields the option code works on. The mount
// fills it from the superblock and the options; the geometry, counters and
// the rest arrive with the mount sequence.
struct ext4_sb_info {
	superblock *vfs_sb;
	ext4_disk_super *disk_super;
	u64 sb_location;		// in 1 KiB units; 1 unless "sb=" moved it
	u32 group_count;
	u32 inode_size;
	jbd2_journal *journal;		// none without a journal
	u32 mount_opts;
	u32 mount_opts2;
	u32 default_mount_opts;		// the words once the stored options were applied
	u32 default_mount_opts2;
	kuid_t reserve_uid;
	kgid_t reserve_gid;
	unsigned long commit_interval;	// ticks
	u32 min_batch_time;		// microseconds
	u32 max_batch_time;
	u32 inode_readahead_blks;
	u32 want_extra_isize;
	u32 max_dir_size_kb;
	u32 li_wait_mult;
	unsigned long stripe;

	u16 s_mount_state;		// EXT4_VALID_FS, EXT4_ERROR_FS, EXT4_FC_REPLAY ...
	u32 cluster_bits;		// log2 of blocks per cluster
	percpu_counter s_dirtyclusters_counter;	// clusters reserved by delayed allocation

	// The extent-status shrinker: inodes holding reclaimable entries, in
	// round-robin order, under s_es_lock (taken before an inode's es_lock
	// only by try-locking it).
	list_head s_es_lru;
	spinlock_t s_es_lock;
	u32 s_es_lru_count;
	percpu_counter es_stats_all_cnt;
	percpu_counter es_stats_shk_cnt;	// reclaimable entries
	percpu_counter es_stats_cache_hits;
	percpu_counter es_stats_cache_misses;
	u64 es_stats_scan_time;		// average, ns
	u64 es_stats_max_scan_time;	// ns
	unsigned long es_stats_shrunk;	// average entries freed per scan
	sb_shrinker s_es_shrinker;
};

#define EXT4_SB(sb) (static_cast<ext4_sb_info *>((sb)->s_fs_private))

// --- Extent status cache -------------------------------------------------

// es_phys_status: the physical start in bits 0-58, the status above.
#define ES_SHIFT 59
#define EXTENT_STATUS_WRITTEN 0x01u
#define EXTENT_STATUS_UNWRITTEN 0x02u
#define EXTENT_STATUS_DELAYED 0x04u
#define EXTENT_STATUS_HOLE 0x08u
#define EXTENT_STATUS_REFERENCED 0x10u
#define ES_WRITTEN ((u64)EXTENT_STATUS_WRITTEN << ES_SHIFT)
#define ES_UNWRITTEN ((u64)EXTENT_STATUS_UNWRITTEN << ES_SHIFT)
#define ES_DELAYED ((u64)EXTENT_STATUS_DELAYED << ES_SHIFT)
#define ES_HOLE ((u64)EXTENT_STATUS_HOLE << ES_SHIFT)
#define ES_REFERENCED ((u64)EXTENT_STATUS_REFERENCED << ES_SHIFT)
#define ES_TYPE_MASK (ES_WRITTEN | ES_UNWRITTEN | ES_DELAYED | ES_HOLE)
#define ES_PBLK_MASK ((1ull << ES_SHIFT) - 1)
// A hole's physical block, and the placeholder of split delayed pieces.
#define ES_PBLK_NONE ES_PBLK_MASK

struct extent_status {
	rbtree_node rb_node;
	u32 es_start;
	u32 es_count;
	u64 es_phys_status;
};

struct pending_reservation {
	rbtree_node rb_node;
	u32 pr_cluster;
};

static inline u32 ext4_es_status(const extent_status *es)
{
	return es->es_phys_status >> ES_SHIFT;
}

static inline u32 ext4_es_type(const extent_status *es)
{
	return (es->es_phys_status & ES_TYPE_MASK) >> ES_SHIFT;
}

static inline u64 ext4_es_pblock(const extent_status *es)
{
	return es->es_phys_status & ES_PBLK_MASK;
}

static inline u32 ext4_es_end(const extent_status *es)
{
	return es->es_start + es->es_count - 1;
}

static inline bool ext4_es_is_written(const extent_status *es) { return es->es_phys_status & ES_WRITTEN; }
static inline bool ext4_es_is_unwritten(const extent_status *es) { return es->es_phys_status & ES_UNWRITTEN; }
static inline bool ext4_es_is_delayed(const extent_status *es) { return es->es_phys_status & ES_DELAYED; }
static inline bool ext4_es_is_hole(const extent_status *es) { return es->es_phys_status & ES_HOLE; }
static inline bool ext4_es_is_referenced(const extent_status *es) { return es->es_phys_status & ES_REFERENCED; }
static inline bool ext4_es_is_mapped(const extent_status *es)
{
	return ext4_es_is_written(es) || ext4_es_is_unwritten(es);
}
static inline bool ext4_es_is_delonly(const extent_status *es)
{
	return ext4_es_is_delayed(es) && !ext4_es_is_unwritten(es);
}

// The in-memory ext4 inode: the VFS inode and what ext4 keeps beside it.
// Only the extent-status part is here so far; inode loading brings the rest.
struct ext4_incore_inode {
	rbtree_root es_root;		// extent_status, under es_lock
	extent_status *es_last_hit;
	rwlock_t es_lock;
	list_head es_lru_link;		// on s_es_lru, under s_es_lock
	u32 es_count_all;
	u32 es_count_reclaimable;	// entries that are not delayed
	u32 es_shrink_cursor;
	rbtree_root pending_root;	// pending_reservation, under es_lock
	spinlock_t i_block_reservation_lock;
	u32 i_reserved_data_blocks;	// clusters reserved by delayed allocation, under the lock above
	unsigned long i_state_flags;	// EXT4_STATE_*, atomic bits
	inode vfs_inode;
};

#define EXT4_STATE_EXT_PRECACHE 7

static inline ext4_incore_inode *EXT4_I(const inode *i)
{
	return container_of(const_cast<inode *>(i), ext4_incore_inode, vfs_inode);
}

// The start-up and shut-down of the two record caches; 0 or -ENOMEM.
[[nodiscard]] int ext4_init_es(void);
void ext4_exit_es(void);
[[nodiscard]] int ext4_init_pending(void);
void ext4_exit_pending(void);

// Empty trees for a new in-memory inode.
void ext4_es_init_tree(ext4_incore_inode *ei);
void ext4_init_pending_tree(ext4_incore_inode *ei);

// Records [lblk, lblk + len) with one status, replacing what the cache held
// there. Never fails. Takes es_lock for writing.
void ext4_es_insert_extent(inode *inode, u32 lblk, u32 len, u64 pblk, u32 status);

// Records the range only where nothing cached overlaps it: what a tree
// block read from disk says. Takes es_lock for writing.
void ext4_es_cache_extent(inode *inode, u32 lblk, u32 len, u64 pblk, u32 status);

// Forgets [lblk, lblk + len) and releases the delayed-allocation
// reservations it held. Never fails. Takes es_lock for writing.
void ext4_es_remove_extent(inode *inode, u32 lblk, u32 len);

// Records one delayed block; with allocated, its cluster already has
// blocks and a pending reservation is kept for it.
void ext4_es_insert_delayed_block(inode *inode, u32 lblk, bool allocated);

// 1 with a copy of the entry that holds lblk (and the start of the next
// entry, 0 when none, when next_lblk is given), else 0. Takes es_lock
// shared.
int ext4_es_lookup_extent(inode *inode, u32 lblk, u32 *next_lblk, extent_status *es);

// The first entry meeting test that overlaps [lblk, end], or es_count 0.
void ext4_es_find_extent_range(inode *inode, bool (*test)(const extent_status *), u32 lblk, u32 end,
			       extent_status *es);
bool ext4_es_scan_range(inode *inode, bool (*test)(const extent_status *), u32 lblk, u32 end);
bool ext4_es_scan_clu(inode *inode, bool (*test)(const extent_status *), u32 lblk);

// Clusters of [lblk, lblk + len) that hold delayed-only blocks.
unsigned int ext4_es_delayed_clu(inode *inode, u32 lblk, u32 len);

bool ext4_is_pending(inode *inode, u32 lblk);
void ext4_remove_pending(inode *inode, u32 lblk);

// Drops every entry that is not delayed and forgets that the tree was
// preloaded.
void ext4_clear_inode_es(inode *inode);

// The per-volume shrinker and its counters; 0 or -ENOMEM.
[[nodiscard]] int ext4_es_register_shrinker(ext4_sb_info *sbi);
void ext4_es_unregister_shrinker(ext4_sb_info *sbi);
unsigned long ext4_es_count(sb_shrinker *shrink, shrink_request *sc);
unsigned long ext4_es_scan(sb_shrinker *shrink, shrink_request *sc);

// The body of "es_shrinker_info".
int ext4_seq_es_shrinker_info_show(seq_file *seq, void *v);

// Gives back to_free clusters reserved for delayed allocation (no more than
// the inode holds). Takes the inode's reservation lock.
void ext4_da_release_space(inode *inode, int to_free);

// ext4_option_ctx.given: the value options a request named.
enum : u32 {
	EXT4_SPEC_JOURNAL = 1u << 0,
	EXT4_SPEC_JQUOTA = 1u << 1,
	EXT4_SPEC_JQFMT = 1u << 2,
	EXT4_SPEC_DATAJ = 1u << 3,
	EXT4_SPEC_JOURNAL_DEV = 1u << 4,
	EXT4_SPEC_JOURNAL_IOPRIO = 1u << 5,
	EXT4_SPEC_WANT_EXTRA_ISIZE = 1u << 6,
	EXT4_SPEC_MAX_BATCH_TIME = 1u << 7,
	EXT4_SPEC_MIN_BATCH_TIME = 1u << 8,
	EXT4_SPEC_INODE_READAHEAD = 1u << 9,
	EXT4_SPEC_INIT_ITABLE = 1u << 10,
	EXT4_SPEC_MAX_DIR_SIZE = 1u << 11,
	EXT4_SPEC_STRIPE = 1u << 12,
	EXT4_SPEC_RESUID = 1u << 13,
	EXT4_SPEC_RESGID = 1u << 14,
	EXT4_SPEC_COMMIT = 1u << 15,
	EXT4_SPEC_SB = 1u << 16,
	EXT4_SPEC_MB_OPTIMIZE_SCAN = 1u << 17,
};

// One mount or reconfigure request's options, zero-filled at creation.
struct ext4_option_ctx {
	u32 journal_devnum;
	unsigned long commit_interval;	// ticks
	unsigned long stripe;
	u32 inode_readahead_blks;
	u32 want_extra_isize;
	u32 li_wait_mult;
	u32 max_dir_size_kb;
	u32 journal_ioprio;
	u32 max_batch_time;
	u32 min_batch_time;
	u64 sb_location;
	kuid_t reserve_uid;
	kgid_t reserve_gid;
	u32 vals_opts, mask_opts;
	u32 vals_opts2, mask_opts2;
	u32 vals_sb_flags, mask_sb_flags;
	u32 opt_flags;		// the table flags of every option seen
	u32 given;		// EXT4_SPEC_*
	char *quota_names[3];	// never filled: quotas are not supported
};

// Creates the option context of a mount or reconfigure request; 0 or
// -ENOMEM.
[[nodiscard]] int ext4_init_fs_context(fs_context *fc);

// Parses one parameter into the request's context; 0 or a negative error
// (after the option's message).
[[nodiscard]] int ext4_parse_param(fs_context *fc, mount_param *param);

// Checks the request against the volume before anything is applied; 0 or
// -EINVAL. On a reconfigure it may drop options the volume cannot honour.
[[nodiscard]] int ext4_check_opt_consistency(fs_context *fc, superblock *sb);

// Applies a checked request to the volume's option words and fields.
void ext4_apply_options(fs_context *fc, ext4_sb_info *sbi, superblock *sb);

// Frees the request's context.
void ext4_fc_free(fs_context *fc);

// Prints the volume's options: for the mount table those that differ from
// the defaults, each after a comma; with nodefs every option, one a line.
int _ext4_show_options(seq_file *seq, superblock *sb, bool nodefs);
int ext4_show_options(seq_file *seq, dentry *root);

// The per-volume "options" file: "ro" or "rw", every option, a line end.
int ext4_seq_options_show(seq_file *seq);

// The mount itself and the release of a volume.
[[nodiscard]] int ext4_get_tree(fs_context *fc);
[[nodiscard]] int ext4_reconfigure(fs_context *fc);
void ext4_kill_sb(superblock *sb);
