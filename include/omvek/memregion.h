// System-wide ids naming memory regions (persistent and device memory).
#pragma once

#include <omvek/types.h>

[[nodiscard]] int memregion_alloc(gfp_t gfp);
void memregion_free(int id);
