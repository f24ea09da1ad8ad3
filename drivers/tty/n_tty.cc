// N_TTY, the default line discipline: input processing (stripping and
// mapping, flow-control and signal characters, canonical editing with
// echo, parity and break marks) into a 4096-byte ring, reads by line or by
// the MIN/TIME rules, output post-processing and the echo ring.
//
// One producer (the port's input worker) and one reader at a time share the
// input ring without a lock: the producer publishes in_head through
// in_commit or line_end with release order, the reader publishes in_tail.
// Both hold termios_rwsem for reading; changes of mode and flushes hold it
// for writing.
#include <omvek/tty.h>
#include <omvek/bitops.h>
#include <omvek/bitmap.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/fs.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/poll.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/vmalloc.h>

namespace {

constexpr unsigned int N_TTY_BUF_SIZE = 4096;
constexpr unsigned int TTY_THRESHOLD_THROTTLE = 128;
constexpr unsigned int TTY_THRESHOLD_UNTHROTTLE = 128;
constexpr unsigned int ECHO_OP_START = 0xff;
constexpr unsigned int ECHO_OP_MOVE_BACK_COL = 0x80;
constexpr unsigned int ECHO_OP_SET_CANON_COL = 0x81;
constexpr unsigned int ECHO_OP_ERASE_TAB = 0x82;
constexpr unsigned int ECHO_COMMIT_WATERMARK = 256;
constexpr unsigned int ECHO_BLOCK = 256;
constexpr unsigned int ECHO_DISCARD_WATERMARK = N_TTY_BUF_SIZE - (ECHO_BLOCK + 32);

struct ntty_state {
	unsigned int in_head;
	unsigned int in_commit;
	unsigned int line_end;
	unsigned int echo_put, echo_committed, echo_marker;
	unsigned long special_chars[256 / BITS_PER_LONG];
	unsigned long overrun_stamp;
	unsigned int overrun_count;
	bool input_stalled;
	unsigned char literal_next : 1, erase_echo_open : 1, raw_mode : 1, true_raw_mode : 1,
		canonical : 1, pushed_line : 1;
	u8 in_buf[N_TTY_BUF_SIZE];
	unsigned long line_marks[N_TTY_BUF_SIZE / BITS_PER_LONG];
	u8 echo_ring[N_TTY_BUF_SIZE];
	unsigned int in_tail;
	unsigned int line_start_pos;
	unsigned int lookahead;
	unsigned int out_column, line_column;
	unsigned int echo_taken;
	mutex atomic_read_lock;
	mutex output_lock;
};

ntty_state *ldata_of(tty_struct *tty)
{
	return (ntty_state *)tty->discipline_data;
}

u8 *in_buf_at(ntty_state *ld, unsigned int i)
{
	return &ld->in_buf[i & (N_TTY_BUF_SIZE - 1)];
}

u8 in_buf_get(const ntty_state *ld, unsigned int i)
{
	return ld->in_buf[i & (N_TTY_BUF_SIZE - 1)];
}

u8 echo_get(const ntty_state *ld, unsigned int i)
{
	return ld->echo_ring[i & (N_TTY_BUF_SIZE - 1)];
}

bool is_pty(const tty_struct *tty)
{
	return tty->driver->type == TTY_DRIVER_TYPE_PTY;
}

// ISO 8859-1 classes.
bool is_cntrl(u8 c)
{
	return c < 0x20 || c == 0x7f;
}

bool is_upper(u8 c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xde && c != 0xd7);
}

bool is_lower(u8 c)
{
	return (c >= 'a' && c <= 'z') || (c >= 0xdf && c != 0xf7);
}

bool is_alnum(u8 c)
{
	return is_upper(c) || is_lower(c) || (c >= '0' && c <= '9');
}

u8 to_lower(u8 c)
{
	return is_upper(c) ? c + 0x20 : c;
}

u8 to_upper(u8 c)
{
	// 0xdf and 0xff have no upper-case partner in the 8859-1 range.
	return is_lower(c) && c != 0xdf && c != 0xff ? c - 0x20 : c;
}

bool is_continuation(u8 c, const tty_struct *tty)
{
	return I_FLAG(tty, IUTF8CONT) && (c & 0xc0) == 0x80;
}

// The reader's count, for throttling and stall decisions.
int reader_count(const ntty_state *ld)
{
	unsigned int head = ld->canonical ? ld->line_end : ld->in_commit;
	return (int)(head - ld->in_tail);
}

// Free space of the ring.
int receive_room_left(const ntty_state *ld)
{
	return (int)(N_TTY_BUF_SIZE - (ld->in_head - ld->in_tail));
}

void kick_worker(tty_struct *tty)
{
	ntty_state *ld = ldata_of(tty);
	if (ld->input_stalled) {
		ld->input_stalled = false;
		if (!tty->port->back_terminal)
			printk(KERN_WARNING "scheduling with invalid itty\n");
		if (test_bit(TTYF_LDISC_HALTED, &tty->flags))
			printk(KERN_WARNING "scheduling buffer work for halted ldisc\n");
		tty_buffer_restart_work(tty->port);
	}
}

void check_unthrottle(tty_struct *tty)
{
	ntty_state *ld = ldata_of(tty);
	if (is_pty(tty)) {
		if (reader_count(ld) <= (int)TTY_THRESHOLD_UNTHROTTLE) {
			kick_worker(tty);
			tty_wakeup(tty->link);
		}
		return;
	}
	do {
		tty->flow_request = TTY_FLOW_UNTHROTTLE;
		smp_mb();
		if (reader_count(ld) > (int)TTY_THRESHOLD_UNTHROTTLE)
			break;
		kick_worker(tty);
	} while (tty_unthrottle_safe(tty));
	tty->flow_request = TTY_FLOW_NONE;
}

void put_tty_queue(u8 c, ntty_state *ld)
{
	*in_buf_at(ld, ld->in_head) = c;
	ld->in_head++;
}

void reset_buffer_flags(ntty_state *ld)
{
	ld->in_head = ld->in_commit = ld->line_end = ld->in_tail = ld->line_start_pos = 0;
	ld->lookahead = 0;
	ld->erase_echo_open = 0;
	ld->pushed_line = 0;
	bitmap_zero(ld->line_marks, N_TTY_BUF_SIZE);
}

void packet_mode_flush(tty_struct *tty)
{
	if (tty->link && tty->link->packet_mode) {
		unsigned long flags;
		spin_lock_irqsave(&tty->ctrl_lock, flags);
		tty->packet_status |= PKT_FLUSH_IN;
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		wake_up_interruptible(&tty->link->read_wait);
	}
}

// ---- Output ------------------------------------------------------------------

// One character with OPOST: the bytes used, or -1 when space is short.
int do_output_char(u8 c, tty_struct *tty, int space)
{
	ntty_state *ld = ldata_of(tty);
	if (!space)
		return -1;
	switch (c) {
	case '\n':
		if (O_FLAG(tty, ONLRET))
			ld->out_column = 0;
		if (O_FLAG(tty, ONLCR)) {
			if (space < 2)
				return -1;
			ld->out_column = ld->line_column = 0;
			tty->ops->write(tty, (const u8 *)"\r\n", 2);
			return 2;
		}
		ld->line_column = ld->out_column;
		break;
	case '\r':
		if (O_FLAG(tty, ONOCR) && ld->out_column == 0)
			return 0;
		if (O_FLAG(tty, OCRNL)) {
			c = '\n';
			if (O_FLAG(tty, ONLRET))
				ld->line_column = ld->out_column = 0;
			break;
		}
		ld->line_column = ld->out_column = 0;
		break;
	case '\t': {
		unsigned int spaces = 8 - (ld->out_column & 7);
		if (O_FLAG(tty, TABDLY) == TAB3) {
			if (space < (int)spaces)
				return -1;
			ld->out_column += spaces;
			tty->ops->write(tty, (const u8 *)"        ", spaces);
			return (int)spaces;
		}
		ld->out_column += spaces;
		break;
	}
	case '\b':
		if (ld->out_column > 0)
			ld->out_column--;
		break;
	default:
		if (!is_cntrl(c)) {
			if (O_FLAG(tty, OUPPERMAP))
				c = to_upper(c);
			if (!is_continuation(c, tty))
				ld->out_column++;
		}
		break;
	}
	tty_put_char(tty, c);
	return 1;
}

int process_output(u8 c, tty_struct *tty)
{
	ntty_state *ld = ldata_of(tty);
	mutex_lock(&ld->output_lock);
	int space = (int)tty_write_room(tty);
	int r = do_output_char(c, tty, space);
	mutex_unlock(&ld->output_lock);
	return r < 0 ? -1 : 0;
}

// The longest prefix that needs no translation, written in one call.
ssize_t process_output_block(tty_struct *tty, const u8 *buf, unsigned int nr)
{
	ntty_state *ld = ldata_of(tty);
	mutex_lock(&ld->output_lock);
	int space = (int)tty_write_room(tty);
	if (space <= 0) {
		mutex_unlock(&ld->output_lock);
		return space;
	}
	if (nr > (unsigned int)space)
		nr = (unsigned int)space;
	unsigned int i;
	for (i = 0; i < nr; i++) {
		u8 c = buf[i];
		switch (c) {
		case '\n':
			if (O_FLAG(tty, ONLRET))
				ld->out_column = 0;
			if (O_FLAG(tty, ONLCR))
				goto break_out;
			ld->line_column = ld->out_column;
			break;
		case '\r':
			if (O_FLAG(tty, ONOCR) && ld->out_column == 0)
				goto break_out;
			if (O_FLAG(tty, OCRNL))
				goto break_out;
			ld->line_column = ld->out_column = 0;
			break;
		case '\t':
			goto break_out;
		case '\b':
			if (ld->out_column > 0)
				ld->out_column--;
			break;
		default:
			if (!is_cntrl(c)) {
				if (O_FLAG(tty, OUPPERMAP))
					goto break_out;
				if (!is_continuation(c, tty))
					ld->out_column++;
			}
			break;
		}
	}
break_out:
	ssize_t r = i ? tty->ops->write(tty, buf, i) : 0;
	mutex_unlock(&ld->output_lock);
	return r;
}

// Outputs committed echoes while space lasts; output_lock held.
unsigned int __process_echoes(tty_struct *tty)
{
	ntty_state *ld = ldata_of(tty);
	int space = tty->ops->write_room ? (int)tty_write_room(tty) : 2048;
	int old_space = space;
	unsigned int tail = ld->echo_taken;
	while (ld->echo_committed != tail) {
		u8 c = echo_get(ld, tail);
		if (c == ECHO_OP_START) {
			if (ld->echo_committed - tail < 2)
				goto not_yet;
			u8 op = echo_get(ld, tail + 1);
			switch (op) {
			case ECHO_OP_ERASE_TAB: {
				if (ld->echo_committed - tail < 3)
					goto not_yet;
				unsigned int num_chars = echo_get(ld, tail + 2);
				if (!(num_chars & 0x80))
					num_chars += ld->line_column;
				unsigned int num_bs = 8 - (num_chars & 7);
				if ((int)num_bs > space)
					goto stop;
				space -= (int)num_bs;
				while (num_bs--) {
					tty_put_char(tty, '\b');
					if (ld->out_column > 0)
						ld->out_column--;
				}
				tail += 3;
				break;
			}
			case ECHO_OP_SET_CANON_COL:
				ld->line_column = ld->out_column;
				tail += 2;
				break;
			case ECHO_OP_MOVE_BACK_COL:
				if (ld->out_column > 0)
					ld->out_column--;
				tail += 2;
				break;
			case ECHO_OP_START:
				if (space < 1)
					goto stop;
				tty_put_char(tty, ECHO_OP_START);
				ld->out_column++;
				space--;
				tail += 2;
				break;
			default:
				if (space < 2)
					goto stop;
				tty_put_char(tty, '^');
				tty_put_char(tty, op ^ 0x40);
				ld->out_column += 2;
				space -= 2;
				tail += 2;
				break;
			}
		} else {
			if (O_FLAG(tty, OPOST)) {
				int r = do_output_char(c, tty, space);
				if (r < 0)
					goto stop;
				space -= r;
			} else {
				if (!space)
					goto stop;
				tty_put_char(tty, c);
				space--;
			}
			tail++;
		}
	}
stop:
	// Never let the producer overrun unprocessed echoes.
	while (ld->echo_committed > tail && ld->echo_committed - tail >= ECHO_DISCARD_WATERMARK) {
		if (echo_get(ld, tail) == ECHO_OP_START) {
			if (echo_get(ld, tail + 1) == ECHO_OP_ERASE_TAB)
				tail += 3;
			else
				tail += 2;
		} else {
			tail++;
		}
	}
not_yet:
	ld->echo_taken = tail;
	return (unsigned int)(old_space - space);
}

void commit_echoes(tty_struct *tty)
{
	ntty_state *ld = ldata_of(tty);
	mutex_lock(&ld->output_lock);
	unsigned int head = ld->echo_put;
	ld->echo_marker = head;
	unsigned int old = ld->echo_committed - ld->echo_taken;
	unsigned int nr = head - ld->echo_taken;
	if (nr < ECHO_COMMIT_WATERMARK || (nr % ECHO_BLOCK > old % ECHO_BLOCK)) {
		mutex_unlock(&ld->output_lock);
		return;
	}
	ld->echo_committed = head;
	unsigned int echoed = __process_echoes(tty);
	mutex_unlock(&ld->output_lock);
	if (echoed && tty->ops->flush_chars)
		tty->ops->flush_chars(tty);
}

void process_echoes(tty_struct *tty)
{
	ntty_state *ld = ldata_of(tty);
	if (ld->echo_marker == ld->echo_taken)
		return;
	mutex_lock(&ld->output_lock);
	ld->echo_committed = ld->echo_marker;
	unsigned int echoed = __process_echoes(tty);
	mutex_unlock(&ld->output_lock);
	if (echoed && tty->ops->flush_chars)
		tty->ops->flush_chars(tty);
}

void flush_echoes(tty_struct *tty)
{
	ntty_state *ld = ldata_of(tty);
	if ((!L_FLAG(tty, ECHO) && !L_FLAG(tty, ECHONL)) || ld->echo_committed == ld->echo_put)
		return;
	mutex_lock(&ld->output_lock);
	ld->echo_committed = ld->echo_put;
	__process_echoes(tty);
	mutex_unlock(&ld->output_lock);
}

void add_echo_byte(u8 c, ntty_state *ld)
{
	ld->echo_ring[ld->echo_put & (N_TTY_BUF_SIZE - 1)] = c;
	smp_wmb();
	ld->echo_put++;
}

void echo_move_back_col(ntty_state *ld)
{
	add_echo_byte(ECHO_OP_START, ld);
	add_echo_byte(ECHO_OP_MOVE_BACK_COL, ld);
}

void echo_set_canon_col(ntty_state *ld)
{
	add_echo_byte(ECHO_OP_START, ld);
	add_echo_byte(ECHO_OP_SET_CANON_COL, ld);
}

void echo_erase_tab(unsigned int num_chars, bool after_tab, ntty_state *ld)
{
	add_echo_byte(ECHO_OP_START, ld);
	add_echo_byte(ECHO_OP_ERASE_TAB, ld);
	num_chars &= 7;
	if (after_tab)
		num_chars |= 0x80;
	add_echo_byte((u8)num_chars, ld);
}

void echo_char_raw(u8 c, ntty_state *ld)
{
	if (c == ECHO_OP_START) {
		add_echo_byte(ECHO_OP_START, ld);
		add_echo_byte(ECHO_OP_START, ld);
	} else {
		add_echo_byte(c, ld);
	}
}

void echo_char(u8 c, const tty_struct *tty)
{
	ntty_state *ld = (ntty_state *)tty->discipline_data;
	if (c == ECHO_OP_START) {
		add_echo_byte(ECHO_OP_START, ld);
		add_echo_byte(ECHO_OP_START, ld);
	} else {
		if (L_FLAG(tty, ECHOCARET) && is_cntrl(c) && c != '\t')
			add_echo_byte(ECHO_OP_START, ld);
		add_echo_byte(c, ld);
	}
}

void finish_erasing(ntty_state *ld)
{
	if (ld->erase_echo_open) {
		echo_char_raw('/', ld);
		ld->erase_echo_open = 0;
	}
}

// ---- Input -------------------------------------------------------------------

// Erases a character, a word or the line (canonical mode).
void eraser(u8 c, tty_struct *tty)
{
	ntty_state *ld = ldata_of(tty);
	if (ld->in_head == ld->line_end)
		return;
	enum { ERASE, WERASE, KILL } kind;
	if (c == TTY_CC(tty, VERASE))
		kind = ERASE;
	else if (c == TTY_CC(tty, VWORDERASE))
		kind = WERASE;
	else
		kind = KILL;
	if (kind == KILL) {
		if (!L_FLAG(tty, ECHO)) {
			ld->in_head = ld->line_end;
			return;
		}
		if (!L_FLAG(tty, ECHOK) || !L_FLAG(tty, ECHOKILLLINE) || !L_FLAG(tty, ECHOE)) {
			ld->in_head = ld->line_end;
			finish_erasing(ld);
			echo_char(c, tty);
			if (L_FLAG(tty, ECHOK))
				echo_char_raw('\n', ld);
			return;
		}
	}
	bool seen_alnums = false;
	while (ld->in_head != ld->line_end) {
		unsigned int head = ld->in_head;
		u8 ch;
		// Step back over one character, never over part of one.
		do {
			head--;
			ch = in_buf_get(ld, head);
		} while (is_continuation(ch, tty) && head != ld->line_end);
		if (is_continuation(ch, tty))
			break;
		if (kind == WERASE) {
			if (is_alnum(ch) || ch == '_')
				seen_alnums = true;
			else if (seen_alnums)
				break;
		}
		unsigned int cnt = ld->in_head - head;
		ld->in_head = head;
		if (L_FLAG(tty, ECHO)) {
			if (L_FLAG(tty, ECHOPRINT)) {
				if (!ld->erase_echo_open) {
					echo_char_raw('\\', ld);
					ld->erase_echo_open = 1;
				}
				echo_char(ch, tty);
				while (--cnt > 0) {
					head++;
					echo_char_raw(in_buf_get(ld, head), ld);
					echo_move_back_col(ld);
				}
			} else if (kind == ERASE && !L_FLAG(tty, ECHOE)) {
				echo_char(TTY_CC(tty, VERASE), tty);
			} else if (ch == '\t') {
				unsigned int num_chars = 0;
				bool after_tab = false;
				unsigned int tail = ld->in_head;
				while (tail != ld->line_end) {
					tail--;
					u8 x = in_buf_get(ld, tail);
					if (x == '\t') {
						after_tab = true;
						break;
					} else if (is_cntrl(x)) {
						if (L_FLAG(tty, ECHOCARET))
							num_chars += 2;
					} else if (!is_continuation(x, tty)) {
						num_chars++;
					}
				}
				echo_erase_tab(num_chars, after_tab, ld);
			} else {
				if (is_cntrl(ch) && L_FLAG(tty, ECHOCARET)) {
					echo_char_raw('\b', ld);
					echo_char_raw(' ', ld);
					echo_char_raw('\b', ld);
				}
				if (!is_cntrl(ch) || L_FLAG(tty, ECHOCARET)) {
					echo_char_raw('\b', ld);
					echo_char_raw(' ', ld);
					echo_char_raw('\b', ld);
				}
			}
		}
		if (kind == ERASE)
			break;
	}
	if (ld->in_head == ld->line_end && L_FLAG(tty, ECHO))
		finish_erasing(ld);
}

void isig(int sig, tty_struct *tty)
{
	ntty_state *ld = ldata_of(tty);
	if (L_FLAG(tty, NOFLSH)) {
		pid *p = tty_get_pgrp(tty);
		if (p) {
			kill_pgrp(p, sig, 1);
			put_pid(p);
		}
		return;
	}
	up_read(&tty->termios_rwsem);
	down_write(&tty->termios_rwsem);
	pid *p = tty_get_pgrp(tty);
	if (p) {
		kill_pgrp(p, sig, 1);
		put_pid(p);
	}
	mutex_lock(&ld->output_lock);
	ld->echo_put = ld->echo_committed = ld->echo_taken = ld->echo_marker = 0;
	mutex_unlock(&ld->output_lock);
	tty_driver_flush_buffer(tty);
	reset_buffer_flags(ld);
	packet_mode_flush(tty);
	up_write(&tty->termios_rwsem);
	down_read(&tty->termios_rwsem);
}

void receive_break(tty_struct *tty)
{
	ntty_state *ld = ldata_of(tty);
	if (I_FLAG(tty, IGNBRK))
		return;
	if (I_FLAG(tty, BRKINT)) {
		isig(SIGINT, tty);
		return;
	}
	if (I_FLAG(tty, PARMRK)) {
		put_tty_queue(0xff, ld);
		put_tty_queue(0, ld);
	}
	put_tty_queue(0, ld);
}

void receive_overrun(tty_struct *tty)
{
	ntty_state *ld = ldata_of(tty);
	ld->overrun_count++;
	if (time_after(jiffies, ld->overrun_stamp + HZ)) {
		printk(KERN_WARNING "%s %s: %u input overrun(s)\n", tty_driver_name(tty), tty_name(tty),
		       ld->overrun_count);
		ld->overrun_stamp = jiffies;
		ld->overrun_count = 0;
	}
}

void receive_parity_error(tty_struct *tty, u8 c)
{
	ntty_state *ld = ldata_of(tty);
	if (I_FLAG(tty, INPCK)) {
		if (I_FLAG(tty, IGNPAR))
			return;
		if (I_FLAG(tty, PARMRK)) {
			put_tty_queue(0xff, ld);
			put_tty_queue(0, ld);
			put_tty_queue(c, ld);
		} else {
			put_tty_queue(0, ld);
		}
	} else {
		put_tty_queue(c, ld);
	}
}

void receive_char_flagged(tty_struct *tty, u8 c, u8 flag)
{
	switch (flag) {
	case FLAG_BREAK:
		receive_break(tty);
		break;
	case FLAG_PARITY:
	case FLAG_FRAME:
		receive_parity_error(tty, c);
		break;
	case FLAG_OVERRUN:
		receive_overrun(tty);
		break;
	default:
		printk(KERN_ERR "%s %s: unknown flag %u\n", tty_driver_name(tty), tty_name(tty), flag);
		break;
	}
}

void receive_signal_char(tty_struct *tty, int sig, u8 c)
{
	isig(sig, tty);
	if (I_FLAG(tty, IXON))
		start_tty(tty);
	if (L_FLAG(tty, ECHO)) {
		echo_char(c, tty);
		commit_echoes(tty);
	} else {
		process_echoes(tty);
	}
}

void restart_on_any(tty_struct *tty)
{
	if (tty->stopped && !tty->stopped_by_request && I_FLAG(tty, IXON) && I_FLAG(tty, IXANY)) {
		start_tty(tty);
		process_echoes(tty);
	}
}

void receive_handle_newline(tty_struct *tty, u8 c)
{
	ntty_state *ld = ldata_of(tty);
	set_bit(ld->in_head & (N_TTY_BUF_SIZE - 1), ld->line_marks);
	put_tty_queue(c, ld);
	smp_store_release(&ld->line_end, ld->in_head);
	kill_fasync(&tty->async_list, SIGIO, POLL_IN);
	tty_wake_poll(&tty->read_wait, POLLIN | POLLRDNORM);
}

void put_doubled(tty_struct *tty, u8 c)
{
	ntty_state *ld = ldata_of(tty);
	if (c == 0xff && I_FLAG(tty, PARMRK))
		put_tty_queue(c, ld);
	put_tty_queue(c, ld);
}

// The special-character rules; false when the byte turned out to be
// ordinary and the caller stores it.
void receive_char_special(tty_struct *tty, u8 c, bool lookahead_done)
{
	ntty_state *ld = ldata_of(tty);
	if (I_FLAG(tty, IXON)) {
		if (c == TTY_CC(tty, VSTART)) {
			if (!lookahead_done) {
				start_tty(tty);
				process_echoes(tty);
			}
			return;
		}
		if (c == TTY_CC(tty, VSTOP)) {
			if (!lookahead_done)
				stop_tty(tty);
			return;
		}
	}
	if (L_FLAG(tty, ISIG)) {
		if (c == TTY_CC(tty, VINTR)) {
			receive_signal_char(tty, SIGINT, c);
			return;
		}
		if (c == TTY_CC(tty, VQUIT)) {
			receive_signal_char(tty, SIGQUIT, c);
			return;
		}
		if (c == TTY_CC(tty, VSUSP)) {
			receive_signal_char(tty, SIGTSTP, c);
			return;
		}
	}
	restart_on_any(tty);
	if (c == '\r') {
		if (I_FLAG(tty, IGNCR))
			return;
		if (I_FLAG(tty, ICRNL))
			c = '\n';
	} else if (c == '\n' && I_FLAG(tty, INLCR)) {
		c = '\r';
	}
	if (ld->canonical) {
		if (c == TTY_CC(tty, VERASE) || c == TTY_CC(tty, VKILL) ||
		    (c == TTY_CC(tty, VWORDERASE) && L_FLAG(tty, IEXTEN))) {
			eraser(c, tty);
			commit_echoes(tty);
			return;
		}
		if (c == TTY_CC(tty, VLITERAL) && L_FLAG(tty, IEXTEN)) {
			ld->literal_next = 1;
			if (L_FLAG(tty, ECHO)) {
				finish_erasing(ld);
				if (L_FLAG(tty, ECHOCARET)) {
					echo_char_raw('^', ld);
					echo_char_raw('\b', ld);
					commit_echoes(tty);
				}
			}
			return;
		}
		if (c == TTY_CC(tty, VRETYPE) && L_FLAG(tty, ECHO) && L_FLAG(tty, IEXTEN)) {
			finish_erasing(ld);
			echo_char(c, tty);
			echo_char_raw('\n', ld);
			for (unsigned int tail = ld->line_end; tail != ld->in_head; tail++)
				echo_char(in_buf_get(ld, tail), tty);
			commit_echoes(tty);
			return;
		}
		if (c == '\n') {
			if (L_FLAG(tty, ECHO) || L_FLAG(tty, ECHONL)) {
				echo_char_raw('\n', ld);
				commit_echoes(tty);
			}
			receive_handle_newline(tty, c);
			return;
		}
		if (c == TTY_CC(tty, VEOF)) {
			receive_handle_newline(tty, 0);
			return;
		}
		if (c == TTY_CC(tty, VEOL) || (c == TTY_CC(tty, VEOLALT) && L_FLAG(tty, IEXTEN))) {
			if (L_FLAG(tty, ECHO)) {
				if (ld->line_end == ld->in_head)
					echo_set_canon_col(ld);
				echo_char(c, tty);
				commit_echoes(tty);
			}
			if (c == 0xff && I_FLAG(tty, PARMRK))
				put_tty_queue(c, ld);
			receive_handle_newline(tty, c);
			return;
		}
	}
	if (L_FLAG(tty, ECHO)) {
		finish_erasing(ld);
		if (c == '\n') {
			echo_char_raw('\n', ld);
		} else {
			if (ld->line_end == ld->in_head)
				echo_set_canon_col(ld);
			echo_char(c, tty);
		}
		commit_echoes(tty);
	}
	put_doubled(tty, c);
}

void receive_char(tty_struct *tty, u8 c)
{
	ntty_state *ld = ldata_of(tty);
	restart_on_any(tty);
	if (L_FLAG(tty, ECHO)) {
		finish_erasing(ld);
		if (ld->line_end == ld->in_head)
			echo_set_canon_col(ld);
		echo_char(c, tty);
		commit_echoes(tty);
	}
	put_doubled(tty, c);
}

void receive_char_lnext(tty_struct *tty, u8 c, u8 flag)
{
	ntty_state *ld = ldata_of(tty);
	ld->literal_next = 0;
	if (flag == FLAG_NORMAL) {
		if (I_FLAG(tty, ISTRIP))
			c &= 0x7f;
		if (I_FLAG(tty, ILOWERMAP) && L_FLAG(tty, IEXTEN))
			c = to_lower(c);
		receive_char(tty, c);
	} else {
		receive_char_flagged(tty, c, flag);
	}
}

void receive_buf_real_raw(tty_struct *tty, const u8 *cp, size_t count)
{
	ntty_state *ld = ldata_of(tty);
	// At most two block copies: up to the ring's end, then from its start.
	for (int pass = 0; pass < 2 && count; pass++) {
		unsigned int head = ld->in_head & (N_TTY_BUF_SIZE - 1);
		size_t n = min((size_t)(N_TTY_BUF_SIZE - head), count);
		memcpy(&ld->in_buf[head], cp, n);
		ld->in_head += (unsigned int)n;
		cp += n;
		count -= n;
	}
}

void receive_buf_raw(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	ntty_state *ld = ldata_of(tty);
	while (count--) {
		u8 flag = fp ? *fp++ : FLAG_NORMAL;
		if (flag == FLAG_NORMAL)
			put_tty_queue(*cp++, ld);
		else
			receive_char_flagged(tty, *cp++, flag);
	}
}

void receive_buf_closing(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count, bool lookahead_done)
{
	while (count--) {
		u8 flag = fp ? *fp++ : FLAG_NORMAL;
		u8 c = *cp++;
		if (flag != FLAG_NORMAL)
			continue;
		if (I_FLAG(tty, ISTRIP))
			c &= 0x7f;
		if (I_FLAG(tty, ILOWERMAP) && L_FLAG(tty, IEXTEN))
			c = to_lower(c);
		if (!I_FLAG(tty, IXON))
			continue;
		if (c == TTY_CC(tty, VSTART)) {
			if (!lookahead_done) {
				start_tty(tty);
				process_echoes(tty);
			}
		} else if (c == TTY_CC(tty, VSTOP)) {
			if (!lookahead_done)
				stop_tty(tty);
		} else if (tty->stopped && !tty->stopped_by_request && I_FLAG(tty, IXANY) &&
			   c != TTY_CC(tty, VINTR) && c != TTY_CC(tty, VQUIT) && c != TTY_CC(tty, VSUSP)) {
			start_tty(tty);
			process_echoes(tty);
		}
	}
}

void receive_buf_standard(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count, bool lookahead_done)
{
	ntty_state *ld = ldata_of(tty);
	while (count--) {
		u8 c = *cp++;
		u8 flag = fp ? *fp++ : FLAG_NORMAL;
		if (ld->literal_next) {
			receive_char_lnext(tty, c, flag);
			continue;
		}
		if (flag != FLAG_NORMAL) {
			receive_char_flagged(tty, c, flag);
			continue;
		}
		if (I_FLAG(tty, ISTRIP))
			c &= 0x7f;
		if (I_FLAG(tty, ILOWERMAP) && L_FLAG(tty, IEXTEN))
			c = to_lower(c);
		if (L_FLAG(tty, EXTPROCESS)) {
			put_tty_queue(c, ld);
			continue;
		}
		if (test_bit(c, ld->special_chars))
			receive_char_special(tty, c, lookahead_done);
		else
			receive_char(tty, c);
	}
}

void __receive_buf(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	ntty_state *ld = ldata_of(tty);
	size_t la = min((size_t)ld->lookahead, count);
	if (ld->true_raw_mode) {
		receive_buf_real_raw(tty, cp, count);
	} else if (ld->raw_mode ||
		   (L_FLAG(tty, EXTPROCESS) && !I_FLAG(tty, ISTRIP) &&
		    !(I_FLAG(tty, ILOWERMAP) && L_FLAG(tty, IEXTEN)))) {
		receive_buf_raw(tty, cp, fp, count);
	} else if (tty->closing && !L_FLAG(tty, EXTPROCESS)) {
		if (la > 0)
			receive_buf_closing(tty, cp, fp, la, true);
		if (count > la)
			receive_buf_closing(tty, cp + la, fp ? fp + la : nullptr, count - la, false);
	} else {
		if (la > 0)
			receive_buf_standard(tty, cp, fp, la, true);
		if (count > la)
			receive_buf_standard(tty, cp + la, fp ? fp + la : nullptr, count - la, false);
		flush_echoes(tty);
		if (tty->ops->flush_chars)
			tty->ops->flush_chars(tty);
	}
	ld->lookahead -= (unsigned int)la;
	if (ld->canonical && !L_FLAG(tty, EXTPROCESS))
		return;
	smp_store_release(&ld->in_commit, ld->in_head);
	if (ld->in_head != ld->in_tail) {
		kill_fasync(&tty->async_list, SIGIO, POLL_IN);
		tty_wake_poll(&tty->read_wait, POLLIN | POLLRDNORM);
	}
}

size_t receive_buf_common(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count, bool flow)
{
	ntty_state *ld = ldata_of(tty);
	size_t rcvd = 0;
	int room = 0;
	bool overflow = false;
	down_read(&tty->termios_rwsem);
	do {
		unsigned int tail = smp_load_acquire(&ld->in_tail);
		room = (int)(N_TTY_BUF_SIZE - (ld->in_head - tail));
		if (I_FLAG(tty, PARMRK))
			room = (room + 2) / 3;
		room--;
		if (room <= 0) {
			// A canonical line longer than the ring keeps taking
			// bytes over its last one, so newline and erase still
			// work.
			overflow = ld->canonical && ld->line_end == tail;
			if (overflow && room < 0)
				ld->in_head--;
			room = overflow;
			ld->input_stalled = flow && !room;
		} else {
			overflow = false;
		}
		size_t n = min(count, (size_t)room);
		if (!n)
			break;
		if (!overflow || !fp || *fp != FLAG_PARITY)
			__receive_buf(tty, cp, fp, n);
		cp += n;
		if (fp)
			fp += n;
		count -= n;
		rcvd += n;
	} while (!test_bit(TTYF_LDISC_CHANGING, &tty->flags));
	tty->input_room = room > 0 ? (unsigned int)room : 0;
	if (is_pty(tty)) {
		if (overflow) {
			tty->flow_request = TTY_FLOW_UNTHROTTLE;
			(void)tty_unthrottle_safe(tty);
			tty->flow_request = TTY_FLOW_NONE;
		}
	} else if (!(ld->canonical && ld->line_end == ld->in_tail)) {
		for (;;) {
			tty->flow_request = TTY_FLOW_THROTTLE;
			if (receive_room_left(ld) >= (int)TTY_THRESHOLD_THROTTLE)
				break;
			if (!tty_throttle_safe(tty))
				break;
		}
		tty->flow_request = TTY_FLOW_NONE;
	}
	if (ld->input_stalled) {
		smp_mb();
		if (!reader_count(ld))
			kick_worker(tty);
	}
	up_read(&tty->termios_rwsem);
	return rcvd;
}

// ---- Discipline slots --------------------------------------------------------

void n_tty_receive_buf(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	(void)receive_buf_common(tty, cp, fp, count, false);
}

size_t n_tty_receive_buf2(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	return receive_buf_common(tty, cp, fp, count, true);
}

void n_tty_write_wakeup(tty_struct *tty)
{
	clear_bit(TTYF_WRITE_WAKEUP, &tty->flags);
	kill_fasync(&tty->async_list, SIGIO, POLL_OUT);
}

void n_tty_flush_buffer(tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	reset_buffer_flags(ldata_of(tty));
	kick_worker(tty);
	if (tty->link)
		packet_mode_flush(tty);
	up_write(&tty->termios_rwsem);
}

void n_tty_set_termios(tty_struct *tty, const ktermios *old)
{
	ntty_state *ld = ldata_of(tty);
	if (!old || (old->c_lflag ^ tty->termios.c_lflag) & (ICANON | EXTPROCESS)) {
		bitmap_zero(ld->line_marks, N_TTY_BUF_SIZE);
		ld->line_start_pos = ld->in_tail;
		if (!L_FLAG(tty, ICANON) || ld->in_tail == ld->in_head) {
			ld->line_end = ld->in_tail;
			ld->pushed_line = 0;
		} else {
			set_bit((ld->in_head - 1) & (N_TTY_BUF_SIZE - 1), ld->line_marks);
			ld->line_end = ld->in_head;
			ld->pushed_line = 1;
		}
		ld->in_commit = ld->in_head;
		ld->erase_echo_open = 0;
		ld->literal_next = 0;
	}
	ld->canonical = L_FLAG(tty, ICANON) != 0;
	if (I_FLAG(tty, ISTRIP | ILOWERMAP | IGNCR | ICRNL | INLCR) || L_FLAG(tty, ICANON) ||
	    I_FLAG(tty, IXON) || L_FLAG(tty, ISIG) || L_FLAG(tty, ECHO) || I_FLAG(tty, PARMRK)) {
		bitmap_zero(ld->special_chars, 256);
		if (I_FLAG(tty, IGNCR) || I_FLAG(tty, ICRNL))
			set_bit('\r', ld->special_chars);
		if (I_FLAG(tty, INLCR))
			set_bit('\n', ld->special_chars);
		if (L_FLAG(tty, ICANON)) {
			set_bit(TTY_CC(tty, VERASE), ld->special_chars);
			set_bit(TTY_CC(tty, VKILL), ld->special_chars);
			set_bit(TTY_CC(tty, VEOF), ld->special_chars);
			set_bit('\n', ld->special_chars);
			set_bit(TTY_CC(tty, VEOL), ld->special_chars);
			if (L_FLAG(tty, IEXTEN)) {
				set_bit(TTY_CC(tty, VWORDERASE), ld->special_chars);
				set_bit(TTY_CC(tty, VLITERAL), ld->special_chars);
				set_bit(TTY_CC(tty, VEOLALT), ld->special_chars);
				if (L_FLAG(tty, ECHO))
					set_bit(TTY_CC(tty, VRETYPE), ld->special_chars);
			}
		}
		if (I_FLAG(tty, IXON)) {
			set_bit(TTY_CC(tty, VSTART), ld->special_chars);
			set_bit(TTY_CC(tty, VSTOP), ld->special_chars);
		}
		if (L_FLAG(tty, ISIG)) {
			set_bit(TTY_CC(tty, VINTR), ld->special_chars);
			set_bit(TTY_CC(tty, VQUIT), ld->special_chars);
			set_bit(TTY_CC(tty, VSUSP), ld->special_chars);
		}
		clear_bit(0, ld->special_chars);
		ld->raw_mode = 0;
		ld->true_raw_mode = 0;
	} else {
		ld->raw_mode = 1;
		ld->true_raw_mode = (I_FLAG(tty, IGNBRK) || (!I_FLAG(tty, BRKINT) && !I_FLAG(tty, PARMRK))) &&
				    (I_FLAG(tty, IGNPAR) || !I_FLAG(tty, INPCK)) &&
				    (tty->driver->flags & TTYDRV_REAL_RAW);
	}
	if (!I_FLAG(tty, IXON) && old && (old->c_iflag & IXON) && !tty->stopped_by_request) {
		start_tty(tty);
		process_echoes(tty);
	}
	wake_up_interruptible(&tty->write_wait);
	wake_up_interruptible(&tty->read_wait);
}

void n_tty_close(tty_struct *tty)
{
	if (tty->link)
		packet_mode_flush(tty);
	down_write(&tty->termios_rwsem);
	vfree(tty->discipline_data);
	tty->discipline_data = nullptr;
	up_write(&tty->termios_rwsem);
}

int n_tty_open(tty_struct *tty)
{
	ntty_state *ld = (ntty_state *)vzalloc(sizeof(*ld));
	if (!ld)
		return -ENOMEM;
	ld->overrun_stamp = jiffies;
	mutex_init(&ld->atomic_read_lock);
	mutex_init(&ld->output_lock);
	tty->discipline_data = ld;
	tty->closing = false;
	clear_bit(TTYF_LDISC_HALTED, &tty->flags);
	n_tty_set_termios(tty, nullptr);
	tty_unthrottle(tty);
	return 0;
}

bool input_available_p(const tty_struct *tty, int poll)
{
	const ntty_state *ld = (const ntty_state *)tty->discipline_data;
	int amt = poll && !TTY_CC(tty, VTIME) && TTY_CC(tty, VMIN) ? TTY_CC(tty, VMIN) : 1;
	if (ld->canonical && !L_FLAG(tty, EXTPROCESS))
		return ld->line_end != ld->in_tail;
	return (int)(ld->in_commit - ld->in_tail) >= amt;
}

// Copies committed non-canonical input; true when more remains.
bool copy_from_read_buf(tty_struct *tty, u8 **kbp, size_t *nr)
{
	ntty_state *ld = ldata_of(tty);
	unsigned int head = smp_load_acquire(&ld->in_commit);
	unsigned int tail = ld->in_tail & (N_TTY_BUF_SIZE - 1);
	size_t n = min((size_t)(head - ld->in_tail), (size_t)(N_TTY_BUF_SIZE - tail));
	n = min(*nr, n);
	if (!n)
		return false;
	u8 *from = &ld->in_buf[tail];
	memcpy(*kbp, from, n);
	bool zero = L_FLAG(tty, ICANON) && !L_FLAG(tty, ECHO);
	if (zero)
		memset(from, 0, n);
	smp_store_release(&ld->in_tail, ld->in_tail + (unsigned int)n);
	// A lone end-of-file under external processing reads as nothing.
	if (L_FLAG(tty, EXTPROCESS) && ld->canonical && n == 1 && ld->in_tail == head &&
	    (*kbp)[0] == TTY_CC(tty, VEOF))
		return false;
	*kbp += n;
	*nr -= n;
	return head != ld->in_tail;
}

// Copies up to the end of one line; true when more of the line remains.
bool canon_copy_from_read_buf(tty_struct *tty, u8 **kbp, size_t *nr)
{
	ntty_state *ld = ldata_of(tty);
	if (!*nr)
		return false;
	unsigned int canon_head = smp_load_acquire(&ld->line_end);
	size_t n = min(*nr, (size_t)(canon_head - ld->in_tail));
	unsigned int tail = ld->in_tail & (N_TTY_BUF_SIZE - 1);
	// Look for the line mark within those n bytes, across the wrap.
	size_t found_at = n;
	for (size_t i = 0; i < n; i++) {
		if (test_bit((tail + i) & (N_TTY_BUF_SIZE - 1), ld->line_marks)) {
			found_at = i;
			break;
		}
	}
	bool found = found_at < n;
	size_t consumed = found ? found_at + 1 : n;
	size_t copy = consumed;
	// The end-of-file byte is stored as 0 with its mark: consumed, not
	// copied.
	if (found && in_buf_get(ld, tail + found_at) == 0)
		copy = found_at;
	bool zero = !L_FLAG(tty, ECHO);
	for (size_t i = 0; i < copy; i++) {
		u8 *p = in_buf_at(ld, tail + i);
		(*kbp)[i] = *p;
		if (zero)
			*p = 0;
	}
	if (zero && copy < consumed)
		*in_buf_at(ld, tail + copy) = 0;
	*kbp += copy;
	*nr -= copy;
	if (found)
		clear_bit((tail + found_at) & (N_TTY_BUF_SIZE - 1), ld->line_marks);
	smp_store_release(&ld->in_tail, ld->in_tail + (unsigned int)consumed);
	if (found) {
		if (!ld->pushed_line)
			ld->line_start_pos = ld->in_tail;
		else
			ld->pushed_line = 0;
		return false;
	}
	return ld->in_tail != ld->line_end;
}

ssize_t n_tty_read(tty_struct *tty, file *filp, u8 *kbuf, size_t nr, void **cookie, unsigned long offset)
{
	ntty_state *ld = ldata_of(tty);
	u8 *kb = kbuf;
	if (*cookie) {
		if (ld->canonical && !L_FLAG(tty, EXTPROCESS)) {
			if (!nr) {
				// Skip an end-of-file marker the last call left.
				unsigned int t = ld->in_tail;
				if (t != ld->line_end && test_bit(t & (N_TTY_BUF_SIZE - 1), ld->line_marks) &&
				    in_buf_get(ld, t) == 0) {
					clear_bit(t & (N_TTY_BUF_SIZE - 1), ld->line_marks);
					smp_store_release(&ld->in_tail, t + 1);
				}
			} else if (canon_copy_from_read_buf(tty, &kb, &nr)) {
				return kb - kbuf;
			}
		} else {
			if (copy_from_read_buf(tty, &kb, &nr))
				return kb - kbuf;
		}
		kick_worker(tty);
		check_unthrottle(tty);
		up_read(&tty->termios_rwsem);
		mutex_unlock(&ld->atomic_read_lock);
		*cookie = nullptr;
		return kb - kbuf;
	}
	if (!tty_file_is_console(filp)) {
		int r = __tty_check_change(tty, SIGTTIN);
		if (r < 0)
			return r;
	}
	if (filp->status_flags & O_NONBLOCK) {
		if (!mutex_trylock(&ld->atomic_read_lock))
			return -EAGAIN;
	} else if (mutex_lock_interruptible(&ld->atomic_read_lock)) {
		return -ERESTARTSYS;
	}
	down_read(&tty->termios_rwsem);
	int minimum = 0;
	long timeout = MAX_SCHEDULE_TIMEOUT;
	long time = 0;
	if (!ld->canonical) {
		if (TTY_CC(tty, VMIN)) {
			minimum = TTY_CC(tty, VMIN);
			time = (long)TTY_CC(tty, VTIME) * HZ / 10;
		} else {
			minimum = 1;
			timeout = (long)TTY_CC(tty, VTIME) * HZ / 10;
		}
	}
	unsigned int tail = ld->in_tail;
	ssize_t retval = 0;
	wait_entry wait;
	init_wait_entry(&wait, 0);
	wait.func = woken_wake_function;
	add_wait_queue(&tty->read_wait, &wait);
	while (nr) {
		if (tty->packet_mode && tty->link->packet_status) {
			if (kb != kbuf)
				break;
			unsigned long flags;
			spin_lock_irqsave(&tty->link->ctrl_lock, flags);
			u8 cs = tty->link->packet_status;
			tty->link->packet_status = 0;
			spin_unlock_irqrestore(&tty->link->ctrl_lock, flags);
			*kb++ = cs;
			nr--;
			break;
		}
		if (!input_available_p(tty, 0)) {
			up_read(&tty->termios_rwsem);
			tty_buffer_flush_work(tty->port);
			down_read(&tty->termios_rwsem);
			if (!input_available_p(tty, 0)) {
				if (test_bit(TTYF_OTHER_CLOSED, &tty->flags)) {
					retval = -EIO;
					break;
				}
				if (tty_hung_up_p(filp) || test_bit(TTYF_HANGING_UP, &tty->flags))
					break;
				if (!timeout)
					break;
				if ((filp->status_flags & O_NONBLOCK) ||
				    test_bit(TTYF_LDISC_CHANGING, &tty->flags)) {
					retval = -EAGAIN;
					break;
				}
				if (signal_pending(current)) {
					retval = -ERESTARTSYS;
					break;
				}
				up_read(&tty->termios_rwsem);
				timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);
				down_read(&tty->termios_rwsem);
				continue;
			}
		}
		if (ld->canonical && !L_FLAG(tty, EXTPROCESS)) {
			if (canon_copy_from_read_buf(tty, &kb, &nr)) {
				remove_wait_queue(&tty->read_wait, &wait);
				*cookie = cookie;
				return kb - kbuf;
			}
		} else {
			if (tty->packet_mode && kb == kbuf) {
				*kb++ = PKT_DATA;
				nr--;
			}
			if (copy_from_read_buf(tty, &kb, &nr) && kb - kbuf >= minimum) {
				remove_wait_queue(&tty->read_wait, &wait);
				*cookie = cookie;
				return kb - kbuf;
			}
		}
		check_unthrottle(tty);
		if (kb - kbuf >= minimum)
			break;
		if (time)
			timeout = time;
	}
	if (tail != ld->in_tail) {
		smp_mb();
		kick_worker(tty);
	}
	up_read(&tty->termios_rwsem);
	remove_wait_queue(&tty->read_wait, &wait);
	mutex_unlock(&ld->atomic_read_lock);
	if (kb - kbuf)
		retval = kb - kbuf;
	return retval;
}

ssize_t n_tty_write(tty_struct *tty, file *filp, const u8 *buf, size_t nr)
{
	const u8 *b = buf;
	ssize_t retval = 0;
	if (L_FLAG(tty, TOSTOP) && !tty_file_is_console(filp)) {
		retval = tty_check_change(tty);
		if (retval)
			return retval;
	}
	down_read(&tty->termios_rwsem);
	process_echoes(tty);
	wait_entry wait;
	init_wait_entry(&wait, 0);
	wait.func = woken_wake_function;
	add_wait_queue(&tty->write_wait, &wait);
	for (;;) {
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		if (tty_hung_up_p(filp) || (tty->link && !tty->link->count)) {
			retval = -EIO;
			break;
		}
		if (O_FLAG(tty, OPOST)) {
			while (nr > 0) {
				ssize_t num = process_output_block(tty, b, (unsigned int)nr);
				if (num < 0) {
					if (num == -EAGAIN)
						break;
					retval = num;
					goto break_out;
				}
				b += num;
				nr -= (size_t)num;
				if (nr == 0)
					break;
				if (process_output(*b, tty) < 0)
					break;
				b++;
				nr--;
			}
			if (tty->ops->flush_chars)
				tty->ops->flush_chars(tty);
		} else {
			ntty_state *ld = ldata_of(tty);
			while (nr > 0) {
				mutex_lock(&ld->output_lock);
				ssize_t c = tty->ops->write(tty, b, nr);
				mutex_unlock(&ld->output_lock);
				if (c < 0) {
					retval = c;
					goto break_out;
				}
				if (!c)
					break;
				b += c;
				nr -= (size_t)c;
			}
		}
		if (!nr)
			break;
		if ((filp->status_flags & O_NONBLOCK) || test_bit(TTYF_LDISC_CHANGING, &tty->flags)) {
			retval = -EAGAIN;
			break;
		}
		up_read(&tty->termios_rwsem);
		wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
		down_read(&tty->termios_rwsem);
	}
break_out:
	remove_wait_queue(&tty->write_wait, &wait);
	if (nr && tty->async_list)
		set_bit(TTYF_WRITE_WAKEUP, &tty->flags);
	up_read(&tty->termios_rwsem);
	return b - buf ? b - buf : retval;
}

unsigned int n_tty_poll(tty_struct *tty, file *filp, poll_wait_table *wait)
{
	unsigned int mask = 0;
	poll_wait(filp, &tty->read_wait, wait);
	poll_wait(filp, &tty->write_wait, wait);
	if (input_available_p(tty, 1)) {
		mask |= POLLIN | POLLRDNORM;
	} else {
		tty_buffer_flush_work(tty->port);
		if (input_available_p(tty, 1))
			mask |= POLLIN | POLLRDNORM;
	}
	if (tty->packet_mode && tty->link->packet_status)
		mask |= POLLPRI | POLLIN | POLLRDNORM;
	if (test_bit(TTYF_OTHER_CLOSED, &tty->flags))
		mask |= POLLHUP;
	if (tty_hung_up_p(filp))
		mask |= POLLHUP;
	if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) && tty_chars_in_buffer(tty) < 256 &&
	    tty_write_room(tty) > 0)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

unsigned int inq_canon(ntty_state *ld)
{
	if (ld->line_end == ld->in_tail)
		return 0;
	unsigned int head = ld->line_end, tail = ld->in_tail;
	unsigned int nr = head - tail;
	// Leave out the end-of-file markers.
	while (tail != head) {
		if (test_bit(tail & (N_TTY_BUF_SIZE - 1), ld->line_marks) && in_buf_get(ld, tail) == 0)
			nr--;
		tail++;
	}
	return nr;
}

int n_tty_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	ntty_state *ld = ldata_of(tty);
	u32 v;
	switch (cmd) {
	case TIOCOUTQ:
		v = tty_chars_in_buffer(tty);
		return copy_to_user((void *)arg, &v, 4) ? -EFAULT : 0;
	case FIONREAD:
		down_write(&tty->termios_rwsem);
		if (L_FLAG(tty, ICANON) && !L_FLAG(tty, EXTPROCESS))
			v = inq_canon(ld);
		else
			v = ld->in_head - ld->in_tail;
		up_write(&tty->termios_rwsem);
		return copy_to_user((void *)arg, &v, 4) ? -EFAULT : 0;
	default:
		return n_tty_ioctl_helper(tty, cmd, arg);
	}
}

const line_discipline_ops n_tty_ops = {
	.name = "n_tty",
	.num = N_TTY,
	.open = n_tty_open,
	.close = n_tty_close,
	.flush_buffer = n_tty_flush_buffer,
	.read = n_tty_read,
	.write = n_tty_write,
	.ioctl = n_tty_ioctl,
	.set_termios = n_tty_set_termios,
	.poll = n_tty_poll,
	.receive_buf = n_tty_receive_buf,
	.write_wakeup = n_tty_write_wakeup,
	.receive_buf2 = n_tty_receive_buf2,
	.lookahead_buf = n_tty_lookahead_flow_ctrl,
};

} // namespace

// Acts on flow-control characters of input still queued in the flip
// buffers, so a stop is honoured even while the ring is full.
void n_tty_lookahead_flow_ctrl(tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	ntty_state *ld = ldata_of(tty);
	ld->lookahead += (unsigned int)count;
	if (!I_FLAG(tty, IXON))
		return;
	while (count--) {
		u8 flag = fp ? *fp++ : FLAG_NORMAL;
		u8 c = *cp++;
		if (flag != FLAG_NORMAL)
			continue;
		if (c == TTY_CC(tty, VSTART)) {
			start_tty(tty);
			process_echoes(tty);
		} else if (c == TTY_CC(tty, VSTOP)) {
			stop_tty(tty);
		}
	}
}

// Copies N_TTY's table so another discipline can reuse its functions.
void n_tty_inherit_ops(line_discipline_ops *ops)
{
	*ops = n_tty_ops;
	ops->owner = nullptr;
}

void n_tty_init(void)
{
	(void)tty_register_ldisc(&n_tty_ops);
}
