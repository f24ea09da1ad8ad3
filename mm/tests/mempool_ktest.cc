// Memory pools: the reserve handed out when the allocator fails, waiting for
// a returned element, refilling before giving back, resizing, and the ready
// callbacks for slab, kmalloc and page elements.
#include <omvek/ktest.h>
#include <omvek/delay.h>
#include <omvek/errno.h>
#include <omvek/jiffies.h>
#include <omvek/kthread.h>
#include <omvek/mempool.h>
#include <omvek/mm.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/string.h>

namespace {

// An allocator that can be told to fail, and that records what it was asked.
struct counting_source {
	bool failing = false;
	int fail_after = -1;	// fail from this many successful allocations on
	int allocs = 0, frees = 0;
	gfp_t gfps[8] = {};
	int calls = 0;
};

void *source_alloc(gfp_t gfp, void *data)
{
	auto *s = (counting_source *)data;
	if (s->calls < 8)
		s->gfps[s->calls] = gfp;
	s->calls++;
	if (s->failing || (s->fail_after >= 0 && s->allocs >= s->fail_after))
		return nullptr;
	void *p = kmalloc(32, GFP_ATOMIC);
	if (p)
		s->allocs++;
	return p;
}

void source_free(void *element, void *data)
{
	((counting_source *)data)->frees++;
	kfree(element);
}

// Takes down a pool and whatever the case still holds when it ends.
struct pool_fixture {
	counting_source src;
	mempool_t *pool = nullptr;
	void *held[8] = {};
	int nheld = 0;
	explicit pool_fixture(int min_nr) { pool = mempool_create(min_nr, source_alloc, source_free, &src); }
	void hold(void *p) { if (p && nheld < 8) held[nheld++] = p; }
	~pool_fixture()
	{
		for (int i = 0; i < nheld; i++)
			mempool_free(held[i], pool);
		mempool_destroy(pool);
	}
};

void tc_reserve_serves_non_sleeping_callers(ktest *t)
{
	pool_fixture f(2);
	KASSERT_TRUE(t, f.pool != nullptr);
	KEXPECT_EQ(t, f.pool->curr_nr, 2);
	KEXPECT_EQ(t, f.src.allocs, 2);
	f.src.failing = true;
	static constexpr gfp_t non_sleeping[] = {GFP_ATOMIC, GFP_NOWAIT};
	for (gfp_t gfp : non_sleeping) {
		void *a = mempool_alloc(f.pool, gfp);
		void *b = mempool_alloc(f.pool, gfp);
		KEXPECT_TRUE(t, a && b && a != b);
		KEXPECT_TRUE(t, mempool_alloc(f.pool, gfp) == nullptr);
		KEXPECT_EQ(t, f.pool->curr_nr, 0);
		// Back into the reserve, not to the allocator.
		mempool_free(a, f.pool);
		mempool_free(b, f.pool);
		KEXPECT_EQ(t, f.pool->curr_nr, 2);
		KEXPECT_EQ(t, f.src.frees, 0);
	}
	mempool_free(nullptr, f.pool);
}

// The first try neither reclaims nor starts I/O; a caller that allows both
// gets a second try with them before it waits. None may dip into the
// emergency reserves, retry or warn.
void tc_first_try_is_light(ktest *t)
{
	pool_fixture f(1);
	KASSERT_TRUE(t, f.pool != nullptr);
	f.src.failing = true;
	f.src.calls = 0;
	void *e = mempool_alloc(f.pool, GFP_KERNEL);	// the reserve answers the first miss
	f.hold(e);
	KEXPECT_TRUE(t, e != nullptr);
	KEXPECT_EQ(t, f.src.calls, 1);
	constexpr gfp_t light = __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
	KEXPECT_EQ(t, f.src.gfps[0], (GFP_KERNEL | light) & ~(__GFP_DIRECT_RECLAIM | __GFP_IO));

	// Reserve empty: a caller with nothing to add beyond the light try
	// gets one call and then null.
	f.src.calls = 0;
	KEXPECT_TRUE(t, mempool_alloc(f.pool, GFP_ATOMIC) == nullptr);
	KEXPECT_EQ(t, f.src.calls, 1);
	// One that allows I/O but may not sleep gets a second try with its
	// full mask, then null.
	f.src.calls = 0;
	KEXPECT_TRUE(t, mempool_alloc(f.pool, __GFP_IO) == nullptr);
	KEXPECT_EQ(t, f.src.calls, 2);
	KEXPECT_EQ(t, f.src.gfps[1], __GFP_IO | light);
}

struct late_freer {
	mempool_t *pool;
	void *element;
	unsigned int delay_ms;
};

int free_later(void *data)
{
	auto *l = (late_freer *)data;
	msleep(l->delay_ms);
	mempool_free(l->element, l->pool);
	return 0;
}

// A sleeping caller with allocator and reserve both empty waits for the
// next freed element and gets that very element.
void tc_sleeping_caller_waits_for_a_return(ktest *t)
{
	pool_fixture f(1);
	KASSERT_TRUE(t, f.pool != nullptr);
	f.src.failing = true;
	void *only = mempool_alloc(f.pool, GFP_NOWAIT);
	KASSERT_TRUE(t, only != nullptr);
	static late_freer l;
	l = {f.pool, only, 50};
	unsigned long j0 = jiffies;
	task_struct *k = kthread_run(free_later, &l, "mempool-freer");
	KASSERT_TRUE(t, !IS_ERR(k));
	void *got = mempool_alloc(f.pool, GFP_KERNEL);
	f.hold(got);
	KEXPECT_TRUE(t, got == only);
	KEXPECT_TRUE(t, jiffies - j0 >= msecs_to_jiffies(50));
	KEXPECT_TRUE(t, jiffies - j0 < 5 * HZ);
	KEXPECT_EQ(t, f.src.frees, 0);
}

// A full reserve sends returns to the allocator.
void tc_surplus_goes_back_to_the_allocator(ktest *t)
{
	pool_fixture f(2);
	KASSERT_TRUE(t, f.pool != nullptr);
	void *e = mempool_alloc(f.pool, GFP_KERNEL);	// from the allocator
	KEXPECT_EQ(t, f.pool->curr_nr, 2);
	mempool_free(e, f.pool);
	KEXPECT_EQ(t, f.src.frees, 1);
	KEXPECT_EQ(t, f.pool->curr_nr, 2);
}

void tc_resize(ktest *t)
{
	pool_fixture f(4);
	KASSERT_TRUE(t, f.pool != nullptr);
	KEXPECT_EQ(t, mempool_resize(f.pool, 2), 0);
	KEXPECT_EQ(t, f.pool->min_nr, 2);
	KEXPECT_EQ(t, f.pool->curr_nr, 2);
	KEXPECT_EQ(t, f.src.frees, 2);
	int before = f.src.allocs;
	KEXPECT_EQ(t, mempool_resize(f.pool, 4), 0);
	KEXPECT_EQ(t, f.pool->min_nr, 4);
	KEXPECT_EQ(t, f.pool->curr_nr, 4);
	KEXPECT_EQ(t, f.src.allocs - before, 2);
	// Growing while the allocator fails keeps the size but not the fill.
	f.src.failing = true;
	KEXPECT_EQ(t, mempool_resize(f.pool, 6), 0);
	KEXPECT_EQ(t, f.pool->min_nr, 6);
	KEXPECT_EQ(t, f.pool->curr_nr, 4);
}

// A creation that cannot fill its reserve undoes every element.
void tc_failed_fill_undoes_everything(ktest *t)
{
	counting_source src;
	src.fail_after = 2;
	KEXPECT_TRUE(t, mempool_create(3, source_alloc, source_free, &src) == nullptr);
	KEXPECT_EQ(t, src.allocs, 2);
	KEXPECT_EQ(t, src.frees, 2);

	mempool_t pool;
	counting_source src2;
	src2.fail_after = 1;
	KEXPECT_EQ(t, mempool_init(&pool, 2, source_alloc, source_free, &src2), -ENOMEM);
	KEXPECT_FALSE(t, mempool_initialized(&pool));
	KEXPECT_EQ(t, src2.frees, 1);
	mempool_destroy(nullptr);
}

void tc_ready_callbacks(ktest *t)
{
	mempool_t *km = mempool_create_kmalloc_pool(2, 200);
	KASSERT_TRUE(t, km != nullptr);
	void *b = mempool_alloc(km, GFP_KERNEL);
	KEXPECT_TRUE(t, b != nullptr && ksize(b) >= 200);
	memset(b, 0x5a, 200);
	mempool_free(b, km);
	mempool_destroy(km);

	mempool_t *pg = mempool_create_page_pool(1, 2);
	KASSERT_TRUE(t, pg != nullptr);
	auto *p = (page *)mempool_alloc(pg, GFP_KERNEL);
	KEXPECT_TRUE(t, p != nullptr);
	if (p)
		memset(page_address(p), 0, 4 * PAGE_SIZE);
	mempool_free(p, pg);
	mempool_destroy(pg);

	kmem_cache *kc = kmem_cache_create("mempool-test", 48, 0, 0, nullptr);
	KASSERT_TRUE(t, kc != nullptr);
	mempool_t *sl = mempool_create_slab_pool(3, kc);
	KEXPECT_TRUE(t, sl != nullptr);
	if (sl) {
		void *o = mempool_alloc(sl, GFP_KERNEL);
		KEXPECT_TRUE(t, o != nullptr);
		mempool_free(o, sl);
		mempool_destroy(sl);
	}
	kmem_cache_destroy(kc);
}

} // namespace

KTEST_SUITE(mempool, KTEST_CASE(tc_reserve_serves_non_sleeping_callers), KTEST_CASE(tc_first_try_is_light),
	    KTEST_CASE(tc_sleeping_caller_waits_for_a_return), KTEST_CASE(tc_surplus_goes_back_to_the_allocator),
	    KTEST_CASE(tc_resize), KTEST_CASE(tc_failed_fill_undoes_everything), KTEST_CASE(tc_ready_callbacks));
