// Hosted stand-in for seq_file output, formatting through the kernel's
// vsnprintf like the real one.
#include "host_seq.h"

#include <cstdarg>

#include <omvek/seq_file.h>
#include <omvek/sprintf.h>

// The text lives behind the record's private word.
static std::string &text_of(seq_file *m) { return *static_cast<std::string *>(m->private_data); }

namespace host {
seq_file *seq_open_buffer()
{
	seq_file *m = new seq_file{};
	m->private_data = new std::string;
	return m;
}
const std::string &seq_text(seq_file *m) { return text_of(m); }
void seq_close_buffer(seq_file *m)
{
	delete static_cast<std::string *>(m->private_data);
	delete m;
}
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
		text_of(m).append(buf, n);
}

void seq_puts(seq_file *m, const char *s) { text_of(m) += s; }
void seq_putc(seq_file *m, char c) { text_of(m) += c; }

int seq_write(seq_file *m, const void *data, size_t len)
{
	text_of(m).append((const char *)data, len);
	return 0;
}
