// Sequential files: formatted text produced into a buffer that read()
// copies to user space.
//
// stand-in(fs): the seq_file record and its read/open/release machinery come
// with the VFS core; these are the output calls "show" functions use.
#pragma once

#include <omvek/compiler.h>
#include <omvek/types.h>

struct seq_file;

__printf(2, 3) void seq_printf(seq_file *m, const char *fmt, ...);
void seq_puts(seq_file *m, const char *s);
void seq_putc(seq_file *m, char c);
// 0, or -1 when the buffer overflowed.
int seq_write(seq_file *seq, const void *data, size_t len);
// Copies p to s escaping the characters of esc as octal; the end of the
// copy, or null when it did not fit before p.
char *mangle_path(char *s, const char *p, const char *esc);
