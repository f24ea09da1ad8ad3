// The screen for the kernel: a graphics-output mode (chosen by the
// "video=efifb:" request or left as the firmware set it) or, failing that, a
// universal graphics adapter, described as an EFI frame buffer in the
// record's screen information.
#include "../misc.h"
#include "efistub.h"

#define VIDEO_CAPABILITY_SKIP_QUIRKS (1U << 0)
#define VIDEO_CAPABILITY_64BIT_BASE (1U << 1)

static bool usable_format(u32 pf)
{
	return pf < PIXEL_BLT_ONLY;
}

// Position (lowest set bit) and length (up to the highest set bit) of a
// colour mask.
static void find_bits(u32 mask, u8 *pos, u8 *size)
{
	if (!mask) {
		*pos = *size = 0;
		return;
	}
	int first = __builtin_ctz(mask);
	int last = 31 - __builtin_clz(mask);
	*pos = (u8)first;
	*size = (u8)(last - first + 1);
}

// Bits per pixel of a format: 32 for the two byte orders, the span of the
// masks for the bit-mask format.
static u8 pixel_bpp(u32 pf, const efi_pixel_bitmask &pi)
{
	if (pf != PIXEL_BIT_MASK)
		return 32;
	u32 mask = pi.red_mask | pi.green_mask | pi.blue_mask | pi.reserved_mask;
	if (!mask)
		return 0;
	return (u8)(31 - __builtin_clz(mask) - __builtin_ctz(mask) + 1);
}

// A mode's information, copied out of the firmware's pool buffer.
static bool query(efi_graphics_output_protocol *gop, u32 m, efi_graphics_output_mode_info *out)
{
	efi_graphics_output_mode_info *info;
	efi_uintn info_size;

	if (gop->query_mode(gop, m, &info_size, &info) != EFI_SUCCESS)
		return false;
	*out = *info;
	stub_bs()->free_pool(info);
	return true;
}

static u32 choose_mode_modenum(efi_graphics_output_protocol *gop)
{
	const stub_gop_config &req = stub_opts.gop;
	u32 cur_mode = gop->mode->mode;
	efi_graphics_output_mode_info info;

	if (req.mode == cur_mode)
		return cur_mode;
	if (req.mode >= gop->mode->max_mode) {
		stub_err("Requested mode is invalid\n");
		return cur_mode;
	}
	if (!query(gop, req.mode, &info)) {
		stub_err("Couldn't get mode information\n");
		return cur_mode;
	}
	if (!usable_format(info.pixel_format)) {
		stub_err("Invalid PixelFormat\n");
		return cur_mode;
	}
	return req.mode;
}

static bool matches_request(const efi_graphics_output_mode_info &info)
{
	const stub_gop_config &req = stub_opts.gop;

	return info.horizontal_resolution == req.width && info.vertical_resolution == req.height &&
	       (req.format < 0 || (u32)req.format == info.pixel_format) &&
	       (!req.depth || req.depth == pixel_bpp(info.pixel_format, info.pixel_information));
}

static u32 choose_mode_res(efi_graphics_output_protocol *gop)
{
	efi_graphics_output_protocol_mode *mode = gop->mode;
	u32 cur_mode = mode->mode;
	efi_graphics_output_mode_info info;

	if (matches_request(*mode->info))
		return cur_mode;
	for (u32 m = 0; m < mode->max_mode; m++) {
		if (m == cur_mode || !query(gop, m, &info) || !usable_format(info.pixel_format))
			continue;
		if (matches_request(info))
			return m;
	}
	stub_err("Couldn't find requested mode\n");
	return cur_mode;
}

// The largest mode by area; equal areas go to the greater colour depth.
static u32 choose_mode_auto(efi_graphics_output_protocol *gop)
{
	efi_graphics_output_protocol_mode *mode = gop->mode;
	const efi_graphics_output_mode_info *ci = mode->info;
	u32 cur_mode = mode->mode, best_mode = cur_mode;
	u64 area = (u64)ci->horizontal_resolution * ci->vertical_resolution;
	u8 depth = pixel_bpp(ci->pixel_format, ci->pixel_information);
	efi_graphics_output_mode_info info;

	for (u32 m = 0; m < mode->max_mode; m++) {
		if (m == cur_mode || !query(gop, m, &info) || !usable_format(info.pixel_format))
			continue;
		u64 a = (u64)info.horizontal_resolution * info.vertical_resolution;
		if (a < area)
			continue;
		u8 d = pixel_bpp(info.pixel_format, info.pixel_information);
		if (a > area || d > depth) {
			best_mode = m;
			area = a;
			depth = d;
		}
	}
	return best_mode;
}

static u32 choose_mode_list(efi_graphics_output_protocol *gop)
{
	efi_graphics_output_protocol_mode *mode = gop->mode;
	u32 cur_mode = mode->mode;
	efi_graphics_output_mode_info info;
	efi_input_key key;

	stub_printk("Available graphics modes are 0-%u\n", mode->max_mode ? mode->max_mode - 1 : 0);
	stub_puts("  * = current mode\n  - = unusable mode\n");
	for (u32 m = 0; m < mode->max_mode; m++) {
		if (!query(gop, m, &info))
			continue;
		u32 pf = info.pixel_format;
		const char *word;
		u8 depth = 0;
		switch (pf) {
		case PIXEL_RGB_RESERVED_8BIT_PER_COLOR:
			word = "rgb";
			break;
		case PIXEL_BGR_RESERVED_8BIT_PER_COLOR:
			word = "bgr";
			break;
		case PIXEL_BIT_MASK:
			word = "";
			depth = pixel_bpp(pf, info.pixel_information);
			break;
		case PIXEL_BLT_ONLY:
			word = "blt";
			break;
		default:
			word = "xxx";
			break;
		}
		stub_printk("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", m, m == cur_mode ? '*' : ' ',
			    usable_format(pf) ? ' ' : '-', info.horizontal_resolution,
			    info.vertical_resolution, word, depth);
	}
	stub_puts("\nPress any key to continue (or wait 10 seconds)\n");
	efi_status status = stub_wait_for_key(10 * 1000 * 1000, &key);
	if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
		stub_err("Unable to read key, continuing in 10 seconds\n");
		stub_bs()->stall(10 * 1000 * 1000);
	}
	return cur_mode;
}

static void set_mode(efi_graphics_output_protocol *gop)
{
	u32 cur_mode = gop->mode->mode, new_mode;

	switch (stub_opts.gop.option) {
	case GOP_REQ_MODE:
		new_mode = choose_mode_modenum(gop);
		break;
	case GOP_REQ_RES:
		new_mode = choose_mode_res(gop);
		break;
	case GOP_REQ_AUTO:
		new_mode = choose_mode_auto(gop);
		break;
	case GOP_REQ_LIST:
		new_mode = choose_mode_list(gop);
		break;
	default:
		return;
	}
	if (new_mode == cur_mode)
		return;
	if (gop->set_mode(gop, new_mode) != EFI_SUCCESS)
		stub_err("Failed to set requested mode\n");
}

static void setup_pixel_info(struct screen_info *si, u32 pixels_per_scan_line,
			     const efi_pixel_bitmask &pi, u32 pf)
{
	if (pf == PIXEL_RGB_RESERVED_8BIT_PER_COLOR || pf == PIXEL_BGR_RESERVED_8BIT_PER_COLOR) {
		bool rgb = pf == PIXEL_RGB_RESERVED_8BIT_PER_COLOR;
		si->lfb_depth = 32;
		si->lfb_linelength = pixels_per_scan_line * 4;
		si->red_size = si->green_size = si->blue_size = si->rsvd_size = 8;
		si->red_pos = rgb ? 0 : 16;
		si->green_pos = 8;
		si->blue_pos = rgb ? 16 : 0;
		si->rsvd_pos = 24;
	} else if (pf == PIXEL_BIT_MASK) {
		find_bits(pi.red_mask, &si->red_pos, &si->red_size);
		find_bits(pi.green_mask, &si->green_pos, &si->green_size);
		find_bits(pi.blue_mask, &si->blue_pos, &si->blue_size);
		find_bits(pi.reserved_mask, &si->rsvd_pos, &si->rsvd_size);
		si->lfb_depth = si->red_size + si->green_size + si->blue_size + si->rsvd_size;
		si->lfb_linelength = (u16)((pixels_per_scan_line * si->lfb_depth) / 8);
	}
}

// The graphics output to describe: among handles whose current mode has a
// drawable pixel format, the first that is also the console's output
// device, else the first one.
static efi_graphics_output_protocol *find_gop(efi_handle *handles, u32 count)
{
	efi_graphics_output_protocol *first = nullptr;

	for (u32 i = 0; i < count; i++) {
		efi_graphics_output_protocol *gop;
		void *dummy;

		if (stub_bs()->handle_protocol(handles[i], &GRAPHICS_OUTPUT_PROTOCOL_GUID,
					       (void **)&gop) != EFI_SUCCESS ||
		    !gop || !gop->mode || !gop->mode->info)
			continue;
		if (!usable_format(gop->mode->info->pixel_format))
			continue;
		if (stub_bs()->handle_protocol(handles[i], &CONSOLE_OUT_DEVICE_GUID, &dummy) ==
		    EFI_SUCCESS)
			return gop;
		if (!first)
			first = gop;
	}
	return first;
}

static efi_status setup_gop(struct screen_info *si, efi_handle *handles, u32 count)
{
	efi_graphics_output_protocol *gop = find_gop(handles, count);

	if (!gop)
		return EFI_NOT_FOUND;
	set_mode(gop);

	efi_graphics_output_protocol_mode *mode = gop->mode;
	const efi_graphics_output_mode_info *info = mode->info;
	u64 fb_base = mode->frame_buffer_base;

	si->orig_video_isVGA = VIDEO_TYPE_EFI;
	si->lfb_width = (u16)info->horizontal_resolution;
	si->lfb_height = (u16)info->vertical_resolution;
	si->lfb_base = (u32)fb_base;
	si->ext_lfb_base = (u32)(fb_base >> 32);
	if (si->ext_lfb_base)
		si->capabilities |= VIDEO_CAPABILITY_64BIT_BASE;
	si->pages = 1;
	setup_pixel_info(si, info->pixels_per_scan_line, info->pixel_information,
			 info->pixel_format);
	si->lfb_size = (u32)si->lfb_linelength * si->lfb_height;
	si->capabilities |= VIDEO_CAPABILITY_SKIP_QUIRKS;
	return EFI_SUCCESS;
}

// Describes the first graphics output found; EFI_NOT_FOUND without one.
efi_status stub_setup_gop(struct screen_info *si)
{
	efi_handle *handles;
	u32 count;

	efi_status status = stub_locate_handles(GRAPHICS_OUTPUT_PROTOCOL_GUID, &count, &handles);
	if (status != EFI_SUCCESS)
		return status;
	status = count ? setup_gop(si, handles, count) : EFI_NOT_FOUND;
	if (handles)
		stub_bs()->free_pool(handles);
	return status;
}

static efi_status setup_uga(struct screen_info *si, efi_handle *handles, u32 count)
{
	u32 width = 0, height = 0;
	bool have = false;

	for (u32 i = 0; i < count; i++) {
		efi_uga_draw_protocol *uga;
		void *pciio = nullptr;
		u32 w, h, depth, refresh;

		if (stub_bs()->handle_protocol(handles[i], &UGA_DRAW_PROTOCOL_GUID, (void **)&uga) !=
			    EFI_SUCCESS ||
		    !uga)
			continue;
		if (stub_bs()->handle_protocol(handles[i], &PCI_IO_PROTOCOL_GUID, &pciio) !=
		    EFI_SUCCESS)
			pciio = nullptr;
		if (uga->get_mode(uga, &w, &h, &depth, &refresh) != EFI_SUCCESS)
			continue;
		if (!have || pciio) {
			width = w;
			height = h;
			have = true;
			if (pciio)
				break;
		}
	}
	if (!have)
		return EFI_NOT_FOUND;

	si->orig_video_isVGA = VIDEO_TYPE_EFI;
	si->lfb_depth = 32;
	si->lfb_width = (u16)width;
	si->lfb_height = (u16)height;
	si->red_size = 8;
	si->red_pos = 16;
	si->green_size = 8;
	si->green_pos = 8;
	si->blue_size = 8;
	si->blue_pos = 0;
	si->rsvd_size = 8;
	si->rsvd_pos = 24;
	return EFI_SUCCESS;
}

// Fills the record's screen information from the graphics output, or from
// a universal graphics adapter when no graphics output is usable; without
// either it stays zero.
void stub_setup_graphics(struct boot_params *bp)
{
	struct screen_info *si = &bp->screen_info;
	efi_handle *handles;
	u32 count;

	memset(si, 0, sizeof(*si));
	if (stub_setup_gop(si) == EFI_SUCCESS)
		return;
	memset(si, 0, sizeof(*si));

	if (stub_locate_handles(UGA_DRAW_PROTOCOL_GUID, &count, &handles) != EFI_SUCCESS)
		return;
	if (count && setup_uga(si, handles, count) != EFI_SUCCESS)
		memset(si, 0, sizeof(*si));
	if (handles)
		stub_bs()->free_pool(handles);
}
