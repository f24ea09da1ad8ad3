// Number parsing for the setup program's option values.
#include "boot.h"

static unsigned int digit_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	c |= 0x20;
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 10;
	return 36;
}

unsigned long boot_strtoul(const char *cp, char **endp, unsigned int base)
{
	unsigned long result = 0;

	if (base == 0) {
		base = 10;
		if (cp[0] == '0') {
			base = 8;
			if ((cp[1] | 0x20) == 'x' && digit_value(cp[2]) < 16) {
				base = 16;
				cp += 2;
			}
		}
	} else if (base == 16 && cp[0] == '0' && (cp[1] | 0x20) == 'x' && digit_value(cp[2]) < 16) {
		cp += 2;
	}

	for (unsigned int d; (d = digit_value(*cp)) < base; cp++)
		result = result * base + d;

	if (endp)
		*endp = (char *)cp;
	return result;
}
