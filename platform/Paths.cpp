/*
 * Works out the folder a node keeps its state in, and creates directory trees. NodeRoot picks the
 * root in this order: an environment override, a fixed system path for the effective root user,
 * the absolute XDG state folder, then a folder under the home found by HomeDirectory. The two
 * data-folder functions both return that same root after EnsuredRoot has tried to create it.
 * MakeDirectories recurses up to the first existing ancestor, then creates each missing level on
 * the way back down through MakeDirectory, which resets the mode after mkdir.
 */
#include "platform/Paths.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarnwick::Platform {

namespace {

std::string HomeDirectory()
{
    // Only an absolute HOME is used. Otherwise the password entry of the effective user supplies
    // the home, and an empty string means neither source could tell.
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return home;
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

std::string EnsuredRoot()
{
    std::string root = NodeRoot();
    if (root.empty())
        return {};
    // Missing levels are created with mode 0755, and the root path is returned whatever
    // MakeDirectories reports.
    MakeDirectories(root, 0755);
    return root;
}

} // namespace

std::string NodeRoot()
{
    const char* env = std::getenv("VELMORA_ROOT");
    if (env && env[0] != '\0')
        return env;
    if (::geteuid() == 0)
        return "/var/lib/velmora";
    // A relative XDG path is invalid by the XDG rules and is ignored.
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/')
        return std::string(state) + "/velmora";
    std::string home = HomeDirectory();
    if (home.empty())
        return {};
    return home + "/.local/state/velmora";
}

std::string CommonDataFolder()
{
    return EnsuredRoot();
}

std::string LocalDataFolder()
{
    return EnsuredRoot();
}

std::string ExecutablePath()
{
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

bool MakeDirectory(const std::string& path, unsigned mode)
{
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0)
        return false;
    // mkdir honours the umask; the mode asked for is the mode wanted.
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
    return true;
}

bool MakeDirectories(const std::string& path, unsigned mode)
{
    if (path.empty())
        return false;
    struct stat st {};
    // An existing path ends the recursion, and it succeeds only if that path is a directory; a
    // file in the way fails the whole call.
    if (::stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    std::filesystem::path p(path);
    std::filesystem::path parent = p.parent_path();
    // The parent != p test stops at "/", whose parent is itself. For example "/a/b" recurses to
    // "/a", then to "/", which stat finds.
    if (!parent.empty() && parent != p && !MakeDirectories(parent.string(), mode))
        return false;
    // EEXIST covers another process creating the same level between the stat above and this mkdir.
    return MakeDirectory(path, mode) || errno == EEXIST;
}

} // namespace tarnwick::Platform
