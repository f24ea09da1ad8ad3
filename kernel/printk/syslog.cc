// syslog(2) and /proc/kmsg: one destructive reader position shared by all
// callers, a non-destructive read of everything since the last "clear", and
// the console-level actions.
#define pr_fmt(fmt) "printk: " fmt

#include "internal.h"

#include <omvek/capability.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/file.h>
#include <omvek/kernel.h>
#include <omvek/poll.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/syscalls.h>
#include <omvek/syslog.h>
#include <omvek/uaccess.h>
#include <omvek/usercopy.h>
#include <asm/ptrace.h>

// Bytes of the record at syslog_next_seq that a partial read returned, and
// the time-stamp setting that record was formatted with (under
// syslog_mutex).
static size_t syslog_partial;
static bool syslog_time;

// The console level "console off" put aside; -1 when none is.
static int saved_console_loglevel = LOGLEVEL_DEFAULT;

static bool syslog_action_restricted(int type)
{
	if (dmesg_restrict)
		return true;
	// Reading all and asking for the size stay open to everybody unless
	// dmesg_restrict is set.
	return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

int check_syslog_permissions(int type, int source)
{
	// /proc/kmsg made the check when it was opened.
	if (source == SYSLOG_FROM_PROC && type != SYSLOG_ACTION_OPEN)
		return 0;
	if (!syslog_action_restricted(type))
		return 0;
	if (capable(CAP_SYSLOG))
		return 0;
	// Older programs hold only the administration capability: still let
	// them in, and tell once that this goes away.
	if (capable(CAP_SYS_ADMIN)) {
		pr_warn_once("%s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG (deprecated).\n",
			     current->comm, current->pid);
		return 0;
	}
	return -EPERM;
}

// Action 2: waits for a record at the position, then returns as many whole
// records as fit; a record larger than the whole buffer is returned in
// pieces over several calls.
static int syslog_print(char __user *buf, int size)
{
	printk_info info;
	printk_record_view r;
	int len = 0;
	u64 seq;

	char *text = (char *)kmalloc(CONSOLE_LOG_MAX, GFP_KERNEL);
	if (!text)
		return -ENOMEM;
	prb_rec_init_rd(&r, &info, text, PRINTK_MESSAGE_MAX);

	mutex_lock(&syslog_mutex);
	// Another reader may take the record between the wake-up and the
	// mutex: then wait again.
	do {
		seq = syslog_next_seq;
		mutex_unlock(&syslog_mutex);
		len = (int)wait_event_interruptible(log_wait_queue, prb_read_valid(prb, seq, nullptr));
		mutex_lock(&syslog_mutex);
		if (len)
			goto out;
	} while (syslog_next_seq != seq);

	while (size > 0) {
		if (!prb_read_valid(prb, syslog_next_seq, &r))
			break;
		if (r.info->seq != syslog_next_seq) {
			// Records were lost: go on with the oldest there is.
			syslog_next_seq = r.info->seq;
			syslog_partial = 0;
		}
		// The pieces of one record keep the time-stamp setting of its
		// first piece.
		if (!syslog_partial)
			syslog_time = printk_time;

		size_t skip = syslog_partial;
		size_t n = record_print_text(&r, true, syslog_time);
		if (n - syslog_partial <= (size_t)size) {
			syslog_next_seq = r.info->seq + 1;
			n -= syslog_partial;
			syslog_partial = 0;
		} else if (!len) {
			n = size;
			syslog_partial += n;
		} else {
			n = 0;
		}
		if (!n)
			break;

		mutex_unlock(&syslog_mutex);
		bool fault = copy_to_user(buf, text + skip, n) != 0;
		mutex_lock(&syslog_mutex);
		if (fault) {
			if (!len)
				len = -EFAULT;
			break;
		}
		len += (int)n;
		size -= (int)n;
		buf += n;
	}
out:
	mutex_unlock(&syslog_mutex);
	kfree(text);
	return len;
}

// Actions 3 and 4: the newest records since the clear point that fit,
// oldest first; with clear, the clear point moves past them.
static int syslog_print_all(char __user *buf, int size, bool clear)
{
	printk_info info;
	printk_record_view r;
	bool time = printk_time;
	int len = 0;
	u64 seq;

	char *text = (char *)kmalloc(CONSOLE_LOG_MAX, GFP_KERNEL);
	if (!text)
		return -ENOMEM;

	seq = find_first_fitting_seq(latched_seq_read_nolock(&clear_seq), U64_MAX, size, true, time);
	prb_rec_init_rd(&r, &info, text, PRINTK_MESSAGE_MAX);
	for (;;) {
		if (!prb_read_valid(prb, seq, &r))
			break;
		size_t textlen = record_print_text(&r, true, time);
		if ((size_t)len + textlen > (size_t)size) {
			seq = r.info->seq;
			break;
		}
		if (copy_to_user(buf + len, text, textlen)) {
			len = -EFAULT;
			seq = r.info->seq;
			break;
		}
		len += (int)textlen;
		seq = r.info->seq + 1;
	}

	if (clear) {
		mutex_guard guard(&syslog_mutex);
		latched_seq_write(&clear_seq, seq);
	}
	kfree(text);
	return len;
}

static void syslog_clear(void)
{
	mutex_guard guard(&syslog_mutex);
	latched_seq_write(&clear_seq, prb_next_seq(prb));
}

// Action 9: from /proc/kmsg the number of unread records, otherwise the
// bytes the destructive reader would still return.
static int syslog_size_unread(int source)
{
	mutex_guard guard(&syslog_mutex);
	printk_info info;
	unsigned int line_count;

	if (!prb_read_valid_info(prb, syslog_next_seq, &info, nullptr))
		return 0;
	if (info.seq != syslog_next_seq) {
		syslog_next_seq = info.seq;
		syslog_partial = 0;
	}
	if (source == SYSLOG_FROM_PROC)
		return (int)(prb_next_seq(prb) - syslog_next_seq);

	bool time = syslog_partial ? syslog_time : printk_time;
	int count = 0;
	for (u64 seq = syslog_next_seq; prb_read_valid_info(prb, seq, &info, &line_count);
	     seq = info.seq + 1) {
		count += (int)get_record_print_text_size(&info, line_count, true, time);
		time = printk_time;
	}
	return count - (int)syslog_partial;
}

int do_syslog(int type, char __user *buf, int len, int source)
{
	int error = check_syslog_permissions(type, source);
	if (error)
		return error;

	switch (type) {
	case SYSLOG_ACTION_CLOSE:
	case SYSLOG_ACTION_OPEN:
		return 0;
	case SYSLOG_ACTION_READ:
	case SYSLOG_ACTION_READ_ALL:
	case SYSLOG_ACTION_READ_CLEAR:
		if (!buf || len < 0)
			return -EINVAL;
		if (!len)
			return 0;
		if (!access_ok(buf, len))
			return -EFAULT;
		if (type == SYSLOG_ACTION_READ)
			return syslog_print(buf, len);
		return syslog_print_all(buf, len, type == SYSLOG_ACTION_READ_CLEAR);
	case SYSLOG_ACTION_CLEAR:
		syslog_clear();
		return 0;
	case SYSLOG_ACTION_CONSOLE_OFF:
		// Twice off and once on brings back the level before the
		// first off.
		if (saved_console_loglevel == LOGLEVEL_DEFAULT)
			saved_console_loglevel = console_loglevel;
		console_loglevel = minimum_console_loglevel;
		return 0;
	case SYSLOG_ACTION_CONSOLE_ON:
		if (saved_console_loglevel != LOGLEVEL_DEFAULT) {
			console_loglevel = saved_console_loglevel;
			saved_console_loglevel = LOGLEVEL_DEFAULT;
		}
		return 0;
	case SYSLOG_ACTION_CONSOLE_LEVEL:
		if (len < 1 || len > 8)
			return -EINVAL;
		if (len < minimum_console_loglevel)
			len = minimum_console_loglevel;
		console_loglevel = len;
		// An explicit level is not undone by "console on".
		saved_console_loglevel = LOGLEVEL_DEFAULT;
		return 0;
	case SYSLOG_ACTION_SIZE_UNREAD:
		return syslog_size_unread(source);
	case SYSLOG_ACTION_SIZE_BUFFER:
		return (int)log_buf_len;
	default:
		return -EINVAL;
	}
}

long __ia32_sys_syslog(entry_register_frame *regs)
{
	return do_syslog((int)regs->bx, (char __user *)regs->cx, (int)regs->dx, SYSLOG_FROM_READER);
}

// /proc/kmsg: the destructive reader as a file; fs/proc/kmsg.cc makes the
// entry that forwards to these operations.

static int kmsg_open(inode *, file *)
{
	return do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC);
}

static int kmsg_release(inode *, file *)
{
	(void)do_syslog(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_PROC);
	return 0;
}

static ssize_t kmsg_read(file *f, char __user *buf, size_t count, loff_t *)
{
	if ((f->status_flags & O_NONBLOCK) &&
	    !do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
		return -EAGAIN;
	return do_syslog(SYSLOG_ACTION_READ, buf, (int)min(count, (size_t)INT_MAX), SYSLOG_FROM_PROC);
}

static unsigned int kmsg_poll(file *f, poll_wait_table *wait)
{
	poll_wait(f, &log_wait_queue, wait);
	if (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
		return POLLIN | POLLRDNORM;
	return 0;
}

const file_ops_table kmsg_proc_ops = {
	.llseek = generic_file_llseek,
	.read = kmsg_read,
	.poll = kmsg_poll,
	.open = kmsg_open,
	.release = kmsg_release,
};
