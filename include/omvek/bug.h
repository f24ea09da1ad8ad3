// Warning and bug reports. A warning reports and the kernel carries on.
//
// Still missing: warning sites as trap instructions described by the bug
// table, and the full report with registers, stack and taint; until those
// exist a warning prints its message and the site.
#pragma once

#include <omvek/compiler.h>

#define TAINT_WARN 9

extern "C" {
__printf(1, 2) void __warn_printk(const char *fmt, ...);
void __warn(const char *file, int line, void *caller, unsigned taint);
__noreturn void __bug(const char *file, int line);
}

#define __WARN_SITE() __warn(__FILE__, __LINE__, __builtin_return_address(0), TAINT_WARN)

#define WARN_ON(condition) ({ \
	bool __ret_warn_on = !!(condition); \
	if (unlikely(__ret_warn_on)) \
		__WARN_SITE(); \
	unlikely(__ret_warn_on); \
})

#define WARN(condition, fmt, ...) ({ \
	bool __ret_warn_on = !!(condition); \
	if (unlikely(__ret_warn_on)) { \
		__warn_printk(fmt, ##__VA_ARGS__); \
		__WARN_SITE(); \
	} \
	unlikely(__ret_warn_on); \
})

#define WARN_ON_ONCE(condition) ({ \
	static bool __warned; \
	bool __ret_warn_once = !!(condition); \
	if (unlikely(__ret_warn_once && !__warned)) { \
		__warned = true; \
		__WARN_SITE(); \
	} \
	unlikely(__ret_warn_once); \
})

#define WARN_ONCE(condition, fmt, ...) ({ \
	static bool __warned; \
	bool __ret_warn_once = !!(condition); \
	if (unlikely(__ret_warn_once && !__warned)) { \
		__warned = true; \
		__warn_printk(fmt, ##__VA_ARGS__); \
		__WARN_SITE(); \
	} \
	unlikely(__ret_warn_once); \
})

#define BUG() __bug(__FILE__, __LINE__)
#define BUG_ON(condition) do { if (unlikely(condition)) BUG(); } while (0)
