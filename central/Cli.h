#pragma once

namespace tarnwick::Central {

// The velmora-central command line: serve, account, status, kick, banner, ...
int RunCentralCommand(int argc, char** argv);

} // namespace tarnwick::Central
