// Addresses the kernel's linker script defines: the bounds of the image and
// of its sections. Only their addresses mean anything.
#pragma once

// Text: the whole image starts at _text; permanent code is [_stext, _etext),
// spin-lock code [__lock_text_start, __lock_text_end).
extern char _text[], _stext[], _etext[];
// The entry and exit code, which the isolation user view maps.
extern char __entry_text_start[], __entry_text_end[];
extern char __lock_text_start[], __lock_text_end[];
// The scheduler's code, which wait-channel reports skip.
extern char __sched_text_start[], __sched_text_end[];

// Read-only data and data.
extern char __start_rodata[], __end_rodata[];
extern char _sdata[], _edata[];

// Start-up memory, freed once start-up is over; its code is
// [_sinittext, _einittext).
extern char __init_begin[], __init_end[];
extern char _sinittext[], _einittext[];

// Zeroed data, then the break area of start-up allocations; _end ends the
// image.
extern char __bss_start[], __bss_stop[];
extern char __brk_base[], __brk_limit[];
extern char _end[];
