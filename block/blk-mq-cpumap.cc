// CPU-to-hardware-queue maps of tag sets.
#include <omvek/blk-mq.h>
#include <omvek/group_cpus.h>
#include <omvek/slab.h>

void blk_mq_map_queues(blk_mq_queue_map *qmap)
{
	unsigned int cpu;
	cpumask *masks = group_cpus_evenly(qmap->nr_queues);
	if (!masks) {
		for_each_possible_cpu(cpu)
			qmap->cpu_to_queue[cpu] = qmap->queue_offset;
		return;
	}
	for (unsigned int queue = 0; queue < qmap->nr_queues; queue++)
		for_each_cpu(cpu, &masks[queue])
			qmap->cpu_to_queue[cpu] = qmap->queue_offset + queue;
	kfree(masks);
}

int blk_mq_hw_queue_to_node(blk_mq_queue_map *qmap, unsigned int index)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		if (index == qmap->cpu_to_queue[cpu])
			return 0;	// one memory node
	return -1;
}
