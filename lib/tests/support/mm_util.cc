// kstrdup_const and kfree_const are the kernel's own, on the hosted
// kmalloc; apart from host_services.cc, whose C library headers clash
// with the kernel's string declarations. A hosted program has no
// read-only kernel data, so every string is copied.
#include <asm/sections.h>

char __start_rodata[1], __end_rodata[1];

#include "../../../mm/util.cc"
