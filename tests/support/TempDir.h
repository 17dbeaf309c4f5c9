#pragma once
#include <string>

namespace velmora_test {

// A temporary directory removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return dir; }
    std::string operator/(const std::string& name) const { return dir + "/" + name; }

private:
    std::string dir;
};

// Directory of the source tree (for fixtures) and of the build tree (for programs).
std::string SourceDir();
std::string BinaryDir();

} // namespace velmora_test
