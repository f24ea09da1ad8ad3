// Log dumpers and the iterator they read the log with.
#include "internal.h"

#include <omvek/kmsg_dump.h>
#include <omvek/kernel.h>
#include <omvek/rculist.h>
#include <omvek/rcupdate.h>
#include <omvek/spinlock.h>

static DEFINE_SPINLOCK(dump_list_lock);
static LIST_HEAD(dump_list);

int kmsg_dump_register(log_dumper *dumper)
{
	int err = -EBUSY;

	if (!dumper->dump)
		return -EINVAL;

	unsigned long flags = _raw_spin_lock_irqsave(&dump_list_lock);
	if (!dumper->registered) {
		dumper->registered = true;
		list_add_tail_rcu(&dumper->list, &dump_list);
		err = 0;
	}
	_raw_spin_unlock_irqrestore(&dump_list_lock, flags);
	return err;
}

int kmsg_dump_unregister(log_dumper *dumper)
{
	int err = -EINVAL;

	unsigned long flags = _raw_spin_lock_irqsave(&dump_list_lock);
	if (dumper->registered) {
		dumper->registered = false;
		list_del_rcu(&dumper->list);
		err = 0;
	}
	_raw_spin_unlock_irqrestore(&dump_list_lock, flags);
	synchronize_rcu();
	return err;
}

const char *kmsg_dump_reason_str(enum kmsg_dump_reason reason)
{
	switch (reason) {
	case KMSG_DUMP_PANIC:
		return "Panic";
	case KMSG_DUMP_OOPS:
		return "Oops";
	case KMSG_DUMP_EMERG:
		return "Emergency";
	case KMSG_DUMP_SHUTDOWN:
		return "Shutdown";
	default:
		return "Unknown";
	}
}

// Dumpers run under the RCU read lock and may be called in panic context.
void kmsg_dump(enum kmsg_dump_reason reason)
{
	log_dumper *dumper;

	rcu_read_lock();
	list_for_each_entry_rcu(dumper, &dump_list, list) {
		enum kmsg_dump_reason max_reason = dumper->max_reason;
		if (max_reason == KMSG_DUMP_UNDEF)
			max_reason = kmsg_dump_always() ? KMSG_DUMP_MAX : KMSG_DUMP_OOPS;
		if (reason > max_reason)
			continue;
		dumper->dump(dumper, reason);
	}
	rcu_read_unlock();
}

void kmsg_dump_rewind(log_dump_iter *iter)
{
	iter->cur_seq = latched_seq_read_nolock(&clear_seq);
	iter->next_seq = prb_next_seq(prb);
}

bool kmsg_dump_get_line(log_dump_iter *iter, bool syslog, char *line, size_t size, size_t *len)
{
	u64 min_seq = latched_seq_read_nolock(&clear_seq);
	printk_record_view r;
	printk_info info;
	unsigned int line_count;
	size_t l = 0;
	bool ret = false;

	if (iter->cur_seq < min_seq)
		iter->cur_seq = min_seq;

	prb_rec_init_rd(&r, &info, line, size);
	if (line) {
		if (!prb_read_valid(prb, iter->cur_seq, &r))
			goto out;
		l = record_print_text(&r, syslog, printk_time);
	} else {
		if (!prb_read_valid_info(prb, iter->cur_seq, &info, &line_count))
			goto out;
		l = get_record_print_text_size(&info, line_count, syslog, printk_time);
	}
	iter->cur_seq = info.seq + 1;
	ret = true;
out:
	if (len)
		*len = l;
	return ret;
}

// The first record from which all records up to max_seq fit into size
// bytes. Records that appear meanwhile are not counted, so that the search
// ends.
u64 find_first_fitting_seq(u64 start_seq, u64 max_seq, size_t size, bool syslog, bool time)
{
	printk_info info;
	unsigned int line_count;
	size_t len = 0;
	u64 seq;

	for (seq = start_seq; prb_read_valid_info(prb, seq, &info, &line_count);
	     seq = info.seq + 1) {
		if (info.seq >= max_seq)
			break;
		len += get_record_print_text_size(&info, line_count, syslog, time);
	}
	// Never subtract what was not added.
	if (seq < max_seq)
		max_seq = seq;

	for (seq = start_seq; prb_read_valid_info(prb, seq, &info, &line_count);
	     seq = info.seq + 1) {
		if (len <= size || info.seq >= max_seq)
			break;
		len -= get_record_print_text_size(&info, line_count, syslog, time);
	}
	return seq;
}

bool kmsg_dump_get_buffer(log_dump_iter *iter, bool syslog, char *buf, size_t size,
				     size_t *len_out)
{
	u64 min_seq = latched_seq_read_nolock(&clear_seq);
	bool time = printk_time;
	printk_record_view r;
	printk_info info;
	size_t len = 0;
	bool ret = false;
	u64 seq;

	if (!buf || !size)
		goto out;

	if (iter->cur_seq < min_seq)
		iter->cur_seq = min_seq;
	// Records that are gone: start at the first one there is.
	if (prb_read_valid_info(prb, iter->cur_seq, &info, nullptr) && info.seq != iter->cur_seq)
		iter->cur_seq = info.seq;
	if (iter->cur_seq >= iter->next_seq)
		goto out;

	// record_print_text writes at most size - 1 bytes of text.
	seq = find_first_fitting_seq(iter->cur_seq, iter->next_seq, size - 1, syslog, time);
	{
		u64 next_seq = seq;
		prb_rec_init_rd(&r, &info, buf, size);
		prb_for_each_record(seq, prb, seq, &r) {
			if (r.info->seq >= iter->next_seq)
				break;
			len += record_print_text(&r, syslog, time);
			prb_rec_init_rd(&r, &info, buf + len, size - len);
		}
		// The next call returns the block before this one.
		iter->next_seq = next_seq;
	}
	ret = true;
out:
	if (len_out)
		*len_out = len;
	return ret;
}
