// Fixed-width and kernel-wide scalar types. Only GCC's own freestanding
// headers are used, so the same definitions hold in kernbody, bootcrate and
// the -m32 host test programs.
#pragma once

#include <stdint.h>
#include <stddef.h>
#include <stdarg.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

typedef u16 __le16;
typedef u32 __le32;
typedef u64 __le64;
typedef u16 __be16;
typedef u32 __be32;
typedef u64 __be64;

typedef int ssize_t;
typedef long long loff_t;
typedef int pid_t;
typedef u32 uid_t;
typedef u32 gid_t;
typedef unsigned short umode_t;
typedef u32 phys_addr_t;
typedef u32 dma_addr_t;
typedef u32 gfp_t;
typedef u32 resource_size_t;

typedef struct { int counter; } atomic_t;
// 8-byte aligned: the 64-bit atomics rely on an aligned 8-byte access being
// indivisible.
typedef struct { s64 counter __attribute__((aligned(8))); } atomic64_t;
// A word-sized atomic counter; the log ring's published layout names it.
typedef struct { long counter; } atomic_long_t;

static_assert(sizeof(long) == 4, "the kernel is 32-bit");
static_assert(sizeof(void *) == 4, "the kernel is 32-bit");
