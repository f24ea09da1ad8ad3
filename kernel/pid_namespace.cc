// PID namespaces: nesting, the per-level caches of pid records, and the
// shutdown of a namespace when its first process exits.
#include <omvek/pid.h>
#include <omvek/refcount.h>

void put_pid_ns(pid_namespace *ns)
{
	if (ns && ns != &init_pid_ns)
		refcount_dec(&ns->ns_count);
}
