// Hosted stand-in for seq_file output, formatting through the kernel's
// vsnprintf like the real one.
#include "host_seq.h"

#include <cstdarg>

#include <omvek/seq_file.h>
#include <omvek/sprintf.h>

struct seq_file {
	std::string text;
};

namespace host {
seq_file *seq_open_buffer() { return new seq_file; }
const std::string &seq_text(seq_file *m) { return m->text; }
void seq_close_buffer(seq_file *m) { delete m; }
} // namespace host

void seq_printf(seq_file *m, const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	if (n > (int)sizeof(buf) - 1)
		n = sizeof(buf) - 1;
	if (n > 0)
		m->text.append(buf, n);
}

void seq_puts(seq_file *m, const char *s) { m->text += s; }
void seq_putc(seq_file *m, char c) { m->text += c; }

int seq_write(seq_file *m, const void *data, size_t len)
{
	m->text.append((const char *)data, len);
	return 0;
}
