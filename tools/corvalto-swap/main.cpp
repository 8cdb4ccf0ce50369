// corvalto-swap FROM TO: atomically exchanges two paths. Run as root by the
// elevated replacement script, which reads "swapped" or "failed" from it.
#include <cstdio>
#include <fcntl.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: corvalto-swap FROM TO\n", stderr);
        return 2;
    }
    bool const swapped = renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) == 0;
    std::fputs(swapped ? "swapped" : "failed", stdout);
    return 0;
}
