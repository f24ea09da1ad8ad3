// Loading files named on the UEFI command line (such as "initrd=") from
// firmware volumes: each name is tried as a device-path text first, then as
// a path on the volume this image came from; the contents of all files are
// concatenated in one page allocation.
#include "../misc.h"
#include "efistub.h"

// Names are kept to 255 units; a device path's file node may bring up to
// 512 bytes.
static constexpr u32 NAME_UNITS = STUB_MAX_FILENAME;

// File information with room for a name of NAME_UNITS units.
union file_info_buf {
	efi_u64 align;
	u8 raw[sizeof(efi_file_info) + NAME_UNITS * sizeof(efi_char16)];
};

static u16 unit_at(const u8 *p, u32 i)
{
	return (u16)(p[2 * i] | p[2 * i + 1] << 8);
}

// Finds the next occurrence of prefix (prefix_units long) in the options
// and copies the name after it, without leading slashes, up to NUL, newline
// or blank and at most 255 units, into name. Returns the units consumed,
// 0 when the prefix does not occur again.
static u32 find_file_option(const u8 *opts, u32 len, const efi_char16 *prefix, u32 prefix_units,
			    efi_char16 *name)
{
	u32 i;
	bool found = false;

	for (i = prefix_units; i <= len; i++) {
		bool match = true;
		for (u32 k = 0; k < prefix_units && match; k++)
			match = unit_at(opts, i - prefix_units + k) == prefix[k];
		if (match) {
			found = true;
			break;
		}
	}
	if (!found)
		return 0;

	while (i < len && (unit_at(opts, i) == '\\' || unit_at(opts, i) == '/'))
		i++;
	u32 n = 0;
	while (n < NAME_UNITS - 1 && i < len) {
		u16 c = unit_at(opts, i++);
		if (c == 0 || c == '\n' || c == ' ')
			break;
		name[n++] = c;
	}
	name[n] = 0;
	return i;
}

// The volume of the device this image was loaded from.
static efi_status open_image_volume(efi_loaded_image *image, efi_file_protocol **volume)
{
	efi_simple_file_system_protocol *io;

	efi_status status = stub_bs()->handle_protocol(image->device_handle,
						       &SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
						       (void **)&io);
	if (status != EFI_SUCCESS) {
		stub_err("Failed to handle fs_proto\n");
		return status;
	}
	status = io->open_volume(io, volume);
	if (status != EFI_SUCCESS)
		stub_err("Failed to open volume\n");
	return status;
}

// Interprets the name as device-path text. Resolving to a file system
// leaves a file-path node whose path replaces the name; any other node
// there is an error. EFI_NOT_FOUND (or another status of the firmware's)
// when the text does not lead to a file system at all.
static efi_status open_device_path(efi_char16 *name, efi_file_protocol **volume)
{
	efi_simple_file_system_protocol *io;
	efi_device_path *dp;
	efi_handle handle;

	if (!stub_text_to_dp &&
	    stub_bs()->locate_protocol(&DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr,
				       (void **)&stub_text_to_dp) != EFI_SUCCESS) {
		stub_text_to_dp = nullptr;
		return EFI_UNSUPPORTED;
	}
	dp = stub_text_to_dp->convert_text_to_device_path(name);
	if (!dp)
		return EFI_INVALID_PARAMETER;
	efi_status status = stub_bs()->locate_device_path(&SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &dp,
							  &handle);
	if (status != EFI_SUCCESS)
		return status;

	efi_device_path node;
	memcpy(&node, dp, sizeof(node));
	if (node.type != EFI_DEV_MEDIA || node.sub_type != EFI_DEV_MEDIA_FILE ||
	    node.length < sizeof(node)) {
		stub_warn("Unexpected device path node type: (%x, %x)\n", node.type, node.sub_type);
		return EFI_LOAD_ERROR;
	}
	u32 len = node.length - sizeof(node);
	if (len > (NAME_UNITS - 1) * sizeof(efi_char16))
		len = (NAME_UNITS - 1) * sizeof(efi_char16);
	memcpy(name, (const u8 *)dp + sizeof(node), len);
	name[len / 2] = 0;

	status = stub_bs()->handle_protocol(handle, &SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, (void **)&io);
	if (status != EFI_SUCCESS) {
		stub_err("Failed to handle fs_proto\n");
		return status;
	}
	status = io->open_volume(io, volume);
	if (status != EFI_SUCCESS)
		stub_err("Failed to open volume\n");
	return status;
}

static efi_status open_file(efi_file_protocol *volume, efi_char16 *name, efi_file_protocol **fh,
			    u64 *size)
{
	static file_info_buf fi;
	efi_uintn info_sz = sizeof(fi);

	for (efi_char16 *p = name; *p; p++)
		if (*p == '/')
			*p = '\\';
	efi_status status = volume->open(volume, fh, name, EFI_FILE_MODE_READ, 0);
	if (status != EFI_SUCCESS) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
		// %ls takes UTF-16 here.
		stub_err("Failed to open file: %ls\n", name);
#pragma GCC diagnostic pop
		return status;
	}
	status = (*fh)->get_info(*fh, &FILE_INFO_ID, &info_sz, &fi);
	if (status != EFI_SUCCESS) {
		stub_err("Failed to get file info\n");
		(*fh)->close(*fh);
		return status;
	}
	*size = ((const efi_file_info *)fi.raw)->file_size;
	return EFI_SUCCESS;
}

static u32 page_round(u32 size)
{
	return (u32)(((u64)size + EFI_PAGE_SIZE - 1) & ~(u64)(EFI_PAGE_SIZE - 1));
}

// Accumulated contents of the files loaded so far.
struct file_buffer {
	u32 addr;
	u32 alloc_size;
	u32 total;
};

// Opens the named file and appends its contents to buf, growing buf when
// its pages cannot take them. Closes what it opened.
static efi_status append_file(efi_loaded_image *image, efi_char16 *name, file_buffer *buf,
			      u32 soft_limit, u32 hard_limit)
{
	u32 chunk = stub_opts.nochunk ? 0xffffffffU : STUB_READ_CHUNK_SIZE;
	efi_file_protocol *volume, *file;
	u64 size64;

	efi_status status = open_device_path(name, &volume);
	if (status == EFI_LOAD_ERROR)
		return status;
	if (status != EFI_SUCCESS) {
		status = open_image_volume(image, &volume);
		if (status != EFI_SUCCESS)
			return status;
	}

	status = open_file(volume, name, &file, &size64);
	if (status != EFI_SUCCESS) {
		volume->close(volume);
		return status;
	}

	if (size64 > 0xffffffffULL - buf->total - EFI_PAGE_SIZE) {
		stub_err("Failed to allocate memory for files\n");
		status = EFI_OUT_OF_RESOURCES;
		goto out;
	}
	if (page_round(buf->total + (u32)size64) > page_round(buf->alloc_size)) {
		u32 new_size = buf->total + (u32)size64, new_addr;
		status = EFI_OUT_OF_RESOURCES;
		if (soft_limit < hard_limit)
			status = stub_allocate_pages(new_size, &new_addr, soft_limit);
		if (status == EFI_OUT_OF_RESOURCES)
			status = stub_allocate_pages(new_size, &new_addr, hard_limit);
		if (status != EFI_SUCCESS) {
			stub_err("Failed to allocate memory for files\n");
			goto out;
		}
		if (buf->total)
			memcpy((void *)(uintptr_t)new_addr, (void *)(uintptr_t)buf->addr, buf->total);
		stub_free_pages(buf->alloc_size, buf->addr);
		buf->addr = new_addr;
		buf->alloc_size = new_size;
	}

	for (u32 left = (u32)size64; left;) {
		efi_uintn n = left < chunk ? left : chunk;
		status = file->read(file, &n, (void *)(uintptr_t)(buf->addr + buf->total));
		// A file that ends early would otherwise be read forever.
		if (status == EFI_SUCCESS && (!n || n > left))
			status = EFI_DEVICE_ERROR;
		if (status != EFI_SUCCESS) {
			stub_err("Failed to read file\n");
			goto out;
		}
		left -= n;
		buf->total += n;
	}
	status = EFI_SUCCESS;
out:
	file->close(file);
	volume->close(volume);
	return status;
}

// Loads every file that an optstr option (such as "initrd=", optstr_size
// bytes of UTF-16) names in the image's load options and concatenates them,
// in command-line order, in pages below soft_limit (below hard_limit when
// that fails for want of memory). EFI_NOT_READY when nothing was loaded.
// On failure nothing stays allocated or open.
efi_status stub_load_cmdline_files(efi_loaded_image *image, const efi_char16 *optstr,
				   int optstr_size, u32 soft_limit, u32 hard_limit, u32 *load_addr,
				   u32 *load_size)
{
	const void *options = image->load_options;
	u32 options_size = options ? image->load_options_size : 0;
	file_buffer buf = {};
	efi_char16 name[NAME_UNITS];

	if (!load_addr || !load_size)
		return EFI_INVALID_PARAMETER;
	stub_apply_loadopt_quirk(&options, &options_size);
	const u8 *opts = (const u8 *)options;
	u32 len = options_size / 2;

	for (;;) {
		u32 used = find_file_option(opts, len, optstr, optstr_size / 2, name);
		if (!used)
			break;
		opts += 2 * used;
		len -= used;
		// An option without a name names no file (and not the volume root).
		if (!name[0])
			continue;
		efi_status status = append_file(image, name, &buf, soft_limit, hard_limit);
		if (status != EFI_SUCCESS) {
			stub_free_pages(buf.alloc_size, buf.addr);
			return status;
		}
	}

	if (!buf.total) {
		stub_free_pages(buf.alloc_size, buf.addr);
		return EFI_NOT_READY;
	}
	*load_addr = buf.addr;
	*load_size = buf.total;
	return EFI_SUCCESS;
}
