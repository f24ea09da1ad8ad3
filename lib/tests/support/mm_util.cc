// kstrdup_const and kfree_const are the kernel's own, on the hosted
// kmalloc; apart from host_services.cc, whose C library headers clash
// with the kernel's string declarations.
#include "../../../mm/util.cc"
