#pragma once

// Who besides its owner may read or write a file, from its mode and its access control list.

#include <cstdint>
#include <string>
#include <string_view>

namespace velkor::http {

/// Whether the owning group, a named group or everyone else may read or write a file. A grant to
/// a named user does not count: it names one account on purpose, as systemd does when it hands a
/// service its credentials (mode 0400 plus read for the service's user, which makes the mode's
/// group bits show the ACL mask, 0440).
struct FileAccess {
    bool group_or_others_read = false;
    bool group_or_others_write = false;

    /// From the file's mode bits, or from its access ACL when it has one.
    static FileAccess of(const std::string& path, unsigned mode);
    /// From the bytes of a `system.posix_acl_access` attribute; what `mode` says when they are not
    /// an ACL.
    static FileAccess from_acl(std::string_view xattr, unsigned mode);
    static FileAccess from_mode(unsigned mode);
};

}  // namespace velkor::http
