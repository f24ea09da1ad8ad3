// The cpio unpacker against an in-memory model of the root: archives of
// the system's cpio, archives written here member by member (hard links,
// devices, checksums, padding between archives), gzip streams cut into
// awkward pieces, and the errors of truncated and corrupt input.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "init/initramfs.cc"
#include <omvek/zlib.h>
#include <omvek/bzlib.h>


namespace {

// --- The model of the root -------------------------------------------------

struct node {
	umode_t mode = 0;
	uid_t uid = 0;
	gid_t gid = 0;
	s64 mtime = -1;
	std::string data;
	std::string target;
	u32 rdev_major = 0, rdev_minor = 0;
};

struct model {
	std::map<std::string, std::shared_ptr<node>> files;
	int open_files = 0;
	long fail_writes_after = -1;	// bytes
	long written = 0;
};

model *fs;

std::string norm(const char *p)
{
	std::string s = p;
	while (s.rfind("./", 0) == 0)
		s = s.substr(2);
	if (s == ".")
		s = "";
	return s;
}

std::shared_ptr<node> find(const char *p)
{
	auto it = fs->files.find(norm(p));
	return it == fs->files.end() ? nullptr : it->second;
}

int m_mkdir(const char *p, umode_t mode)
{
	if (find(p))
		return -EEXIST;
	auto n = std::make_shared<node>();
	n->mode = S_IFDIR | (mode & 07777);
	fs->files[norm(p)] = n;
	return 0;
}

int m_mknod(const char *p, umode_t mode, u32 ma, u32 mi)
{
	if (find(p))
		return -EEXIST;
	auto n = std::make_shared<node>();
	n->mode = mode;
	n->rdev_major = ma;
	n->rdev_minor = mi;
	fs->files[norm(p)] = n;
	return 0;
}

int m_symlink(const char *target, const char *p)
{
	if (find(p))
		return -EEXIST;
	auto n = std::make_shared<node>();
	n->mode = S_IFLNK | 0777;
	n->target = target;
	fs->files[norm(p)] = n;
	return 0;
}

int m_link(const char *old, const char *p)
{
	auto o = find(old);
	if (!o)
		return -ENOENT;
	if (find(p))
		return -EEXIST;
	fs->files[norm(p)] = o;
	return 0;
}

int m_unlink(const char *p)
{
	auto n = find(p);
	if (!n)
		return -ENOENT;
	if (S_ISDIR(n->mode))
		return -EISDIR;
	fs->files.erase(norm(p));
	return 0;
}

int m_rmdir(const char *p)
{
	auto n = find(p);
	if (!n)
		return -ENOENT;
	const std::string prefix = norm(p) + "/";
	for (auto &f : fs->files)
		if (f.first.rfind(prefix, 0) == 0)
			return -ENOTEMPTY;
	fs->files.erase(norm(p));
	return 0;
}

int m_lstat_mode(const char *p, umode_t *mode)
{
	auto n = find(p);
	if (!n)
		return -ENOENT;
	*mode = n->mode;
	return 0;
}

int m_lchown(const char *p, uid_t u, gid_t g)
{
	auto n = find(p);
	if (!n)
		return -ENOENT;
	n->uid = u;
	n->gid = g;
	return 0;
}

int m_chmod(const char *p, umode_t mode)
{
	auto n = find(p);
	if (!n)
		return -ENOENT;
	n->mode = (n->mode & S_IFMT) | (mode & 07777);
	return 0;
}

int m_set_mtime(const char *p, s64 t)
{
	auto n = find(p);
	if (!n)
		return -ENOENT;
	n->mtime = t;
	return 0;
}

void *m_create(const char *p, umode_t mode, bool truncate, int *err)
{
	auto n = find(p);
	if (!n) {
		n = std::make_shared<node>();
		n->mode = S_IFREG | (mode & 07777);
		fs->files[norm(p)] = n;
	} else if (!S_ISREG(n->mode)) {
		*err = -EEXIST;
		return nullptr;
	}
	if (truncate)
		n->data.clear();
	fs->open_files++;
	return new std::shared_ptr<node>(n);
}

long m_write(void *f, const void *buf, unsigned long len, u64 pos)
{
	if (fs->fail_writes_after >= 0 && fs->written + (long)len > fs->fail_writes_after)
		return -ENOSPC;
	fs->written += len;
	auto &n = *(std::shared_ptr<node> *)f;
	if (n->data.size() < pos + len)
		n->data.resize(pos + len);
	memcpy(&n->data[pos], buf, len);
	return (long)len;
}

void m_close(void *f)
{
	fs->open_files--;
	delete (std::shared_ptr<node> *)f;
}

constexpr initramfs_ops model_ops = {
	m_mkdir, m_mknod, m_symlink, m_link, m_unlink, m_rmdir, m_lstat_mode,
	m_lchown, m_chmod, m_set_mtime, m_create, m_write, m_close,
};

// --- Writing archives ---------------------------------------------------------

struct member {
	std::string name;
	u32 mode;
	std::string body;
	u32 ino = 0, nlink = 1, uid = 0, gid = 0, mtime = 0, rdev_major = 0, rdev_minor = 0;
};

std::string hex8(u32 v)
{
	char b[9];
	snprintf(b, sizeof(b), "%08x", v);
	return b;
}

void pad4(std::string &s)
{
	while (s.size() % 4)
		s.push_back('\0');
}

std::string newc(const std::vector<member> &members, bool crc = false, bool trailer = true)
{
	std::string out;
	std::vector<member> all = members;
	if (trailer)
		all.push_back({"TRAILER!!!", 0, ""});
	u32 ino = 100;
	for (const member &m : all) {
		u32 sum = 0;
		for (unsigned char c : m.body)
			sum += c;
		out += crc ? "070702" : "070701";
		for (u32 f : {m.ino ? m.ino : ino++, m.mode, m.uid, m.gid, m.nlink, m.mtime, (u32)m.body.size(),
			      3u, 1u, m.rdev_major, m.rdev_minor, (u32)m.name.size() + 1, crc ? sum : 0u})
			out += hex8(f);
		out += m.name;
		out.push_back('\0');
		pad4(out);
		out += m.body;
		pad4(out);
	}
	return out;
}

std::string gzip(const std::string &in)
{
	z_stream s = {};
	EXPECT_EQ(Z_OK, deflateInit2_(&s, 9, 8, 31, 8, 0, ZLIB_VERSION, sizeof(s)));
	std::string out(in.size() + 1024, '\0');
	s.next_in = (const u8 *)in.data();
	s.avail_in = in.size();
	s.next_out = (u8 *)out.data();
	s.avail_out = out.size();
	EXPECT_EQ(Z_STREAM_END, deflate(&s, Z_FINISH));
	out.resize(s.total_out);
	deflateEnd(&s);
	return out;
}

std::string bzip2(const std::string &in)
{
	std::string src = in;
	unsigned int len = (unsigned int)(in.size() + in.size() / 100 + 1024);
	std::string out(len, '\0');
	EXPECT_EQ(BZ_OK, BZ2_bzBuffToBuffCompress(out.data(), &len, src.data(), (unsigned int)src.size(), 9, 0, 0));
	out.resize(len);
	return out;
}

std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

struct initramfs_unpack : ::testing::Test {
	model m;
	void SetUp() override { fs = &m; }
	void TearDown() override
	{
		EXPECT_EQ(0, m.open_files);
		fs = nullptr;
	}
	const char *unpack(const std::string &a)
	{
		return unpack_to_rootfs(&model_ops, (const u8 *)a.data(), a.size());
	}
};

// A tree with data of every alignment, so that names and bodies end at
// each offset modulo 4.
std::vector<member> sample_tree()
{
	std::vector<member> t = {
		{"dev", S_IFDIR | 0755, "", 0, 2, 0, 0, 1000},
		{"dev/console", S_IFCHR | 0600, "", 0, 1, 0, 0, 0, 5, 1},
		{"root", S_IFDIR | 0700},
		{"bin", S_IFDIR | 0755},
		{"bin/sh", S_IFLNK | 0777, "busybox"},
		{"fifo", S_IFIFO | 0644},
	};
	for (int i = 0; i < 9; i++) {
		member f{"f" + std::string(i, 'x'), S_IFREG | 0640, std::string((size_t)i * 3 + (size_t)i % 4, 'a' + i)};
		f.uid = 10 + i;
		f.gid = 20 + i;
		f.mtime = 1700000000u + i;
		t.push_back(f);
	}
	return t;
}

void expect_tree(const model &m, const std::vector<member> &t)
{
	for (const member &e : t) {
		auto it = m.files.find(e.name);
		ASSERT_NE(m.files.end(), it) << e.name;
		const node &n = *it->second;
		EXPECT_EQ(e.mode, n.mode) << e.name;
		if (S_ISREG(e.mode)) {
			EXPECT_EQ(e.body, n.data) << e.name;
			EXPECT_EQ(e.uid, n.uid) << e.name;
			EXPECT_EQ(e.gid, n.gid) << e.name;
			EXPECT_EQ((s64)e.mtime, n.mtime) << e.name;
		}
		if (S_ISLNK(e.mode)) {
			EXPECT_EQ(e.body, n.target);
		}
		if (S_ISCHR(e.mode)) {
			EXPECT_EQ(e.rdev_major, n.rdev_major);
			EXPECT_EQ(e.rdev_minor, n.rdev_minor);
		}
		if (S_ISDIR(e.mode)) {
			EXPECT_EQ((s64)e.mtime, n.mtime) << e.name;
		}
	}
}

TEST_F(initramfs_unpack, plain_and_crc_archives_of_every_member_type)
{
	for (bool crc : {false, true}) {
		m = model();
		EXPECT_EQ(nullptr, unpack(newc(sample_tree(), crc))) << crc;
		expect_tree(m, sample_tree());
	}
}

TEST_F(initramfs_unpack, gzip_streams_in_pieces_and_archives_after_one_another)
{
	// Several archives back to back: plain, zero padding, gzip, padding,
	// gzip, then plain again; members of later ones replace earlier ones.
	std::vector<member> a = sample_tree();
	// The decompressor hands out 64 KiB at a time: the first member is
	// sized so that the second one's header straddles that boundary.
	std::vector<member> b = {{"pad", S_IFREG | 0600, std::string(65372, 'p')},
				 {"late", S_IFREG | 0600, std::string(200000, 'z')},
				 {"f", S_IFDIR | 0755}};	// a regular file becomes a directory
	std::vector<member> c = {{"bin/sh", S_IFREG | 0755, "#!shell"}};
	std::string all = newc(a) + std::string(512, '\0') + gzip(newc(b)) + std::string(4, '\0') +
			  gzip(newc(c));
	// A plain archive after a compressed one starts 4-byte aligned.
	pad4(all);
	all += newc({{"tail", S_IFREG | 0644, "end"}});
	const char *msg = unpack(all);
	EXPECT_EQ(nullptr, msg) << msg;
	ASSERT_EQ(nullptr, msg);
	EXPECT_EQ(std::string(65372, 'p'), m.files["pad"]->data);
	EXPECT_EQ(std::string(200000, 'z'), m.files["late"]->data);
	EXPECT_TRUE(S_ISDIR(m.files["f"]->mode));
	EXPECT_TRUE(S_ISREG(m.files["bin/sh"]->mode));
	EXPECT_EQ("#!shell", m.files["bin/sh"]->data);
	EXPECT_EQ("end", m.files["tail"]->data);
}

TEST_F(initramfs_unpack, bzip2_streams_in_pieces_and_archives_after_one_another)
{
	// A bzip2 stream whose output crosses the 64 KiB window several times,
	// then a gzip one and a plain archive after it.
	std::vector<member> b = {{"pad", S_IFREG | 0600, std::string(65372, 'p')},
				 {"late", S_IFREG | 0600, std::string(200000, 'z')}};
	std::string all = newc(sample_tree()) + bzip2(newc(b)) + std::string(4, '\0') +
			  gzip(newc({{"bin/sh", S_IFREG | 0755, "#!shell"}}));
	pad4(all);
	all += newc({{"tail", S_IFREG | 0644, "end"}});
	const char *msg = unpack(all);
	ASSERT_EQ(nullptr, msg) << msg;
	EXPECT_EQ(std::string(65372, 'p'), m.files["pad"]->data);
	EXPECT_EQ(std::string(200000, 'z'), m.files["late"]->data);
	EXPECT_EQ("#!shell", m.files["bin/sh"]->data);
	EXPECT_EQ("end", m.files["tail"]->data);
}

TEST_F(initramfs_unpack, hard_links_share_one_file_and_its_data)
{
	// As cpio writes them: the data comes with the last name.
	std::vector<member> t = {
		{"a", S_IFREG | 0644, "", 7, 3},
		{"b", S_IFREG | 0644, "", 7, 3},
		{"c", S_IFREG | 0644, "shared data", 7, 3},
		{"other", S_IFREG | 0644, "x", 8, 1},
	};
	EXPECT_EQ(nullptr, unpack(newc(t)));
	EXPECT_EQ(m.files["a"], m.files["b"]);
	EXPECT_EQ(m.files["a"], m.files["c"]);
	EXPECT_EQ("shared data", m.files["a"]->data);
	EXPECT_NE(m.files["a"], m.files["other"]);
}

TEST_F(initramfs_unpack, archives_of_the_system_cpio)
{
	for (const char *f : {"newc.cpio", "crc.cpio"}) {
		m = model();
		std::string a = read_file(std::string(BINARY_DIR) + "/fixtures/" + f);
		ASSERT_FALSE(a.empty()) << f;
		EXPECT_EQ(nullptr, unpack(a)) << f;
		EXPECT_EQ("intel microcode!!", m.files["kernel/x86/microcode/GenuineIntel.bin"]->data) << f;
		EXPECT_EQ("GenuineIntel.bin", m.files["kernel/x86/microcode/link.bin"]->target) << f;
		EXPECT_TRUE(S_ISREG(m.files["empty"]->mode)) << f;
		EXPECT_TRUE(S_ISDIR(m.files["kernel/x86"]->mode)) << f;
	}
}

TEST_F(initramfs_unpack, bad_input_gives_an_error_and_keeps_earlier_members)
{
	const std::string good = newc({{"first", S_IFREG | 0644, "kept"}}, false, false);
	std::string body_cut = newc({{"big", S_IFREG | 0644, std::string(1000, 'q')}});
	body_cut.resize(300);
	std::string bad_crc = newc({{"x", S_IFREG | 0644, "abc"}}, true);
	bad_crc[112] = 'b';	// the data, right after "x\0"
	std::string bad_hex = newc({{"x", S_IFREG | 0644, "abc"}});
	bad_hex[6 + 8 * 6] = 'g';	// body length field
	std::string no_nul = newc({{"name", S_IFREG | 0644, "abc"}});
	no_nul[110 + 4] = 'X';
	std::string misaligned = newc({{"x", S_IFREG | 0644, "a"}}) + std::string(2, '\0') + newc({{"y", S_IFREG, ""}});
	std::string gz_cut = gzip(newc({{"z", S_IFREG | 0644, std::string(5000, 'r')}}));
	gz_cut.resize(gz_cut.size() / 2);
	std::string bz_cut = bzip2(newc({{"z", S_IFREG | 0644, std::string(5000, 'r')}}));
	bz_cut.resize(bz_cut.size() / 2);
	const struct {
		const char *what;
		std::string input;
		const char *message;
	} cases[] = {
		{"truncated data", body_cut, "truncated archive"},
		{"truncated header", newc({{"y", S_IFREG, "1"}}).substr(0, 60), "truncated archive"},
		{"checksum", bad_crc, "bad data checksum"},
		{"odc format", "070707" + std::string(200, '0'), "incorrect cpio method used: use -H newc option"},
		{"no magic", "0123456789" + std::string(200, '0'), "no cpio magic"},
		{"bad hex", bad_hex, "malformed cpio header"},
		{"name without its zero", no_nul, "malformed archive"},
		{"padding", misaligned, "broken padding"},
		{"gzip cut short", gz_cut, "unexpected end of compressed data"},
		{"bzip2 with a corrupt block", std::string("BZh91AY&SY") + std::string(40, 'x'), "uncompression error"},
		{"bzip2 cut short", bz_cut, "unexpected end of compressed data"},
		{"not configured", std::string("\xfd" "7zXZ") + std::string(40, 'x'),
		 "compression method xz not configured"},
		{"junk", std::string("\x7f" "ELF") + std::string(40, 'x'), "invalid magic at start of compressed archive"},
		{"junk in gzip", gzip(newc({{"j", S_IFREG, "1"}}) + "garbage!"), "junk within compressed archive"},
	};
	for (const auto &c : cases) {
		m = model();
		const char *msg = unpack(good + c.input);
		ASSERT_NE(nullptr, msg) << c.what;
		EXPECT_STREQ(c.message, msg) << c.what;
		ASSERT_TRUE(m.files.count("first")) << c.what;
		EXPECT_EQ("kept", m.files["first"]->data) << c.what;
		EXPECT_EQ(0, m.open_files) << c.what;
	}
}

TEST_F(initramfs_unpack, a_failing_write_stops_with_write_error)
{
	m.fail_writes_after = 100;
	EXPECT_STREQ("write error", unpack(newc({{"big", S_IFREG | 0644, std::string(1000, 'w')}})));
}

TEST_F(initramfs_unpack, names_longer_than_a_path_are_refused)
{
	EXPECT_STREQ("malformed archive: bad name length",
		     unpack(newc({{std::string(5000, 'n'), S_IFREG | 0644, "x"}})));
	EXPECT_STREQ("malformed archive: symbolic link target too long",
		     unpack(newc({{"l", S_IFLNK | 0777, std::string(5000, 't')}})));
}

} // namespace
