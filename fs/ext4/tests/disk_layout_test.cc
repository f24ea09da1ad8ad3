// Host tests of the on-disk records against volumes that e2fsprogs' mke2fs
// makes at test time: 1 KiB and 4 KiB blocks, with and without 64bit and
// metadata_csum. The superblock, every group descriptor, the bitmaps, the
// inodes of a small tree and its directory blocks are decoded through the
// records and compared with what dumpe2fs and debugfs report, and every
// checksum the volume carries is recomputed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fs/ext4/csum.cc"
#include "fs/ext4/extents.cc"
#include "fs/ext4/hash.cc"

void __ext4_warning_inode(const inode *, const char *, unsigned int, const char *, ...) {}

namespace {

std::string run(const std::string &cmd)
{
	std::string out;
	FILE *f = popen(cmd.c_str(), "r");
	if (!f)
		return out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		out.append(buf, n);
	pclose(f);
	return out;
}

bool have_e2fsprogs()
{
	return system("mke2fs -V >/dev/null 2>&1") == 0 && system("debugfs -V >/dev/null 2>&1") == 0 &&
	       system("dumpe2fs -V >/dev/null 2>&1") == 0;
}

// A number after key in text, or ~0 when absent.
unsigned long long field(const std::string &text, const std::string &key, int base = 10)
{
	size_t p = text.find(key);
	if (p == std::string::npos)
		return ~0ull;
	p += key.size();
	while (p < text.size() && (text[p] == ' ' || text[p] == '\t'))
		p++;
	return strtoull(text.c_str() + p, nullptr, base);
}

// What dumpe2fs says about one group.
struct group_report {
	u32 csum = 0;
	u64 block_bitmap = 0, inode_bitmap = 0, itable = 0;
	u32 block_bitmap_csum = 0, inode_bitmap_csum = 0;
	bool have_bitmap_csums = false;
};

std::vector<group_report> parse_groups(const std::string &dump)
{
	std::vector<group_report> groups;
	size_t pos = 0;
	auto next_group = [&](size_t from) {
		for (size_t p = dump.find("\nGroup ", from); p != std::string::npos; p = dump.find("\nGroup ", p + 1))
			if (isdigit((unsigned char)dump[p + 7]))
				return p;
		return std::string::npos;
	};
	while ((pos = next_group(pos)) != std::string::npos) {
		size_t end = next_group(pos + 1);
		std::string g = dump.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
		group_report r;
		r.csum = (u32)field(g, "csum 0x", 16);
		size_t b = g.find("Block bitmap at");
		r.block_bitmap = field(g, "Block bitmap at");
		r.inode_bitmap = field(g, "Inode bitmap at");
		r.itable = field(g, "Inode table at");
		size_t c = g.find(", csum 0x", b);
		if (c != std::string::npos) {
			r.have_bitmap_csums = true;
			r.block_bitmap_csum = (u32)strtoul(g.c_str() + c + 9, nullptr, 16);
			size_t c2 = g.find(", csum 0x", g.find("Inode bitmap at"));
			r.inode_bitmap_csum = (u32)strtoul(g.c_str() + c2 + 9, nullptr, 16);
		}
		groups.push_back(r);
		pos = pos + 1;
	}
	return groups;
}

struct volume {
	u32 blocksize;
	bool bit64, csum;
	std::string dir, image;
	std::vector<u8> bytes;

	const ext4_disk_super *es() const { return (const ext4_disk_super *)&bytes[1024]; }
	const u8 *block(u64 n) const { return &bytes[n * blocksize]; }
	u32 desc_size() const { return ext4_es_desc_size(es()); }
	const ext4_disk_group_desc *gd(u32 g) const
	{
		u32 per_block = blocksize / desc_size();
		return (const ext4_disk_group_desc *)(block(es()->first_data_block + 1 + g / per_block) +
						      (g % per_block) * desc_size());
	}
	const ext4_disk_inode *raw_inode(u32 ino) const
	{
		u32 g = (ino - 1) / es()->inodes_per_group, i = (ino - 1) % es()->inodes_per_group;
		return (const ext4_disk_inode *)(block(ext4_gd_inode_table(gd(g), desc_size())) +
						 i * ext4_es_inode_size(es()));
	}
};

// Makes the volume with a small tree: a file, a directory with a file of
// many extents' worth of blocks, a fast and a slow symbolic link.
bool make_volume(volume &v)
{
	char tmpl[] = "/tmp/ext4-layout-XXXXXX";
	if (!mkdtemp(tmpl))
		return false;
	v.dir = tmpl;
	v.image = v.dir + "/img";
	std::string tree = v.dir + "/tree";
	std::string slow(200, 'x');
	std::string setup = "mkdir -p " + tree + "/sub " + tree + "/many && printf hello > " + tree +
			    "/hello && head -c 300000 /dev/urandom > " + tree + "/sub/big && ln -s hello " + tree +
			    "/fast && ln -s " + slow + " " + tree + "/slow && for i in $(seq 1 400); do : > " + tree +
			    "/many/name-$i-$((i * 7919)); done";
	if (system(setup.c_str()) != 0)
		return false;
	std::string features = std::string(v.bit64 ? "64bit" : "^64bit") + (v.csum ? ",metadata_csum" : ",^metadata_csum,uninit_bg");
	std::string cmd = "mke2fs -q -F -t ext4 -b " + std::to_string(v.blocksize) + " -O " + features + " -d " +
			  tree + " " + v.image + " 16M >/dev/null 2>&1";
	if (system(cmd.c_str()) != 0)
		return false;
	// e2fsck turns the large directory into a hashed index; 1 means it
	// changed the volume.
	int rc = system(("e2fsck -fyD " + v.image + " >/dev/null 2>&1").c_str());
	if (!WIFEXITED(rc) || WEXITSTATUS(rc) > 1)
		return false;
	std::ifstream in(v.image, std::ios::binary);
	v.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	return v.bytes.size() == 16u << 20;
}

void remove_volume(const volume &v)
{
	if (!v.dir.empty())
		(void)!system(("rm -rf " + v.dir).c_str());
}

// One volume per configuration, made on first use and removed at exit.
struct volume_cache {
	std::map<std::tuple<u32, bool, bool>, volume> made;
	~volume_cache()
	{
		for (auto &[key, v] : made)
			remove_volume(v);
	}
} cache;

class ext4_layout : public ::testing::TestWithParam<std::tuple<u32, bool, bool>> {
protected:
	volume v{};
	void SetUp() override
	{
		if (!have_e2fsprogs())
			GTEST_SKIP() << "e2fsprogs is not installed";
		auto it = cache.made.find(GetParam());
		if (it == cache.made.end()) {
			volume fresh{};
			std::tie(fresh.blocksize, fresh.bit64, fresh.csum) = GetParam();
			ASSERT_TRUE(make_volume(fresh));
			it = cache.made.emplace(GetParam(), fresh).first;
		}
		v = it->second;
	}
};

TEST_P(ext4_layout, superblock_decodes_as_dumpe2fs_reports)
{
	const ext4_disk_super *es = v.es();
	std::string dump = run("dumpe2fs -h " + v.image + " 2>/dev/null");

	EXPECT_EQ(EXT4_SUPER_MAGIC, es->magic);
	EXPECT_EQ(field(dump, "Inode count:"), es->inode_total);
	EXPECT_EQ(field(dump, "Block count:"), ext4_es_blocks_count(es));
	EXPECT_EQ(field(dump, "Free blocks:"), ext4_es_free_blocks_count(es));
	EXPECT_EQ(field(dump, "Free inodes:"), es->free_inodes);
	EXPECT_EQ(field(dump, "First block:"), es->first_data_block);
	EXPECT_EQ(field(dump, "Block size:"), 1024u << es->log_block_size);
	EXPECT_EQ(field(dump, "Blocks per group:"), es->blocks_per_group);
	EXPECT_EQ(field(dump, "Inodes per group:"), es->inodes_per_group);
	EXPECT_EQ(field(dump, "Inode size:"), ext4_es_inode_size(es));
	EXPECT_EQ(field(dump, "First inode:"), es->first_free_inode);
	if (dump.find("Reserved GDT blocks:") != std::string::npos)
		EXPECT_EQ(field(dump, "Reserved GDT blocks:"), es->s_reserved_gdt_blocks);
	else
		EXPECT_EQ(0u, es->s_reserved_gdt_blocks);
	EXPECT_EQ(field(dump, "Journal inode:"), es->journal_inode);
	EXPECT_EQ(field(dump, "Required extra isize:"), es->s_min_extra_isize);
	EXPECT_EQ(field(dump, "Desired extra isize:"), es->s_want_extra_isize);
	EXPECT_EQ(field(dump, "Flex block group size:"), 1ull << es->log_groups_per_flex);
	EXPECT_EQ(v.bit64, ext4_has_incompat(es, EXT4_FEATURE_INCOMPAT_64BIT));
	EXPECT_EQ(v.csum, ext4_es_has_metadata_csum(es));
	EXPECT_EQ(v.bit64 ? field(dump, "Group descriptor size:") : 32u, v.desc_size());
	EXPECT_TRUE(ext4_has_incompat(es, EXT4_FEATURE_INCOMPAT_EXTENTS));
	EXPECT_EQ(0u, es->feature_incompat & ~EXT4_FEATURE_INCOMPAT_SUPP);
	EXPECT_EQ(0u, es->feature_ro_compat & ~EXT4_FEATURE_RO_COMPAT_SUPP);
	EXPECT_NE(std::string::npos, dump.find("Default directory hash:   half_md4"));
	EXPECT_EQ(DX_HASH_HALF_MD4, es->default_hash);
	EXPECT_TRUE(es->misc_flags & (EXT2_FLAGS_SIGNED_HASH | EXT2_FLAGS_UNSIGNED_HASH));
	if (v.csum) {
		EXPECT_EQ(EXT4_CRC32C_CHKSUM, es->checksum_type);
		EXPECT_EQ(field(dump, "Checksum:", 16), es->sb_checksum);
		EXPECT_EQ(es->sb_checksum, ext4_superblock_csum(es));
		// The seed comes from the UUID unless the volume stores one.
		EXPECT_EQ(__crc32c_le(~0u, es->volume_uuid, 16), ext4_volume_csum_seed(es));
	} else {
		EXPECT_TRUE(ext4_has_ro_compat(es, EXT4_FEATURE_RO_COMPAT_GDT_CSUM));
		EXPECT_EQ(0u, ext4_volume_csum_seed(es));
	}
}

TEST_P(ext4_layout, superblock_checksum_catches_any_changed_byte)
{
	if (!v.csum)
		GTEST_SKIP();
	ext4_disk_super copy = *v.es();
	for (u32 off : {0u, 0x38u, 0x68u, 0x200u, 0x3FBu}) {
		((u8 *)&copy)[off] ^= 0x10;
		EXPECT_NE(copy.sb_checksum, ext4_superblock_csum(&copy)) << off;
		((u8 *)&copy)[off] ^= 0x10;
	}
	EXPECT_EQ(copy.sb_checksum, ext4_superblock_csum(&copy));
}

TEST_P(ext4_layout, group_descriptors_and_bitmaps_with_their_checksums)
{
	const ext4_disk_super *es = v.es();
	std::vector<group_report> groups = parse_groups(run("dumpe2fs " + v.image + " 2>/dev/null"));
	u32 count = (ext4_es_blocks_count(es) - es->first_data_block + es->blocks_per_group - 1) / es->blocks_per_group;
	ASSERT_EQ(count, groups.size());
	u32 seed = ext4_volume_csum_seed(es);
	u32 ds = v.desc_size();

	for (u32 g = 0; g < count; g++) {
		const ext4_disk_group_desc *gd = v.gd(g);
		EXPECT_EQ(groups[g].block_bitmap, ext4_gd_block_bitmap(gd, ds)) << g;
		EXPECT_EQ(groups[g].inode_bitmap, ext4_gd_inode_bitmap(gd, ds)) << g;
		EXPECT_EQ(groups[g].itable, ext4_gd_inode_table(gd, ds)) << g;
		EXPECT_EQ(groups[g].csum, gd->gd_checksum) << g;
		EXPECT_EQ(gd->gd_checksum, ext4_group_desc_csum(es, seed, g, gd, ds)) << g;
		EXPECT_LE(ext4_gd_free_inodes(gd, ds), es->inodes_per_group);

		// A changed byte in either half is caught, the checksum field
		// itself is left out.
		u8 copy[64];
		memcpy(copy, gd, ds);
		for (u32 off : {0x10u, ds - 1 == 0x1F ? 0x1Du : ds - 1}) {
			copy[off] ^= 1;
			EXPECT_NE(gd->gd_checksum, ext4_group_desc_csum(es, seed, g, copy, ds)) << g << " " << off;
			copy[off] ^= 1;
		}
		copy[0x1E] ^= 0xff;
		EXPECT_EQ(gd->gd_checksum, ext4_group_desc_csum(es, seed, g, copy, ds)) << g;

		if (!v.csum)
			continue;
		ASSERT_TRUE(groups[g].have_bitmap_csums);
		u32 bb = ext4_chksum(seed, v.block(ext4_gd_block_bitmap(gd, ds)), es->clusters_per_group / 8);
		u32 ib = ext4_chksum(seed, v.block(ext4_gd_inode_bitmap(gd, ds)), es->inodes_per_group / 8);
		u32 stored_bb = gd->gd_block_bitmap_csum_lo | (ds >= 64 ? (u32)gd->gd_block_bitmap_csum_hi << 16 : 0);
		u32 stored_ib = gd->gd_inode_bitmap_csum_lo | (ds >= 64 ? (u32)gd->gd_inode_bitmap_csum_hi << 16 : 0);
		u32 mask = ds >= 64 ? ~0u : 0xffff;
		EXPECT_EQ(groups[g].block_bitmap_csum & mask, stored_bb) << g;
		if (!(gd->gd_flags & EXT4_BG_BLOCK_UNINIT)) {
			EXPECT_EQ(bb & mask, stored_bb) << g;
		}
		if (!(gd->gd_flags & EXT4_BG_INODE_UNINIT)) {
			EXPECT_EQ(ib & mask, stored_ib) << g;
		}
	}
}

// The inodes of the tree, checked field by field against debugfs stat.
TEST_P(ext4_layout, inodes_decode_as_debugfs_reports)
{
	const ext4_disk_super *es = v.es();
	u32 seed = ext4_volume_csum_seed(es);
	u32 isize = ext4_es_inode_size(es);
	const char *const paths[] = {"/", "/hello", "/sub", "/sub/big", "/fast", "/slow", "/lost+found"};

	for (const char *path : paths) {
		std::string stat = run("debugfs -R 'stat " + std::string(path) + "' " + v.image + " 2>/dev/null");
		u32 ino = (u32)field(stat, "Inode:");
		ASSERT_NE(0u, ino) << path;
		const ext4_disk_inode *raw = v.raw_inode(ino);

		EXPECT_EQ(field(stat, "Mode:", 8), raw->i_mode & 07777u) << path;
		EXPECT_EQ(field(stat, "Flags: 0x", 16), raw->i_disk_flags) << path;
		EXPECT_EQ(field(stat, "Generation:"), raw->i_gen_number) << path;
		EXPECT_EQ(field(stat, "Links:"), raw->i_link_count) << path;
		EXPECT_EQ(field(stat, "Size:"), (u64)raw->i_size_high << 32 | raw->i_size_lo) << path;
		EXPECT_EQ(field(stat, "Blockcount:"), (u64)raw->i_block_count_high << 32 | raw->i_block_count_low)
			<< path;
		EXPECT_EQ(field(stat, "Size of extra inode fields:"), raw->extra_isize) << path;
		EXPECT_EQ(field(stat, "ctime: 0x", 16), raw->i_change_time) << path;
		EXPECT_EQ(field(stat, "crtime: 0x", 16), raw->i_create_time) << path;

		if (v.csum) {
			u32 iseed = ext4_inode_csum_seed(seed, ino, raw->i_gen_number);
			u32 c = ext4_inode_csum(iseed, raw, isize);
			u32 stored = raw->i_checksum_low | (u32)raw->i_checksum_high << 16;
			EXPECT_EQ(field(stat, "Inode checksum: 0x", 16), stored) << path;
			EXPECT_EQ(stored, c) << path;
			ext4_disk_inode copy[2];
			memcpy(copy, raw, sizeof(copy[0]));
			copy[0].i_link_count ^= 1;
			EXPECT_NE(stored, ext4_inode_csum(iseed, copy, sizeof(copy[0]))) << path;
		}

		// Extent-mapped inodes carry a root that passes the node check,
		// and its first extent is the one debugfs lists.
		if (!(raw->i_disk_flags & EXT4_EXTENTS_FL))
			continue;
		const extent_tree_header *eh = (const extent_tree_header *)raw->i_block;
		ext4_ext_check_ctx ctx = {v.blocksize, eh->eh_depth, v.csum, 0, nullptr, nullptr};
		EXPECT_EQ(0, ext4_ext_check_node(&ctx, eh, eh->eh_depth, 0, 0).err) << path;
		if (eh->eh_depth == 0 && eh->eh_entries) {
			size_t p = stat.find("EXTENTS:\n");
			ASSERT_NE(std::string::npos, p) << path;
			std::string first = stat.substr(p + 9);
			u64 pblk = strtoull(first.c_str() + first.find("):") + 2, nullptr, 10);
			EXPECT_EQ(pblk, ext4_ext_pblock(EXT_FIRST_EXTENT(eh))) << path;
			const extent_leaf_entry *ex = ext4_ext_binsearch(eh, 0);
			EXPECT_EQ(0u, ex->ee_block) << path;
		}
	}
}

// A directory's first block: the chain of entries names what debugfs ls
// lists, and with metadata_csum its tail checksum holds.
TEST_P(ext4_layout, directory_blocks_and_tails)
{
	const ext4_disk_super *es = v.es();
	u32 seed = ext4_volume_csum_seed(es);
	for (const char *path : {"/", "/sub"}) {
		std::string stat = run("debugfs -R 'stat " + std::string(path) + "' " + v.image + " 2>/dev/null");
		u32 ino = (u32)field(stat, "Inode:");
		const ext4_disk_inode *raw = v.raw_inode(ino);
		const extent_tree_header *eh = (const extent_tree_header *)raw->i_block;
		ASSERT_EQ(0, eh->eh_depth);
		const u8 *blk = v.block(ext4_ext_pblock(EXT_FIRST_EXTENT(eh)));

		std::map<std::string, u32> names;
		u32 usable = v.blocksize - (v.csum ? sizeof(dir_block_tail) : 0);
		u32 off = 0;
		while (off < usable) {
			const dir_entry_record *de = (const dir_entry_record *)(blk + off);
			ASSERT_GE(de->rec_len, ext4_dir_rec_len(de->name_len, false));
			ASSERT_EQ(0, de->rec_len % 4);
			if (de->inode)
				names[std::string(de->name, de->name_len)] = de->inode;
			off += de->rec_len;
		}
		EXPECT_EQ(usable, off) << path;
		EXPECT_EQ(ino, names["."]);
		std::string ls = run("debugfs -R 'ls -l " + std::string(path) + "' " + v.image + " 2>/dev/null");
		for (auto &[name, n] : names)
			EXPECT_NE(std::string::npos, ls.find(" " + name + "\n")) << path << " " << name;

		if (!v.csum)
			continue;
		const dir_block_tail *t = (const dir_block_tail *)(blk + v.blocksize - sizeof(*t));
		EXPECT_EQ(0u, t->det_reserved_zero1);
		EXPECT_EQ(12, t->det_rec_len);
		EXPECT_EQ(0, t->det_reserved_zero2);
		EXPECT_EQ(EXT4_FT_DIR_CSUM, t->det_reserved_ft);
		u32 iseed = ext4_inode_csum_seed(seed, ino, raw->i_gen_number);
		EXPECT_EQ(t->det_checksum, ext4_dirblock_csum(iseed, blk, v.blocksize)) << path;
	}
}

// The hashed index e2fsck built: the root's layout and checksum, and every
// name of every leaf hashing into the range its index entry gives.
TEST_P(ext4_layout, hashed_directory_index)
{
	const ext4_disk_super *es = v.es();
	std::string stat = run("debugfs -R 'stat /many' " + v.image + " 2>/dev/null");
	u32 ino = (u32)field(stat, "Inode:");
	const ext4_disk_inode *raw = v.raw_inode(ino);
	ASSERT_TRUE(raw->i_disk_flags & EXT4_INDEX_FL);
	const extent_tree_header *eh = (const extent_tree_header *)raw->i_block;
	ASSERT_EQ(0, eh->eh_depth);
	auto phys = [&](u32 lblk) {
		const extent_leaf_entry *ex = ext4_ext_binsearch(eh, lblk);
		EXPECT_TRUE(ex && lblk >= ex->ee_block && lblk < ex->ee_block + ext4_ext_get_actual_len(ex));
		return ext4_ext_pblock(ex) + (lblk - ex->ee_block);
	};

	const htree_root_block *root = (const htree_root_block *)v.block(phys(0));
	EXPECT_EQ(ino, root->dot.inode);
	EXPECT_EQ(12, root->dot.rec_len);
	EXPECT_EQ(v.blocksize - 12, root->dotdot.rec_len);
	EXPECT_EQ(2, root->dotdot.name_len);
	EXPECT_EQ(0u, root->info.reserved_zero);
	EXPECT_EQ(8, root->info.info_length);
	EXPECT_EQ(0, root->info.indirect_levels);
	EXPECT_EQ(es->default_hash, root->info.hash_version);

	const htree_countlimit *cl = (const htree_countlimit *)root->entries;
	u32 limit = (v.blocksize - 32 - (v.csum ? sizeof(htree_index_tail) : 0)) / sizeof(htree_index_entry);
	EXPECT_EQ(limit, cl->limit);
	ASSERT_GE(cl->count, 2);
	ASSERT_LE(cl->count, cl->limit);
	u32 seed = ext4_volume_csum_seed(es);
	u32 iseed = ext4_inode_csum_seed(seed, ino, raw->i_gen_number);
	if (v.csum) {
		const htree_index_tail *tail =
			(const htree_index_tail *)((const u8 *)root + 32 + cl->limit * sizeof(htree_index_entry));
		EXPECT_EQ(tail->dt_checksum, ext4_dx_csum(iseed, root, 32, cl->count, tail));
		htree_index_tail changed = *tail;
		changed.dt_reserved = 1;
		EXPECT_NE(tail->dt_checksum, ext4_dx_csum(iseed, root, 32, cl->count, &changed));
	}

	int version = root->info.hash_version + ((es->misc_flags & EXT2_FLAGS_UNSIGNED_HASH) ? 3 : 0);
	unsigned int names = 0;
	for (u32 i = 0; i < cl->count; i++) {
		u32 lo = i ? root->entries[i].hash & ~1u : 0;
		u64 hi = i + 1 < cl->count ? root->entries[i + 1].hash & ~1u : 1ull << 32;
		const u8 *leaf = v.block(phys(root->entries[i].block & 0x0fffffff));
		u32 usable = v.blocksize - (v.csum ? sizeof(dir_block_tail) : 0);
		for (u32 off = 0; off < usable;) {
			const dir_entry_record *de = (const dir_entry_record *)(leaf + off);
			ASSERT_GE(de->rec_len, 12);
			if (de->inode) {
				name_hash_info h{0, 0, version, es->hash_seed};
				ASSERT_EQ(0, ext4fs_dirhash(nullptr, de->name, de->name_len, &h));
				EXPECT_GE(h.hash, lo) << std::string(de->name, de->name_len);
				EXPECT_LT(h.hash, hi) << std::string(de->name, de->name_len);
				names++;
			}
			off += de->rec_len;
		}
		if (v.csum) {
			const dir_block_tail *t = (const dir_block_tail *)(leaf + v.blocksize - sizeof(*t));
			EXPECT_EQ(t->det_checksum, ext4_dirblock_csum(iseed, leaf, v.blocksize));
		}
	}
	EXPECT_EQ(400u, names);
}

INSTANTIATE_TEST_SUITE_P(volumes, ext4_layout,
			 ::testing::Combine(::testing::Values(1024u, 4096u), ::testing::Bool(), ::testing::Bool()),
			 [](const auto &info) {
				 return "b" + std::to_string(std::get<0>(info.param)) +
					(std::get<1>(info.param) ? "_64bit" : "_32bit") +
					(std::get<2>(info.param) ? "_csum" : "_nocsum");
			 });

} // namespace
