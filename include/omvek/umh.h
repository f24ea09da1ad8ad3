// User-mode helpers: user programs the kernel starts (module loading,
// hot-plug events) from a work item, and optionally waits for.
#pragma once

#include <omvek/compiler.h>
#include <omvek/gfp.h>
#include <omvek/types.h>
#include <omvek/workqueue.h>

struct completion;
struct cred;
struct sysctl_entry;

// Wait modes of call_usermodehelper_exec.
#define UMH_NO_WAIT 0		// start it and return
#define UMH_WAIT_EXEC 1		// until its exec has happened
#define UMH_WAIT_PROC 2		// until it has exited
#define UMH_KILLABLE 4		// a fatal signal ends the wait
#define UMH_FREEZABLE 8

// Helper disable states.
enum umh_disable_depth {
	UMH_ENABLED = 0,
	UMH_FREEZING,
	UMH_DISABLED,
};

struct umh_request {
	work_struct work_item;
	completion *complete;	// the waiter's, null when nobody waits (any more)
	const char *path;
	char **argv;
	char **envp;
	int wait;
	int retval;		// exec error, or the exit status with UMH_WAIT_PROC
	// May change the new credentials; non-zero aborts the start.
	int (*init)(umh_request *info, cred *new_cred);
	// Called as the request is freed; owns data from then on.
	void (*cleanup)(umh_request *info);
	void *data;
};

[[nodiscard]] umh_request *call_usermodehelper_setup(const char *path, char **argv, char **envp,
						     gfp_t gfp_mask,
						     int (*init)(umh_request *info, cred *new_cred),
						     void (*cleanup)(umh_request *info), void *data);
// Runs the request (which it always consumes): the started program's result,
// 0, -EINVAL (no path), -EBUSY (user-mode programs disabled) or the wait's
// error.
int call_usermodehelper_exec(umh_request *info, int wait);
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);

// Readers that must not race with helpers being disabled.
[[nodiscard]] int usermodehelper_read_trylock(void);
long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock(void);
void __usermodehelper_set_disable_depth(enum umh_disable_depth depth);
// Refuses new helpers and waits up to 5 s for running ones: 0, -EINVAL
// (depth 0) or -EAGAIN (they did not finish; helpers are enabled again).
[[nodiscard]] int __usermodehelper_disable(enum umh_disable_depth depth);
static inline int usermodehelper_disable(void) { return __usermodehelper_disable(UMH_DISABLED); }
static inline void usermodehelper_enable(void) { __usermodehelper_set_disable_depth(UMH_ENABLED); }

// The capabilities helpers may keep ("kernel/usermodehelper/bset" and
// "inheritable").
extern const sysctl_entry usermodehelper_table[2];
