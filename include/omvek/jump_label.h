// Static keys: switches that hot paths test cheaply. In this system a key
// is a plain enable counter tested at run time (no code is patched); it is
// on while the counter is positive.
//
// stand-in(kernel): the counted increment/decrement operations; only
// switching a key on or off exists.
#pragma once

#include <omvek/atomic.h>

struct static_key {
	atomic_t enabled;
};

#define STATIC_KEY_INIT_TRUE {.enabled = ATOMIC_INIT(1)}
#define STATIC_KEY_INIT_FALSE {.enabled = ATOMIC_INIT(0)}
#define DEFINE_STATIC_KEY_TRUE(name) static_key name = STATIC_KEY_INIT_TRUE
#define DEFINE_STATIC_KEY_FALSE(name) static_key name = STATIC_KEY_INIT_FALSE

extern bool static_key_initialized;
// Marks keys usable; start-up calls it after reading the boot options.
void jump_label_init(void);

static inline bool static_key_enabled(const static_key *key)
{
	return atomic_read(&key->enabled) > 0;
}

#define static_branch_likely(key) likely(static_key_enabled(key))
#define static_branch_unlikely(key) unlikely(static_key_enabled(key))

// Switch a key that is off (0) on, or one that is on (1) off; a key in use
// by counted users (any other count) is left alone with a warning.
void static_key_enable(static_key *key);
void static_key_disable(static_key *key);
