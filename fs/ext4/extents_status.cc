// The extent status cache: per inode, an ordered set of non-overlapping
// logical ranges that are written, unwritten, delayed or holes. It answers
// mappings without reading the extent tree, it is the only record of
// delayed-allocation blocks, and a shrinker gives its memory back.
#include "ext4.h"

#include <omvek/bitops.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/ktime.h>
#include <omvek/printk.h>
#include <omvek/ratelimit.h>
#include <omvek/sched.h>
#include <omvek/seq_file.h>
#include <omvek/shrinker.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>

namespace {

constinit kmem_cache *ext4_es_cachep;
constinit kmem_cache *ext4_pending_cachep;

ext4_sb_info *sbi_of(const inode *inode)
{
	return EXT4_SB(inode->sb);
}

bool replaying(const inode *inode)
{
	return sbi_of(inode)->s_mount_state & EXT4_FC_REPLAY;
}

u32 cluster_of(const ext4_sb_info *sbi, u32 lblk)
{
	return lblk >> sbi->cluster_bits;
}

void es_store(extent_status *es, u64 pblk, u32 status)
{
	es->es_phys_status = (pblk & ES_PBLK_MASK) | ((u64)status << ES_SHIFT);
}

// The entry holding lblk, else the first entry after it, else none.
extent_status *__es_tree_search(rbtree_root *root, u32 lblk)
{
	rbtree_node *node = root->rb_node;
	extent_status *es = nullptr;

	while (node) {
		es = rb_entry(node, extent_status, rb_node);
		if (lblk < es->es_start)
			node = node->rb_left;
		else if (lblk > ext4_es_end(es))
			node = node->rb_right;
		else
			return es;
	}
	if (es && lblk < es->es_start)
		return es;
	if (es && lblk > ext4_es_end(es)) {
		node = rb_next(&es->rb_node);
		return node ? rb_entry(node, extent_status, rb_node) : nullptr;
	}
	return nullptr;
}

extent_status *next_es(extent_status *es)
{
	rbtree_node *n = rb_next(&es->rb_node);
	return n ? rb_entry(n, extent_status, rb_node) : nullptr;
}

extent_status *prev_es(extent_status *es)
{
	rbtree_node *n = rb_prev(&es->rb_node);
	return n ? rb_entry(n, extent_status, rb_node) : nullptr;
}

extent_status *first_es(rbtree_root *root)
{
	rbtree_node *n = rb_first(root);
	return n ? rb_entry(n, extent_status, rb_node) : nullptr;
}

// Reclaimable entries make the inode a candidate for the shrinker.
void es_list_add(inode *inode)
{
	ext4_incore_inode *ei = EXT4_I(inode);
	ext4_sb_info *sbi = sbi_of(inode);

	if (!list_empty(&ei->es_lru_link))
		return;
	spin_lock(&sbi->s_es_lock);
	if (list_empty(&ei->es_lru_link)) {
		list_add_tail(&ei->es_lru_link, &sbi->s_es_lru);
		sbi->s_es_lru_count++;
	}
	spin_unlock(&sbi->s_es_lock);
}

void es_list_del(inode *inode)
{
	ext4_incore_inode *ei = EXT4_I(inode);
	ext4_sb_info *sbi = sbi_of(inode);

	spin_lock(&sbi->s_es_lock);
	if (!list_empty(&ei->es_lru_link)) {
		list_del_init(&ei->es_lru_link);
		sbi->s_es_lru_count--;
	}
	spin_unlock(&sbi->s_es_lock);
}

// A record for src: the preallocated one when the caller holds one (it is
// then taken), else a fresh one that may fail.
extent_status *es_alloc(inode *inode, const extent_status *src, extent_status **prealloc)
{
	extent_status *es;
	if (prealloc && *prealloc) {
		es = *prealloc;
		*prealloc = nullptr;
	} else {
		es = (extent_status *)kmem_cache_alloc(ext4_es_cachep, GFP_ATOMIC);
	}
	if (!es)
		return nullptr;
	es->es_start = src->es_start;
	es->es_count = src->es_count;
	es->es_phys_status = src->es_phys_status;

	ext4_incore_inode *ei = EXT4_I(inode);
	ext4_sb_info *sbi = sbi_of(inode);
	if (!ext4_es_is_delayed(es)) {
		if (!ei->es_count_reclaimable++)
			es_list_add(inode);
		percpu_counter_inc(&sbi->es_stats_shk_cnt);
	}
	ei->es_count_all++;
	percpu_counter_inc(&sbi->es_stats_all_cnt);
	return es;
}

void es_free(inode *inode, extent_status *es)
{
	ext4_incore_inode *ei = EXT4_I(inode);
	ext4_sb_info *sbi = sbi_of(inode);

	ei->es_count_all--;
	percpu_counter_dec(&sbi->es_stats_all_cnt);
	if (!ext4_es_is_delayed(es)) {
		if (!--ei->es_count_reclaimable)
			es_list_del(inode);
		percpu_counter_dec(&sbi->es_stats_shk_cnt);
	}
	kmem_cache_free(ext4_es_cachep, es);
}

void es_erase(inode *inode, extent_status *es)
{
	ext4_incore_inode *ei = EXT4_I(inode);
	if (ei->es_last_hit == es)
		ei->es_last_hit = nullptr;
	rb_erase(&es->rb_node, &ei->es_root);
	es_free(inode, es);
}

bool es_can_merge(const extent_status *a, const extent_status *b)
{
	if (ext4_es_type(a) != ext4_es_type(b))
		return false;
	if ((u64)a->es_count + b->es_count > 0xFFFFFFFFull) {
		pr_warn("ES assertion failed when merging extents. The sum of lengths of es1 (%d) and es2 (%d) is bigger than allowed file size (%d)\n",
			(int)a->es_count, (int)b->es_count, (int)0xFFFFFFFFu);
		WARN_ON(1);
		return false;
	}
	if ((u64)a->es_start + a->es_count != b->es_start)
		return false;
	if (ext4_es_is_mapped(a))
		return ext4_es_pblock(a) + a->es_count == ext4_es_pblock(b);
	if (ext4_es_is_hole(a))
		return true;
	return ext4_es_is_delonly(a);
}

// Folds es's successor into es when they can merge; the result.
extent_status *es_try_merge_right(inode *inode, extent_status *es)
{
	extent_status *next = next_es(es);
	if (next && es_can_merge(es, next)) {
		es->es_count += next->es_count;
		if (ext4_es_is_referenced(next))
			es->es_phys_status |= ES_REFERENCED;
		es_erase(inode, next);
	}
	return es;
}

extent_status *es_try_merge_left(inode *inode, extent_status *es)
{
	extent_status *prev = prev_es(es);
	if (prev && es_can_merge(prev, es)) {
		prev->es_count += es->es_count;
		if (ext4_es_is_referenced(es))
			prev->es_phys_status |= ES_REFERENCED;
		es_erase(inode, es);
		return prev;
	}
	return es;
}

int __es_insert_extent(inode *inode, const extent_status *newes, extent_status **prealloc)
{
	ext4_incore_inode *ei = EXT4_I(inode);
	rbtree_node **p = &ei->es_root.rb_node;
	rbtree_node *parent = nullptr;

	while (*p) {
		parent = *p;
		extent_status *es = rb_entry(parent, extent_status, rb_node);
		if (newes->es_start < es->es_start) {
			if (es_can_merge(newes, es)) {
				es->es_start = newes->es_start;
				es->es_count += newes->es_count;
				if (ext4_es_is_mapped(es))
					es_store(es, ext4_es_pblock(newes), ext4_es_status(es));
				ei->es_last_hit = es_try_merge_left(inode, es);
				return 0;
			}
			p = &parent->rb_left;
		} else if (newes->es_start > ext4_es_end(es)) {
			if (es_can_merge(es, newes)) {
				es->es_count += newes->es_count;
				ei->es_last_hit = es_try_merge_right(inode, es);
				return 0;
			}
			p = &parent->rb_right;
		} else {
			WARN_ON(1); // callers remove the range first
			return -EINVAL;
		}
	}
	extent_status *es = es_alloc(inode, newes, prealloc);
	if (!es)
		return -ENOMEM;
	rb_link_node(&es->rb_node, parent, p);
	rb_insert_color(&es->rb_node, &ei->es_root);
	ei->es_last_hit = es;
	return 0;
}

// What a removal gives back: the delayed-only clusters it freed.
struct rsvd_count {
	int ndelonly;
	bool any;
	u32 first_clu, last_clu;	// clusters holding removed delayed-only blocks
	u32 last_counted;
};

void count_rsvd(const ext4_sb_info *sbi, rsvd_count *rc, const extent_status *es, u32 lblk, u32 len)
{
	if (!ext4_es_is_delonly(es))
		return;
	if (!sbi->cluster_bits) {
		rc->ndelonly += len;
		rc->any = true;
		return;
	}
	u32 c0 = cluster_of(sbi, lblk), c1 = cluster_of(sbi, lblk + len - 1);
	u32 n = c1 - c0 + 1;
	if (rc->any && rc->last_counted == c0)
		n--;
	if (!rc->any)
		rc->first_clu = c0;
	rc->ndelonly += n;
	rc->any = true;
	rc->last_counted = c1;
	rc->last_clu = c1;
}

pending_reservation *pr_search(rbtree_root *root, u32 clu, bool at_or_after)
{
	rbtree_node *node = root->rb_node;
	pending_reservation *best = nullptr;
	while (node) {
		pending_reservation *pr = rb_entry(node, pending_reservation, rb_node);
		if (clu < pr->pr_cluster) {
			best = pr;
			node = node->rb_left;
		} else if (clu > pr->pr_cluster) {
			node = node->rb_right;
		} else {
			return pr;
		}
	}
	return at_or_after ? best : nullptr;
}

bool es_tree_scan(rbtree_root *root, bool (*test)(const extent_status *), u32 lblk, u32 end);

// Removes [lblk, end]; with rc, counts the delayed-only clusters it frees.
int __es_remove_extent(inode *inode, u32 lblk, u32 end, rsvd_count *rc, extent_status **prealloc)
{
	ext4_incore_inode *ei = EXT4_I(inode);
	ext4_sb_info *sbi = sbi_of(inode);
	extent_status *es = __es_tree_search(&ei->es_root, lblk);

	if (!es || es->es_start > end)
		return 0;
	ei->es_last_hit = nullptr;

	if (es->es_start < lblk) {
		// The head [start, lblk) stays.
		extent_status orig = *es;
		es->es_count = lblk - es->es_start;
		if (ext4_es_end(&orig) > end) {
			// The range lies inside the entry: its tail becomes a new one.
			extent_status tail;
			tail.es_start = end + 1;
			tail.es_count = ext4_es_end(&orig) - end;
			u64 pblk = ext4_es_is_mapped(&orig) ? ext4_es_pblock(&orig) + (end + 1 - orig.es_start)
							    : ES_PBLK_NONE;
			es_store(&tail, pblk, ext4_es_status(&orig));
			int err = __es_insert_extent(inode, &tail, prealloc);
			if (err && ext4_es_is_delayed(&orig)) {
				// Delayed blocks must not be forgotten: undo, and the
				// caller retries with a record in hand.
				es->es_count = orig.es_count;
				return err;
			}
			// Otherwise a lost tail only loses cached knowledge.
			if (rc)
				count_rsvd(sbi, rc, &orig, lblk, end - lblk + 1);
			goto done;
		}
		if (rc)
			count_rsvd(sbi, rc, &orig, lblk, ext4_es_end(&orig) - lblk + 1);
		es = next_es(es);
	}

	while (es && ext4_es_end(es) <= end) {
		if (rc)
			count_rsvd(sbi, rc, es, es->es_start, es->es_count);
		extent_status *next = next_es(es);
		es_erase(inode, es);
		es = next;
	}
	if (es && es->es_start <= end) {
		u32 cut = end + 1 - es->es_start;
		if (rc)
			count_rsvd(sbi, rc, es, es->es_start, cut);
		es->es_start += cut;
		es->es_count -= cut;
		if (ext4_es_is_mapped(es))
			es_store(es, ext4_es_pblock(es) + cut, ext4_es_status(es));
	}

done:
	if (rc && rc->any && sbi->cluster_bits) {
		// Clusters at the ends that keep delayed-only blocks outside the
		// span stay reserved.
		u32 first = rc->first_clu, last = rc->last_clu;
		bool keep_first = es_tree_scan(&ei->es_root, ext4_es_is_delonly, first << sbi->cluster_bits,
					       ((first + 1) << sbi->cluster_bits) - 1);
		bool keep_last = last != first &&
				 es_tree_scan(&ei->es_root, ext4_es_is_delonly, last << sbi->cluster_bits,
					      ((last + 1) << sbi->cluster_bits) - 1);
		if (keep_first) {
			rc->ndelonly--;
			first++;
		}
		if (keep_last) {
			rc->ndelonly--;
			last--;
		}
		// An allocated cluster holds no reservation any more.
		for (pending_reservation *pr = first <= last ? pr_search(&ei->pending_root, first, true) : nullptr;
		     pr && pr->pr_cluster <= last;) {
			rbtree_node *n = rb_next(&pr->rb_node);
			rb_erase(&pr->rb_node, &ei->pending_root);
			kmem_cache_free(ext4_pending_cachep, pr);
			rc->ndelonly--;
			pr = n ? rb_entry(n, pending_reservation, rb_node) : nullptr;
		}
	}
	return 0;
}

bool es_tree_scan(rbtree_root *root, bool (*test)(const extent_status *), u32 lblk, u32 end)
{
	for (extent_status *es = __es_tree_search(root, lblk); es && es->es_start <= end; es = next_es(es))
		if (test(es))
			return true;
	return false;
}

int __insert_pending(inode *inode, u32 lblk, pending_reservation **prealloc)
{
	ext4_incore_inode *ei = EXT4_I(inode);
	u32 clu = cluster_of(sbi_of(inode), lblk);
	rbtree_node **p = &ei->pending_root.rb_node;
	rbtree_node *parent = nullptr;

	while (*p) {
		parent = *p;
		pending_reservation *pr = rb_entry(parent, pending_reservation, rb_node);
		if (clu < pr->pr_cluster)
			p = &parent->rb_left;
		else if (clu > pr->pr_cluster)
			p = &parent->rb_right;
		else
			return 0;
	}
	pending_reservation *pr = *prealloc;
	if (pr)
		*prealloc = nullptr;
	else
		pr = (pending_reservation *)kmem_cache_alloc(ext4_pending_cachep, GFP_ATOMIC);
	if (!pr)
		return -ENOMEM;
	pr->pr_cluster = clu;
	rb_link_node(&pr->rb_node, parent, p);
	rb_insert_color(&pr->rb_node, &ei->pending_root);
	return 0;
}

void __remove_pending(inode *inode, u32 lblk)
{
	ext4_incore_inode *ei = EXT4_I(inode);
	pending_reservation *pr = pr_search(&ei->pending_root, cluster_of(sbi_of(inode), lblk), false);
	if (pr) {
		rb_erase(&pr->rb_node, &ei->pending_root);
		kmem_cache_free(ext4_pending_cachep, pr);
	}
}

// A written or unwritten [b, e] on a clustered volume: the clusters at its
// ends that still hold delayed-only blocks keep a pending reservation.
int __revise_pending(inode *inode, u32 b, u32 e, pending_reservation **prealloc)
{
	ext4_sb_info *sbi = sbi_of(inode);
	ext4_incore_inode *ei = EXT4_I(inode);
	const u32 size = 1u << sbi->cluster_bits;
	u32 f = b & ~(size - 1), l = e | (size - 1);
	int err = 0;

	auto delonly = [&](u32 from, u32 to) { return es_tree_scan(&ei->es_root, ext4_es_is_delonly, from, to); };
	if (cluster_of(sbi, b) == cluster_of(sbi, e)) {
		if ((f != b && delonly(f, b - 1)) || (l != e && delonly(e + 1, l)))
			err = __insert_pending(inode, f, prealloc);
		else
			__remove_pending(inode, f);
		return err;
	}
	if (f != b && delonly(f, b - 1))
		err = __insert_pending(inode, f, prealloc);
	else
		__remove_pending(inode, f);
	if (err)
		return err;
	if (l != e && delonly(e + 1, l))
		err = __insert_pending(inode, e, prealloc);
	else
		__remove_pending(inode, e);
	return err;
}

// Insertion and delayed-block insertion share this loop: under the write
// lock remove, insert and revise; after a failure preallocate with
// allocations that cannot fail and go again.
void es_insert_loop(inode *inode, u32 lblk, u32 len, u64 pblk, u32 status, bool revise, bool pending)
{
	ext4_incore_inode *ei = EXT4_I(inode);
	extent_status newes;
	newes.es_start = lblk;
	newes.es_count = len;
	es_store(&newes, pblk, status);
	const u32 end = lblk + len - 1;

	extent_status *es1 = nullptr, *es2 = nullptr;
	pending_reservation *pr = nullptr;
	for (;;) {
		int err;
		write_lock(&ei->es_lock);
		err = __es_remove_extent(inode, lblk, end, nullptr, &es1);
		if (!err) {
			err = __es_insert_extent(inode, &newes, &es2);
			if (err == -ENOMEM && !(status & EXTENT_STATUS_DELAYED))
				err = 0; // the range just stays uncached
		}
		if (!err && revise)
			err = __revise_pending(inode, lblk, end, &pr);
		if (!err && pending)
			err = __insert_pending(inode, lblk, &pr);
		write_unlock(&ei->es_lock);
		if (!err)
			break;
		if (!es1)
			es1 = (extent_status *)kmem_cache_alloc(ext4_es_cachep, GFP_KERNEL | __GFP_NOFAIL);
		if (!es2)
			es2 = (extent_status *)kmem_cache_alloc(ext4_es_cachep, GFP_KERNEL | __GFP_NOFAIL);
		if ((revise || pending) && !pr)
			pr = (pending_reservation *)kmem_cache_alloc(ext4_pending_cachep, GFP_KERNEL | __GFP_NOFAIL);
	}
	if (es1)
		kmem_cache_free(ext4_es_cachep, es1);
	if (es2)
		kmem_cache_free(ext4_es_cachep, es2);
	if (pr)
		kmem_cache_free(ext4_pending_cachep, pr);
}

} // namespace

int ext4_init_es(void)
{
	ext4_es_cachep = kmem_cache_create("extent_status", sizeof(extent_status), alignof(extent_status),
					   SLAB_RECLAIM_ACCOUNT, nullptr);
	return ext4_es_cachep ? 0 : -ENOMEM;
}

void ext4_exit_es(void)
{
	kmem_cache_destroy(ext4_es_cachep);
	ext4_es_cachep = nullptr;
}

int ext4_init_pending(void)
{
	ext4_pending_cachep = kmem_cache_create("pending_reservation", sizeof(pending_reservation),
						alignof(pending_reservation), SLAB_RECLAIM_ACCOUNT, nullptr);
	return ext4_pending_cachep ? 0 : -ENOMEM;
}

void ext4_exit_pending(void)
{
	kmem_cache_destroy(ext4_pending_cachep);
	ext4_pending_cachep = nullptr;
}

void ext4_es_init_tree(ext4_incore_inode *ei)
{
	ei->es_root = RB_ROOT;
	ei->es_last_hit = nullptr;
	rwlock_init(&ei->es_lock);
	INIT_LIST_HEAD(&ei->es_lru_link);
	ei->es_count_all = 0;
	ei->es_count_reclaimable = 0;
	ei->es_shrink_cursor = 0;
}

void ext4_init_pending_tree(ext4_incore_inode *ei)
{
	ei->pending_root = RB_ROOT;
}

void ext4_es_insert_extent(inode *inode, u32 lblk, u32 len, u64 pblk, u32 status)
{
	if (replaying(inode) || !len)
		return;
	if ((status & EXTENT_STATUS_DELAYED) && (status & EXTENT_STATUS_WRITTEN)) {
		printk(KERN_WARNING "Inserting extent [%u/%u] as  delayed and written which can potentially  cause data loss.\n",
		       lblk, len);
		WARN_ON(1);
	}
	ext4_sb_info *sbi = sbi_of(inode);
	bool revise = sbi->cluster_bits && (sbi->mount_opts & EXT4_MOUNT_DELALLOC) &&
		      (status & (EXTENT_STATUS_WRITTEN | EXTENT_STATUS_UNWRITTEN));
	es_insert_loop(inode, lblk, len, pblk, status, revise, false);
}

void ext4_es_insert_delayed_block(inode *inode, u32 lblk, bool allocated)
{
	if (replaying(inode))
		return;
	es_insert_loop(inode, lblk, 1, ES_PBLK_NONE, EXTENT_STATUS_DELAYED, false, allocated);
}

void ext4_es_cache_extent(inode *inode, u32 lblk, u32 len, u64 pblk, u32 status)
{
	if (replaying(inode) || !len)
		return;
	ext4_incore_inode *ei = EXT4_I(inode);
	extent_status newes;
	newes.es_start = lblk;
	newes.es_count = len;
	es_store(&newes, pblk, status);

	write_lock(&ei->es_lock);
	extent_status *es = __es_tree_search(&ei->es_root, lblk);
	if (!es || es->es_start > lblk + len - 1)
		(void)__es_insert_extent(inode, &newes, nullptr);
	write_unlock(&ei->es_lock);
}

void ext4_es_remove_extent(inode *inode, u32 lblk, u32 len)
{
	if (replaying(inode) || !len)
		return;
	ext4_incore_inode *ei = EXT4_I(inode);
	ext4_sb_info *sbi = sbi_of(inode);
	const u32 end = lblk + len - 1;
	const bool count = sbi->mount_opts & EXT4_MOUNT_DELALLOC;
	extent_status *es = nullptr;
	rsvd_count rc;
	int err;

	do {
		rc = {};
		write_lock(&ei->es_lock);
		err = __es_remove_extent(inode, lblk, end, count ? &rc : nullptr, &es);
		write_unlock(&ei->es_lock);
		if (err == -ENOMEM && !es)
			es = (extent_status *)kmem_cache_alloc(ext4_es_cachep, GFP_KERNEL | __GFP_NOFAIL);
	} while (err);
	if (es)
		kmem_cache_free(ext4_es_cachep, es);
	if (count && rc.ndelonly > 0)
		ext4_da_release_space(inode, rc.ndelonly);
}

int ext4_es_lookup_extent(inode *inode, u32 lblk, u32 *next_lblk, extent_status *es)
{
	if (replaying(inode))
		return 0;
	ext4_incore_inode *ei = EXT4_I(inode);
	ext4_sb_info *sbi = sbi_of(inode);
	int found = 0;

	read_lock(&ei->es_lock);
	extent_status *hit = ei->es_last_hit;
	if (!hit || lblk < hit->es_start || lblk > ext4_es_end(hit)) {
		hit = __es_tree_search(&ei->es_root, lblk);
		if (hit && lblk < hit->es_start)
			hit = nullptr;
	}
	if (hit) {
		found = 1;
		// Concurrent readers may set the bit together: it only ever goes
		// from clear to set here.
		__atomic_or_fetch(&hit->es_phys_status, ES_REFERENCED, __ATOMIC_RELAXED);
		*es = *hit;
		if (next_lblk) {
			extent_status *n = next_es(hit);
			*next_lblk = n ? n->es_start : 0;
		}
		percpu_counter_inc(&sbi->es_stats_cache_hits);
	} else {
		percpu_counter_inc(&sbi->es_stats_cache_misses);
	}
	read_unlock(&ei->es_lock);
	return found;
}

void ext4_es_find_extent_range(inode *inode, bool (*test)(const extent_status *), u32 lblk, u32 end,
			       extent_status *es)
{
	es->es_start = es->es_count = 0;
	es->es_phys_status = 0;
	if (replaying(inode))
		return;
	ext4_incore_inode *ei = EXT4_I(inode);

	read_lock(&ei->es_lock);
	extent_status *cur = ei->es_last_hit;
	if (!cur || lblk < cur->es_start || lblk > ext4_es_end(cur))
		cur = __es_tree_search(&ei->es_root, lblk);
	for (; cur && cur->es_start <= end; cur = next_es(cur)) {
		if (test(cur)) {
			*es = *cur;
			ei->es_last_hit = cur;
			break;
		}
	}
	read_unlock(&ei->es_lock);
}

bool ext4_es_scan_range(inode *inode, bool (*test)(const extent_status *), u32 lblk, u32 end)
{
	if (replaying(inode))
		return false;
	ext4_incore_inode *ei = EXT4_I(inode);
	read_lock(&ei->es_lock);
	bool r = es_tree_scan(&ei->es_root, test, lblk, end);
	read_unlock(&ei->es_lock);
	return r;
}

bool ext4_es_scan_clu(inode *inode, bool (*test)(const extent_status *), u32 lblk)
{
	ext4_sb_info *sbi = sbi_of(inode);
	u32 first = lblk & ~((1u << sbi->cluster_bits) - 1);
	return ext4_es_scan_range(inode, test, first, first + (1u << sbi->cluster_bits) - 1);
}

unsigned int ext4_es_delayed_clu(inode *inode, u32 lblk, u32 len)
{
	if (!len)
		return 0;
	ext4_incore_inode *ei = EXT4_I(inode);
	ext4_sb_info *sbi = sbi_of(inode);
	const u32 end = lblk + len - 1;
	unsigned int n = 0;
	bool any = false;
	u32 last_counted = 0;

	read_lock(&ei->es_lock);
	for (extent_status *es = __es_tree_search(&ei->es_root, lblk); es && es->es_start <= end; es = next_es(es)) {
		if (!ext4_es_is_delonly(es))
			continue;
		u32 c0 = cluster_of(sbi, es->es_start > lblk ? es->es_start : lblk);
		u32 c1 = cluster_of(sbi, ext4_es_end(es) < end ? ext4_es_end(es) : end);
		n += c1 - c0 + 1;
		if (any && c0 == last_counted)
			n--;
		any = true;
		last_counted = c1;
	}
	read_unlock(&ei->es_lock);
	return n;
}

bool ext4_is_pending(inode *inode, u32 lblk)
{
	ext4_incore_inode *ei = EXT4_I(inode);
	read_lock(&ei->es_lock);
	bool r = pr_search(&ei->pending_root, cluster_of(sbi_of(inode), lblk), false);
	read_unlock(&ei->es_lock);
	return r;
}

void ext4_remove_pending(inode *inode, u32 lblk)
{
	ext4_incore_inode *ei = EXT4_I(inode);
	write_lock(&ei->es_lock);
	__remove_pending(inode, lblk);
	write_unlock(&ei->es_lock);
}

void ext4_clear_inode_es(inode *inode)
{
	ext4_incore_inode *ei = EXT4_I(inode);

	write_lock(&ei->es_lock);
	for (extent_status *es = first_es(&ei->es_root); es;) {
		extent_status *next = next_es(es);
		if (!ext4_es_is_delayed(es))
			es_erase(inode, es);
		es = next;
	}
	ei->es_last_hit = nullptr;
	clear_bit(EXT4_STATE_EXT_PRECACHE, &ei->i_state_flags);
	write_unlock(&ei->es_lock);
}

// --- Shrinker ---------------------------------------------------------

namespace {

DEFINE_RATELIMIT_STATE(es_precached_rs, 5 * 100, 10);

// Visits entries of [cursor side] from es up to end, spending the budget;
// true when it ran out of entries before the budget.
bool es_do_reclaim(inode *inode, u32 end, int *budget, int *freed)
{
	ext4_incore_inode *ei = EXT4_I(inode);
	extent_status *es = __es_tree_search(&ei->es_root, ei->es_shrink_cursor);

	while (es) {
		if (es->es_start > end) {
			ei->es_shrink_cursor = end + 1;
			return false;
		}
		(*budget)--;
		extent_status *next = next_es(es);
		if (!ext4_es_is_delayed(es)) {
			if (ext4_es_is_referenced(es)) {
				es->es_phys_status &= ~ES_REFERENCED;
			} else {
				es_erase(inode, es);
				(*freed)++;
			}
		}
		es = next;
		if (*budget <= 0) {
			ei->es_shrink_cursor = es ? es->es_start : 0;
			return false;
		}
	}
	ei->es_shrink_cursor = 0;
	return true;
}

int es_reclaim_extents(inode *inode, int *budget)
{
	ext4_incore_inode *ei = EXT4_I(inode);
	int freed = 0;

	if (!ei->es_count_reclaimable)
		return 0;
	if (test_bit(EXT4_STATE_EXT_PRECACHE, &ei->i_state_flags) && __ratelimit(&es_precached_rs))
		printk(KERN_WARNING "EXT4-fs warning (device %s): %s: forced shrink of precached extents\n",
		       inode->sb->s_ident, __func__);

	u32 start = ei->es_shrink_cursor;
	if (es_do_reclaim(inode, 0xFFFFFFFFu, budget, &freed) && start != 0 && *budget > 0) {
		ei->es_shrink_cursor = 0;
		es_do_reclaim(inode, start - 1, budget, &freed);
	}
	ei->es_last_hit = nullptr;
	return freed;
}

unsigned long __es_shrink(ext4_sb_info *sbi, int nr_to_scan)
{
	u64 start_time = ktime_get_ns();
	int nr_shrunk = 0, skipped = 0;
	bool first_pass = true;

	for (;;) {
		spin_lock(&sbi->s_es_lock);
		for (u32 visits = sbi->s_es_lru_count; visits && nr_to_scan > 0 && !list_empty(&sbi->s_es_lru);
		     visits--) {
			ext4_incore_inode *ei = list_first_entry(&sbi->s_es_lru, ext4_incore_inode, es_lru_link);
			list_move_tail(&ei->es_lru_link, &sbi->s_es_lru);
			if (first_pass && test_bit(EXT4_STATE_EXT_PRECACHE, &ei->i_state_flags)) {
				skipped++;
				continue;
			}
			if (!write_trylock(&ei->es_lock)) {
				skipped++;
				continue;
			}
			// The inode may drop off the list while it is reclaimed.
			spin_unlock(&sbi->s_es_lock);
			nr_shrunk += es_reclaim_extents(&ei->vfs_inode, &nr_to_scan);
			write_unlock(&ei->es_lock);
			spin_lock(&sbi->s_es_lock);
		}
		spin_unlock(&sbi->s_es_lock);
		if (nr_shrunk || !skipped || !first_pass || nr_to_scan <= 0)
			break;
		first_pass = false;
	}

	u64 scan_time = ktime_get_ns() - start_time;
	sbi->es_stats_scan_time = sbi->es_stats_scan_time ? (scan_time + sbi->es_stats_scan_time * 3) / 4 : scan_time;
	if (scan_time > sbi->es_stats_max_scan_time)
		sbi->es_stats_max_scan_time = scan_time;
	sbi->es_stats_shrunk = sbi->es_stats_shrunk ? (nr_shrunk + sbi->es_stats_shrunk * 3) / 4 : nr_shrunk;
	return nr_shrunk;
}

ext4_sb_info *shrinker_sbi(sb_shrinker *shrink)
{
	return container_of(shrink, ext4_sb_info, s_es_shrinker);
}

} // namespace

unsigned long ext4_es_count(sb_shrinker *shrink, shrink_request *sc)
{
	s64 n = percpu_counter_read(&shrinker_sbi(shrink)->es_stats_shk_cnt);
	return n > 0 ? (unsigned long)n : 0;
}

unsigned long ext4_es_scan(sb_shrinker *shrink, shrink_request *sc)
{
	ext4_sb_info *sbi = shrinker_sbi(shrink);
	int nr_to_scan = (int)sc->to_scan;
	if (!nr_to_scan)
		return 0;
	unsigned long freed = __es_shrink(sbi, nr_to_scan);
	sc->scanned = sc->to_scan;
	return freed;
}

// Sets up the volume's shrinker list and counters and fills its shrinker
// record ("ext4-es:<device>", seek cost 2); 0 or -ENOMEM. Reclaim reaches
// the record through the shrinker registry.
int ext4_es_register_shrinker(ext4_sb_info *sbi)
{
	INIT_LIST_HEAD(&sbi->s_es_lru);
	spin_lock_init(&sbi->s_es_lock);
	sbi->s_es_lru_count = 0;
	sbi->es_stats_scan_time = sbi->es_stats_max_scan_time = 0;
	sbi->es_stats_shrunk = 0;
	int err = percpu_counter_init(&sbi->es_stats_cache_hits, 0, GFP_KERNEL);
	if (err)
		return err;
	err = percpu_counter_init(&sbi->es_stats_cache_misses, 0, GFP_KERNEL);
	if (err)
		goto err_hits;
	err = percpu_counter_init(&sbi->es_stats_all_cnt, 0, GFP_KERNEL);
	if (err)
		goto err_misses;
	err = percpu_counter_init(&sbi->es_stats_shk_cnt, 0, GFP_KERNEL);
	if (err)
		goto err_all;

	sbi->s_es_shrinker.count_objects = ext4_es_count;
	sbi->s_es_shrinker.scan_objects = ext4_es_scan;
	sbi->s_es_shrinker.seeks = 2;
	sbi->s_es_shrinker.private_data = sbi->vfs_sb;
	snprintf(sbi->s_es_shrinker.name, sizeof(sbi->s_es_shrinker.name), "ext4-es:%s",
		 sbi->vfs_sb ? sbi->vfs_sb->s_ident : "");
	sbi->s_es_shrinker.registered = true;
	return 0;

err_all:
	percpu_counter_destroy(&sbi->es_stats_all_cnt);
err_misses:
	percpu_counter_destroy(&sbi->es_stats_cache_misses);
err_hits:
	percpu_counter_destroy(&sbi->es_stats_cache_hits);
	return -ENOMEM;
}

void ext4_es_unregister_shrinker(ext4_sb_info *sbi)
{
	sbi->s_es_shrinker.registered = false;
	percpu_counter_destroy(&sbi->es_stats_cache_hits);
	percpu_counter_destroy(&sbi->es_stats_cache_misses);
	percpu_counter_destroy(&sbi->es_stats_all_cnt);
	percpu_counter_destroy(&sbi->es_stats_shk_cnt);
}

int ext4_seq_es_shrinker_info_show(seq_file *seq, void *v)
{
	ext4_sb_info *sbi = EXT4_SB(static_cast<superblock *>(seq->private_data));
	ext4_incore_inode *max = nullptr;
	int inode_cnt = 0;

	if (v != SEQ_START_TOKEN)
		return 0;
	spin_lock(&sbi->s_es_lock);
	ext4_incore_inode *ei;
	list_for_each_entry(ei, &sbi->s_es_lru, es_lru_link) {
		inode_cnt++;
		if (!max || ei->es_count_all > max->es_count_all)
			max = ei;
	}
	unsigned long max_ino = max ? max->vfs_inode.ino : 0;
	u32 max_all = max ? max->es_count_all : 0, max_rec = max ? max->es_count_reclaimable : 0;
	spin_unlock(&sbi->s_es_lock);

	seq_printf(seq, "stats:\n  %lld objects\n  %lld reclaimable objects\n",
		   percpu_counter_sum_positive(&sbi->es_stats_all_cnt),
		   percpu_counter_sum_positive(&sbi->es_stats_shk_cnt));
	seq_printf(seq, "  %lld/%lld cache hits/misses\n", percpu_counter_sum_positive(&sbi->es_stats_cache_hits),
		   percpu_counter_sum_positive(&sbi->es_stats_cache_misses));
	if (inode_cnt)
		seq_printf(seq, "  %d inodes on list\n", inode_cnt);
	seq_printf(seq, "average:\n  %llu us scan time\n", sbi->es_stats_scan_time / 1000);
	seq_printf(seq, "  %lu shrunk objects\n", sbi->es_stats_shrunk);
	if (inode_cnt)
		seq_printf(seq, "maximum:\n  %lu inode (%u objects, %u reclaimable)\n  %llu us max scan time\n",
			   max_ino, max_all, max_rec, sbi->es_stats_max_scan_time / 1000);
	return 0;
}
