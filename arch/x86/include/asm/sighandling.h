// The architecture's side of signal delivery: frames on the user stack,
// their size limits and the return from a handler.
#pragma once

#include <omvek/types.h>

struct entry_register_frame;
struct delivery_record;

// Whether an alternate stack of size bytes can take a frame (only checked
// with "strict_sas_size").
bool sigaltstack_size_valid(size_t size);
// The largest frame with its FPU area: the minimum signal-stack size.
unsigned long get_sigframe_size(void);
// Start-up: sizes the largest frame from the FPU state size.
void init_sigframe_size(void);
