// Swap entries and the other non-present entries that share their format:
// migration entries (a page being moved; faults wait) and markers (a
// poisoned page, a write-protect note). A swap_entry is 32 bits: the area
// index in bits 26-30 and the offset in bits 0-25; indices 0-27 are swap
// areas, 28-30 the three migration kinds (whose offset is a frame number)
// and 31 the marker kind (whose offset holds marker bits).
#pragma once

#include <omvek/types.h>
#include <asm/pgtable.h>

struct swap_entry {
	u32 val;
};
static_assert(sizeof(swap_entry) == 4);

#define MAX_SWAPFILES_SHIFT 5
#define SWP_TYPE_SHIFT 26
#define SWP_OFFSET_MASK ((1ul << SWP_TYPE_SHIFT) - 1)
#define MAX_SWAPFILES 28
#define SWP_MIGRATION_READ 28
#define SWP_MIGRATION_READ_EXCLUSIVE 29
#define SWP_MIGRATION_WRITE 30
#define SWP_PTE_MARKER 31

// Marker bits.
#define PTE_MARKER_UFFD_WP 0x1ul
#define PTE_MARKER_POISONED 0x2ul
#define PTE_MARKER_MASK 0x3ul

constexpr swap_entry swp_entry(unsigned long type, unsigned long offset)
{
	return swap_entry{(u32)((type << SWP_TYPE_SHIFT) | (offset & SWP_OFFSET_MASK))};
}
constexpr unsigned int swp_type(swap_entry e) { return e.val >> SWP_TYPE_SHIFT; }
constexpr unsigned long swp_offset(swap_entry e) { return e.val & SWP_OFFSET_MASK; }

// The entry test ignores the accessed and dirty bits, which the processor
// may set on an entry it has just seen cleared.
constexpr bool pte_none_value(pteval_t v) { return !(v & ~(pteval_t)(_PAGE_ACCESSED | _PAGE_DIRTY)); }
constexpr bool is_swap_pte(pteval_t v)
{
	return !pte_none_value(v) && !(v & (_PAGE_PRESENT | _PAGE_PROTNONE));
}
constexpr bool pte_swp_exclusive(pteval_t v) { return v & _PAGE_SWP_EXCLUSIVE; }
constexpr pteval_t pte_swp_mkexclusive(pteval_t v) { return v | _PAGE_SWP_EXCLUSIVE; }
constexpr pteval_t pte_swp_clear_exclusive(pteval_t v) { return v & ~_PAGE_SWP_EXCLUSIVE; }

constexpr swap_entry pte_to_swp_entry(pteval_t v)
{
	v = pte_swp_clear_exclusive(v);
	return swp_entry(__pteval_swp_type(v), __pteval_swp_offset(v));
}
constexpr pteval_t swp_entry_to_pte(swap_entry e)
{
	return __swp_pteval_entry(swp_type(e), swp_offset(e));
}

constexpr bool non_swap_entry(swap_entry e) { return swp_type(e) >= MAX_SWAPFILES; }
constexpr bool is_migration_entry(swap_entry e)
{
	return swp_type(e) >= SWP_MIGRATION_READ && swp_type(e) <= SWP_MIGRATION_WRITE;
}
constexpr bool is_writable_migration_entry(swap_entry e) { return swp_type(e) == SWP_MIGRATION_WRITE; }
constexpr bool is_readable_exclusive_migration_entry(swap_entry e)
{
	return swp_type(e) == SWP_MIGRATION_READ_EXCLUSIVE;
}
constexpr swap_entry make_readable_migration_entry(unsigned long pfn) { return swp_entry(SWP_MIGRATION_READ, pfn); }
constexpr swap_entry make_readable_exclusive_migration_entry(unsigned long pfn)
{
	return swp_entry(SWP_MIGRATION_READ_EXCLUSIVE, pfn);
}
constexpr swap_entry make_writable_migration_entry(unsigned long pfn) { return swp_entry(SWP_MIGRATION_WRITE, pfn); }
// The frame a migration entry stands for.
constexpr unsigned long swp_offset_pfn(swap_entry e) { return swp_offset(e); }

constexpr bool is_pte_marker_entry(swap_entry e) { return swp_type(e) == SWP_PTE_MARKER; }
constexpr swap_entry make_pte_marker_entry(unsigned long marker) { return swp_entry(SWP_PTE_MARKER, marker); }
constexpr unsigned long pte_marker_get(swap_entry e) { return swp_offset(e) & PTE_MARKER_MASK; }
constexpr pteval_t make_pte_marker(unsigned long marker) { return swp_entry_to_pte(make_pte_marker_entry(marker)); }
constexpr bool is_pte_marker(pteval_t v) { return is_swap_pte(v) && is_pte_marker_entry(pte_to_swp_entry(v)); }
constexpr bool is_poisoned_marker(pteval_t v)
{
	return is_pte_marker(v) && (pte_marker_get(pte_to_swp_entry(v)) & PTE_MARKER_POISONED);
}

static_assert(swp_entry(27, SWP_OFFSET_MASK).val == 0x6fffffffu);
static_assert(is_swap_pte(swp_entry_to_pte(swp_entry(0, 0))));
static_assert(pte_to_swp_entry(pte_swp_mkexclusive(swp_entry_to_pte(swp_entry(3, 77)))).val == swp_entry(3, 77).val);
