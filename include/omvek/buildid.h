// Build ids: the GNU note (type 3, name "GNU") that the linker stores in an
// ELF file and that profilers and stack maps use to name a binary.
#pragma once

#include <omvek/types.h>

#define BUILD_ID_SIZE_MAX 20

// Scans buf_size bytes of ELF notes for the build id; copies it into the
// 20-byte build_id (zero-padded). 0, or -EINVAL when there is none.
int build_id_parse_buf(const void *buf, unsigned char *build_id, u32 buf_size);

// The part of build_id_parse that runs on the mapped first page of an ELF
// file: checks the ELF header and scans the note segments that lie inside
// the page. 0 with the id and its size, or -EINVAL.
//
// stand-in(mm): build_id_parse itself, which finds that page through the
// mapping's file in the page cache (without starting I/O, -EFAULT when the
// page is absent or not up to date); it needs the page cache and the
// memory-area records.
int __build_id_parse_page(const void *page_addr, unsigned char *build_id, u32 *size);
