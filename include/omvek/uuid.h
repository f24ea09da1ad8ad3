// UUIDs and GUIDs: 128-bit identifiers with one text form and two byte
// orders. A UUID stores the bytes in text order; a GUID (UEFI, ACPI) stores
// the first three groups little endian.
#pragma once

#include <omvek/types.h>
#include <omvek/string.h>

#define UUID_SIZE 16
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"
#define UUID_STRING_LEN 36

struct uuid_value {
	u8 b[UUID_SIZE];
};

struct guid_value {
	u8 b[UUID_SIZE];
};

static_assert(sizeof(uuid_value) == 16 && alignof(uuid_value) == 1);
static_assert(sizeof(guid_value) == 16 && alignof(guid_value) == 1);

extern const u8 guid_index[16];
extern const u8 uuid_index[16];

bool uuid_is_valid(const char *uuid);
[[nodiscard]] int uuid_parse(const char *uuid, uuid_value *u);
[[nodiscard]] int guid_parse(const char *uuid, guid_value *u);
void generate_random_uuid(unsigned char uuid[16]);
void generate_random_guid(unsigned char guid[16]);
void uuid_gen(uuid_value *u);
void guid_gen(guid_value *g);

static inline bool uuid_equal(const uuid_value *a, const uuid_value *b) { return memcmp(a, b, sizeof(*a)) == 0; }
static inline bool guid_equal(const guid_value *a, const guid_value *b) { return memcmp(a, b, sizeof(*a)) == 0; }
static inline void uuid_copy(uuid_value *dst, const uuid_value *src) { memcpy(dst, src, sizeof(*dst)); }
static inline void guid_copy(guid_value *dst, const guid_value *src) { memcpy(dst, src, sizeof(*dst)); }

static inline bool uuid_is_null(const uuid_value *u)
{
	for (u8 x : u->b)
		if (x)
			return false;
	return true;
}

static inline bool guid_is_null(const guid_value *g)
{
	for (u8 x : g->b)
		if (x)
			return false;
	return true;
}
