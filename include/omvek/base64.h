// Base64 (RFC 4648 alphabet, "=" padding).
#pragma once

#include <omvek/types.h>

#define BASE64_CHARS(nbytes) DIV_ROUND_UP((nbytes) * 4, 3)

// Encodes srclen bytes into dst: 4 characters per started group of 3
// bytes, no NUL added. Returns the characters written.
int base64_encode(const u8 *src, int srclen, char *dst);
// Decodes srclen characters into dst; "=" adds six zero bits and no
// output. Returns the bytes written, or -1 for a character outside the
// alphabet or leftover bits that are not zero.
int base64_decode(const char *src, int srclen, u8 *dst);
