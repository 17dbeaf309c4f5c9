/*
 * Passes the arguments after the program name to RunRegTool and returns its status.
 */
#include "tools/RegTool.h"

#include <iostream>

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    return tarnwick::Tools::RunRegTool(args, std::cout, std::cerr);
}
