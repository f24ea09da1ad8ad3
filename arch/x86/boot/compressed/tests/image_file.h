// Reading the finished images of the build from the image tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The whole file, or nothing when it cannot be read.
inline std::vector<uint8_t> read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	if (!f)
		return {};
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline uint32_t le32(const std::vector<uint8_t> &d, size_t off)
{
	return d[off] | d[off + 1] << 8 | d[off + 2] << 16 | (uint32_t)d[off + 3] << 24;
}

inline uint16_t le16(const std::vector<uint8_t> &d, size_t off)
{
	return d[off] | d[off + 1] << 8;
}
