// The "#!" handler: a script becomes an exec of the interpreter its first
// line names, with the script's name among the arguments.
#include <omvek/binfmts.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/string.h>

namespace {

bool spacetab(char c) { return c == ' ' || c == '\t'; }
bool next_non_spacetab(const char *first, const char *last, const char **out)
{
	for (; first <= last; first++)
		if (!spacetab(*first)) {
			*out = first;
			return true;
		}
	return false;
}
bool next_terminator(const char *first, const char *last, const char **out)
{
	for (; first <= last; first++)
		if (spacetab(*first) || !*first) {
			*out = first;
			return true;
		}
	return false;
}

int load_script(bprm *b)
{
	char *buf = b->header_buf;
	if (buf[0] != '#' || buf[1] != '!')
		return -ENOEXEC;
	char *buf_end = (char *)memchr(buf, '\n', sizeof(b->header_buf));
	if (!buf_end) {
		// A first line longer than the header: it is usable only when the
		// interpreter's name ends inside it.
		const char *end = buf + sizeof(b->header_buf) - 1;
		const char *cp;
		if (!next_non_spacetab(buf + 2, end, &cp))
			return -ENOEXEC;
		if (!next_terminator(cp, end, &cp))
			return -ENOEXEC;
		buf_end = (char *)end;
	}
	char *cp = buf_end;
	while (cp > buf + 2 && spacetab(cp[-1]))
		cp--;
	*cp = '\0';
	buf_end = cp;
	for (cp = buf + 2; spacetab(*cp); cp++)
		;
	if (*cp == '\0' || cp == buf_end)
		return -ENOEXEC;
	char *i_name = cp;
	char *i_arg = nullptr;
	for (; *cp && !spacetab(*cp); cp++)
		;
	if (*cp) {
		*cp++ = '\0';
		while (spacetab(*cp))
			cp++;
		if (*cp)
			i_arg = cp;
	}
	if (b->interp_flag_bits & BPRM_PATH_INACCESSIBLE)
		return -ENOENT;
	int retval = remove_arg_zero(b);
	if (retval)
		return retval;
	retval = copy_string_kernel(b->interp_name, b);
	if (retval < 0)
		return retval;
	b->arg_count++;
	if (i_arg) {
		retval = copy_string_kernel(i_arg, b);
		if (retval < 0)
			return retval;
		b->arg_count++;
	}
	retval = copy_string_kernel(i_name, b);
	if (retval)
		return retval;
	b->arg_count++;
	retval = bprm_change_interp(i_name, b);
	if (retval < 0)
		return retval;
	file *f = open_exec(i_name);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	b->next_interp_file = f;
	return 0;
}

// Registered before the ELF handler, so scripts are tried first.
int __init init_script_binfmt(void)
{
	register_binfmt(&script_format);
	return 0;
}
core_initcall(init_script_binfmt);

} // namespace

binfmt_handler script_format = {
	.link = LIST_HEAD_INIT(script_format.link),
	.owner = nullptr,
	.load_image = load_script,
	.load_library = nullptr,
	.dump_core = nullptr,
	.min_core_limit = 0,
};
