// The controllers a cgroup hierarchy can carry: fixed ids (the bit order of
// every controller mask) and names.
#pragma once

enum cgroup_subsys_id : int {
	cpuset_cgrp_id,
	cpu_cgrp_id,
	cpuacct_cgrp_id,
	io_cgrp_id,
	memory_cgrp_id,
	pids_cgrp_id,
	rdma_cgrp_id,
#ifdef OMVEK_TEST_HOOKS
	// The test build's controller: masks only, no state of its own, so
	// the core's enabling rules can be exercised before any real one.
	test_cgrp_id,
#endif
	CGROUP_SUBSYS_COUNT,
};
