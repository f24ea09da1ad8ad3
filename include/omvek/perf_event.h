// Performance events: the hooks other subsystems report to.
#pragma once

#include <omvek/types.h>

// Records a change of kernel code (old and new bytes at addr) so that
// instruction-trace decoders can follow it.
void perf_event_text_poke(const void *addr, const void *old_bytes, unsigned int old_len,
			  const void *new_bytes, unsigned int new_len);
