#pragma once
#include <string>

namespace tarnwick::Platform {

// The node's root: VELMORA_ROOT when set, else /var/lib/velmora for root and
// $XDG_STATE_HOME/velmora (~/.local/state/velmora) for everyone else.
std::string NodeRoot();

// Base folders that the service's data folders hang from. Both map to the
// node root, so that one root holds everything a node writes. The root is
// created (0755) when missing; an empty result means it could not be found.
std::string CommonDataFolder();
std::string LocalDataFolder();

// Full path of the running executable; empty when /proc cannot tell.
std::string ExecutablePath();

// Creates one directory level with the given mode, regardless of the umask.
// True when it was created.
bool MakeDirectory(const std::string& path, unsigned mode);

// Creates the path and its missing parents with the given mode.
bool MakeDirectories(const std::string& path, unsigned mode);

} // namespace tarnwick::Platform
