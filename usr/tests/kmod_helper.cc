// Stands in for the module-loading program in the module-request tests:
// appends its arguments, environment, file-creation mask and user id to
// /kmod_helper.log, one per line, then an empty line. A module name
// "exit-N" makes it exit with status N, "sleep-N" makes it sleep N ms
// first.
#include "../lib/u.h"

namespace {

const char log_path[] = "/kmod_helper.log";

ulong len(const char *s)
{
	ulong n = 0;
	while (s[n])
		n++;
	return n;
}

bool starts_with(const char *s, const char *head)
{
	for (; *head; s++, head++)
		if (*s != *head)
			return false;
	return true;
}

long number(const char *s)
{
	long v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	return v;
}

char line[512];
ulong used;

void add(const char *s)
{
	ulong n = len(s);
	for (ulong i = 0; i < n && used < sizeof(line) - 1; i++)
		line[used++] = s[i];
	if (used < sizeof(line))
		line[used++] = '\n';
}

// label, then v in base (octal with a leading 0).
void add_number(const char *label, long v, int base)
{
	char text[32];
	ulong n = 0;
	for (const char *p = label; *p; p++)
		text[n++] = *p;
	char digits[12];
	int d = 0;
	do {
		digits[d++] = (char)('0' + v % base);
		v /= base;
	} while (v);
	if (base == 8)
		text[n++] = '0';
	while (d)
		text[n++] = digits[--d];
	text[n] = 0;
	add(text);
}

} // namespace

int main(int argc, char **argv)
{
	char **envp = argv + argc + 1;
	const char *name = argc > 3 ? argv[3] : "";
	if (starts_with(name, "sleep-"))
		nanosleep_ms(number(name + 6));

	for (int i = 0; i < argc; i++)
		add(argv[i]);
	for (char **e = envp; *e; e++)
		add(*e);
	long mask = u_umask(0);
	add_number("umask=", mask, 8);
	add_number("uid=", sys(NR_getuid32), 10);
	add("");

	long fd = u_open(log_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
	if (fd < 0)
		return 100;
	u_write(fd, line, used);
	u_close(fd);

	if (starts_with(name, "exit-"))
		return (int)number(name + 5);
	return 0;
}
