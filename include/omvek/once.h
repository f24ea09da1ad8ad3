// One-time initialisation at a call site: DO_ONCE(func, args...) runs
// func(args...) the first time any caller gets there and never again.
// All call sites serialise on one global spinlock (one global mutex for the
// sleepable form); the done flag makes later calls cheap, and the site's
// static key, switched off afterwards, removes even that test.
#pragma once

#include <omvek/compiler.h>
#include <omvek/jump_label.h>

struct module;

// True with the global lock held (interrupts off, state in *flags) when
// the caller is to run the one-time code; false once it has run.
bool __do_once_start(bool *done, unsigned long *flags);
// Marks it done, drops the lock and has the key switched off later.
void __do_once_done(bool *done, static_key *once_key, unsigned long *flags, module *mod);
bool __do_once_sleepable_start(bool *done);
void __do_once_sleepable_done(bool *done, static_key *once_key, module *mod);

#ifndef THIS_MODULE
#define THIS_MODULE ((module *)nullptr)
#endif

#define DO_ONCE(func, ...) ({ \
	bool ___ret = false; \
	static bool ___done = false; \
	static static_key ___once_key = STATIC_KEY_INIT_TRUE; \
	if (static_branch_unlikely(&___once_key)) { \
		unsigned long ___flags; \
		___ret = __do_once_start(&___done, &___flags); \
		if (unlikely(___ret)) { \
			func(__VA_ARGS__); \
			__do_once_done(&___done, &___once_key, &___flags, THIS_MODULE); \
		} \
	} \
	___ret; \
})

#define DO_ONCE_SLEEPABLE(func, ...) ({ \
	bool ___ret = false; \
	static bool ___done = false; \
	static static_key ___once_key = STATIC_KEY_INIT_TRUE; \
	if (static_branch_unlikely(&___once_key)) { \
		___ret = __do_once_sleepable_start(&___done); \
		if (unlikely(___ret)) { \
			func(__VA_ARGS__); \
			__do_once_sleepable_done(&___done, &___once_key, THIS_MODULE); \
		} \
	} \
	___ret; \
})
