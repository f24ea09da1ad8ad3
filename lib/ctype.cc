// The kernel's character-class table over ISO 8859-1.
#include <omvek/ctype.h>

namespace {

// Built from the ranges of the character set rather than typed out, so a
// slip cannot hide in a run of 256 numbers.
constexpr unsigned char ctype_class(unsigned c)
{
	if (c <= 0x1f)
		return (c >= '\t' && c <= '\r') ? (_C | _S) : _C;
	if (c == ' ')
		return _S | _SP;
	if (c >= '0' && c <= '9')
		return _D;
	if (c >= 'A' && c <= 'Z')
		return (c <= 'F') ? (_U | _X) : _U;
	if (c >= 'a' && c <= 'z')
		return (c <= 'f') ? (_L | _X) : _L;
	if (c <= 0x7e)
		return _P;
	if (c == 0x7f)
		return _C;
	if (c <= 0x9f) // not assigned in the character set
		return 0;
	if (c == 0xa0) // no-break space
		return _S | _SP;
	if (c <= 0xbf)
		return _P;
	if (c == 0xd7 || c == 0xf7) // multiplication and division signs
		return _P;
	if (c <= 0xde)
		return _U;
	return _L; // 0xdf sharp s and 0xe0-0xff
}

struct ctype_table {
	unsigned char v[256];
};

constexpr ctype_table make_ctype_table()
{
	ctype_table t{};
	for (unsigned c = 0; c < 256; c++)
		t.v[c] = ctype_class(c);
	return t;
}

constexpr ctype_table ctype_values = make_ctype_table();

static_assert(ctype_values.v['A'] == (_U | _X) && ctype_values.v['g'] == _L);
static_assert(ctype_values.v['\n'] == (_C | _S) && ctype_values.v[0xa0] == (_S | _SP));
static_assert(ctype_values.v[0xc0] == _U && ctype_values.v[0xd7] == _P && ctype_values.v[0xdf] == _L);

} // namespace

// Indexed by the unsigned byte value; the is*() macros read it directly.
constinit const unsigned char _ctype[256] = {
#define R(i) ctype_values.v[i], ctype_values.v[i + 1], ctype_values.v[i + 2], ctype_values.v[i + 3], \
	ctype_values.v[i + 4], ctype_values.v[i + 5], ctype_values.v[i + 6], ctype_values.v[i + 7]
#define R64(i) R(i), R(i + 8), R(i + 16), R(i + 24), R(i + 32), R(i + 40), R(i + 48), R(i + 56)
	R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R
};
