// Hosted stand-ins for local page mappings and the fault-in and user-page
// calls of the memory manager: host memory plays user memory, and a probe
// faults where the user-copy routine's test range says so.
#include "host_pagemap.h"

#include <cassert>

#include <omvek/mm.h>
#include <omvek/errno.h>

namespace {
page *records;
unsigned long nrecords;
char *frame_base;
long kmaps;

size_t probe(const char __user *uaddr, size_t size)
{
	unsigned long start = (unsigned long)uaddr, end = start + size;
	for (unsigned long a = start; a < end; a = (a & ~4095ul) + 4096) {
		char c;
		if (__copy_user_ll(&c, (const void *)a, 1))
			return end - a;
	}
	return 0;
}
} // namespace

namespace host {
void set_page_frames(page *r, unsigned long count, void *frames)
{
	records = r;
	nrecords = count;
	frame_base = (char *)frames;
}
long live_kmaps() { return kmaps; }
} // namespace host

void *kmap_local_page(page *p)
{
	assert(p >= records && p < records + nrecords);
	kmaps++;
	return frame_base + (p - records) * 4096;
}

void kunmap_local(const void *)
{
	kmaps--;
}

size_t fault_in_readable(const char __user *uaddr, size_t size) { return probe(uaddr, size); }
size_t fault_in_safe_writeable(const char __user *uaddr, size_t size) { return probe(uaddr, size); }

int get_user_pages_fast(unsigned long, int, unsigned int, page **) { return -EFAULT; }
int pin_user_pages_fast(unsigned long, int, unsigned int, page **) { return -EFAULT; }

// No direct map on the host: every kernel address is outside it.
page *mem_map;
unsigned long max_mapnr;
void *high_memory;
