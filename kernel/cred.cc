// Task credentials.
#include <omvek/sprintf.h>

// stand-in(kernel): task credentials and capabilities; without them no task
// is known to be privileged, so %pK with kptr_restrict 1 prints zeros.
bool kptr_restrict_may_show_raw(void)
{
	return false;
}
