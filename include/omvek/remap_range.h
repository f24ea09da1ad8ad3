// Cloning and deduplicating file ranges: the checks around a file system's
// remap operation, the generic preparation file systems call from it, and
// the worker of the dedupe request.
#pragma once

#include <omvek/types.h>

struct file;

// Flags of the remap operation.
constexpr unsigned int REMAP_FILE_DEDUP = 0x1;
constexpr unsigned int REMAP_FILE_CAN_SHORTEN = 0x2;
constexpr unsigned int REMAP_FILE_ADVISORY = REMAP_FILE_CAN_SHORTEN;

// The dedupe request as it lies in memory (little-endian).
struct dedupe_range_entry {
	s64 dest_fd;
	u64 dest_offset;
	u64 bytes_deduped;
	s32 status; // 0 shared, 1 contents differ, or a negative error
	u32 reserved;
};
static_assert(sizeof(dedupe_range_entry) == 32);
constexpr s32 FILE_DEDUPE_RANGE_SAME = 0;
constexpr s32 FILE_DEDUPE_RANGE_DIFFERS = 1;

struct dedupe_range_request {
	u64 src_offset;
	u64 src_length;
	u16 dest_count;
	u16 reserved1;
	u32 reserved2;
	dedupe_range_entry info[];
};
static_assert(sizeof(dedupe_range_request) == 24);

// Checks and prepares a remap between two files whose inodes the caller
// holds locked: 0 with *len possibly cut, or -EPERM, -ETXTBSY, -EISDIR,
// -EINVAL, -EBADE (deduplication: contents differ) or a write-back error.
[[nodiscard]] int generic_remap_file_range_prep(file *file_in, loff_t pos_in, file *file_out,
						loff_t pos_out, loff_t *len, unsigned int remap_flags);
[[nodiscard]] loff_t do_clone_file_range(file *file_in, loff_t pos_in, file *file_out,
					 loff_t pos_out, loff_t len, unsigned int remap_flags);
[[nodiscard]] loff_t vfs_clone_file_range(file *file_in, loff_t pos_in, file *file_out,
					  loff_t pos_out, loff_t len, unsigned int remap_flags);
[[nodiscard]] loff_t vfs_dedupe_file_range_one(file *src_file, loff_t src_pos, file *dst_file,
					       loff_t dst_pos, loff_t len,
					       unsigned int remap_flags);
// Deduplicates into every destination of same; the outcomes are written
// into its entries. 0, or an error about the source.
[[nodiscard]] int vfs_dedupe_file_range(file *file, dedupe_range_request *same);
