// The two forms in which records leave the kernel: plain text (an optional
// "<priority>" and "[seconds.micros] " before every line) for plain
// consoles, syslog and dumpers, and the structured record of /dev/kmsg and
// extended consoles.
#define pr_fmt(fmt) "printk: " fmt

#include "internal.h"

#include <omvek/kernel.h>
#include <omvek/math64.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>

static unsigned int print_syslog(unsigned int level, char *buf)
{
	return sprintf(buf, "<%u>", level);
}

static unsigned int print_time(u64 ts, char *buf)
{
	u32 rem_nsec;
	u64 secs = div_u64_rem(ts, 1000000000, &rem_nsec);
	return sprintf(buf, "[%5lu.%06lu]", (unsigned long)secs, (unsigned long)(rem_nsec / 1000));
}

// The prefix of every line of a record; the space follows a time stamp.
static unsigned int info_print_prefix(const printk_info *info, bool syslog, bool time, char *buf)
{
	unsigned int len = 0;

	if (syslog)
		len = print_syslog((info->facility << 3) | info->level, buf);
	if (time) {
		len += print_time(info->ts_nsec, buf + len);
		buf[len++] = ' ';
	}
	buf[len] = '\0';
	return len;
}

// Works in place in r->text_buf, which holds the record's text: each line
// is moved up to make room for its prefix. When the buffer is too small the
// text is cut so that prefix, text, newline and terminator fit; lines that
// do not fit at all are dropped.
unsigned int record_print_text(printk_record_view *r, bool syslog, bool time)
{
	unsigned int text_len = r->info->text_len;
	unsigned int buf_size = r->text_buf_size;
	char *text = r->text_buf;
	char prefix[PRINTK_PREFIX_MAX];
	bool truncated = false;
	unsigned int len = 0;

	// The copy may have been cut to the buffer: take what is there.
	if (text_len > buf_size)
		text_len = buf_size;

	unsigned int prefix_len = info_print_prefix(r->info, syslog, time, prefix);

	// text_len: bytes of text not yet processed, line_len: the current
	// line without its newline, len: bytes prepared at the buffer start.
	for (;;) {
		char *next = (char *)memchr(text, '\n', text_len);
		unsigned int line_len;

		if (next) {
			line_len = next - text;
		} else {
			// A cut text ends with its cut line.
			if (truncated)
				break;
			line_len = text_len;
		}

		if (len + prefix_len + text_len + 1 + 1 > buf_size) {
			if (len + prefix_len + line_len + 1 + 1 > buf_size)
				break;
			text_len = buf_size - len - prefix_len - 1 - 1;
			truncated = true;
		}

		memmove(text + prefix_len, text, text_len);
		memcpy(text, prefix, prefix_len);
		len += prefix_len + line_len + 1;
		if (text_len == line_len) {
			// The last line gets back the newline the store removed.
			text[prefix_len + line_len] = '\n';
			break;
		}
		text += prefix_len + line_len + 1;
		text_len -= line_len + 1;
	}

	if (buf_size > 0)
		r->text_buf[len] = 0;
	return len;
}

unsigned int get_record_print_text_size(printk_info *info, unsigned int line_count, bool syslog,
					bool time)
{
	char prefix[PRINTK_PREFIX_MAX];
	unsigned int prefix_len = info_print_prefix(info, syslog, time, prefix);
	return prefix_len * line_count + info->text_len + 1;
}

unsigned int info_print_ext_header(char *buf, unsigned int size, printk_info *info)
{
	u64 ts_usec = div_u64(info->ts_nsec, 1000);
	return scnprintf(buf, size, "%u,%llu,%llu,%c%s;", (info->facility << 3) | info->level,
			 info->seq, ts_usec, info->flags & PRINTK_FLAG_CONT ? 'c' : '-', "");
}

static void append_char(char **pp, char *e, char c)
{
	if (*pp < e)
		*(*pp)++ = c;
}

// Text with every byte below 0x20, above 0x7e and the backslash escaped,
// then endc.
static unsigned int msg_add_ext_text(char *buf, unsigned int size, const char *text,
				     unsigned int text_len, char endc)
{
	char *p = buf, *e = buf + size;

	for (unsigned int i = 0; i < text_len; i++) {
		unsigned char c = text[i];
		if (c < ' ' || c >= 127 || c == '\\')
			p += scnprintf(p, e - p, "\\x%02x", c);
		else
			append_char(&p, e, c);
	}
	append_char(&p, e, endc);
	return p - buf;
}

// " KEY=value\n", or nothing for an empty value.
static unsigned int msg_add_dict_text(char *buf, unsigned int size, const char *key,
				      const char *val, unsigned int val_max)
{
	unsigned int val_len = strnlen(val, val_max);
	if (!val_len)
		return 0;
	unsigned int len = msg_add_ext_text(buf, size, "", 0, ' ');
	len += msg_add_ext_text(buf + len, size - len, key, strlen(key), '=');
	len += msg_add_ext_text(buf + len, size - len, val, val_len, '\n');
	return len;
}

unsigned int msg_print_ext_body(char *buf, unsigned int size, char *text, unsigned int text_len,
				dev_printk_info *dev_info)
{
	unsigned int len = msg_add_ext_text(buf, size, text, text_len, '\n');
	if (!dev_info)
		return len;
	len += msg_add_dict_text(buf + len, size - len, "SUBSYSTEM", dev_info->subsystem,
				 sizeof(dev_info->subsystem));
	len += msg_add_dict_text(buf + len, size - len, "DEVICE", dev_info->device,
				 sizeof(dev_info->device));
	return len;
}

// Reads the first record at or after seq and formats it into the message's
// buffers. With may_suppress, a record the console level keeps off the
// consoles gets length 0.
bool printk_get_next_message(log_output_message *pmsg, u64 seq, bool is_extended,
			     bool may_suppress)
{
	static int panic_console_dropped;
	printk_buffers *pbufs = pmsg->pbufs;
	char *scratchbuf = &pbufs->scratchbuf[0];
	char *outbuf = &pbufs->outbuf[0];
	printk_record_view r;
	printk_info info;
	unsigned int len = 0;

	if (is_extended)
		prb_rec_init_rd(&r, &info, scratchbuf, sizeof(pbufs->scratchbuf));
	else
		prb_rec_init_rd(&r, &info, outbuf, sizeof(pbufs->outbuf));

	if (!prb_read_valid(prb, seq, &r))
		return false;

	pmsg->seq = r.info->seq;
	pmsg->dropped = r.info->seq - seq;

	// A panicking processor that keeps losing records to the others'
	// messages silences them.
	if (pmsg->dropped && panic_in_progress() && ++panic_console_dropped > 10) {
		WRITE_ONCE(log_suppress_others, 1);
		pr_warn_once("Too many dropped messages. Suppress messages on non-panic CPUs to prevent livelock.\n");
	}

	if (may_suppress && suppress_message_printing(r.info->level))
		goto out;

	if (is_extended) {
		unsigned int text_len = min(r.info->text_len, (u16)sizeof(pbufs->scratchbuf));
		len = info_print_ext_header(outbuf, sizeof(pbufs->outbuf), r.info);
		len += msg_print_ext_body(outbuf + len, sizeof(pbufs->outbuf) - len, &r.text_buf[0],
					  text_len, &r.info->dev_info);
	} else {
		len = record_print_text(&r, console_msg_format_syslog, printk_time);
	}
out:
	pmsg->outbuf_len = len;
	return true;
}
