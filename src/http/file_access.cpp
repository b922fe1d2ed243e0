#include "http/file_access.hpp"

#include <sys/xattr.h>

#include <array>
#include <cstring>

namespace velkor::http {

namespace {

// The kernel's layout of an access ACL attribute: a version word, then 8-byte entries (tag,
// permissions, id), little-endian.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kGroupObj = 0x04;
constexpr std::uint16_t kGroup = 0x08;
constexpr std::uint16_t kMask = 0x10;
constexpr std::uint16_t kOther = 0x20;
constexpr std::uint16_t kRead = 4;
constexpr std::uint16_t kWrite = 2;

std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return value;
}

}  // namespace

FileAccess FileAccess::from_mode(unsigned mode) {
    return {(mode & 0044) != 0, (mode & 0022) != 0};
}

FileAccess FileAccess::from_acl(std::string_view xattr, unsigned mode) {
    if (xattr.size() < 4 || (xattr.size() - 4) % 8 != 0 ||
        little_endian(xattr, 0, 4) != kAclVersion) {
        return from_mode(mode);
    }
    std::uint16_t groups = 0;  // the owning group's and named groups' permissions together
    std::uint16_t mask = kRead | kWrite;
    std::uint16_t other = 0;
    for (std::size_t at = 4; at < xattr.size(); at += 8) {
        auto tag = static_cast<std::uint16_t>(little_endian(xattr, at, 2));
        auto perm = static_cast<std::uint16_t>(little_endian(xattr, at + 2, 2));
        if (tag == kGroupObj || tag == kGroup) {
            groups |= perm;
        } else if (tag == kMask) {
            mask = perm;
        } else if (tag == kOther) {
            other = perm;
        }
    }
    groups &= mask;
    return {((groups | other) & kRead) != 0, ((groups | other) & kWrite) != 0};
}

FileAccess FileAccess::of(const std::string& path, unsigned mode) {
    std::array<char, 512> buffer{};
    ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", buffer.data(), buffer.size());
    if (n <= 0) {
        // No ACL (or none this file system keeps): the mode says it all.
        return from_mode(mode);
    }
    return from_acl(std::string_view(buffer.data(), static_cast<std::size_t>(n)), mode);
}

}  // namespace velkor::http
