#pragma once
#include <iosfwd>
#include <string>
#include <vector>

namespace tarnwick::Tools {

// velmora-reg: reads and sets values of the node's settings store.
// Returns the process exit code: 0 done, 1 failed (e.g. no such value), 2 bad usage.
int RunRegTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The usage text printed for -h and bad usage.
const char* RegToolUsage();

} // namespace tarnwick::Tools
