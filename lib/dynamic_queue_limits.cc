// The adaptation of dynamic queue limits. All counters are free-running
// and compared with wrap-around arithmetic.
#include <omvek/dynamic_queue_limits.h>
#include <omvek/bug.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>

namespace {

// a - b when a is after b, else 0.
inline unsigned int posdiff(unsigned int a, unsigned int b)
{
	return (int)(a - b) > 0 ? a - b : 0;
}

inline bool after_eq(unsigned int a, unsigned int b)
{
	return (int)(a - b) >= 0;
}

} // namespace

void dql_completed(dql *d, unsigned int count)
{
	unsigned int inprogress, prev_inprogress, limit;
	unsigned int ovlimit, completed, num_queued;
	bool all_prev_completed;

	num_queued = READ_ONCE(d->total_queued);

	// Completing more than was ever outstanding breaks the accounting.
	BUG_ON(count > num_queued - d->total_completed);

	completed = d->total_completed + count;
	limit = d->limit;
	ovlimit = posdiff(num_queued - d->total_completed, limit);
	inprogress = num_queued - completed;
	prev_inprogress = d->prev_total_queued - d->total_completed;
	all_prev_completed = after_eq(completed, d->prev_total_queued);

	if ((ovlimit && !inprogress) || (d->prev_over_limit && all_prev_completed)) {
		// The queue ran empty while it was being held back: raise
		// the limit by what was held back and what was queued since.
		limit += posdiff(completed, d->prev_total_queued) + d->prev_over_limit;
		d->smallest_slack = ~0u;
		d->hold_start = jiffies;
	} else if (inprogress && prev_inprogress && !all_prev_completed) {
		// Busy for the whole interval: the slack is what could have
		// been left out without running dry.
		unsigned int slack, slack_last_objs;

		slack = posdiff(limit + d->prev_over_limit, 2 * count);
		slack_last_objs = d->prev_over_limit ?
			posdiff(d->prev_last_queued_count, d->prev_over_limit) : 0;
		slack = max(slack, slack_last_objs);

		if (slack < d->smallest_slack)
			d->smallest_slack = slack;

		if (time_after(jiffies, d->hold_start + d->hold_time)) {
			limit = posdiff(limit, d->smallest_slack);
			d->smallest_slack = ~0u;
			d->hold_start = jiffies;
		}
	}

	limit = clamp(limit, d->limit_min, d->limit_max);
	if (limit != d->limit) {
		d->limit = limit;
		ovlimit = 0;
	}

	d->adjusted_limit = limit + completed;
	d->prev_over_limit = ovlimit;
	d->prev_last_queued_count = d->last_queued_count;
	d->prev_total_queued = num_queued;
	d->total_completed = completed;
}

void dql_reset(dql *d)
{
	d->limit = d->limit_min;
	d->total_queued = 0;
	d->adjusted_limit = d->limit;
	d->total_completed = 0;
	d->last_queued_count = 0;
	d->prev_total_queued = 0;
	d->prev_last_queued_count = 0;
	d->prev_over_limit = 0;
	d->smallest_slack = ~0u;
	d->hold_start = jiffies;
}

void dql_init(dql *d, unsigned int hold_time)
{
	d->limit_max = DQL_MAX_LIMIT;
	d->limit_min = 0;
	d->hold_time = hold_time;
	dql_reset(d);
}
