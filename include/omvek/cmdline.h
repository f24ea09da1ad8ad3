// Small parsers of command-line text shared by the boot options, module
// parameters and drivers: splitting into name=value words, integers, lists
// and ranges of integers, memory sizes, list membership, and argument
// vectors for user-mode helpers.
#pragma once

#include <omvek/types.h>
#include <omvek/gfp.h>

// Splits the next word off args in place: *param gets its name, *val its
// value (null without "="). Double quotes group blanks and are removed
// around the word and the value. Returns the rest, leading blanks skipped.
char *next_arg(char *args, char **param, char **val);

// Reads one integer at *str into *pint (when pint is not null). 0: no
// number (the cursor stays); 1: a number that ends the list; 2: a number
// followed by "," (skipped); 3: a number followed by "-" (the cursor is
// left on it).
int get_option(char **str, int *pint);

// Reads a comma-separated list with ranges "a-b" into ints[1..nints-1] and
// the count into ints[0]; with nints 0 it only counts. Returns where it
// stopped.
char *get_options(const char *str, int nints, int *ints);

// A number with an optional K/M/G/T/P/E suffix (powers of 1024, either
// case); *retptr (when wanted) gets the position after it.
unsigned long long memparse(const char *ptr, char **retptr);

// True when the comma-separated list str holds option as a whole item.
bool parse_option_str(const char *str, const char *option);

// Splits a copy of str into words at white space: an argument vector ending
// in null, or null when memory runs out. *argcp gets the word count when
// argcp is not null. Free it with argv_free.
char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);
