// The process entry.

#include "shell/ZPStart.h"

int main(int argc, char** argv)
{
    return tessaline::runTessaline(argc, argv);
}
