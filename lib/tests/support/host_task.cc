// Hosted stand-ins for task records the library reads: every test thread
// runs as a task named "host-test".
#include <cstring>

#include <omvek/sched.h>
#include <omvek/types.h>

char *__get_task_comm(char *buf, size_t buf_size, task_struct *tsk)
{
	std::strncpy(buf, "host-test", buf_size);
	if (buf_size)
		buf[buf_size - 1] = '\0';
	return buf;
}
