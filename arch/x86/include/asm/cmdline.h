// Option scans over the raw boot command line, usable before the parameter
// parser runs. Words are separated by any byte at or below 0x20; a scan never
// looks past byte 2047.
#pragma once

// 1-based position of the first word equal to `option`; 0 if none, -1
// without a command line.
int cmdline_find_option_bool(const char *cmdline, const char *option);
// Length of the value of the last word "option=value" (the whole value,
// even when cut), copied into `buffer` (at most bufsize - 1 bytes, always
// terminated when bufsize > 0); -1 if there is none or no command line.
int cmdline_find_option(const char *cmdline, const char *option, char *buffer, int bufsize);
