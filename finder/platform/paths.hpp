// Path rules of the platform's text paths. Runs of slashes count as one and a
// trailing slash is ignored, except that "/" stays "/".
//
//     lastPathComponent("/a/b/")          == "b"
//     deletingLastPathComponent("/a")     == "/"
//     deletingLastPathComponent("a")      == ""
//     pathExtension("archive.tar.gz")     == "gz"
//     pathExtension(".bashrc")            == ""
#pragma once

#include <string>
#include <string_view>

namespace fp {

std::string lastPathComponent(std::string_view path);
std::string deletingLastPathComponent(std::string_view path);
// The text after the last "." of the last component, when that dot is
// neither its first nor its last character; else empty.
std::string pathExtension(std::string_view path);

}  // namespace fp
