// The bootcrate packer: joins the setup sectors and the 32-bit part into
// the boot image.
//
//   bootcrate_build <setup.bin> <code32.bin> <image>
//       Checks the setup (exactly the boot sector and 31 setup sectors with
//       "HdrS" and the 0xaa55 flag), writes the setup-sector count and the
//       32-bit size into its header, checks that the header's payload,
//       hand-over and kernel-information offsets point where they should
//       in the 32-bit part, and writes the image.
//
//   bootcrate_build --stub-setup <zoffset.h> <setup.bin>
//       Writes setup sectors that hold only the setup header (from the
//       numbers in zoffset.h) and a halting real-mode entry: an image for
//       loaders that enter the 32-bit part directly, while no setup program
//       is built.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr size_t setup_sects = 0x1f;
constexpr size_t setup_size = (setup_sects + 1) * 512;

[[noreturn]] void die(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fprintf(stderr, "bootcrate_build: ");
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
	exit(1);
}

std::vector<uint8_t> read_file(const char *path)
{
	std::vector<uint8_t> data;
	FILE *fp = fopen(path, "rb");
	if (!fp)
		die("%s: %s", path, strerror(errno));
	uint8_t buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
		data.insert(data.end(), buf, buf + n);
	if (ferror(fp))
		die("%s: read error", path);
	fclose(fp);
	return data;
}

void write_file(const char *path, const std::vector<uint8_t> &data)
{
	FILE *fp = fopen(path, "wb");
	if (!fp || fwrite(data.data(), 1, data.size(), fp) != data.size() || fclose(fp)) {
		remove(path);
		die("%s: cannot write", path);
	}
}

uint32_t get32(const std::vector<uint8_t> &d, size_t off)
{
	if (off + 4 > d.size())
		die("read past the end at 0x%zx", off);
	return d[off] | d[off + 1] << 8 | d[off + 2] << 16 | (uint32_t)d[off + 3] << 24;
}

uint16_t get16(const std::vector<uint8_t> &d, size_t off)
{
	return d[off] | d[off + 1] << 8;
}

void put32(std::vector<uint8_t> &d, size_t off, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		d[off + i] = (v >> (8 * i)) & 0xff;
}

void put16(std::vector<uint8_t> &d, size_t off, uint16_t v)
{
	d[off] = v & 0xff;
	d[off + 1] = v >> 8;
}

// The PE/COFF header in the boot sector is assembled from the 32-bit
// part's layout; it must describe the image this packer writes: the file
// ends exactly with the last section, whose memory ends the image, and the
// entry point lies in the code.
void check_pe_header(const std::vector<uint8_t> &setup, size_t code_size)
{
	// Header-only setup sectors (--stub-setup) make no EFI application.
	if (memcmp(&setup[0], "MZ", 2))
		return;
	uint32_t pe = get32(setup, 0x3c);
	if (pe + 24 > setup.size() || memcmp(&setup[pe], "PE\0\0", 4))
		die("setup: no PE header at 0x%x", pe);
	uint16_t nsect = get16(setup, pe + 6);
	uint16_t opt_size = get16(setup, pe + 20);
	size_t opt = pe + 24;
	size_t table = opt + opt_size;
	if (!nsect || table + 40 * nsect > 512)
		die("setup: PE section table does not fit the boot sector");
	uint32_t entry = get32(setup, opt + 16);
	uint32_t size_of_image = get32(setup, opt + 56);
	size_t last = table + 40 * (nsect - 1);
	uint32_t text_va = 0, text_end = 0;
	for (int i = 0; i < nsect; i++) {
		size_t o = table + 40 * i;
		if (!memcmp(&setup[o], ".text", 6)) {
			text_va = get32(setup, o + 12);
			text_end = text_va + get32(setup, o + 8);
		}
	}
	uint64_t file_end = (uint64_t)get32(setup, last + 20) + get32(setup, last + 16);
	uint64_t mem_end = (uint64_t)get32(setup, last + 12) + get32(setup, last + 8);
	if (file_end != setup_size + code_size)
		die("PE sections end at 0x%llx in the file, the image is 0x%zx bytes",
		    (unsigned long long)file_end, setup_size + code_size);
	if (mem_end != size_of_image)
		die("PE size of image 0x%x, the last section ends at 0x%llx", size_of_image,
		    (unsigned long long)mem_end);
	if (text_va != setup_size || entry < text_va || entry >= text_end)
		die("PE entry point 0x%x outside .text [0x%x, 0x%x)", entry, text_va, text_end);
}

int pack(const char *setup_path, const char *code_path, const char *out_path)
{
	std::vector<uint8_t> setup = read_file(setup_path);
	std::vector<uint8_t> code = read_file(code_path);

	if (setup.size() != setup_size)
		die("%s is %zu bytes; the setup must be exactly 0x%zx (boot sector and %zu setup sectors)",
		    setup_path, setup.size(), setup_size, setup_sects);
	if (get16(setup, 0x1fe) != 0xaa55)
		die("%s: boot-sector flag 0xaa55 missing", setup_path);
	if (memcmp(&setup[0x202], "HdrS", 4))
		die("%s: setup-header magic \"HdrS\" missing", setup_path);
	if (code.empty())
		die("%s is empty", code_path);

	// Loaders read whole 16-byte units.
	code.resize((code.size() + 15) & ~(size_t)15, 0);
	uint64_t syssize = code.size() / 16;
	if (syssize > 0xffffffffULL)
		die("%s is too large", code_path);

	setup[0x1f1] = setup_sects;
	put32(setup, 0x1f4, (uint32_t)syssize);

	uint32_t payload_offset = get32(setup, 0x248);
	uint32_t payload_length = get32(setup, 0x24c);
	uint32_t handover = get32(setup, 0x264);
	uint32_t kernel_info = get32(setup, 0x268);
	static const uint8_t xz_magic[6] = { 0xfd, '7', 'z', 'X', 'Z', 0 };
	if ((uint64_t)payload_offset + payload_length > code.size() || payload_length < 6 ||
	    memcmp(&code[payload_offset], xz_magic, 6))
		die("payload offset 0x%x and length 0x%x do not name the XZ stream of %s",
		    payload_offset, payload_length, code_path);
	if (handover >= code.size())
		die("hand-over offset 0x%x lies outside %s", handover, code_path);
	if ((uint64_t)kernel_info + 16 > code.size() || memcmp(&code[kernel_info], "LToP", 4))
		die("kernel-information offset 0x%x does not name the \"LToP\" block of %s",
		    kernel_info, code_path);

	check_pe_header(setup, code.size());

	std::vector<uint8_t> image = setup;
	image.insert(image.end(), code.begin(), code.end());
	write_file(out_path, image);
	return 0;
}

std::map<std::string, uint32_t> read_defines(const char *path)
{
	std::map<std::string, uint32_t> m;
	FILE *fp = fopen(path, "r");
	if (!fp)
		die("%s: %s", path, strerror(errno));
	char line[512], name[128];
	unsigned long long value;
	while (fgets(line, sizeof(line), fp))
		if (sscanf(line, "#define %127s %lli", name, &value) == 2)
			m[name] = (uint32_t)value;
	fclose(fp);
	return m;
}

int stub_setup(const char *zoffset_path, const char *out_path)
{
	std::map<std::string, uint32_t> zo = read_defines(zoffset_path);
	auto need = [&](const char *name) {
		auto it = zo.find(name);
		if (it == zo.end())
			die("%s: %s missing", zoffset_path, name);
		return it->second;
	};

	std::vector<uint8_t> s(setup_size, 0);
	s[0x1f1] = setup_sects;
	put16(s, 0x1f2, 1);                        // root read-only
	put32(s, 0x1f4, need("ZO_SYSSIZE"));
	put16(s, 0x1fa, 0xffff);                   // normal text mode
	put16(s, 0x1fe, 0xaa55);
	s[0x200] = 0xeb;                           // jmp short 0x26c
	s[0x201] = 0x26c - 0x202;
	memcpy(&s[0x202], "HdrS", 4);
	put16(s, 0x206, 0x020f);
	put16(s, 0x20c, 0x1000);
	s[0x211] = 1;                              // loaded high
	put16(s, 0x212, 0x8000);
	put32(s, 0x214, 0x100000);
	put16(s, 0x224, 0x5080);
	put32(s, 0x22c, 0x7fffffff);
	put32(s, 0x230, 0x100000);
	s[0x234] = 1;                              // relocatable
	s[0x235] = 13;
	put16(s, 0x236, 0x4);                      // 32-bit EFI hand-over entry
	put32(s, 0x238, 0x7ff);
	put32(s, 0x248, need("ZO_PAYLOAD_OFFSET"));
	put32(s, 0x24c, need("ZO_PAYLOAD_LENGTH"));
	put32(s, 0x258, 0x1000000);
	put32(s, 0x260, need("ZO_INIT_SIZE"));
	put32(s, 0x264, need("ZO_HANDOVER_OFFSET"));
	put32(s, 0x268, need("ZO_KERNEL_INFO_OFFSET"));
	// Real-mode entry: cli; hlt; jmp back to the hlt.
	s[0x26c] = 0xfa;
	s[0x26d] = 0xf4;
	s[0x26e] = 0xeb;
	s[0x26f] = 0xfd;
	write_file(out_path, s);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 4 && !strcmp(argv[1], "--stub-setup"))
		return stub_setup(argv[2], argv[3]);
	if (argc == 4)
		return pack(argv[1], argv[2], argv[3]);
	fprintf(stderr, "usage: bootcrate_build <setup.bin> <code32.bin> <image>\n"
			"       bootcrate_build --stub-setup <zoffset.h> <setup.bin>\n");
	return 2;
}
