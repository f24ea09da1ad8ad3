// The virtio bus with an in-memory transport: devices register, bind to a
// test entropy driver by id, negotiate features through the status
// handshake (with and without the FEATURES_OK step, with a device that
// refuses it, with a validate that drops a feature), publish their identity
// in sysfs and the uevent file, deliver a configuration change that came
// early exactly once, read 64 bytes through a split virtqueue, and go back
// to ACKNOWLEDGE after remove. A benchmark measures the driver's side of
// one request on a split ring.
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/fs.h>
#include <omvek/fs_struct.h>
#include <omvek/init_syscalls.h>
#include <omvek/ktest.h>
#include <omvek/mm.h>
#include <omvek/mount.h>
#include <omvek/namei.h>
#include <omvek/scatterlist.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/virtio.h>
#include <omvek/virtio_config.h>
#include <omvek/virtio_ids.h>
#include <omvek/virtio_ring.h>
#include <asm/msr.h>

namespace {

const char mnt_dir[] = "/ktest_virtio";
constexpr u32 vendor_qumranet = 0x1af4;
constexpr u8 rng_byte = 0xa5;	// what the fake entropy source produces

// sysfs mounted at mnt_dir for the case.
struct sysfs_mount {
	int err;
	sysfs_mount()
	{
		int r = init_mkdir(mnt_dir, 0755);
		err = r && r != -EEXIST ? r : 0;
		path p;
		if (!err)
			err = kern_path(mnt_dir, WALK_FOLLOW_LAST, &p);
		if (!err) {
			err = path_mount("sysfs", &p, "sysfs", 0, nullptr);
			path_put(&p);
		}
	}
	~sysfs_mount()
	{
		ktest_flush_fput();
		path p;
		if (!err && !kern_path(mnt_dir, WALK_FOLLOW_LAST, &p))
			(void)path_umount(&p, 0);
		(void)init_rmdir(mnt_dir);
	}
};

ssize_t read_sys(const char *rel, char *buf, size_t size)
{
	char path[160];
	snprintf(path, sizeof(path), "%s/%s", mnt_dir, rel);
	file *f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	ssize_t total = 0, n;
	while ((n = kernel_read(f, buf + total, size - 1 - (size_t)total, &pos)) > 0)
		total += n;
	filp_close(f, nullptr);
	if (n < 0)
		return n;
	buf[total] = 0;
	return total;
}

// --- The in-memory transport -----------------------------------------------------

struct fake_device {
	virtio_device vdev;
	u8 status;
	u64 offered;
	bool refuse_features_ok;	// drops FEATURES_OK when it is written
	bool wrote_features_ok;
	int finalize_calls;
	bool released;
};

fake_device *to_fake(virtio_device *vdev) { return container_of(vdev, fake_device, vdev); }

u8 fake_get_status(virtio_device *vdev) { return to_fake(vdev)->status; }
void fake_set_status(virtio_device *vdev, u8 status)
{
	fake_device *f = to_fake(vdev);
	if (status & VIRTIO_CONFIG_S_FEATURES_OK) {
		f->wrote_features_ok = true;
		if (f->refuse_features_ok)
			status &= (u8)~VIRTIO_CONFIG_S_FEATURES_OK;
	}
	f->status = status;
}
void fake_reset(virtio_device *vdev) { to_fake(vdev)->status = 0; }
u64 fake_get_features(virtio_device *vdev) { return to_fake(vdev)->offered; }
int fake_finalize_features(virtio_device *vdev)
{
	to_fake(vdev)->finalize_calls++;
	vring_transport_features(vdev);
	return 0;
}
const char *fake_bus_name(virtio_device *) { return "fake"; }

// The device's side of a notification: fill every offered buffer with
// entropy (one writable descriptor each) and interrupt.
bool fake_notify(virtqueue *vq)
{
	const vring *vr = virtqueue_get_vring(vq);
	auto *seen = (u16 *)&vq->priv;
	while (*seen != READ_ONCE(vr->avail->idx)) {
		u16 head = vr->avail->ring[*seen % vr->num];
		const vring_desc &d = vr->desc[head];
		memset(__va((unsigned long)d.addr), rng_byte, d.len);
		u16 used = vr->used->idx;
		vr->used->ring[used % vr->num] = {head, d.len};
		smp_wmb();
		WRITE_ONCE(vr->used->idx, (u16)(used + 1));
		(*seen)++;
	}
	(void)vring_interrupt(0, vq);
	return true;
}

void fake_del_vqs(virtio_device *vdev)
{
	virtqueue *vq, *n;
	list_for_each_entry_safe(vq, n, &vdev->vqs, list)
		vring_del_virtqueue(vq);
}

int fake_find_vqs(virtio_device *vdev, unsigned int nvqs, virtqueue *vqs[], vq_callback_t *callbacks[],
		  const char *const names[], const bool *ctx, irq_affinity *)
{
	for (unsigned int i = 0; i < nvqs; i++) {
		vqs[i] = vring_create_virtqueue(i, 16, 64, vdev, true, true, ctx && ctx[i], fake_notify,
						callbacks[i], names[i]);
		if (!vqs[i]) {
			fake_del_vqs(vdev);
			return -ENOMEM;
		}
		vqs[i]->num_max = 16;
	}
	return 0;
}

const virtio_transport_ops fake_ops = {
	.get_status = fake_get_status,
	.set_status = fake_set_status,
	.reset = fake_reset,
	.find_vqs = fake_find_vqs,
	.del_vqs = fake_del_vqs,
	.get_features = fake_get_features,
	.finalize_features = fake_finalize_features,
	.bus_name = fake_bus_name,
};

void fake_release(device *d) { to_fake(dev_to_virtio(d))->released = true; }

// --- The test driver ----------------------------------------------------------------

struct driver_log {
	int probes, removes, config_changes, config_changes_in_probe;
	bool change_in_probe;	// probe reports a configuration change itself
	bool validate_drops;	// validate clears feature 1
	virtqueue *vq;
	bool done;
};
driver_log dlog;

const virtio_device_id rng_ids[] = {{VIRTIO_ID_RNG, VIRTIO_DEV_ANY_ID}, {0, 0}};
const unsigned int rng_features[] = {1, 3};
const unsigned int rng_features_legacy[] = {2};

void rng_done(virtqueue *) { dlog.done = true; }

int rng_validate(virtio_device *vdev)
{
	if (dlog.validate_drops)
		__virtio_clear_bit(vdev, 1);
	return 0;
}

int rng_probe(virtio_device *vdev)
{
	dlog.probes++;
	vq_callback_t *cbs[] = {rng_done};
	const char *const names[] = {"input"};
	int err = vdev->config->find_vqs(vdev, 1, &dlog.vq, cbs, names, nullptr, nullptr);
	if (err)
		return err;
	if (dlog.change_in_probe) {
		virtio_config_changed(vdev);
		dlog.config_changes_in_probe = dlog.config_changes;
	}
	return 0;
}

void rng_remove(virtio_device *vdev)
{
	dlog.removes++;
	virtio_reset_device(vdev);
	vdev->config->del_vqs(vdev);
	dlog.vq = nullptr;
}

void rng_config_changed(virtio_device *) { dlog.config_changes++; }

virtio_driver rng_driver = {
	.driver = {.name = "ktest_virtio_rng"},
	.id_table = rng_ids,
	.feature_table = rng_features,
	.feature_table_size = ARRAY_SIZE(rng_features),
	.feature_table_legacy = rng_features_legacy,
	.feature_table_size_legacy = ARRAY_SIZE(rng_features_legacy),
	.validate = rng_validate,
	.probe = rng_probe,
	.remove = rng_remove,
	.config_changed = rng_config_changed,
};

// A registered driver and one fake device under a root device; everything
// is unregistered again however the case ends.
struct bus_fixture {
	device *root;
	fake_device fake = {};
	bool driver_ok = false, device_ok = false;
	int register_err = 0;

	bus_fixture(u32 device_id, u64 offered, bool refuse = false)
	{
		dlog = {};
		root = root_device_register("ktest_virtio");
		driver_ok = register_virtio_driver(&rng_driver) == 0;
		fake.offered = offered;
		fake.refuse_features_ok = refuse;
		fake.vdev.id = {device_id, vendor_qumranet};
		fake.vdev.config = &fake_ops;
		fake.vdev.dev.parent = IS_ERR_OR_NULL(root) ? nullptr : root;
		fake.vdev.dev.release = fake_release;
		fake.status = 0x40;	// left over from an earlier owner
		register_err = register_virtio_device(&fake.vdev);
		device_ok = register_err == 0;
	}
	~bus_fixture()
	{
		if (device_ok)
			unregister_virtio_device(&fake.vdev);
		if (driver_ok)
			unregister_virtio_driver(&rng_driver);
		if (!IS_ERR_OR_NULL(root))
			root_device_unregister(root);
	}
	bool ready(ktest *t)
	{
		return KEXPECT_TRUE(t, driver_ok && device_ok && !IS_ERR_OR_NULL(root));
	}
	// The device's sysfs file through the bus's device list.
	const char *file(const char *name, char *buf, size_t size)
	{
		char rel[96];
		snprintf(rel, sizeof(rel), "bus/virtio/devices/%s/%s", dev_name(&fake.vdev.dev), name);
		return read_sys(rel, buf, size) >= 0 ? buf : "(unreadable)";
	}
};

// --- Cases ------------------------------------------------------------------------

void tc_handshake_and_identity(ktest *t)
{
	// {device id, offered features, refuses FEATURES_OK, bound, status, features file}
	struct {
		u32 id;
		u64 offered;
		bool refuse;
		bool bound;
		const char *status;
		const char *wrote_features_ok;
	} cases[] = {
		// A modern device: features from the driver's table, transport bits kept.
		{VIRTIO_ID_RNG, (1ull << 1) | (1ull << 2) | (1ull << 32) | (1ull << 29) | (1ull << 31), false, true,
		 "0x0000000f\n", "yes"},
		// A legacy device: the legacy table, no FEATURES_OK step.
		{VIRTIO_ID_RNG, (1ull << 1) | (1ull << 2), false, true, "0x00000007\n", "no"},
		// A device that drops FEATURES_OK: failed and unbound.
		{VIRTIO_ID_RNG, 1ull << 32, true, false, "0x00000083\n", "yes"},
		// No driver for this id: only acknowledged.
		{VIRTIO_ID_BALLOON, 1ull << 32, false, false, "0x00000001\n", "no"},
	};
	sysfs_mount m;
	KASSERT_EQ(t, m.err, 0);
	for (auto &c : cases) {
		u64 mark = ktest_log_mark();
		bus_fixture f(c.id, c.offered, c.refuse);
		if (!f.ready(t))
			return;
		char buf[128];
		KEXPECT_EQ(t, dlog.probes, c.bound ? 1 : 0);
		KEXPECT_EQ(t, f.fake.vdev.dev.driver != nullptr, c.bound);
		KEXPECT_STREQ(t, f.file("status", buf, sizeof(buf)), c.status);
		KEXPECT_STREQ(t, f.fake.wrote_features_ok ? "yes" : "no", c.wrote_features_ok);
		if (c.refuse)
			KEXPECT_TRUE(t, ktest_log_has(mark, "virtio: device refuses features: 3"));
		char modalias[64];
		snprintf(modalias, sizeof(modalias), "virtio:d%08Xv00001AF4\n", c.id);
		KEXPECT_STREQ(t, f.file("modalias", buf, sizeof(buf)), modalias);
		snprintf(modalias, sizeof(modalias), "0x%04x\n", c.id);
		KEXPECT_STREQ(t, f.file("device", buf, sizeof(buf)), modalias);
		KEXPECT_STREQ(t, f.file("vendor", buf, sizeof(buf)), "0x1af4\n");
		snprintf(modalias, sizeof(modalias), "MODALIAS=virtio:d%08Xv00001AF4\n", c.id);
		KEXPECT_TRUE(t, strstr(f.file("uevent", buf, sizeof(buf)), modalias) != nullptr);
	}
}

void tc_features_file_and_negotiation(ktest *t)
{
	sysfs_mount m;
	KASSERT_EQ(t, m.err, 0);
	// Offered: 1, 2 (the driver lists neither 2 nor 0), 29 (event index,
	// kept), 31 (a transport bit this kernel clears), 32 (version 1).
	bus_fixture f(VIRTIO_ID_RNG, (1ull << 1) | (1ull << 2) | (1ull << 29) | (1ull << 31) | (1ull << 32));
	if (!f.ready(t))
		return;
	char want[66];
	memset(want, '0', 64);
	want[1] = want[29] = want[32] = '1';
	want[64] = '\n';
	want[65] = 0;
	char buf[128];
	KEXPECT_STREQ(t, f.file("features", buf, sizeof(buf)), want);
	// validate changed nothing: one finalize.
	KEXPECT_EQ(t, f.fake.finalize_calls, 1);
}

void tc_validate_that_drops_a_feature_finalizes_twice(ktest *t)
{
	dlog = {};
	device *root = root_device_register("ktest_virtio");
	KASSERT_TRUE(t, !IS_ERR_OR_NULL(root));
	KASSERT_EQ(t, register_virtio_driver(&rng_driver), 0);
	dlog.validate_drops = true;
	fake_device fake = {};
	fake.offered = (1ull << 1) | (1ull << 32);
	fake.vdev.id = {VIRTIO_ID_RNG, vendor_qumranet};
	fake.vdev.config = &fake_ops;
	fake.vdev.dev.parent = root;
	fake.vdev.dev.release = fake_release;
	int err = register_virtio_device(&fake.vdev);
	KEXPECT_EQ(t, err, 0);
	KEXPECT_EQ(t, fake.finalize_calls, 2);
	KEXPECT_EQ(t, fake.vdev.features, 1ull << 32);
	KEXPECT_EQ(t, fake.status, 0x0f);
	if (!err)
		unregister_virtio_device(&fake.vdev);
	unregister_virtio_driver(&rng_driver);
	root_device_unregister(root);
	KEXPECT_TRUE(t, fake.released);
}

void tc_early_config_change_is_delivered_once(ktest *t)
{
	dlog = {};
	device *root = root_device_register("ktest_virtio");
	KASSERT_TRUE(t, !IS_ERR_OR_NULL(root));
	KASSERT_EQ(t, register_virtio_driver(&rng_driver), 0);
	dlog.change_in_probe = true;
	fake_device fake = {};
	fake.offered = 1ull << 32;
	fake.vdev.id = {VIRTIO_ID_RNG, vendor_qumranet};
	fake.vdev.config = &fake_ops;
	fake.vdev.dev.parent = root;
	fake.vdev.dev.release = fake_release;
	// Before any driver: remembered, not delivered.
	int err = register_virtio_device(&fake.vdev);
	KEXPECT_EQ(t, err, 0);
	KEXPECT_EQ(t, dlog.config_changes_in_probe, 0);
	KEXPECT_EQ(t, dlog.config_changes, 1);
	virtio_config_changed(&fake.vdev);
	KEXPECT_EQ(t, dlog.config_changes, 2);
	if (!err)
		unregister_virtio_device(&fake.vdev);
	unregister_virtio_driver(&rng_driver);
	root_device_unregister(root);
}

void tc_read_64_bytes_and_remove(ktest *t)
{
	bus_fixture f(VIRTIO_ID_RNG, 1ull << 32);
	if (!f.ready(t))
		return;
	KASSERT_TRUE(t, dlog.vq != nullptr);
	u8 *buf = (u8 *)kzalloc(64, GFP_KERNEL);
	KASSERT_TRUE(t, buf != nullptr);
	scatterlist sg;
	sg_init_one(&sg, buf, 64);
	KEXPECT_EQ(t, virtqueue_add_inbuf(dlog.vq, &sg, 1, buf, GFP_KERNEL), 0);
	KEXPECT_TRUE(t, virtqueue_kick(dlog.vq));
	KEXPECT_TRUE(t, dlog.done);
	unsigned int len = 0;
	KEXPECT_TRUE(t, virtqueue_get_buf(dlog.vq, &len) == buf);
	KEXPECT_EQ(t, len, 64);
	unsigned int good = 0;
	for (unsigned int i = 0; i < 64; i++)
		good += buf[i] == rng_byte;
	KEXPECT_EQ(t, good, 64);
	kfree(buf);

	// Unbinding resets the device; the bus then acknowledges it again.
	unregister_virtio_driver(&rng_driver);
	f.driver_ok = false;
	KEXPECT_EQ(t, dlog.removes, 1);
	KEXPECT_EQ(t, f.fake.status, VIRTIO_CONFIG_S_ACKNOWLEDGE);
	KEXPECT_TRUE(t, list_empty(&f.fake.vdev.vqs));
}

void tc_freeze_keeps_failed(ktest *t)
{
	bus_fixture f(VIRTIO_ID_BALLOON, 1ull << 32);
	if (!f.ready(t))
		return;
	f.fake.status |= VIRTIO_CONFIG_S_FAILED;
	KEXPECT_EQ(t, virtio_device_freeze(&f.fake.vdev), 0);
	f.fake.status = 0;	// the device lost its state in the sleep
	KEXPECT_EQ(t, virtio_device_restore(&f.fake.vdev), 0);
	KEXPECT_EQ(t, f.fake.status, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_FAILED);
}

// --- Benchmark ----------------------------------------------------------------------

bool count_notify(virtqueue *vq)
{
	vq->priv = (void *)((unsigned long)vq->priv + 1);
	return true;
}

void tc_benchmark_split_request(ktest *t)
{
	constexpr unsigned int rounds = 4000;
	virtio_device vdev = {};
	spin_lock_init(&vdev.vqs_list_lock);
	INIT_LIST_HEAD(&vdev.vqs);
	vdev.config = &fake_ops;
	virtqueue *vq = vring_create_virtqueue(0, 256, 4096, &vdev, true, false, false, count_notify, rng_done,
					       "bench");
	KASSERT_TRUE(t, vq != nullptr);
	const vring *vr = virtqueue_get_vring(vq);
	static u8 data[64];
	scatterlist sg;
	sg_init_one(&sg, data, sizeof(data));
	u64 driver_ticks = 0;
	unsigned int ok = 0;
	for (unsigned int i = 0; i < rounds; i++) {
		u64 t0 = rdtsc();
		int err = virtqueue_add_inbuf(vq, &sg, 1, data, GFP_KERNEL);
		bool kicked = virtqueue_kick(vq);
		u64 t1 = rdtsc();
		// The device's work, not measured.
		u16 head = vr->avail->ring[(u16)(vr->avail->idx - 1) % vr->num];
		vr->used->ring[vr->used->idx % vr->num] = {head, 64};
		WRITE_ONCE(vr->used->idx, (u16)(vr->used->idx + 1));
		u64 t2 = rdtsc();
		unsigned int len;
		void *got = virtqueue_get_buf(vq, &len);
		u64 t3 = rdtsc();
		driver_ticks += (t1 - t0) + (t3 - t2);
		ok += !err && kicked && got == data && len == 64;
	}
	KEXPECT_EQ(t, ok, rounds);
	KEXPECT_EQ(t, (unsigned long)vq->priv, rounds);
	vring_del_virtqueue(vq);
	ktest_bench_report(t, "split ring: add one buffer + kick + collect: %llu ticks per request (%u requests)",
			   driver_ticks / rounds, rounds);
}

KTEST_SUITE(virtio, KTEST_CASE(tc_handshake_and_identity), KTEST_CASE(tc_features_file_and_negotiation),
	    KTEST_CASE(tc_validate_that_drops_a_feature_finalizes_twice),
	    KTEST_CASE(tc_early_config_change_is_delivered_once), KTEST_CASE(tc_read_64_bytes_and_remove),
	    KTEST_CASE(tc_freeze_keeps_failed), KTEST_BENCH(tc_benchmark_split_request));

} // namespace
