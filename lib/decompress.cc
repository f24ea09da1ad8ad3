// Choosing a decompressor by the magic bytes at the start of a stream.
#include <omvek/decompress.h>
#include <omvek/kernel.h>
#include <omvek/string.h>

namespace {

struct compress_format {
	u8 magic[2];
	const char *name;
	decompress_fn decompressor;
};

constexpr compress_format compressed_formats[] = {
	{{0x1f, 0x8b}, "gzip", gunzip},
	{{0x1f, 0x9e}, "gzip", gunzip},
	{{'B', 'Z'}, "bzip2", bunzip2},
	{{0x5d, 0x00}, "lzma", nullptr},
	{{0xfd, 0x37}, "xz", nullptr},
	{{0x89, 0x4c}, "lzo", nullptr},
	{{0x02, 0x21}, "lz4", nullptr},
	{{0x28, 0xb5}, "zstd", nullptr},
};

} // namespace

decompress_fn decompress_method(const u8 *in, unsigned long len, const char **name)
{
	if (name)
		*name = nullptr;
	if (len < 2)
		return nullptr;
	for (const compress_format &cf : compressed_formats) {
		if (in[0] == cf.magic[0] && in[1] == cf.magic[1]) {
			if (name)
				*name = cf.name;
			return cf.decompressor;
		}
	}
	return nullptr;
}
