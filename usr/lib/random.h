// getrandom and the random devices' numbers, for the random-number tests.
#pragma once

#include "u.h"

enum : long { NR_getrandom = 355 };
enum : u32 { GRND_NONBLOCK = 1, GRND_RANDOM = 2, GRND_INSECURE = 4 };
enum : long { ENOSPC = 28 };

static inline long u_getrandom(void *buf, ulong len, u32 flags)
{
	return sys(NR_getrandom, (long)buf, (long)len, (long)flags);
}
