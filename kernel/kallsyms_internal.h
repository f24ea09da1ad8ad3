// The symbol table that scripts/kallsyms.py generates into the second link
// of the kernel (its layout is described there). Weak: the first link has
// no table, and only its code addresses are used.
#pragma once

#include <omvek/compiler.h>
#include <omvek/types.h>

extern "C" {
extern const u32 kallsyms_num_syms __weak;
extern const u32 kallsyms_relative_base __weak;
extern const u32 kallsyms_offsets[] __weak;
extern const u32 kallsyms_markers[] __weak;
extern const u8 kallsyms_seqs_of_names[] __weak;
extern const u8 kallsyms_names[] __weak;
}
