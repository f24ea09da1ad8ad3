// The exit status keeps its low 8 bits: exit(300) is seen as 44.
#include "../lib/u.h"

int main(int, char **)
{
	return 300;
}
