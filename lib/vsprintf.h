// Library-private parts of the formatted-output engine shared by the
// printf core, the pointer formatter and the packed-argument printf.
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>
#include <omvek/gfp.h>

// What the format decoder found. Every signed integer kind directly follows
// its unsigned twin, so the signed one is the unsigned one plus fl_sign.
enum format_kind : u8 {
	kind_literal,
	kind_width,
	kind_precision,
	kind_char,
	kind_string,
	kind_pointer,
	kind_percent,
	kind_invalid,
	kind_long_long,
	kind_ulong,
	kind_long,
	kind_ubyte,
	kind_byte,
	kind_ushort,
	kind_short,
	kind_uint,
	kind_int,
	kind_size,
	kind_ptrdiff,
};

// Flag bits. The writers compute with the values: zero_pad is '0' - ' ', so
// the pad character is ' ' + (flags & fl_zero_pad), and lower_case is OR-ed
// into upper-case digits and the "X" of the prefix.
constexpr u8 fl_sign = 0x01;
constexpr u8 fl_left = 0x02;
constexpr u8 fl_plus = 0x04;
constexpr u8 fl_space = 0x08;
constexpr u8 fl_zero_pad = 0x10;
constexpr u8 fl_lower_case = 0x20;
constexpr u8 fl_prefix = 0x40;

static_assert(kind_long == kind_ulong + fl_sign && kind_byte == kind_ubyte + fl_sign &&
	      kind_short == kind_ushort + fl_sign && kind_int == kind_uint + fl_sign);
static_assert(fl_zero_pad == '0' - ' ' && fl_lower_case == 'x' - 'X');

// One directive, passed by value to every writer.
struct format_spec {
	unsigned int kind : 8;
	signed int field_width : 24;
	unsigned int flags : 8;
	unsigned int base : 8;
	signed int precision : 16;
} __packed;
static_assert(sizeof(format_spec) == 8);

constexpr int field_width_max = (1 << 23) - 1;
constexpr int precision_max = (1 << 15) - 1;

constexpr format_spec plain_string_spec = {
	.kind = kind_literal, .field_width = -1, .flags = 0, .base = 10, .precision = -1};
constexpr format_spec hex_flags_spec = {
	.kind = kind_literal, .field_width = -1, .flags = fl_prefix | fl_lower_case, .base = 16,
	.precision = -1};
constexpr format_spec decimal_spec = {
	.kind = kind_literal, .field_width = 0, .flags = 0, .base = 10, .precision = -1};
constexpr format_spec decimal2_spec = {
	.kind = kind_literal, .field_width = 2, .flags = fl_zero_pad, .base = 10, .precision = -1};
constexpr format_spec decimal4_spec = {
	.kind = kind_literal, .field_width = 4, .flags = fl_zero_pad, .base = 10, .precision = -1};

// Decodes one piece of the format into *spec and returns the characters it
// used. The kind carries a pending width or precision to the next call.
int format_decode(const char *fmt, format_spec *spec);

// Stores an argument-supplied width or precision, warning once and clamping
// when it does not fit its field.
void set_field_width(format_spec *spec, int width);
void set_precision(format_spec *spec, int prec);

// Widens a fetched integer of the decoded kind to 64 bits: signed kinds are
// sign-extended, unsigned ones zero-extended.
u64 extend_integer(format_spec spec, u64 raw);

// Every writer puts characters only while the position is below end and
// always advances the position as if it had written.
char *number(char *buf, char *end, u64 num, format_spec spec);
char *string(char *buf, char *end, const char *s, format_spec spec);
char *string_nocheck(char *buf, char *end, const char *s, format_spec spec);
char *error_string(char *buf, char *end, const char *s, format_spec spec);
char *widen_string(char *buf, int n, char *end, format_spec spec);
char *special_hex_number(char *buf, char *end, u64 num, int size);
// True (with the error text printed) for a null pointer or one that cannot
// be a kernel object: below 4096 or an error number folded into a pointer.
bool check_pointer(char **buf, char *end, const void *ptr, format_spec spec);
// The text check_pointer would print for ptr, or null when it passes.
const char *check_pointer_msg(const void *ptr);

// Formats ptr by the letters at fmt (the characters after "p").
char *pointer(const char *fmt, char *buf, char *end, void *ptr, format_spec spec);

// Digits of num, least significant first, into buf; returns the end. No
// 64-bit division is used.
char *put_dec(char *buf, u64 num);

// Run by the subsys initcall level: asks for the hashing key once the
// random pool is ready.
int vsprintf_init_hashval(void);

// Early boot options "no_hash_pointers" (with its one-time banner) and
// "debug_boot_weak_hash"; both return 0.
int no_hash_pointers_enable(char *str);
int debug_boot_weak_hash_enable(char *str);

struct notifier_block;

// Services of other subsystems the formatter calls. Each has a weak
// stand-in in vsprintf_fallbacks.cc until its owner provides it.
extern "C" {
// Random pool: runs nb's callback at once when the pool is initialised,
// otherwise once it becomes so.
int execute_with_initialized_rng(notifier_block *nb);
// Scheduler: this processor's preemption counter (bits 8-15 softirq,
// 16-19 hard interrupts, 20-23 NMIs).
unsigned int kptr_restrict_preempt_count(void);
// Credentials: the current task holds CAP_SYSLOG (checked without an audit
// record) and its effective user and group ids equal the real ones.
bool kptr_restrict_may_show_raw(void);
}
