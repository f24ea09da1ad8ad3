// Static keys.
#include <omvek/jump_label.h>
#include <omvek/bug.h>
#include <omvek/init.h>
#include <omvek/printk.h>

// Set by start-up once keys may be switched. No code is patched here, so
// that is as soon as the boot options are read.
bool static_key_initialized;

void __init jump_label_init(void)
{
	static_key_initialized = true;
}

namespace {

void static_key_set(static_key *key, int to, const char *func)
{
	if (!static_key_initialized)
		WARN(1, "%s(): static key '%pS' used before call to jump_label_init()", func, key);
	int count = atomic_read(&key->enabled);
	if (count == to)
		return;
	if (WARN_ON_ONCE(count != 0 && count != 1))
		return;
	atomic_set(&key->enabled, to);
}

} // namespace

void static_key_enable(static_key *key)
{
	static_key_set(key, 1, "static_key_enable");
}

void static_key_disable(static_key *key)
{
	static_key_set(key, 0, "static_key_disable");
}
