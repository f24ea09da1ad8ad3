// Kernel log output.
//
// Still missing: the lockless log ring, records with level, time and caller,
// console replay, the console lock and log-level filtering; until they exist
// each message is formatted and written straight to the registered consoles,
// with its level prefix removed and continuation lines joined.
#include <omvek/console.h>
#include <omvek/kernel.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>

console *console_list;

// Whether the last text printed ended its line: a message that is not a
// continuation starts on a fresh line.
static bool line_open;

// Text printed before any console exists, replayed to the first console
// that asks for it.
static char early_log[16384];
static unsigned int early_log_len;

static void emit(const char *text, unsigned int len)
{
	if (!console_list) {
		unsigned int room = sizeof(early_log) - early_log_len;
		if (len > room)
			len = room;
		memcpy(early_log + early_log_len, text, len);
		early_log_len += len;
		return;
	}
	for (console *con = console_list; con; con = con->next)
		if (con->flags & CON_ENABLED)
			con->write(con, text, len);
}

// Returns the level character of a message's prefix, or 0 without one; the
// prefix is skipped.
static char take_level(const char **text)
{
	const char *p = *text;
	char level = 0;
	while (p[0] == KERN_SOH_ASCII && p[1]) {
		char c = p[1];
		if ((c >= '0' && c <= '7') || c == 'c')
			level = c;
		else if (c != 'd')
			break;
		p += 2;
	}
	*text = p;
	return level;
}

extern "C" int vprintk(const char *fmt, va_list args)
{
	char buf[1024];
	int len = vscnprintf(buf, sizeof(buf), fmt, args);
	const char *text = buf;
	char level = take_level(&text);
	len -= text - buf;
	if (level != 'c' && line_open) {
		emit("\n", 1);
		line_open = false;
	}
	if (len > 0) {
		emit(text, len);
		line_open = text[len - 1] != '\n';
	}
	return len;
}

extern "C" int _printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk(fmt, args);
	va_end(args);
	return r;
}

extern "C" void register_console(console *con)
{
	for (console *c = console_list; c; c = c->next)
		if (c == con)
			return;
	con->flags |= CON_ENABLED;
	con->next = nullptr;
	console **tail = &console_list;
	while (*tail)
		tail = &(*tail)->next;
	*tail = con;
	if ((con->flags & CON_PRINTBUFFER) && early_log_len)
		con->write(con, early_log, early_log_len);
}

extern "C" int unregister_console(console *con)
{
	for (console **p = &console_list; *p; p = &(*p)->next) {
		if (*p == con) {
			*p = con->next;
			con->flags &= ~CON_ENABLED;
			return 0;
		}
	}
	return -ENODEV;
}
