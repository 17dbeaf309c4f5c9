#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/Core/Logging.h" // SetThreadName / GetThreadName

namespace tarnwick::Core::Tools {

// UTF-16 <-> UTF-8. Empty for empty input or when the input is not valid
// (unpaired surrogates, malformed or overlong UTF-8).
std::string ToUtf8(const char16_t* text);
std::string ToUtf8FromWide(const std::u16string& text);
std::u16string FromUtf8(const char* text);
std::u16string FromUtf8String(const std::string& text);

// Directory of the running executable (no trailing separator); empty on failure.
std::string GetExeDir();
// The executable's directory joined with a relative path (the directory alone for "").
std::string GetExePath(const std::string& relative);

// Home of the service's data: with the service flag, the stored
// `system_home_path` or else the common data folder (then stored); without
// it, the user's local data folder. Both folders live under the node root.
std::string GetHomePath(bool service);
// Home joined with "Velmora Team" and "Velmora", created when missing
// (readable by everyone with the service flag); the path whether or not
// creation succeeded.
std::string GetAppDataPath(bool service);

// True unless the file system reports the path as not found.
bool PathExists(const std::string& path);
// 1 directory, 0 not a directory, -1 the query failed.
int IsDirectory(const std::string& path);
// Creates the missing levels of a path; true when it created them (false for
// an existing directory). A file in place of the last level is replaced.
bool CreateDirectories(const std::string& path, bool openSecurity);
// One directory that every account may read and enter but only its owner
// may change (0755); true when created.
bool CreateDirectoryWithOpenSecurity(const std::string& path);
// Makes an existing file or directory readable by every account and writable
// by its owner only; failures are ignored.
void SetOpenFileSecurity(const std::string& path);

// The runtime's text for an error number (at most 4095 characters); empty when
// it has none.
std::string ErrnoText(int error);

// Base64 through OpenSSL's filter, without line breaks.
bool Base64Encode(const std::string& bytes, std::string& out);
bool Base64Encode(const std::vector<uint8_t>& bytes, std::string& out);
// True when at least one byte was decoded; the output is then exactly as long
// as the input text: the decoded bytes followed by zero bytes. The device
// transport derives its keys this way, so both ends must keep the rule.
bool Base64Decode(const std::string& text, std::vector<uint8_t>& out);

// One-shot MD5 written as 32 lower-case hexadecimal characters.
std::string Md5Hex(std::string_view bytes);

} // namespace tarnwick::Core::Tools
