// The trace fake controllers in the interrupt tests leave: each callback
// appends one letter, so a case compares the order of calls as a string.
#pragma once

template <unsigned int N>
struct call_trace {
	char text[N];
	unsigned int len;

	void note(char c)
	{
		if (len < N - 1) {
			text[len++] = c;
			text[len] = 0;
		}
	}

	void reset(void)
	{
		len = 0;
		text[0] = 0;
	}
};
