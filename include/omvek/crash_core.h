// The crash-dump information note: KEY=value lines that tell dump tools
// how to read a dead kernel's memory.
//
// stand-in(kernel): the ELF notes, the per-processor register notes and the
// "crashkernel=" option; only the text page exists so far.
#pragma once

#include <omvek/compiler.h>

#define VMCOREINFO_BYTES 4096

extern char vmcoreinfo_data[VMCOREINFO_BYTES];
extern unsigned int vmcoreinfo_size;
// Appends one line (cut to 79 characters) while the page has room.
__printf(1, 2) void vmcoreinfo_append_str(const char *fmt, ...);
