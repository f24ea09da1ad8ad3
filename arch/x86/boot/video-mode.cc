// Video-mode selection over all cards: probing, lookup of a mode by menu
// position, number or resolution, and the interactive menu.
#include "boot.h"
#include "video.h"

card_info *const video_cards[] = { &video_vga, &video_vesa, &video_bios };
const int video_card_count = ARRAY_SIZE(video_cards);

int adapter;
int force_x, force_y;
u16 video_segment;
bool graphic_mode;

// Probes every card of the given kind once (the unsafe ones only when the
// user asked for a scan).
void probe_cards(int unsafe)
{
	static u8 probed[2];

	if (probed[unsafe])
		return;
	probed[unsafe] = 1;

	for (int i = 0; i < video_card_count; i++) {
		card_info *card = video_cards[i];
		if (card->unsafe == unsafe)
			card->nmodes = card->probe ? card->probe() : 0;
	}
}

bool mode_defined(u16 mode)
{
	for (int i = 0; i < video_card_count; i++) {
		const card_info *card = video_cards[i];
		for (int j = 0; j < card->nmodes; j++)
			if (card->modes[j].mode == mode)
				return true;
	}
	return false;
}

// A listed mode with neither width nor height is not shown in the menu and
// has no menu position.
static inline bool mode_visible(const mode_info *mi) { return mi->x || mi->y; }

// Finds the mode and has its card set it; *real_mode gets the canonical
// number. -1 when nothing matches or the card fails.
static int raw_set_mode(u16 mode, u16 *real_mode)
{
	int nmode = 0;

	for (int i = 0; i < video_card_count; i++) {
		card_info *card = video_cards[i];
		mode_info *mi = card->modes;
		for (int j = 0; j < card->nmodes; j++, mi++) {
			bool visible = mode_visible(mi);
			if ((mode == nmode && visible) || mode == mi->mode ||
			    mode == (mi->y << 8) + mi->x) {
				*real_mode = mi->mode;
				return card->set_mode(mi);
			}
			if (visible)
				nmode++;
		}
	}

	// Not listed: a number in a card's directly addressable range.
	for (int i = 0; i < video_card_count; i++) {
		card_info *card = video_cards[i];
		if (mode >= card->xmode_first && mode < card->xmode_first + card->xmode_n) {
			mode_info mix;
			*real_mode = mix.mode = mode;
			mix.x = mix.y = 0;
			mix.depth = 0;
			return card->set_mode(&mix);
		}
	}
	return -1;
}

// Sets the mode named by a header video-mode value and records the chosen
// mode in the record; -1 when the value names no mode.
int set_mode(u16 mode)
{
	u16 real_mode;

	if (mode == VIDEO_CURRENT_MODE) {
		boot_params.hdr.vid_mode = VIDEO_CURRENT_MODE;
		return 0;
	}
	if (mode == NORMAL_VGA)
		mode = VIDEO_80x25;
	else if (mode == EXTENDED_VGA)
		mode = VIDEO_8POINT;

	if (raw_set_mode(mode & ~VIDEO_RECALC, &real_mode))
		return -1;

	if (mode & VIDEO_RECALC)
		vga_recalc_vertical();

	boot_params.hdr.vid_mode = real_mode;
	return 0;
}

// Reads what was typed at the prompt: hexadecimal digits continued by the
// letters g to z (16 to 35), so that a menu key gives its line and a mode
// number is typed as shown.
unsigned int parse_mode_entry(const char *entry, int len)
{
	unsigned int v = 0;

	for (int i = 0; i < len; i++) {
		int key = entry[i] | 0x20;
		v <<= 4;
		v += key > '9' ? key - 'a' + 10 : key - '0';
	}
	return v;
}

static unsigned int get_entry()
{
	char entry_buf[4];
	int len = 0;
	int key;

	do {
		key = boot_getchar();
		if (key == '\b') {
			if (len > 0) {
				boot_puts("\b \b");
				len--;
			}
		} else if ((key >= '0' && key <= '9') || (key >= 'A' && key <= 'Z') ||
			   (key >= 'a' && key <= 'z')) {
			if (len < (int)sizeof(entry_buf)) {
				entry_buf[len++] = key;
				boot_putchar(key);
			}
		}
	} while (key != '\r');
	boot_putchar('\n');

	if (len == 0)
		return VIDEO_CURRENT_MODE;
	return parse_mode_entry(entry_buf, len);
}

void display_menu()
{
	int nmodes = 0, modes_per_line, col = 0;
	char ch = '0';
	char resbuf[12];

	for (int i = 0; i < video_card_count; i++)
		for (int j = 0; j < video_cards[i]->nmodes; j++)
			if (mode_visible(&video_cards[i]->modes[j]))
				nmodes++;
	modes_per_line = nmodes > 19 ? 2 : 1;

	for (int i = 0; i < modes_per_line; i++)
		boot_puts("Mode: Resolution:  Type: ");
	boot_putchar('\n');

	for (int i = 0; i < video_card_count; i++) {
		const card_info *card = video_cards[i];
		for (int j = 0; j < card->nmodes; j++) {
			const mode_info *mi = &card->modes[j];
			if (!mode_visible(mi))
				continue;
			if (mi->depth)
				boot_snprintf(resbuf, sizeof(resbuf), "%dx%d", mi->y, mi->depth);
			else
				boot_snprintf(resbuf, sizeof(resbuf), "%d", mi->y);
			boot_printf("%c %03X %4dx%-7s %-6s", ch, mi->mode, mi->x, resbuf,
				    card->card_name);
			if (++col >= modes_per_line) {
				boot_putchar('\n');
				col = 0;
			}
			if (ch == '9')
				ch = 'a';
			else if (ch == 'z' || ch == ' ')
				ch = ' ';
			else
				ch++;
		}
	}
	if (col)
		boot_putchar('\n');
}

// Offers the menu; returns the mode number (or menu position) chosen, or
// VIDEO_CURRENT_MODE when the user lets it pass.
unsigned int mode_menu()
{
	int key;

	boot_puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
	kbd_flush();
	for (;;) {
		key = getchar_timeout();
		if (key == ' ' || key == 0)
			return VIDEO_CURRENT_MODE;
		if (key == '\r')
			break;
		boot_putchar('\a');
	}

	for (;;) {
		display_menu();
		boot_puts("Enter a video mode or \"scan\" to scan for additional modes: ");
		unsigned int sel = get_entry();
		if (sel != VIDEO_SCAN_ENTRY)
			return sel;
		probe_cards(1);
	}
}
