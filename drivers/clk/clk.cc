// The clock framework.
#include <omvek/clk.h>

// stand-in(drivers/clk): the clock framework, so no clock has a name yet.
const char *__clk_get_name(const clk *clk)
{
	return nullptr;
}
