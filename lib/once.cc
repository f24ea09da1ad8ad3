// One-time initialisation. Switching the call site's key off is deferred to
// a work item: the caller may be in any context, and the key's owner (a
// module) must stay loaded until that is done, so the work holds a module
// reference.
#include <omvek/once.h>
#include <omvek/bug.h>
#include <omvek/jump_label.h>
#include <omvek/kernel.h>
#include <omvek/module.h>
#include <omvek/mutex.h>
#include <omvek/slab.h>
#include <omvek/spinlock.h>
#include <omvek/workqueue.h>


namespace {

DEFINE_SPINLOCK(once_lock);
DEFINE_MUTEX(once_mutex);

struct once_work {
	work_struct work;
	static_key *key;
	module *mod;
};
static_assert(sizeof(once_work) == 24);

// Disables a key that counts one enable: the call site's key is enabled
// exactly once, by its initialiser.
void once_key_disable(static_key *key)
{
	WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()",
	     "static_key_disable", key);

	int v = atomic_read(&key->enabled);
	BUG_ON(v <= 0);
	if (v == 1)
		atomic_cmpxchg(&key->enabled, 1, 0);
	else
		WARN_ON_ONCE(v != 1);
}

void once_deferred(work_struct *w)
{
	once_work *work = container_of(w, once_work, work);

	once_key_disable(work->key);
	module_put(work->mod);
	kfree(work);
}

void once_disable_jump(static_key *key, module *mod)
{
	// Without the record the key stays on; the call site then only
	// pays for testing the done flag.
	once_work *w = (once_work *)kmalloc(sizeof(*w), GFP_ATOMIC);
	if (!w)
		return;

	INIT_WORK(&w->work, once_deferred);
	w->key = key;
	w->mod = mod;
	__module_get(mod);
	queue_work_on(WORK_CPU_UNBOUND, system_wq, &w->work);
}

} // namespace

bool __do_once_start(bool *done, unsigned long *flags)
{
	spin_lock_irqsave(&once_lock, *flags);
	if (*done) {
		spin_unlock_irqrestore(&once_lock, *flags);
		return false;
	}
	return true;
}

void __do_once_done(bool *done, static_key *once_key, unsigned long *flags, module *mod)
{
	*done = true;
	spin_unlock_irqrestore(&once_lock, *flags);
	once_disable_jump(once_key, mod);
}

bool __do_once_sleepable_start(bool *done)
{
	mutex_lock(&once_mutex);
	if (*done) {
		mutex_unlock(&once_mutex);
		return false;
	}
	return true;
}

void __do_once_sleepable_done(bool *done, static_key *once_key, module *mod)
{
	*done = true;
	mutex_unlock(&once_mutex);
	once_disable_jump(once_key, mod);
}
