#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarnwick::Platform {

// Writes the parts, in order, to a temporary file beside the path, with the
// given mode whatever the umask, flushes it to disk and renames it into place,
// so a crash never leaves a torn file. False on failure, with errno set and
// nothing left behind.
bool WriteFileAtomically(const std::string& path, std::initializer_list<std::string_view> parts, unsigned mode);

} // namespace tarnwick::Platform
