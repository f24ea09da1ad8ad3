// The kernel command line from the image's UEFI load options (UTF-16),
// including the repair of firmware that passes a whole load-option
// descriptor instead of its optional data.
#include "../misc.h"
#include "efistub.h"

static u16 get_u16(const u8 *p)
{
	return (u16)(p[0] | p[1] << 8);
}

static u32 get_u32(const u8 *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24;
}

// Attribute bits a load-option descriptor may carry: active, force
// reconnect, hidden and the category field.
static constexpr u32 LOAD_OPTION_MASK = 0x1f09;

// Parses options as a load-option descriptor (attributes, file-path-list
// length, NUL-terminated UTF-16 description, the device-path list ending
// exactly at its declared length); on success *data and *data_size name
// the optional data that follows.
static bool unpack_load_option(const u8 *p, u32 size, const u8 **data, u32 *data_size)
{
	if (size < 6)
		return false;
	u32 fpl_len = get_u16(p + 4);
	u32 pos = 6;

	for (;;) {
		if (size - pos < 2)
			return false;
		u16 c = get_u16(p + pos);
		pos += 2;
		if (!c)
			break;
	}
	if (size - pos < fpl_len)
		return false;

	u32 left = fpl_len;
	const u8 *node = p + pos;
	for (;;) {
		if (left < sizeof(efi_device_path))
			return false;
		u8 type = node[0], sub_type = node[1];
		u16 len = get_u16(node + 2);
		if (len < sizeof(efi_device_path) || len > left)
			return false;
		node += len;
		left -= len;
		if ((type == EFI_DEV_END_PATH || type == EFI_DEV_END_PATH2) &&
		    sub_type == EFI_DEV_END_ENTIRE)
			break;
	}
	if (left)
		return false;
	*data = p + pos + fpl_len;
	*data_size = size - pos - fpl_len;
	return true;
}

// Some firmware passes the whole load-option descriptor of the boot entry
// as the image's load options; only its optional data is the command line.
// Warns once per boot when it repairs that.
void stub_apply_loadopt_quirk(const void **options, u32 *size)
{
	const u8 *p = (const u8 *)*options;
	const u8 *data;
	u32 data_size;

	if (!p || *size < 6 || (get_u32(p) & ~LOAD_OPTION_MASK))
		return;
	if (!unpack_load_option(p, *size, &data, &data_size))
		return;
	if (!stub_loadopt_warned) {
		stub_warn("[Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
		stub_warn("[Firmware Bug]: Using OptionalData as a workaround\n");
		stub_loadopt_warned = true;
	}
	*options = data;
	*size = data_size;
}

static bool is_space16(u16 c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

static bool is_high_surrogate(u16 c)
{
	return c >= 0xd800 && c <= 0xdbff;
}

static bool is_low_surrogate(u16 c)
{
	return c >= 0xdc00 && c <= 0xdfff;
}

// Builds the kernel command line from the image's load options: UTF-8, cut
// at NUL or a newline, and at most 2047 bytes (a longer line is cut at its
// last blank outside quotes). Returns a pool buffer and in *cmd_line_len its
// length with the terminator, or null when no memory is left.
char *stub_convert_cmdline(efi_loaded_image *image, int *cmd_line_len)
{
	const void *options = image->load_options;
	u32 options_size = options ? image->load_options_size : 0;
	u32 options_bytes = 0, safe_options_bytes = 0;
	char *cmdline;

	if (options_size)
		(void)stub_measure_tagged_event((u32)(uintptr_t)options, options_size,
						STUB_EVENT_LOAD_OPTIONS);
	stub_apply_loadopt_quirk(&options, &options_size);

	const u8 *s = (const u8 *)options;
	u32 units = options ? options_size / 2 : 0;
	bool in_quote = false;

	// Counting stops at the limit, so the last blank is the last one that fits.
	for (u32 i = 0; i < units && options_bytes < STUB_COMMAND_LINE_SIZE; i++) {
		u16 c = get_u16(s + 2 * i);
		if (c == 0 || c == '\n')
			break;
		if (c < 0x80) {
			if (c == '"')
				in_quote = !in_quote;
			else if (!in_quote && is_space16(c))
				safe_options_bytes = options_bytes;
			options_bytes++;
		} else if (c < 0x800) {
			options_bytes += 2;
		} else if (is_high_surrogate(c)) {
			u16 next = i + 1 < units ? get_u16(s + 2 * i + 2) : 0;
			if (is_low_surrogate(next)) {
				options_bytes += 4;
				i++;
			} else if (next && next != '\n') {
				options_bytes += 3;
			}
		} else {
			options_bytes += 3;
		}
	}

	if (options_bytes >= STUB_COMMAND_LINE_SIZE) {
		options_bytes = safe_options_bytes;
		stub_err("Command line is too long: truncated to %d bytes\n", (int)options_bytes);
	}

	if (stub_bs()->allocate_pool(EFI_LOADER_DATA, options_bytes + 1, (void **)&cmdline) !=
	    EFI_SUCCESS)
		return nullptr;

	// The formatter reads the options as UTF-16 units and never more than
	// the counted bytes need; unaligned options are copied first. (%ls
	// takes UTF-16 here.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
	if (options_bytes && ((uintptr_t)s & 1)) {
		efi_char16 *copy;
		if (stub_bs()->allocate_pool(EFI_LOADER_DATA, units * 2, (void **)&copy) !=
		    EFI_SUCCESS) {
			stub_bs()->free_pool(cmdline);
			return nullptr;
		}
		memcpy(copy, s, units * 2);
		stub_snprintf(cmdline, options_bytes + 1, "%.*ls", (int)options_bytes, copy);
		stub_bs()->free_pool(copy);
	} else {
		stub_snprintf(cmdline, options_bytes + 1, "%.*ls", (int)options_bytes,
			      (const efi_char16 *)s);
	}
#pragma GCC diagnostic pop
	*cmd_line_len = (int)options_bytes + 1;
	return cmdline;
}
