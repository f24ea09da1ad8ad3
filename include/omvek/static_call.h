// Static calls: an indirect call whose target changes rarely. Callers call
// the call's trampoline, a few bytes of kernel text that jump straight to
// the current target, so the hot path has no indirect branch; changing the
// target rewrites the trampoline.
//
//	DEFINE_STATIC_CALL(my_hook, default_hook);
//	static_call(my_hook)(arg);
//	static_call_update(my_hook, other_hook);
//
// A call defined with DEFINE_STATIC_CALL_NULL has no target: its trampoline
// returns at once, so only functions returning void may be called through
// it (static_call_cond). DEFINE_STATIC_CALL_RET0 makes callers read 0.
#pragma once

#include <omvek/compiler.h>
#include <omvek/types.h>
#include <asm/static_call.h>

// The current target, kept beside the trampoline so it can be queried.
struct static_call_key {
	void *func;
};

#define STATIC_CALL_KEY(name) __SCK__##name
#define STATIC_CALL_TRAMP(name) __SCT__##name

// Sets the key and rewrites the trampoline, with processor hot-plug held off.
void __static_call_update(static_call_key *key, void *tramp, void *func);
// The shared target of calls that must read 0 (top-level assembly).
extern "C" long __static_call_return0(void);

// The trampoline is declared with the target's own function type, so that
// calls through it are type-checked like direct calls.
#define DECLARE_STATIC_CALL(name, func) \
	extern static_call_key STATIC_CALL_KEY(name); \
	extern "C" __typeof__(func) STATIC_CALL_TRAMP(name)

#define DEFINE_STATIC_CALL(name, func) \
	DECLARE_STATIC_CALL(name, func); \
	static_call_key STATIC_CALL_KEY(name) = { (void *)&(func) }; \
	ARCH_DEFINE_STATIC_CALL_TRAMP(name, func)

// _func only gives the call's type.
#define DEFINE_STATIC_CALL_NULL(name, _func) \
	DECLARE_STATIC_CALL(name, _func); \
	static_call_key STATIC_CALL_KEY(name) = { nullptr }; \
	ARCH_DEFINE_STATIC_CALL_NULL_TRAMP(name)

#define DEFINE_STATIC_CALL_RET0(name, _func) \
	DECLARE_STATIC_CALL(name, _func); \
	static_call_key STATIC_CALL_KEY(name) = { (void *)&__static_call_return0 }; \
	ARCH_DEFINE_STATIC_CALL_TRAMP(name, __static_call_return0)

#define static_call(name) (STATIC_CALL_TRAMP(name))
// For calls that may have no target; they must return void.
#define static_call_cond(name) (STATIC_CALL_TRAMP(name))

// The target must have the call's type (or be null).
#define static_call_update(name, func) ({ \
	__typeof__(&STATIC_CALL_TRAMP(name)) __sc_target = (func); \
	__static_call_update(&STATIC_CALL_KEY(name), (void *)&STATIC_CALL_TRAMP(name), \
			     (void *)__sc_target); \
})

#define static_call_query(name) \
	((__typeof__(&STATIC_CALL_TRAMP(name)))READ_ONCE(STATIC_CALL_KEY(name).func))
