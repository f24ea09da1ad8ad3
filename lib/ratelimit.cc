// Rate limiting of events.
#include <omvek/ratelimit.h>
#include <omvek/irqflags.h>
#include <omvek/jiffies.h>
#include <omvek/printk.h>

int ___ratelimit(ratelimit_state *rs, const char *func)
{
	// Read once: the owner may retune them while events are running.
	int interval = READ_ONCE(rs->interval);
	int burst = READ_ONCE(rs->burst);
	unsigned long flags;
	int ret;

	if (!interval)
		return 1;

	// Whoever holds the lock is already deciding (and printing), so a
	// concurrent event is dropped rather than waited for; it is not
	// counted as missed either.
	local_irq_save(flags);
	if (!spin_trylock(&rs->lock)) {
		local_irq_restore(flags);
		return 0;
	}

	unsigned long now = jiffies;
	if (!rs->begin)
		rs->begin = now;

	if (time_after(now, (unsigned long)rs->begin + interval)) {
		if (rs->missed && !(rs->flags & ratelimit_msg_on_release)) {
			_printk_deferred(KERN_WARNING "%s: %d callbacks suppressed\n", func,
					 rs->missed);
			rs->missed = 0;
		}
		rs->begin = now;
		rs->printed = 0;
	}

	if (burst && burst > rs->printed) {
		rs->printed++;
		ret = 1;
	} else {
		rs->missed++;
		ret = 0;
	}

	spin_unlock(&rs->lock);
	local_irq_restore(flags);
	return ret;
}
