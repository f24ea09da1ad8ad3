// Access advice and explicit readahead.
#pragma once
#include "u.h"

enum : long {
	NR_readahead = 225,
	NR_fadvise64 = 250,
	NR_fadvise64_64 = 272,
};

enum : int {
	POSIX_FADV_NORMAL = 0,
	POSIX_FADV_RANDOM = 1,
	POSIX_FADV_SEQUENTIAL = 2,
	POSIX_FADV_WILLNEED = 3,
	POSIX_FADV_DONTNEED = 4,
	POSIX_FADV_NOREUSE = 5,
};

static inline long u_fadvise64_64(long fd, long long off, long long len, int advice)
{
	return sys(NR_fadvise64_64, fd, (long)(u32)off, (long)(u32)((u64)off >> 32), (long)(u32)len,
		   (long)(u32)((u64)len >> 32), advice);
}
static inline long u_fadvise64(long fd, long long off, ulong len, int advice)
{
	return sys(NR_fadvise64, fd, (long)(u32)off, (long)(u32)((u64)off >> 32), (long)len, advice);
}
static inline long u_readahead(long fd, long long off, ulong count)
{
	return sys(NR_readahead, fd, (long)(u32)off, (long)(u32)((u64)off >> 32), (long)count);
}
