// The cpio scanner. It trusts nothing in the archive: every field is checked
// to be hexadecimal and every size to stay inside the buffer before a byte
// beyond the header is looked at.
#include <omvek/earlycpio.h>
#include <omvek/kernel.h>
#include <omvek/string.h>

namespace {

enum cpio_field {
	c_magic,
	c_ino,
	c_mode,
	c_uid,
	c_gid,
	c_nlink,
	c_mtime,
	c_filesize,
	c_maj,
	c_min,
	c_rmaj,
	c_rmin,
	c_namesize,
	c_chksum,
	c_nfields
};

// A 6-character magic and 13 fields of 8 hexadecimal characters.
constexpr size_t cpio_header_len = 8 * c_nfields - 2;
static_assert(cpio_header_len == 110);

constexpr u32 s_ifmt = 0170000;
constexpr u32 s_ifreg = 0100000;

int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	c |= 0x20;
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

// Reads the header fields at p; false when a character is not a
// hexadecimal digit.
bool parse_header(const char *p, u32 *ch)
{
	for (int i = 0; i < c_nfields; i++) {
		int digits = i == c_magic ? 6 : 8;
		u32 v = 0;
		for (int j = 0; j < digits; j++) {
			int d = hex_value(*p++);
			if (d < 0)
				return false;
			v = v * 16 + d;
		}
		ch[i] = v;
	}
	return true;
}

constexpr u64 align4(u64 v)
{
	return (v + 3) & ~(u64)3;
}

} // namespace

cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff)
{
	cpio_data cd = {};
	const char *base = (const char *)data;
	size_t prefix_len = strlen(path);
	size_t pos = 0;

	// Positions are offsets from the start of the archive, so alignment
	// follows the archive's own layout and no pointer can wrap.
	while (len - pos > cpio_header_len) {
		const char *p = base + pos;
		if (!*p) {
			// Padding between members (or between archives).
			pos += 4;
			continue;
		}

		u32 ch[c_nfields];
		if (!parse_header(p, ch))
			break;
		if (ch[c_magic] - 0x070701 > 1)
			break;

		u64 name = (u64)pos + cpio_header_len;
		u64 dpos = align4(name + ch[c_namesize]);
		u64 next = align4(dpos + ch[c_filesize]);
		if (next > len)
			break;

		const char *fname = base + name;
		if ((ch[c_mode] & s_ifmt) == s_ifreg && ch[c_namesize] >= prefix_len &&
		    !memcmp(fname, path, prefix_len)) {
			size_t name_len = strnlen(fname, ch[c_namesize]);
			size_t rest_len = name_len > prefix_len ? name_len - prefix_len : 0;

			if (nextoff)
				*nextoff = (long)next;
			cd.data = (void *)(base + dpos);
			cd.size = ch[c_filesize];
			if (rest_len >= MAX_CPIO_FILE_NAME) {
				pr_warn("File %.*s exceeding MAX_CPIO_FILE_NAME [%d]\n", (int)name_len,
					fname, MAX_CPIO_FILE_NAME);
				rest_len = MAX_CPIO_FILE_NAME - 1;
			}
			memcpy(cd.name, fname + prefix_len, rest_len);
			cd.name[rest_len] = '\0';
			return cd;
		}
		pos = next;
	}
	return cd;
}
