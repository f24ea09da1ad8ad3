// Notifier chains: priority order, the stop bit, duplicate and missing
// entries, self-removal during a call and robust calls, for every kind.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/notifier.h>
#include <omvek/string.h>
#include <omvek/sprintf.h>

namespace {

// One chain of any kind behind the same small interface.
struct chain_ops {
	const char *kind;
	void (*init)(void);
	int (*reg)(notifier_block *nb);
	int (*unreg)(notifier_block *nb);
	int (*call)(unsigned long val, void *v);
};

atomic_notifier_chain_head atomic_chain;
blocking_notifier_chain_head blocking_chain;
raw_notifier_chain_head raw_chain;
srcu_notifier_chain_head srcu_chain;
bool srcu_ready;

constexpr chain_ops kinds[] = {
	{"atomic", [] { ATOMIC_INIT_NOTIFIER_HEAD(&atomic_chain); },
	 [](notifier_block *nb) { return atomic_notifier_chain_register(&atomic_chain, nb); },
	 [](notifier_block *nb) { return atomic_notifier_chain_unregister(&atomic_chain, nb); },
	 [](unsigned long val, void *v) { return atomic_notifier_call_chain(&atomic_chain, val, v); }},
	{"blocking", [] { BLOCKING_INIT_NOTIFIER_HEAD(&blocking_chain); },
	 [](notifier_block *nb) { return blocking_notifier_chain_register(&blocking_chain, nb); },
	 [](notifier_block *nb) { return blocking_notifier_chain_unregister(&blocking_chain, nb); },
	 [](unsigned long val, void *v) { return blocking_notifier_call_chain(&blocking_chain, val, v); }},
	{"raw", [] { RAW_INIT_NOTIFIER_HEAD(&raw_chain); },
	 [](notifier_block *nb) { return raw_notifier_chain_register(&raw_chain, nb); },
	 [](notifier_block *nb) { return raw_notifier_chain_unregister(&raw_chain, nb); },
	 [](unsigned long val, void *v) { return raw_notifier_call_chain(&raw_chain, val, v); }},
	{"srcu",
	 [] {
		 if (!srcu_ready)
			 srcu_ready = srcu_init_notifier_head(&srcu_chain) == 0;
		 srcu_chain.head = nullptr;
	 },
	 [](notifier_block *nb) { return srcu_notifier_chain_register(&srcu_chain, nb); },
	 [](notifier_block *nb) { return srcu_notifier_chain_unregister(&srcu_chain, nb); },
	 [](unsigned long val, void *v) { return srcu_notifier_call_chain(&srcu_chain, val, v); }},
};

// Each callback notes its name and the event in a trace and answers what
// its entry asks for.
struct traced_entry {
	notifier_block nb;
	const char *name;
	int result;
	bool unregister_self;
};

char trace[128];
const chain_ops *current_kind;

int traced_call(notifier_block *nb, unsigned long val, void *v)
{
	traced_entry *e = container_of(nb, traced_entry, nb);
	size_t len = strlen(trace);
	snprintf(trace + len, sizeof(trace) - len, "%s%s:%lu", len ? " " : "", e->name, val);
	if (e->unregister_self)
		current_kind->unreg(nb);
	return e->result;
}

void entry_init(traced_entry *e, const char *name, int priority, int result = NOTIFY_OK)
{
	memset(e, 0, sizeof(*e));
	e->nb.notifier_call = traced_call;
	e->nb.priority = priority;
	e->name = name;
	e->result = result;
}

// Priorities 0, 10, 0 are called 10, first 0, second 0; a stop ends the
// walk with its result; an empty chain answers NOTIFY_DONE.
void test_priority_order_and_stop(ktest *t)
{
	traced_entry a, b, c;

	for (const auto &k : kinds) {
		current_kind = &k;
		k.init();
		trace[0] = 0;
		KEXPECT_EQ(t, k.call(1, nullptr), NOTIFY_DONE);
		entry_init(&a, "a", 0);
		entry_init(&b, "b", 10);
		entry_init(&c, "c", 0, NOTIFY_DONE);
		KEXPECT_EQ(t, k.reg(&a.nb), 0);
		KEXPECT_EQ(t, k.reg(&b.nb), 0);
		KEXPECT_EQ(t, k.reg(&c.nb), 0);
		KEXPECT_EQ(t, k.call(7, nullptr), NOTIFY_DONE);	// the last result
		KEXPECT_STREQ(t, trace, "b:7 a:7 c:7");

		trace[0] = 0;
		a.result = NOTIFY_STOP;
		KEXPECT_EQ(t, k.call(8, nullptr), NOTIFY_STOP);
		KEXPECT_STREQ(t, trace, "b:8 a:8");
		KEXPECT_EQ(t, notifier_to_errno(NOTIFY_STOP), 0);
		KEXPECT_EQ(t, notifier_to_errno(NOTIFY_BAD), -1);
		KEXPECT_EQ(t, notifier_to_errno(notifier_from_errno(-ENOMEM)), -ENOMEM);

		KEXPECT_EQ(t, k.unreg(&a.nb), 0);
		KEXPECT_EQ(t, k.unreg(&b.nb), 0);
		KEXPECT_EQ(t, k.unreg(&c.nb), 0);
	}
}

// A second registration of the same entry is refused (with a warning) and
// leaves one link; removing an entry that is not there is refused.
void test_registration_errors(ktest *t)
{
	traced_entry a, b;

	for (const auto &k : kinds) {
		current_kind = &k;
		k.init();
		entry_init(&a, "a", 5);
		entry_init(&b, "b", 3);
		KEXPECT_EQ(t, k.reg(&a.nb), 0);
		KEXPECT_EQ(t, k.reg(&a.nb), -EEXIST);
		KEXPECT_EQ(t, k.unreg(&b.nb), -ENOENT);
		trace[0] = 0;
		k.call(1, nullptr);
		KEXPECT_STREQ(t, trace, "a:1");
		KEXPECT_EQ(t, k.unreg(&a.nb), 0);
		KEXPECT_EQ(t, k.unreg(&a.nb), -ENOENT);
	}
}

// A callback may remove itself during the call without breaking the walk.
// (Only where the owner serialises: the other kinds would wait for their
// own call to end.)
void test_self_removal(ktest *t)
{
	traced_entry a, b, c;

	current_kind = &kinds[2];
	RAW_INIT_NOTIFIER_HEAD(&raw_chain);
	entry_init(&a, "a", 5);
	entry_init(&b, "b", 3);
	entry_init(&c, "c", 1);
	raw_notifier_chain_register(&raw_chain, &a.nb);
	raw_notifier_chain_register(&raw_chain, &b.nb);
	raw_notifier_chain_register(&raw_chain, &c.nb);

	b.unregister_self = true;
	trace[0] = 0;
	raw_notifier_call_chain(&raw_chain, 1, nullptr);
	KEXPECT_STREQ(t, trace, "a:1 b:1 c:1");
	trace[0] = 0;
	raw_notifier_call_chain(&raw_chain, 2, nullptr);
	KEXPECT_STREQ(t, trace, "a:2 c:2");
}

// A robust call whose third callback fails tells the first two again with
// the "down" event and returns the failure.
void test_robust_call_rolls_back(ktest *t)
{
	traced_entry a, b, c, d;

	current_kind = &kinds[2];
	RAW_INIT_NOTIFIER_HEAD(&raw_chain);
	BLOCKING_INIT_NOTIFIER_HEAD(&blocking_chain);
	entry_init(&a, "a", 4);
	entry_init(&b, "b", 3);
	entry_init(&c, "c", 2, NOTIFY_BAD);
	entry_init(&d, "d", 1);
	raw_notifier_chain_register(&raw_chain, &a.nb);
	raw_notifier_chain_register(&raw_chain, &b.nb);
	raw_notifier_chain_register(&raw_chain, &c.nb);
	raw_notifier_chain_register(&raw_chain, &d.nb);

	trace[0] = 0;
	KEXPECT_EQ(t, raw_notifier_call_chain_robust(&raw_chain, 1, 2, nullptr), NOTIFY_BAD);
	KEXPECT_STREQ(t, trace, "a:1 b:1 c:1 a:2 b:2");

	// The first entry failing has nobody to tell.
	a.result = NOTIFY_BAD;
	trace[0] = 0;
	KEXPECT_EQ(t, raw_notifier_call_chain_robust(&raw_chain, 1, 2, nullptr), NOTIFY_BAD);
	KEXPECT_STREQ(t, trace, "a:1");

	// Without a failure it is a plain call.
	a.result = NOTIFY_OK;
	c.result = NOTIFY_OK;
	trace[0] = 0;
	blocking_notifier_chain_register(&blocking_chain, &a.nb);
	blocking_notifier_chain_register(&blocking_chain, &b.nb);
	KEXPECT_EQ(t, blocking_notifier_call_chain_robust(&blocking_chain, 1, 2, nullptr), NOTIFY_OK);
	KEXPECT_STREQ(t, trace, "a:1 b:1");
}

void test_unique_priority(ktest *t)
{
	traced_entry a, b;

	ATOMIC_INIT_NOTIFIER_HEAD(&atomic_chain);
	entry_init(&a, "a", 3);
	entry_init(&b, "b", 3);
	KEXPECT_TRUE(t, atomic_notifier_call_chain_is_empty(&atomic_chain));
	KEXPECT_EQ(t, atomic_notifier_chain_register_unique_prio(&atomic_chain, &a.nb), 0);
	KEXPECT_EQ(t, atomic_notifier_chain_register_unique_prio(&atomic_chain, &b.nb), -EBUSY);
	b.nb.priority = 4;
	KEXPECT_EQ(t, atomic_notifier_chain_register_unique_prio(&atomic_chain, &b.nb), 0);
	KEXPECT_FALSE(t, atomic_notifier_call_chain_is_empty(&atomic_chain));
	atomic_notifier_chain_unregister(&atomic_chain, &a.nb);
	atomic_notifier_chain_unregister(&atomic_chain, &b.nb);
}

// The die chain passes the report's data to its listeners.
void test_die_chain(ktest *t)
{
	static die_args seen;
	static notifier_block nb;
	nb.notifier_call = [](notifier_block *, unsigned long val, void *v) {
		seen = *(die_args *)v;
		return val == DIE_TRAP ? NOTIFY_STOP : NOTIFY_DONE;
	};
	KASSERT_EQ(t, register_die_notifier(&nb), 0);
	int r = notify_die(DIE_TRAP, "test trap", nullptr, 42, 6, 4);
	unregister_die_notifier(&nb);
	KEXPECT_EQ(t, r, NOTIFY_STOP);
	KEXPECT_STREQ(t, seen.str, "test trap");
	KEXPECT_EQ(t, seen.err, 42);
	KEXPECT_EQ(t, seen.trapnr, 6);
	KEXPECT_EQ(t, seen.signr, 4);
}

} // namespace

KTEST_SUITE(notifier,
	    KTEST_CASE(test_priority_order_and_stop),
	    KTEST_CASE(test_registration_errors),
	    KTEST_CASE(test_self_removal),
	    KTEST_CASE(test_robust_call_rolls_back),
	    KTEST_CASE(test_unique_priority),
	    KTEST_CASE(test_die_chain));
