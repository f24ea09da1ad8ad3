// Running the user test programs the test build carries (see
// user_loader.cc): each is executed from a file of the boot root.
#pragma once

#include <omvek/types.h>

// One embedded program: its name and ELF image (usr/tests/, built by the
// build and included by the generated usr_programs.S).
struct user_program_image {
	const char *name;
	const u8 *start;
	const u8 *end;
};
// Ends with an entry whose name is null.
extern "C" const user_program_image user_program_images[];

const user_program_image *user_program_find(const char *name);

// Writes the program's image to the file path (making its directory)
// unless the file exists already: 0 or an error.
[[nodiscard]] int user_program_install(const user_program_image *prog, const char *path);

// How a program's process ended.
struct user_program_result {
	int status;		// wait status: exit code << 8, or the killing signal
};

// A started program: what its process needs until it is reaped.
struct user_program_handle {
	const user_program_image *prog;
	char path[64];		// the file it is executed from
	struct task_struct *task;
	int pid;
	int cpu;		// the processor it runs on, or -1 for any
	int started_on;		// the processor it entered user mode on
};

// Starts the program in a new child process of the caller, entered in user
// mode on processor cpu (-1: any): 0, or a negative error when it could not
// be started.
[[nodiscard]] int user_program_start(const user_program_image *prog, user_program_handle *h, int cpu = -1);
// Waits for a started program's end and frees what it used: 0 or an error.
[[nodiscard]] int user_program_wait(user_program_handle *h, user_program_result *res);
// Both in turn.
[[nodiscard]] int user_program_run(const user_program_image *prog, user_program_result *res);
