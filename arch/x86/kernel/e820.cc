// The firmware memory map: read from the boot record, sorted and freed of
// overlaps, edited by the start-up code and fed to the start-up allocator.
//
// stand-in(kernel): the resource-tree reservations, the "mem=" and "memmap="
// options and /sys/firmware/memmap; they arrive with their users.
#include <omvek/kernel.h>
#include <omvek/init.h>
#include <omvek/memblock.h>
#include <omvek/string.h>
#include <asm/e820.h>
#include <asm/page_32.h>
#include <asm/setup.h>

static e820_table e820_table_init __initdata;
static e820_table e820_table_firmware_init;
static e820_table e820_table_kernel;

e820_table *e820_table_current = &e820_table_kernel;
e820_table *e820_table_firmware = &e820_table_firmware_init;

// ---- sanitising ----

struct change_member {
	u64 addr;
	u32 entry;	// index into the input
	bool start;
};

// Resolves overlaps with a sweep over the entries' start and end points:
// at every address where the set of covering entries changes, the covering
// entry of the largest type decides.
int e820__update_table(e820_table *table)
{
	static change_member points[2 * E820_MAX_ENTRIES];
	static e820_entry input[E820_MAX_ENTRIES];
	static u32 active[E820_MAX_ENTRIES];
	u32 nr_in = 0, nr_points = 0, nr_active = 0, nr_out = 0;

	if (table->nr_entries > E820_MAX_ENTRIES)
		return -1;
	for (u32 i = 0; i < table->nr_entries; i++) {
		const e820_entry &e = table->entries[i];
		if (!e.size || e.addr + e.size < e.addr)
			continue;
		input[nr_in++] = e;
	}
	if (!nr_in) {
		table->nr_entries = 0;
		return -1;
	}
	for (u32 i = 0; i < nr_in; i++) {
		points[nr_points++] = {input[i].addr, i, true};
		points[nr_points++] = {input[i].addr + input[i].size, i, false};
	}
	// Insertion sort: at most a few hundred points, once at start-up.
	for (u32 i = 1; i < nr_points; i++) {
		change_member key = points[i];
		u32 j = i;
		while (j > 0 && points[j - 1].addr > key.addr) {
			points[j] = points[j - 1];
			j--;
		}
		points[j] = key;
	}

	u32 last_type = 0;
	u64 last_addr = 0;
	for (u32 p = 0; p < nr_points;) {
		u64 addr = points[p].addr;
		// Every change at this address first, then the covering type.
		for (; p < nr_points && points[p].addr == addr; p++) {
			if (points[p].start) {
				active[nr_active++] = points[p].entry;
			} else {
				for (u32 a = 0; a < nr_active; a++)
					if (active[a] == points[p].entry) {
						active[a] = active[--nr_active];
						break;
					}
			}
		}
		u32 type = 0;
		for (u32 a = 0; a < nr_active; a++)
			type = max(type, input[active[a]].type);
		if (type == last_type)
			continue;
		if (last_type && addr > last_addr) {
			if (nr_out == E820_MAX_ENTRIES)
				break;
			table->entries[nr_out++] = {last_addr, addr - last_addr, last_type};
		}
		last_type = type;
		last_addr = addr;
	}
	table->nr_entries = nr_out;
	return 0;
}

// ---- edits ----

void e820__range_add(u64 start, u64 size, u32 type)
{
	e820_table *table = e820_table_current;
	if (table->nr_entries >= E820_MAX_ENTRIES) {
		pr_err("too many E820 entries; ignoring [mem %#010llx-%#010llx]\n", start,
		       start + size - 1);
		return;
	}
	table->entries[table->nr_entries++] = {start, size, type};
}

// Changes the type of the parts of [start, start + size) that have
// old_type; returns the number of bytes changed.
u64 e820__range_update(u64 start, u64 size, u32 old_type, u32 new_type)
{
	e820_table *table = e820_table_current;
	u64 end = start + size, real_updated_size = 0;
	if (size > ~0ull - start)
		size = ~0ull - start;
	end = start + size;
	if (old_type == new_type)
		return 0;
	u32 n = table->nr_entries;
	for (u32 i = 0; i < n; i++) {
		e820_entry *entry = &table->entries[i];
		if (entry->type != old_type)
			continue;
		u64 entry_end = entry->addr + entry->size;
		// Wholly inside: retype.
		if (entry->addr >= start && entry_end <= end) {
			entry->type = new_type;
			real_updated_size += entry->size;
			continue;
		}
		// Covers the range with room on both sides: split in three.
		if (entry->addr < start && entry_end > end) {
			e820__range_add(start, size, new_type);
			e820__range_add(end, entry_end - end, entry->type);
			entry->size = start - entry->addr;
			real_updated_size += size;
			continue;
		}
		u64 final_start = max(start, entry->addr);
		u64 final_end = min(end, entry_end);
		if (final_start >= final_end)
			continue;
		e820__range_add(final_start, final_end - final_start, new_type);
		real_updated_size += final_end - final_start;
		entry->size -= final_end - final_start;
		if (entry->addr < final_start)
			continue;
		entry->addr = final_end;
	}
	return real_updated_size;
}

u64 e820__range_remove(u64 start, u64 size, u32 old_type, bool check_type)
{
	e820_table *table = e820_table_current;
	u64 real_removed_size = 0;
	if (size > ~0ull - start)
		size = ~0ull - start;
	u64 end = start + size;
	u32 n = table->nr_entries;
	for (u32 i = 0; i < n; i++) {
		e820_entry *entry = &table->entries[i];
		if (check_type && entry->type != old_type)
			continue;
		u64 entry_end = entry->addr + entry->size;
		if (entry->addr >= start && entry_end <= end) {
			real_removed_size += entry->size;
			*entry = {0, 0, 0};
			continue;
		}
		if (entry->addr < start && entry_end > end) {
			e820__range_add(end, entry_end - end, entry->type);
			entry->size = start - entry->addr;
			real_removed_size += size;
			continue;
		}
		u64 final_start = max(start, entry->addr);
		u64 final_end = min(end, entry_end);
		if (final_start >= final_end)
			continue;
		real_removed_size += final_end - final_start;
		entry->size -= final_end - final_start;
		if (entry->addr < final_start)
			continue;
		entry->addr = final_end;
	}
	return real_removed_size;
}

// ---- queries ----

static unsigned long e820_end_pfn(unsigned long limit_pfn, u32 type)
{
	unsigned long last_pfn = 0;
	e820_table *table = e820_table_current;
	for (u32 i = 0; i < table->nr_entries; i++) {
		const e820_entry *entry = &table->entries[i];
		if (entry->type != type)
			continue;
		u64 start_pfn = entry->addr >> PAGE_SHIFT;
		u64 end_pfn = (entry->addr + entry->size) >> PAGE_SHIFT;
		if (start_pfn >= limit_pfn)
			continue;
		if (end_pfn > limit_pfn) {
			last_pfn = limit_pfn;
			break;
		}
		if (end_pfn > last_pfn)
			last_pfn = end_pfn;
	}
	return min(last_pfn, MAX_ARCH_PFN);
}

unsigned long e820__end_of_ram_pfn(void)
{
	return e820_end_pfn(MAX_ARCH_PFN, E820_TYPE_RAM);
}

unsigned long e820__end_of_low_ram_pfn(void)
{
	return e820_end_pfn(1ul << (32 - PAGE_SHIFT), E820_TYPE_RAM);
}

static int mapped_any(const e820_table *table, u64 start, u64 end, u32 type)
{
	for (u32 i = 0; i < table->nr_entries; i++) {
		const e820_entry *entry = &table->entries[i];
		if (type && entry->type != type)
			continue;
		if (entry->addr >= end || entry->addr + entry->size <= start)
			continue;
		return 1;
	}
	return 0;
}

int e820__mapped_any(u64 start, u64 end, u32 type)
{
	return mapped_any(e820_table_current, start, end, type);
}

int e820__mapped_raw_any(u64 start, u64 end, u32 type)
{
	return mapped_any(e820_table_firmware, start, end, type);
}

// The type of the entry that completes the cover of [start, end), walking
// the table in order; -EINVAL when the map does not cover the range.
int e820__get_entry_type(u64 start, u64 end)
{
	const e820_table *table = e820_table_current;
	for (u32 i = 0; i < table->nr_entries; i++) {
		const e820_entry *entry = &table->entries[i];
		if (entry->addr >= end || entry->addr + entry->size <= start)
			continue;
		if (entry->addr <= start)
			start = entry->addr + entry->size;
		if (start >= end)
			return entry->type;
	}
	return -EINVAL;
}

// ---- start-up ----

// Entries beyond the boot record's 128 come in a chain of setup-data nodes.
// stand-in(arch/x86/mm): nodes outside the early mapping (they need a temporary
// mapping, which arrives with early ioremap).
static void __init e820__append_setup_data(void)
{
	u64 pa_data = boot_params.hdr.setup_data;
	unsigned int guard = 0;
	while (pa_data && guard++ < 64) {
		if (pa_data + sizeof(setup_data) > ((u64)max_pfn_mapped << PAGE_SHIFT))
			return;
		const setup_data *sd = (const setup_data *)__va((unsigned long)pa_data);
		if (sd->type == SETUP_E820_EXT &&
		    pa_data + sizeof(setup_data) + sd->len <= ((u64)max_pfn_mapped << PAGE_SHIFT)) {
			u32 n = sd->len / sizeof(e820_entry);
			const e820_entry *extra = (const e820_entry *)sd->data;
			for (u32 i = 0; i < n; i++)
				e820__range_add(extra[i].addr, extra[i].size, extra[i].type);
		}
		pa_data = sd->next;
	}
}

// Reads the boot record's map. A record without usable RAM falls back to
// the BIOS's extended-memory size: 640 KiB of base memory and the
// extended memory above 1 MiB.
void __init e820__memory_setup(void)
{
	u32 nr = boot_params.e820_entries;
	if (nr > E820_MAX_ENTRIES_ZEROPAGE)
		nr = E820_MAX_ENTRIES_ZEROPAGE;
	e820_table_init.nr_entries = nr;
	memcpy(e820_table_init.entries, boot_params.e820_table, nr * sizeof(e820_entry));
	if (e820__update_table(&e820_table_init) < 0 || e820_table_init.nr_entries < 2) {
		u64 mem_size = (u64)max(boot_params.alt_mem_k, (u32)boot_params.screen_info.ext_mem_k);
		pr_warn("e820: no usable memory map from the boot loader\n");
		e820_table_init.nr_entries = 0;
		e820_table_init.entries[e820_table_init.nr_entries++] = {0, 0x9f000, E820_TYPE_RAM};
		if (mem_size)
			e820_table_init.entries[e820_table_init.nr_entries++] = {0x100000, mem_size << 10,
										 E820_TYPE_RAM};
	}
	memcpy(&e820_table_kernel, &e820_table_init, sizeof(e820_table_kernel));
	e820__append_setup_data();
	e820__update_table(&e820_table_kernel);
	memcpy(&e820_table_firmware_init, &e820_table_kernel, sizeof(e820_table_firmware_init));
}

// The start-up allocator's memory table: the RAM entries, trimmed to whole
// pages.
void __init e820__memblock_setup(void)
{
	memblock_allow_resize();
	const e820_table *table = e820_table_current;
	for (u32 i = 0; i < table->nr_entries; i++) {
		const e820_entry *entry = &table->entries[i];
		if (entry->type != E820_TYPE_RAM)
			continue;
		memblock_add(entry->addr, entry->size);
	}
	memblock_trim_memory(PAGE_SIZE);
	memblock_dump_all();
}
