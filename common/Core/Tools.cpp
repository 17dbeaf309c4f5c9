/*
 * Utility routines for the service: UTF-16/UTF-8 conversion that returns empty text on any invalid
 * input, locating the executable and the data folders, creating directories with chosen
 * permissions, error texts, and Base64 and MD5 through OpenSSL. The conversions share one pair of
 * hand-written codecs. Directory creation first checks the target with stat, then walks up to the
 * first existing level and creates the missing ones from the top down. The data-folder helpers
 * build on it, and store the service's home path in the configuration the first time it is found.
 */
#include "common/Core/Tools.h"

#include "common/Core/RegistryConfig.h"
#include "platform/Paths.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::Core::Tools {

namespace {

// Owner full access, group read and enter, others nothing; used when the caller does not ask for
// open security.
constexpr unsigned kPlainDirMode = 0750;
constexpr unsigned kOpenDirMode = 0755;
constexpr unsigned kOpenFileMode = 0644;

// Encodes one code point into one to four bytes, or returns false for surrogates and values above
// 0x10FFFF; for example 0xE9 becomes 0xC3 0xA9.
bool AppendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        if (cp >= 0xD800 && cp <= 0xDFFF)
            return false;
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        return false;
    }
    return true;
}

// Reserves one byte per unit as a lower bound; characters outside ASCII grow the string beyond it.
std::string Utf16ToUtf8(std::u16string_view in)
{
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        uint32_t c = in[i];
        // A high surrogate must be followed by a low one; D83D DE00 combines to 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF)
                return {};
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00u);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return {};
        }
        if (!AppendUtf8(out, c))
            return {};
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view in)
{
    std::u16string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        unsigned char b = static_cast<unsigned char>(in[i]);
        uint32_t cp;
        size_t extra;
        uint32_t min;
        // The lead byte fixes how many continuation bytes follow and the smallest value that
        // length may encode; anything below that minimum is an overlong form.
        if (b < 0x80) {
            cp = b, extra = 0, min = 0;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F, extra = 1, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F, extra = 2, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07, extra = 3, min = 0x10000;
        } else {
            return {};
        }
        // Rejects a sequence whose continuation bytes would run past the end of the input.
        if (i + extra >= in.size())
            return {};
        for (size_t k = 1; k <= extra; ++k) {
            unsigned char n = static_cast<unsigned char>(in[i + k]);
            if ((n & 0xC0) != 0x80)
                return {};
            cp = (cp << 6) | (n & 0x3F);
        }
        // Overlong forms such as C0 80 (value 0, minimum 0x80), values above 0x10FFFF and encoded
        // surrogates all make the result empty.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return {};
        // Values beyond 16 bits are split into a pair: 0x1F600 minus 0x10000 is 0xF600, giving
        // D800+0x3D = D83D and DC00+0x200 = DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += extra + 1;
    }
    return out;
}

// Status of a path: 0 exists, ENOENT/ENOTDIR missing, other errno unknown.
int PathStatus(const std::string& path, struct stat& st)
{
    if (::stat(path.c_str(), &st) == 0)
        return 0;
    return errno;
}

// Only "no such entry" and "a level is not a directory" count as missing; permission and other
// errors do not.
bool IsMissing(int status)
{
    return status == ENOENT || status == ENOTDIR;
}

} // namespace

std::string ToUtf8(const char16_t* text)
{
    if (!text)
        return {};
    return Utf16ToUtf8(std::u16string_view(text));
}

std::string ToUtf8FromWide(const std::u16string& text)
{
    return Utf16ToUtf8(text);
}

std::u16string FromUtf8(const char* text)
{
    if (!text)
        return {};
    return Utf8ToUtf16(std::string_view(text));
}

std::u16string FromUtf8String(const std::string& text)
{
    return Utf8ToUtf16(text);
}

std::string GetExeDir()
{
    std::string exe = Platform::ExecutablePath();
    if (exe.empty()) {
        // The error number comes from whatever call last set errno.
        LOG_AS("Core::Tools::GetExeDir", 4, "GetModuleFileName failed with error %d", errno);
        return {};
    }
    auto dir = std::filesystem::path(exe).parent_path();
    if (dir.empty()) {
        LOG_AS("Core::Tools::GetExeDir", 4, "PathRemoveFileSpec failed");
        return {};
    }
    return dir.string();
}

std::string GetExePath(const std::string& relative)
{
    std::string dir = GetExeDir();
    if (relative.empty() || dir.empty())
        return dir;
    return (std::filesystem::path(dir) / relative).string();
}

std::string GetHomePath(bool service)
{
    if (service) {
        // A stored home path takes precedence over the platform folder, so once stored it stays
        // fixed.
        std::string stored = Config::GetString(Config::kSystemHomePath, std::string());
        if (!stored.empty())
            return stored;
    }
    std::string folder = service ? Platform::CommonDataFolder() : Platform::LocalDataFolder();
    // Only the service home is persisted, and only when the platform returned a folder.
    if (!folder.empty() && service)
        Config::SetString(Config::kSystemHomePath, folder);
    return folder;
}

std::string GetAppDataPath(bool service)
{
    std::string path = (std::filesystem::path(GetHomePath(service)) / "Velmora Team" / "Velmora").string();
    // The result is ignored; CreateDirectories also returns false for a directory that already
    // exists, so it cannot tell failure apart.
    CreateDirectories(path, service);
    return path;
}

bool PathExists(const std::string& path)
{
    struct stat st {};
    // Any stat error other than missing, such as a permission error, still counts as existing.
    return !IsMissing(PathStatus(path, st));
}

int IsDirectory(const std::string& path)
{
    struct stat st {};
    // Every stat failure, missing included, yields -1.
    if (PathStatus(path, st) != 0)
        return -1;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

bool CreateDirectories(const std::string& path, bool openSecurity)
{
    if (path.empty())
        return false;
    struct stat st {};
    int status = PathStatus(path, st);
    if (status == 0 && S_ISDIR(st.st_mode))
        return false;
    if (status != 0 && !IsMissing(status))
        return false; // its kind cannot be told
    // A non-directory at the path is removed so that a directory can take its place.
    if (status == 0 && ::unlink(path.c_str()) != 0)
        return false;

    // Collects levels deepest first: for /a/b/c with only /a present it holds /a/b/c then /a/b,
    // and these are created in reverse order.
    std::vector<std::string> missing;
    std::filesystem::path level(path);
    for (;;) {
        // A trailing separator names the same level as the path without it.
        if (!level.has_filename() && level.has_parent_path() && level != level.root_path()) {
            level = level.parent_path();
            continue;
        }
        int s = PathStatus(level.string(), st);
        // Stops at the first level that exists, or whose status is an error other than missing.
        if (!IsMissing(s))
            break;
        missing.push_back(level.string());
        std::filesystem::path parent = level.parent_path();
        if (parent.empty() || parent == level)
            return false; // ran out of parents without meeting an existing level
        level = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Any failed level ends the call; the levels made before it are left in place.
        bool made = openSecurity ? CreateDirectoryWithOpenSecurity(*it) : Platform::MakeDirectory(*it, kPlainDirMode);
        if (!made)
            return false;
    }
    return true;
}

bool CreateDirectoryWithOpenSecurity(const std::string& path)
{
    return Platform::MakeDirectory(path, kOpenDirMode);
}

void SetOpenFileSecurity(const std::string& path)
{
    struct stat st {};
    // lstat does not follow links, so a symbolic link is neither directory nor regular file and is
    // left unchanged.
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode))
        ::chmod(path.c_str(), kOpenDirMode);
    else if (S_ISREG(st.st_mode))
        ::chmod(path.c_str(), kOpenFileMode);
}

std::string ErrnoText(int error)
{
    char buf[4096];
    buf[0] = '\0';
    // The GNU variant may return a static text instead of filling the buffer.
    const char* text = ::strerror_r(error, buf, sizeof(buf));
    // An error number the runtime does not know produces a text beginning "Unknown error", which
    // is treated as having no text.
    if (!text || std::strncmp(text, "Unknown error", 13) == 0)
        return {};
    return std::string(text).substr(0, 4095);
}

bool Base64Encode(const std::string& bytes, std::string& out)
{
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    // If only one allocation succeeded, the other is freed here, because no chain exists yet.
    if (!b64 || !mem) {
        BIO_free(b64);
        BIO_free(mem);
        return false;
    }
    // Without this flag the filter inserts a line break every 64 output characters.
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO* chain = BIO_push(b64, mem);
    bool ok = true;
    // Empty input skips the write, so the flush alone decides the result.
    if (!bytes.empty())
        ok = BIO_write(chain, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    // The flush writes the final partial group with its padding; without it the last bytes would
    // be missing.
    ok = ok && BIO_flush(chain) == 1;
    if (ok) {
        char* data = nullptr;
        long len = BIO_get_mem_data(mem, &data);
        // The output is replaced only on success; on failure it keeps its previous contents.
        out.assign(data ? data : "", data ? static_cast<size_t>(len) : 0);
    }
    // Freeing the chain frees both the filter and the memory buffer.
    BIO_free_all(chain);
    return ok;
}

bool Base64Encode(const std::vector<uint8_t>& bytes, std::string& out)
{
    return Base64Encode(std::string(bytes.begin(), bytes.end()), out);
}

bool Base64Decode(const std::string& text, std::vector<uint8_t>& out)
{
    // BIO lengths are int, hence the upper limit.
    if (text.empty() || text.size() > static_cast<size_t>(INT32_MAX))
        return false;
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!b64 || !mem) {
        BIO_free(b64);
        BIO_free(mem);
        return false;
    }
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO* chain = BIO_push(b64, mem);
    // Decoded data is always shorter than its text, so a buffer of the text's length holds it;
    // only n > 0 is checked, so the buffer keeps its full length.
    std::vector<uint8_t> work(text.size(), 0);
    int n = BIO_read(chain, work.data(), static_cast<int>(work.size()));
    BIO_free_all(chain);
    if (n <= 0)
        return false;
    out.swap(work);
    return true;
}

std::string Md5Hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1)
        return {};
    // Each byte gives two characters, high nibble first: 0xA7 becomes "a7".
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

} // namespace tarnwick::Core::Tools
