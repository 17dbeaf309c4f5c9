// Stand-in central server: accounts, node enrolment and the nodes' master link.
#include "central/Cli.h"

int main(int argc, char** argv) { return tarnwick::Central::RunCentralCommand(argc, argv); }
