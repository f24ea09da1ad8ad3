// The attributes of /sys/kernel: small files about the running kernel.
//
// Each attribute's show function fills a page-sized buffer and returns the
// bytes produced; its store function takes the bytes written and returns
// how many it consumed or a negative error.
#pragma once

#include <omvek/types.h>

struct kernel_attribute {
	const char *name;
	umode_t mode;
	ssize_t (*show)(char *buf);
	ssize_t (*store)(const char *buf, size_t count);	// null: read-only
};

// The attribute called name, or null.
const kernel_attribute *kernel_attribute_find(const char *name);
// The kernel's own notes ("notes", binary): up to count bytes from off into
// buf; the bytes copied, 0 at or beyond the end.
ssize_t kernel_notes_read(char *buf, loff_t off, size_t count);
// Reserved crash-kernel memory; giving back its tail with a new size.
size_t crash_get_memory_size(void);
[[nodiscard]] int crash_shrink_memory(unsigned long new_size);
