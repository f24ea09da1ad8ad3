// Start-up registration: initcall levels and boot-option handlers.
#pragma once

#include <omvek/compiler.h>

typedef int (*initcall_t)(void);

// Levels run in this order by process 1: "early" before the other
// processors start, then pure, core, postcore, arch, subsys, fs, device and
// late; each level's "s" group runs right after it.
#define __define_initcall(fn, id) \
	static initcall_t __initcall_##fn##id __used __section(".initcall" #id ".init") = fn

#define early_initcall(fn) __define_initcall(fn, early)
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define core_initcall_sync(fn) __define_initcall(fn, 1s)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define postcore_initcall_sync(fn) __define_initcall(fn, 2s)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define arch_initcall_sync(fn) __define_initcall(fn, 3s)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define subsys_initcall_sync(fn) __define_initcall(fn, 4s)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define fs_initcall_sync(fn) __define_initcall(fn, 5s)
#define rootfs_initcall(fn) __define_initcall(fn, rootfs)
#define device_initcall(fn) __define_initcall(fn, 6)
#define device_initcall_sync(fn) __define_initcall(fn, 6s)
#define late_initcall(fn) __define_initcall(fn, 7)
#define late_initcall_sync(fn) __define_initcall(fn, 7s)
#define console_initcall(fn) __define_initcall(fn, con)

// The numbered levels in running order, X(number, name): boot options of a
// level's parameters are parsed under its name right before it runs.
#define INITCALL_LEVELS(X) \
	X(0, "pure") \
	X(1, "core") \
	X(2, "postcore") \
	X(3, "arch") \
	X(4, "subsys") \
	X(5, "fs") \
	X(6, "device") \
	X(7, "late")

// A boot option handled by a function: early ones run before the memory
// core, from the raw command line.
struct obs_kernel_param {
	const char *str;
	int (*setup_func)(char *value);
	int early;
};

#define __setup_param(str, unique_id, fn, early) \
	static const char __setup_str_##unique_id[] __initconst __aligned(1) = str; \
	static const obs_kernel_param __setup_##unique_id __used __section(".init.setup") \
		__aligned(4) = {__setup_str_##unique_id, fn, early}

#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

#define COMMAND_LINE_SIZE 2048

// The first program gets at most this many arguments and environment
// strings from the command line.
#define MAX_INIT_ARGS 32
#define MAX_INIT_ENVS 32

extern char boot_command_line[COMMAND_LINE_SIZE];
extern char *saved_command_line;
extern bool initcall_debug;
extern int system_state;

extern const char *init_argument_vector[MAX_INIT_ARGS + 2];
extern const char *init_environment[MAX_INIT_ENVS + 2];

// The kernel's identity (init/version.cc): release, build and the banner
// that is the first log line.
extern const char omvek_release[];
extern const char omvek_build_version[];
extern const char omvek_banner[];

// The tables the linker script gathers from __setup and the initcall
// levels; level n is [__initcalln_start, __initcall(n+1)_start).
extern const obs_kernel_param __setup_start[], __setup_end[];
extern initcall_t __initcall_start[], __initcall0_start[], __initcall1_start[], __initcall2_start[],
	__initcall3_start[], __initcall4_start[], __initcall5_start[], __initcall6_start[],
	__initcall7_start[], __initcall_end[];
extern initcall_t __con_initcall_start[], __con_initcall_end[];

void parse_early_param(void);
void parse_early_options(char *cmdline);
// The full parse of the command line (modified in place) at start-up.
void parse_boot_params(char *cmdline);
// parse_args handlers of the start-up parse: options nobody claims go to
// the first program; everything after "--" to its arguments.
int unknown_bootoption(char *param, char *val, const char *doing, void *arg);
int set_init_arg(char *param, char *val, const char *doing, void *arg);
void console_init(void);
int do_one_initcall(initcall_t fn);
bool initcall_blacklisted(initcall_t fn);
__noreturn void start_kernel(void);

enum system_states {
	SYSTEM_BOOTING,
	SYSTEM_SCHEDULING,
	SYSTEM_FREEING_INITMEM,
	SYSTEM_RUNNING,
	SYSTEM_HALT,
	SYSTEM_POWER_OFF,
	SYSTEM_RESTART,
	SYSTEM_SUSPEND,
};

// The boot root file system ("rootfs") and the root device options.
struct fs_context;
struct fs_type;
extern fs_type rootfs_fs_type;
extern bool rootfs_uses_tmpfs;
extern char saved_root_name[64];
[[nodiscard]] int rootfs_init_fs_context(fs_context *fc);
// Decides rootfs_uses_tmpfs from "root=" and "rootfstype=".
void init_rootfs(void);
