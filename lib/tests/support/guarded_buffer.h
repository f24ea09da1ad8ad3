// A test buffer whose last byte sits right before an inaccessible page, so
// that a parser reading one byte too far faults at once instead of reading
// neighbouring heap memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace host {

class guarded_buffer {
public:
	explicit guarded_buffer(size_t size) : size_(size)
	{
		size_t page = (size_t)sysconf(_SC_PAGESIZE);
		map_len_ = ((size + page - 1) / page + 1) * page;
		map_ = (uint8_t *)mmap(nullptr, map_len_, PROT_READ | PROT_WRITE,
				       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (map_ == MAP_FAILED)
			std::abort();
		if (mprotect(map_ + map_len_ - page, page, PROT_NONE))
			std::abort();
		data_ = map_ + map_len_ - page - size;
	}
	guarded_buffer(const void *src, size_t size) : guarded_buffer(size)
	{
		if (size)
			std::memcpy(data_, src, size);
	}
	~guarded_buffer() { munmap(map_, map_len_); }
	guarded_buffer(const guarded_buffer &) = delete;
	guarded_buffer &operator=(const guarded_buffer &) = delete;

	uint8_t *data() { return data_; }
	char *chars() { return (char *)data_; }
	size_t size() const { return size_; }

private:
	size_t size_;
	size_t map_len_;
	uint8_t *map_;
	uint8_t *data_;
};

} // namespace host
