// Program execution: the exec request record, the executable-format
// handlers and the calls a handler makes to build the new image.
#pragma once

#include <omvek/types.h>
#include <omvek/list.h>

struct file;
struct cred;
struct mm_struct;
struct vm_area_struct;
struct module;

// The largest single argument or environment string, terminator included.
constexpr unsigned long MAX_ARG_STRLEN = 131072;
// Bounds of the argument area.
constexpr unsigned long MIN_ARG_AREA = 131072;
constexpr unsigned long MAX_ARG_AREA = 0x600000;
// Stack reserved below the arguments when the stack is set up.
constexpr unsigned long STACK_GUARD_EXTRA = 131072;
constexpr unsigned long EXEC_STACK_TOP = 0xc0000000;
// A secure exec's stack limit is clamped to this.
constexpr unsigned long SECURE_STACK_LIMIT = 0x800000;
// Handler passes of one exec ("#!" chains end at this depth).
constexpr int MAX_HANDLER_PASSES = 6;
constexpr unsigned int BPRM_HEADER_SIZE = 256;

// bprm flag bits.
constexpr u32 BPRM_PASS_EXEC_FD = 1u << 0;
constexpr u32 BPRM_CREDS_FROM_PASSED_FILE = 1u << 1;
constexpr u32 BPRM_SECURE_MODE = 1u << 2;
constexpr u32 BPRM_PAST_NO_RETURN = 1u << 3;
constexpr u32 BPRM_COMM_FROM_DENTRY = 1u << 4;

// interp_flag_bits.
constexpr u32 BPRM_NONDUMP_FORCED = 1u << 0;
constexpr u32 BPRM_PATH_INACCESSIBLE = 1u << 2;
constexpr u32 BPRM_PRESERVE_ARGV0 = 1u << 3;

// The stack region's set-up-incomplete markers.
constexpr unsigned long REGION_STACK_INCOMPLETE_SETUP = 0x8000ul | 0x10000ul;

// One exec attempt.
struct bprm {
	vm_area_struct *stack_area;
	u32 stack_area_pages;
	mm_struct *new_mm;
	unsigned long arg_pos;
	unsigned long arg_floor;
	u32 flags;
	file *passed_file;
	file *next_interp_file;
	file *exec_file;
	cred *new_cred;
	int unsafe_mask;
	u32 personality_clear;
	int arg_count, env_count;
	const char *file_name;
	const char *interp_name;
	char *fd_path;
	u32 interp_flag_bits;
	int exec_fd;
	unsigned long loader_pos, exec_pos;
	unsigned long stack_limit[2];
	char header_buf[BPRM_HEADER_SIZE];
};
static_assert(sizeof(bprm) == 23 * 4 + 256);

// One executable format.
struct binfmt_handler {
	list_head link;
	module *owner;
	int (*load_image)(bprm *b);
	int (*load_library)(file *f);
	int (*dump_core)(void *params);
	unsigned long min_core_limit;
};

void __register_binfmt(binfmt_handler *fmt, int insert_at_head);
static inline void register_binfmt(binfmt_handler *fmt) { __register_binfmt(fmt, 0); }
void unregister_binfmt(binfmt_handler *fmt);

[[nodiscard]] int begin_new_exec(bprm *b);
void setup_new_exec(bprm *b);
[[nodiscard]] int setup_arg_pages(bprm *b, unsigned long stack_top, int executable_stack);
void finalize_exec(bprm *b);
void would_dump(bprm *b, file *f);
void set_binfmt(binfmt_handler *fmt);
[[nodiscard]] int copy_string_kernel(const char *arg, bprm *b);
[[nodiscard]] int remove_arg_zero(bprm *b);
[[nodiscard]] int bprm_change_interp(const char *interp, bprm *b);
// The opened file or an error pointer.
file *open_exec(const char *name);

// Replaces the calling task's image; 0 means the caller returns to user
// mode in the new program.
[[nodiscard]] int kernel_execve(const char *filename, const char *const *argv, const char *const *envp);

// The page of the stack being built at address, referenced and with its
// lock dropped; null when it cannot be had.
struct page;
page *get_arg_page(bprm *b, unsigned long pos, int write);

// Executable-stack requests of setup_arg_pages.
constexpr int EXSTACK_DEFAULT = 0;
constexpr int EXSTACK_DISABLE_X = 1;
constexpr int EXSTACK_ENABLE_X = 2;

// The handler records (registered at start-up: script first, then ELF).
extern binfmt_handler script_format;
extern binfmt_handler elf_format;

struct entry_register_frame;
long __ia32_sys_execve(entry_register_frame *regs);
long __ia32_sys_execveat(entry_register_frame *regs);

// The page at addr of mm's region vma, referenced: present entries as they
// are, others faulted in (for writing, a private copy) first. The kernel
// writes it through its own mapping, so read-only regions can be filled.
page *exec_lookup_page(mm_struct *mm, vm_area_struct *vma, unsigned long addr, bool write);
