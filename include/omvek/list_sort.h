// Stable in-place merge sort of a list_head list.
#pragma once

#include <omvek/list.h>

// Returns > 0 when `a` must come after `b`, <= 0 otherwise.
typedef int (*list_cmp_func_t)(void *priv, const list_head *a, const list_head *b);

void list_sort(void *priv, list_head *head, list_cmp_func_t cmp);
