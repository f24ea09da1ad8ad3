// The out-of-memory killer.
//
// stand-in(mm): choosing and killing a victim, which needs processes; until
// they exist it never makes progress.
#include <omvek/reclaim.h>

bool out_of_memory(oom_control *oc)
{
	return false;
}
