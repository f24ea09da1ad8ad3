// Character classification over ISO 8859-1 (Latin-1). Every parser in the
// kernel classifies through the one table, so letters and spaces above 0x7f
// are treated the same everywhere.
#pragma once

#include <omvek/types.h>

// Host tests get the C library's declarations first; the macros below then
// take over for the rest of the test file so that it sees the kernel's table.
#ifdef OMVEK_HOST_TEST
#include <ctype.h>
#undef isalnum
#undef isalpha
#undef iscntrl
#undef isdigit
#undef isgraph
#undef islower
#undef isprint
#undef ispunct
#undef isspace
#undef isupper
#undef isxdigit
#undef isascii
#undef toascii
#undef tolower
#undef toupper
#undef _tolower
#undef _toupper
#endif

#define _U 0x01 // upper case letter
#define _L 0x02 // lower case letter
#define _D 0x04 // decimal digit
#define _C 0x08 // control character
#define _P 0x10 // punctuation
#define _S 0x20 // white space (space, \t \n \v \f \r, no-break space)
#define _X 0x40 // hexadecimal digit
#define _SP 0x80 // hard space (0x20 and the no-break space 0xa0)

extern const unsigned char _ctype[256];

#define __ismask(x) (_ctype[(int)(unsigned char)(x)])

#define isalnum(c) ((__ismask(c) & (_U | _L | _D)) != 0)
#define isalpha(c) ((__ismask(c) & (_U | _L)) != 0)
#define iscntrl(c) ((__ismask(c) & (_C)) != 0)
#define isgraph(c) ((__ismask(c) & (_P | _U | _L | _D)) != 0)
#define islower(c) ((__ismask(c) & (_L)) != 0)
#define isprint(c) ((__ismask(c) & (_P | _U | _L | _D | _SP)) != 0)
#define ispunct(c) ((__ismask(c) & (_P)) != 0)
#define isspace(c) ((__ismask(c) & (_S)) != 0)
#define isupper(c) ((__ismask(c) & (_U)) != 0)
#define isxdigit(c) ((__ismask(c) & (_D | _X)) != 0)

#define isdigit(c) ((__ismask(c) & (_D)) != 0)
#define isascii(c) (((unsigned char)(c)) <= 0x7f)
#define toascii(c) (((unsigned char)(c)) & 0x7f)

static inline bool isodigit(const char c) { return c >= '0' && c <= '7'; }

// Lowering adds 0x20 to every upper-case letter, the Latin-1 ones included.
static inline unsigned char __tolower(unsigned char c)
{
	if (isupper(c))
		c += 'a' - 'A';
	return c;
}

// Raising is the inverse of lowering. The two Latin-1 lower-case letters
// without an upper-case partner in the set, 0xdf and 0xff, stay as they are:
// subtracting 0x20 would turn them into punctuation (0xbf) and a letter of
// another kind (0xdf).
static inline unsigned char __toupper(unsigned char c)
{
	if (islower(c) && c != 0xdf && c != 0xff)
		c -= 'a' - 'A';
	return c;
}

#define tolower(c) __tolower(c)
#define toupper(c) __toupper(c)

// Fast lowering for callers that already know c is an ASCII letter or digit
// (the number parsers use it on hexadecimal digits).
static inline char _tolower(const char c) { return c | 0x20; }
