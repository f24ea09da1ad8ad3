// Best rational approximation within limits, by continued fractions.
#include <omvek/rational.h>
#include <omvek/kernel.h>
#include <omvek/types.h>

// Convergents n1/d1 are built from the terms of the Euclidean algorithm.
// When the next one would pass a limit, the largest semiconvergent that
// fits is compared with the last convergent and the closer one is kept.
void rational_best_approximation(unsigned long given_numerator, unsigned long given_denominator,
				 unsigned long max_numerator, unsigned long max_denominator,
				 unsigned long *best_numerator, unsigned long *best_denominator)
{
	unsigned long n, d, n0, d0, n1, d1, n2, d2;

	n = given_numerator;
	d = given_denominator;
	n0 = d1 = 0;
	n1 = d0 = 1;

	for (;;) {
		unsigned long dp, a;

		if (d == 0)
			break;

		// The next term a, and the remainder for the step after.
		dp = d;
		a = n / d;
		d = n % d;
		n = dp;

		n2 = n0 + a * n1;
		d2 = d0 + a * d1;

		if (n2 > max_numerator || d2 > max_denominator) {
			unsigned long t = ULONG_MAX;

			if (d1)
				t = (max_denominator - d0) / d1;
			if (n1)
				t = min(t, (max_numerator - n0) / n1);

			// The semiconvergent wins when there is no previous
			// convergent, or when it is closer than the previous one
			// (2t > a, or 2t = a and d0 * dp > d1 * d), compared
			// without overflow.
			bool twice_above = t > a / 2;
			bool twice_equal = a % 2 == 0 && t == a / 2;
			if (!d1 || twice_above ||
			    (twice_equal && (u64)d0 * dp > (u64)d1 * d)) {
				n1 = n0 + t * n1;
				d1 = d0 + t * d1;
			}
			break;
		}
		n0 = n1;
		n1 = n2;
		d0 = d1;
		d1 = d2;
	}
	*best_numerator = n1;
	*best_denominator = d1;
}
