// UUID and GUID text parsing and random generation.
#include <omvek/kernel.h>
#include <omvek/ctype.h>
#include <omvek/random.h>
#include <omvek/string_helpers.h>
#include <omvek/uuid.h>

// Where text byte i lands in each byte order.
const u8 guid_index[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
const u8 uuid_index[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

namespace {

// Character position of the two hex digits of text byte i.
constexpr u8 si[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

int uuid_parse_into(const char *uuid, u8 b[16], const u8 ei[16])
{
	if (!uuid_is_valid(uuid))
		return -EINVAL;
	for (unsigned int i = 0; i < 16; i++) {
		int hi = hex_to_bin(uuid[si[i] + 0]);
		int lo = hex_to_bin(uuid[si[i] + 1]);
		b[ei[i]] = (hi << 4) | lo;
	}
	return 0;
}

} // namespace

// True when the first 36 characters are the text form: hex digits of
// either case with dashes at positions 8, 13, 18 and 23. Stops at the first
// mismatch, so a shorter string fails at its terminating NUL.
bool uuid_is_valid(const char *uuid)
{
	for (unsigned int i = 0; i < UUID_STRING_LEN; i++) {
		if (i == 8 || i == 13 || i == 18 || i == 23) {
			if (uuid[i] != '-')
				return false;
		} else if (!isxdigit(uuid[i])) {
			return false;
		}
	}
	return true;
}

// Parses the text form into UUID byte order; -EINVAL when it is not valid.
int uuid_parse(const char *uuid, uuid_value *u)
{
	return uuid_parse_into(uuid, u->b, uuid_index);
}

// Parses the text form into GUID byte order; -EINVAL when it is not valid.
int guid_parse(const char *uuid, guid_value *u)
{
	return uuid_parse_into(uuid, u->b, guid_index);
}

// A random (version 4, variant 10b) UUID in UUID byte order.
void generate_random_uuid(unsigned char uuid[16])
{
	get_random_bytes(uuid, 16);
	uuid[6] = (uuid[6] & 0x0F) | 0x40;
	uuid[8] = (uuid[8] & 0x3F) | 0x80;
}

// The same in GUID byte order: the version sits in byte 7 because the
// group holding it is stored little endian.
void generate_random_guid(unsigned char guid[16])
{
	get_random_bytes(guid, 16);
	guid[7] = (guid[7] & 0x0F) | 0x40;
	guid[8] = (guid[8] & 0x3F) | 0x80;
}

void uuid_gen(uuid_value *u)
{
	generate_random_uuid(u->b);
}

void guid_gen(guid_value *g)
{
	generate_random_guid(g->b);
}
