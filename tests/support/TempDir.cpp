/*
 * Creates a unique directory under the system temp directory with mkdtemp and removes it
 * recursively on destruction, ignoring errors. SourceDir and BinaryDir prefer non-empty
 * environment variables and otherwise fall back to build-time macros.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace velmora_test {

TempDir::TempDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::string SourceDir()
{
    const char* s = std::getenv("VELMORA_SOURCE_DIR");
    return s && *s ? s : VELMORA_TEST_SOURCE_DIR;
}

std::string BinaryDir()
{
    const char* s = std::getenv("VELMORA_BINARY_DIR");
    return s && *s ? s : VELMORA_TEST_BINARY_DIR;
}

} // namespace velmora_test
