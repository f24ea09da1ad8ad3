// The kernel command-line words the EFI stub acts on itself: log level,
// initrd, memory encryption, its own "efi=" switches and the frame-buffer
// request of "video=efifb:".
#include "../misc.h"
#include "efistub.h"

static bool is_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

static bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

static char *skip_spaces(char *s)
{
	while (is_space(*s))
		s++;
	return s;
}

static bool starts_with(const char *s, const char *prefix)
{
	return !strncmp(s, prefix, strlen(prefix));
}

// Splits the next word off args: it runs to the first whitespace outside
// double quotes. A word holding "=" is cut at the first one into *param and
// *val (else *val is null); one pair of quotes around the word or the value
// is dropped. Returns the start of the following word.
char *stub_next_arg(char *args, char **param, char **val)
{
	bool in_quote = false, quoted = false;
	size_t i, equals = 0;
	bool has_equals = false;

	if (*args == '"') {
		args++;
		in_quote = quoted = true;
	}
	for (i = 0; args[i]; i++) {
		if (is_space(args[i]) && !in_quote)
			break;
		if (!has_equals && args[i] == '=') {
			has_equals = true;
			equals = i;
		}
		if (args[i] == '"')
			in_quote = !in_quote;
	}

	*param = args;
	*val = nullptr;
	if (has_equals) {
		args[equals] = '\0';
		*val = args + equals + 1;
		if (**val == '"') {
			(*val)++;
			if (i > equals + 1 && args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	if (quoted && i > 0 && args[i - 1] == '"')
		args[i - 1] = '\0';

	char *next = args + i;
	if (*next)
		*next++ = '\0';
	return skip_spaces(next);
}

// Whether the comma-separated list holds item as a whole item.
static bool list_has(const char *list, const char *item)
{
	size_t len = strlen(item);

	while (*list) {
		const char *end = strchr(list, ',');
		size_t n = end ? (size_t)(end - list) : strlen(list);
		if (n == len && !strncmp(list, item, len))
			return true;
		if (!end)
			break;
		list = end + 1;
	}
	return false;
}

// An item ends at a comma (consumed) or at the end of the value.
static bool item_ends(char **p)
{
	if (!**p)
		return true;
	if (**p != ',')
		return false;
	(*p)++;
	return true;
}

static bool parse_mode_number(char **option, stub_gop_config *cfg)
{
	char *p = *option;

	if (!starts_with(p, "mode="))
		return false;
	p += 5;
	u32 m = (u32)boot::simple_strtoull(p, &p, 0);
	if (!item_ends(&p))
		return false;
	cfg->option = GOP_REQ_MODE;
	cfg->mode = m;
	*option = p;
	return true;
}

static bool parse_resolution(char **option, stub_gop_config *cfg)
{
	char *p = *option;
	u32 w, h;
	u8 depth = 0;
	int format = -1;

	if (!is_digit(*p))
		return false;
	w = (u32)boot::simple_strtoull(p, &p, 10);
	if (*p++ != 'x' || !is_digit(*p))
		return false;
	h = (u32)boot::simple_strtoull(p, &p, 10);
	if (*p == '-') {
		p++;
		if (starts_with(p, "rgb")) {
			p += 3;
			format = PIXEL_RGB_RESERVED_8BIT_PER_COLOR;
		} else if (starts_with(p, "bgr")) {
			p += 3;
			format = PIXEL_BGR_RESERVED_8BIT_PER_COLOR;
		} else if (is_digit(*p)) {
			depth = (u8)boot::simple_strtoull(p, &p, 10);
		} else {
			return false;
		}
	}
	if (!item_ends(&p))
		return false;
	cfg->option = GOP_REQ_RES;
	cfg->width = w;
	cfg->height = h;
	cfg->format = format;
	cfg->depth = depth;
	*option = p;
	return true;
}

static bool parse_word(char **option, const char *word, stub_gop_request req,
		       stub_gop_config *cfg)
{
	char *p = *option;

	if (!starts_with(p, word))
		return false;
	p += strlen(word);
	if (!item_ends(&p))
		return false;
	cfg->option = req;
	*option = p;
	return true;
}

// Reads the items of a "video=efifb:" value into cfg; an item that is none
// of "mode=N", "WxH[-rgb|-bgr|-DEPTH]", "auto" and "list" is skipped, and the
// last valid one wins.
void stub_parse_gop_option(char *option, stub_gop_config *cfg)
{
	while (*option) {
		if (parse_mode_number(&option, cfg) || parse_resolution(&option, cfg) ||
		    parse_word(&option, "auto", GOP_REQ_AUTO, cfg) ||
		    parse_word(&option, "list", GOP_REQ_LIST, cfg))
			continue;
		while (*option && *option++ != ',')
			;
	}
}

// Sets the stub's option flags from the kernel command line (at most 2047
// characters of it); words after a bare "--" belong to the first program.
// Fails only when no memory is left for the working copy.
efi_status stub_parse_options(const char *cmdline)
{
	size_t len = cmdline ? strnlen(cmdline, STUB_COMMAND_LINE_SIZE - 1) : 0;
	char *buf;

	if (!len)
		return EFI_SUCCESS;
	efi_status status = stub_bs()->allocate_pool(EFI_LOADER_DATA, len + 1, (void **)&buf);
	if (status != EFI_SUCCESS)
		return status;
	memcpy(buf, cmdline, len);
	buf[len] = '\0';

	char *str = skip_spaces(buf);
	while (*str) {
		char *param, *val;

		str = stub_next_arg(str, &param, &val);
		if (!val && !strcmp(param, "--"))
			break;

		if (!strcmp(param, "nokaslr")) {
			// Placement is never randomised.
		} else if (!strcmp(param, "quiet")) {
			stub_opts.loglevel = STUB_LOGLEVEL_QUIET;
		} else if (!strcmp(param, "noinitrd")) {
			stub_opts.noinitrd = true;
		} else if (!strcmp(param, "mem_encrypt") && val) {
			if (list_has(val, "on"))
				stub_opts.mem_encrypt = 1;
			else if (list_has(val, "off"))
				stub_opts.mem_encrypt = -1;
		} else if (!strcmp(param, "efi") && val) {
			stub_opts.nochunk = list_has(val, "nochunk");
			stub_opts.novamap |= list_has(val, "novamap");
			if (list_has(val, "disable_early_pci_dma"))
				stub_opts.disable_pci_dma = true;
			if (list_has(val, "no_disable_early_pci_dma"))
				stub_opts.disable_pci_dma = false;
			if (list_has(val, "debug"))
				stub_opts.loglevel = STUB_LOGLEVEL_DEBUG;
		} else if (!strcmp(param, "video") && val && starts_with(val, "efifb:")) {
			stub_parse_gop_option(val + 6, &stub_opts.gop);
		}
	}
	stub_bs()->free_pool(buf);
	return EFI_SUCCESS;
}
