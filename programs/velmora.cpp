/*
 * Hands the command line to Host::Main and returns its exit status.
 */
#include "service/host/Entry.h"

int main(int argc, char** argv)
{
    return tarnwick::Host::Main(argc, argv);
}
