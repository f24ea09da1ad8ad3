// /dev/kmsg: every open file reads the log on its own, one structured
// record per read, and user programs log through its write side.
#define pr_fmt(fmt) "printk: " fmt

#include "internal.h"

#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/file.h>
#include <omvek/kernel.h>
#include <omvek/poll.h>
#include <omvek/printk.h>
#include <omvek/ratelimit.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/sysctl.h>
#include <omvek/syslog.h>
#include <omvek/uaccess.h>
#include <omvek/kstrtox.h>
#include <asm/atomic64_32.h>

namespace {

constexpr int seek_set = 0;
constexpr int seek_end = 2;
constexpr int seek_data = 3;

// One open file's reader: its position (read locklessly by poll), its
// write rate limit and its output buffers.
struct kmsg_reader {
	mutex lock;
	atomic64_t seq;
	ratelimit_state rs;
	printk_buffers pbufs;
};

// Writes that do not say their facility count as user messages, so that a
// program cannot pass for the kernel.
constexpr int facility_user = 1;

__printf(3, 4) int devkmsg_emit(int facility, int level, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk_emit(facility, level, nullptr, fmt, args);
	va_end(args);
	return r;
}

} // namespace

static ssize_t devkmsg_write(file *f, const char __user *ubuf, size_t len, loff_t *)
{
	kmsg_reader *user = (kmsg_reader *)f->private_data;
	int facility = facility_user;
	int level = LOGLEVEL_DEFAULT;

	if (len > PRINTKRB_RECORD_MAX)
		return -EINVAL;
	// Logging from user space switched off: accepted and dropped.
	if (kmsg_write_policy & DEVKMSG_LOG_MASK_OFF)
		return (ssize_t)len;
	// Excess writes are dropped too; release reports how many.
	if (!(kmsg_write_policy & DEVKMSG_LOG_MASK_ON) && !___ratelimit(&user->rs, current->comm))
		return (ssize_t)len;

	char *buf = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	if (copy_from_user(buf, ubuf, len)) {
		kfree(buf);
		return -EFAULT;
	}
	buf[len] = '\0';

	// "<N>": the low three bits are the level, the next eight the
	// facility; facility 0 (the kernel's) stays the user facility.
	char *line = buf;
	if (line[0] == '<') {
		char *endp = nullptr;
		unsigned int u = (unsigned int)simple_strtoul(line + 1, &endp, 10);
		if (endp && endp != line + 1 && endp[0] == '>') {
			level = u & 7;
			if ((u >> 3) & 0xff)
				facility = (u >> 3) & 0xff;
			line = endp + 1;
		}
	}
	devkmsg_emit(facility, level, "%s", line);
	kfree(buf);
	return (ssize_t)len;
}

static ssize_t devkmsg_read(file *f, char __user *buf, size_t count, loff_t *)
{
	kmsg_reader *user = (kmsg_reader *)f->private_data;
	log_output_message pmsg = {.pbufs = &user->pbufs, .outbuf_len = 0, .seq = 0, .dropped = 0};
	ssize_t ret;

	if (!user)
		return -EBADF;
	ret = mutex_lock_interruptible(&user->lock);
	if (ret)
		return ret;

	if (!printk_get_next_message(&pmsg, (u64)atomic64_read(&user->seq), true, false)) {
		if (f->status_flags & O_NONBLOCK) {
			ret = -EAGAIN;
			goto out;
		}
		// The lock stays held: a second reader of this file waits for
		// the first one's record.
		ret = wait_event_interruptible(log_wait_queue,
					       prb_read_valid(prb, (u64)atomic64_read(&user->seq), nullptr));
		if (ret)
			goto out;
		if (!printk_get_next_message(&pmsg, (u64)atomic64_read(&user->seq), true, false)) {
			ret = -EAGAIN;
			goto out;
		}
	}

	if (pmsg.dropped) {
		// The reader's record was overwritten: say so once and go on
		// with the oldest one there is.
		atomic64_set(&user->seq, (s64)pmsg.seq);
		ret = -EPIPE;
		goto out;
	}
	atomic64_set(&user->seq, (s64)(pmsg.seq + 1));
	// A record longer than the read is lost to this reader.
	if (pmsg.outbuf_len > count) {
		ret = -EINVAL;
		goto out;
	}
	if (copy_to_user(buf, pmsg.pbufs->outbuf, pmsg.outbuf_len)) {
		ret = -EFAULT;
		goto out;
	}
	ret = (ssize_t)pmsg.outbuf_len;
out:
	mutex_unlock(&user->lock);
	return ret;
}

// Only position 0 of three places: the oldest record, the clear point
// (the records "dmesg -c" has not yet cleared) and the end.
static loff_t devkmsg_llseek(file *f, loff_t offset, int whence)
{
	kmsg_reader *user = (kmsg_reader *)f->private_data;

	if (!user)
		return -EBADF;
	if (offset)
		return -ESPIPE;
	switch (whence) {
	case seek_set:
		atomic64_set(&user->seq, (s64)prb_first_valid_seq(prb));
		return 0;
	case seek_data:
		atomic64_set(&user->seq, (s64)latched_seq_read_nolock(&clear_seq));
		return 0;
	case seek_end:
		atomic64_set(&user->seq, (s64)prb_next_seq(prb));
		return 0;
	default:
		return -EINVAL;
	}
}

static unsigned int devkmsg_poll(file *f, poll_wait_table *wait)
{
	kmsg_reader *user = (kmsg_reader *)f->private_data;
	printk_info info;

	if (!user)
		return POLLERR | POLLNVAL;
	poll_wait(f, &log_wait_queue, wait);
	u64 seq = (u64)atomic64_read(&user->seq);
	if (!prb_read_valid_info(prb, seq, &info, nullptr))
		return 0;
	// Records vanished under the reader: the next read says -EPIPE.
	if (info.seq != seq)
		return POLLIN | POLLRDNORM | POLLERR | POLLPRI;
	return POLLIN | POLLRDNORM;
}

static int devkmsg_open(inode *, file *f)
{
	if (kmsg_write_policy & DEVKMSG_LOG_MASK_OFF)
		return -EPERM;
	// Writers need no permission; readers that of reading all.
	if ((f->status_flags & O_ACCMODE) != O_WRONLY) {
		int err = check_syslog_permissions(SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER);
		if (err)
			return err;
	}

	kmsg_reader *user = (kmsg_reader *)kzalloc(sizeof(*user), GFP_KERNEL);
	if (!user)
		return -ENOMEM;
	ratelimit_state_init(&user->rs, default_ratelimit_interval, default_ratelimit_burst);
	ratelimit_set_flags(&user->rs, ratelimit_msg_on_release);
	mutex_init(&user->lock);
	atomic64_set(&user->seq, (s64)prb_first_valid_seq(prb));
	f->private_data = user;
	return 0;
}

static int devkmsg_release(inode *, file *f)
{
	kmsg_reader *user = (kmsg_reader *)f->private_data;

	if (!user)
		return 0;
	if (user->rs.missed)
		pr_warn("%s: %d output lines suppressed due to ratelimiting\n", current->comm,
			user->rs.missed);
	f->private_data = nullptr;
	kfree(user);
	return 0;
}

const file_ops_table devkmsg_file_ops = {
	.llseek = devkmsg_llseek,
	.read = devkmsg_read,
	.write = devkmsg_write,
	.poll = devkmsg_poll,
	.open = devkmsg_open,
	.release = devkmsg_release,
};

// The sysctl "printk_devkmsg": "on", "off" or "ratelimit", unless the
// boot option locked the policy. Anything else puts the old text back.
int devkmsg_sysctl_set_loglvl(const sysctl_entry *table, int write, void *buffer, size_t *lenp,
			      loff_t *ppos)
{
	char old_str[sizeof(kmsg_write_policy_text)];
	unsigned int old = 0;

	if (write) {
		if (kmsg_write_policy & DEVKMSG_LOG_MASK_LOCK)
			return -EINVAL;
		old = kmsg_write_policy;
		strscpy(old_str, kmsg_write_policy_text, sizeof(old_str));
	}

	int err = proc_dostring(table, write, buffer, lenp, ppos);
	if (err || !write)
		return err;

	size_t want = strlen(kmsg_write_policy_text);
	unsigned int policy;
	if (!strcmp(kmsg_write_policy_text, "on"))
		policy = DEVKMSG_LOG_MASK_ON;
	else if (!strcmp(kmsg_write_policy_text, "off"))
		policy = DEVKMSG_LOG_MASK_OFF;
	else if (!strcmp(kmsg_write_policy_text, "ratelimit"))
		policy = 0;
	else
		policy = ~0u;

	// A known word must be followed by exactly one character (the
	// newline echo adds), which the string handler does not store.
	if (policy == ~0u || *lenp != want + 1) {
		strscpy(kmsg_write_policy_text, old_str, sizeof(kmsg_write_policy_text));
		kmsg_write_policy = old;
		return -EINVAL;
	}
	kmsg_write_policy = policy;
	return 0;
}
