// What the test modules export to each other.
#pragma once

// modtest_a: its value (42 unless its parameter "value" says otherwise).
int modtest_a_value(void);
// modtest_a, exported in the namespace "MODTEST_NS": its value plus one.
int modtest_a_ns_value(void);
// modtest_a: reads *addr through an instruction with an exception-table
// entry: the value, or -EFAULT when the read faults.
int modtest_a_probe(const int *addr);
// modtest_undef refers to this; nothing defines it.
int modtest_missing(void);
