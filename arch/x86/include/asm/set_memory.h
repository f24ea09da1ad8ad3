// Changing the protection and cache attributes of kernel mappings. The
// set_memory operations take a virtual start address and a number of 4 KiB
// pages, the set_pages operations a page record and a count; all return 0
// or a negative error.
#pragma once

#include <omvek/types.h>
#include <asm/pgtable.h>

struct page;

[[nodiscard]] int set_memory_ro(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_rw(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_rox(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_x(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_nx(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_np(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_np_noalias(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_4k(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_global(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_nonglobal(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_encrypted(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_decrypted(unsigned long addr, int numpages);
// Cache attributes without memory-type reservations (the caller holds one).
[[nodiscard]] int _set_memory_uc(unsigned long addr, int numpages);
[[nodiscard]] int _set_memory_wc(unsigned long addr, int numpages);
[[nodiscard]] int _set_memory_wt(unsigned long addr, int numpages);
[[nodiscard]] int _set_memory_wb(unsigned long addr, int numpages);
// Cache attributes of direct-map ranges, with their reservations.
[[nodiscard]] int set_memory_uc(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_wc(unsigned long addr, int numpages);
[[nodiscard]] int set_memory_wb(unsigned long addr, int numpages);
// Sets prot and clears every other bit.
[[nodiscard]] int __set_memory_prot(unsigned long addr, int numpages, pteval_t prot);

[[nodiscard]] int set_pages_uc(page *page, int numpages);
[[nodiscard]] int set_pages_wb(page *page, int numpages);
[[nodiscard]] int set_pages_ro(page *page, int numpages);
[[nodiscard]] int set_pages_rw(page *page, int numpages);
[[nodiscard]] int set_pages_array_uc(page **pages, int numpages);
[[nodiscard]] int set_pages_array_wc(page **pages, int numpages);
[[nodiscard]] int set_pages_array_wb(page **pages, int numpages);
// One direct-map page out of the map and back; no alias, no flush.
[[nodiscard]] int set_direct_map_invalid_noflush(page *page);
[[nodiscard]] int set_direct_map_default_noflush(page *page);

// The entry mapping address: its pointer, and in *level the level it
// maps at; null when a level above is empty.
u64 *lookup_address_in_pgd_attr(u64 *pgd, unsigned long address, unsigned int *level, bool *nx, bool *rw);
u64 *lookup_address_in_pgd(u64 *pgd, unsigned long address, unsigned int *level);
u64 *lookup_address(unsigned long address, unsigned int *level);
u64 *lookup_pmd_address(unsigned long address);
u64 slow_virt_to_phys(void *address);
bool kernel_page_present(page *page);
void clflush_cache_range(void *addr, unsigned int size);
bool cpu_cache_has_invalidate_memregion(void);

// Direct-map pages mapped at each level.
extern unsigned long direct_pages_count[PG_LEVEL_NUM];
void update_page_count(int level, unsigned long pages);
// Counts the direct map's entries once it is built.
void direct_map_count_init(void);
// The DirectMap lines of the memory report; the length written.
size_t arch_report_meminfo(char *buf, size_t size);
// Read-only data stays read-only once the kernel was made read-only.
extern bool kernel_set_to_readonly;
