// Performance events core.
#include <omvek/perf_event.h>

// stand-in(kernel/events): the event core and its text-poke records; with no
// events there is nobody to tell about a code change.
void perf_event_text_poke(const void *addr, const void *old_bytes, unsigned int old_len,
				     const void *new_bytes, unsigned int new_len)
{
	(void)addr;
	(void)old_bytes;
	(void)old_len;
	(void)new_bytes;
	(void)new_len;
}
