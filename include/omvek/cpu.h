// Processor hot-plug: holding processors from coming or going.
#pragma once

// Readers (for example code rewriting text other processors run) keep the
// set of online processors stable until they unlock; nests.
void cpus_read_lock(void);
void cpus_read_unlock(void);
// Registers the start-up and tear-down calls of a hot-plug state.
// stand-in(kernel): no hot-plug states yet; a weak reference, null
// until they exist, so callers check it.
int __cpuhp_setup_state(int state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
			int (*teardown)(unsigned int cpu), bool multi_instance) __attribute__((weak));

// stand-in(kernel): the hot-plug states; only the online state is named.
enum cpuhp_state {
	CPUHP_ONLINE = 236,
};

// A processor that has come up enters its idle loop; never returns.
