// Reading whole files (or chunks of them) into kernel memory, for the
// module and firmware loaders.
#pragma once

#include <omvek/types.h>

struct file;

// Why a file is read; it does not change the behaviour.
enum kernel_read_file_id : int {
	READING_UNKNOWN = 0,
	READING_FIRMWARE = 1,
	READING_MODULE = 2,
};

// Reads f from offset into *buf (allocated at the file's size when null;
// buf_size is then the largest size accepted). A non-zero offset needs a
// caller buffer and file_size (chunked reads); *file_size gets the size.
// Writers are kept out while it runs. Bytes read, or -EINVAL, -ETXTBSY,
// -EFBIG, -ENOMEM, -EIO (short whole-file read) or the read error; a
// buffer allocated here is freed on failure and *buf reset.
[[nodiscard]] ssize_t kernel_read_file(file *f, loff_t offset, void **buf, size_t buf_size,
				       size_t *file_size, kernel_read_file_id id);
[[nodiscard]] ssize_t kernel_read_file_from_path(const char *path, loff_t offset, void **buf,
						 size_t buf_size, size_t *file_size,
						 kernel_read_file_id id);
// The same with the path resolved from the first task's root directory.
[[nodiscard]] ssize_t kernel_read_file_from_path_initns(const char *path, loff_t offset,
							void **buf, size_t buf_size,
							size_t *file_size, kernel_read_file_id id);
[[nodiscard]] ssize_t kernel_read_file_from_fd(int fd, loff_t offset, void **buf, size_t buf_size,
					       size_t *file_size, kernel_read_file_id id);
