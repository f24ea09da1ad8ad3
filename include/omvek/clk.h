// Clocks of the clock framework.
//
// stand-in(drivers/clk): the clock framework itself.
#pragma once

struct clk;

// The clock's name, or null for a null clock.
const char *__clk_get_name(const clk *clk);
