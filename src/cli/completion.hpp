#pragma once

#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace velkor::cli {

/// The shells a completion script can be written for.
inline constexpr std::string_view kCompletionShells[] = {"bash", "zsh"};

/// A completion script for `shell` ("bash" or "zsh") that offers the visible subcommands and
/// options of `app` and of every subcommand below it. Written from the parser itself, so an
/// option added to the command line is completed without anyone touching the script.
std::string completion_script(const CLI::App& app, std::string_view shell);

}  // namespace velkor::cli
