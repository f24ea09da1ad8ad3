// Formatted output: the printf engine behind every kernel-log message, every
// /proc and /sys line and every generated name. Output never passes the
// buffer's size; the result is the length the whole text would have had.
// Pointer directives (%p followed by letters) format what the pointer
// refers to; see the pointer formatter for the list.
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>
#include <omvek/gfp.h>

// Host tests see the C library's declarations of the names both share; the
// calls still bind to the kernel's definitions linked into the test.
#ifdef OMVEK_HOST_TEST
#include <stdio.h>
#else
extern "C" {
__printf(3, 4) int snprintf(char *buf, size_t size, const char *fmt, ...) noexcept;
__printf(3, 0) int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) noexcept;
__printf(2, 3) int sprintf(char *buf, const char *fmt, ...) noexcept;
__printf(2, 0) int vsprintf(char *buf, const char *fmt, va_list args) noexcept;
}
#endif

// A nested format for %pV: the format and the caller's argument list, which
// the directive expands in place from a copy.
struct va_format_record {
	const char *fmt;
	va_list *va;
};

extern "C" {
// As vsnprintf, but returns the number of characters actually stored
// (without the NUL): 0 for size 0, else at most size - 1.
__printf(3, 0) int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) noexcept;
__printf(3, 4) int scnprintf(char *buf, size_t size, const char *fmt, ...) noexcept;

// A new NUL-terminated string allocated with gfp, or null when memory runs
// out. The argument list is read twice (a copy is taken first).
__printf(2, 0) char *kvasprintf(gfp_t gfp, const char *fmt, va_list args);
__printf(2, 3) char *kasprintf(gfp_t gfp, const char *fmt, ...);
// As kvasprintf, but a format without "%" (or exactly "%s") is duplicated
// with kstrdup_const, which shares read-only text; free with kfree_const.
__printf(2, 0) const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list args);

// Writes num in decimal, right-aligned with spaces to at least width
// characters, without a NUL; returns the characters written, or 0 (writing
// nothing) when they do not fit in size.
int num_to_str(char *buf, int size, unsigned long long num, unsigned int width);

// Packed-argument printf: vbin_printf records the arguments a format uses
// into 32-bit words (size counts words) and returns the words the whole
// packing needs; bstr_printf renders the same format from them later with
// vsnprintf's rules and result.
__printf(3, 0) int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...);
int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf);

// The name of an error number ("-ENOENT"; without the "-" for a positive
// err), or null when it has none.
const char *errname(int err);

// The 32-bit identifier plain %p prints for ptr: 0, or -EBUSY while the
// hashing key is not ready yet.
[[nodiscard]] int ptr_to_hashval(const void *ptr, unsigned long *hashval_out);

// Set by the "no_hash_pointers" boot option: %p prints raw addresses.
extern bool no_hash_pointers;
// /proc/sys/kernel/kptr_restrict: what %pK shows (0 hashed, 1 raw to
// privileged tasks only, 2 and above never).
extern int kptr_restrict;
// What %pK asks of the scheduler and the credentials, out of line so that
// the formatter also links into the host tests. The first is this
// processor's preemption count (bits 8-15 softirq, 16-19 hard interrupts,
// 20-23 NMIs); the second whether the current task holds CAP_SYSLOG
// (checked without an audit record) with effective ids equal to its real
// ones.
unsigned int kptr_restrict_preempt_count(void);
bool kptr_restrict_may_show_raw(void);
}
