// Finding a file in a cpio archive in memory ("newc" and "crc" formats),
// before any file system exists: early microcode loading looks up its
// update files this way.
#pragma once

#include <omvek/types.h>

#define MAX_CPIO_FILE_NAME 18

// A file found in the archive: its data in place, its size, and its name
// after the searched prefix (cut to fit, always terminated).
struct cpio_data {
	void *data;
	size_t size;
	char name[MAX_CPIO_FILE_NAME];
};

// Finds the first regular file whose name begins with path in the archive
// of len bytes at data. *nextoff (when wanted) gets the offset of the
// member after it, from which a further search may continue. All zero when
// nothing is found or the archive is malformed.
cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff);
