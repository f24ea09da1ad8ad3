// BPF programs as the rest of the kernel sees them: their JIT-compiled text,
// its symbols and its exception tables.
//
// stand-in(kernel/bpf): the BPF core and its JIT; until they exist no
// address is BPF program text.
#pragma once

#include <omvek/extable.h>
#include <omvek/types.h>

// The symbol of the BPF program containing addr: its name copied into sym
// (KSYM_NAME_LEN bytes), its size and addr's offset in it; null for none.
const char *__bpf_address_lookup(unsigned long addr, unsigned long *size, unsigned long *off,
				 char *sym);
// Symbol number symnum of the BPF programs: 0, or -ERANGE past the last.
[[nodiscard]] int bpf_get_kallsym(unsigned int symnum, unsigned long *value, char *type,
				  char *sym);
bool is_bpf_text_address(unsigned long addr);
// The exception-table entry of a faulting instruction in a BPF program.
const exception_table_entry *search_bpf_extables(unsigned long addr);
