/*
 * Turns a CLI11 command tree into a shell script that completes it. completion_script has collect
 * flatten the tree into CommandNode rows, and table prints those rows as four shell functions that
 * look up, by command path, the subcommands, the options, the options with a value and the options
 * with a path. A fixed bash or zsh driver follows; at completion time it replays the typed words
 * through those functions to learn the current command and whether a value is due. The generated
 * function names and the path format tie the two halves together, so a change to either must be
 * made in both.
 */
#include "cli/completion.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <stdexcept>
#include <vector>

namespace velkor::cli {

namespace {

// Also holds a subcommand, whose name then has no dashes.
struct OptionName {
    std::string name;  // "-h" or "--help"
    std::string description;
};

/// What one command (the program itself, or a subcommand at any depth) accepts.
struct CommandNode {
    std::string path;  // "velkor obs status": the words that lead to it
    std::vector<OptionName> subcommands;
    std::vector<OptionName> options;
    std::vector<std::string> value_options;  // options whose next word is their value
    // A subset of value_options: the drivers look here only once an option is known to be waiting
    // for its value.
    std::vector<std::string> file_options;   // value options whose value is a path
};

// Hidden things (an empty group) are left out, as `--help` leaves them out.
void collect(const CLI::App& app, const std::string& path, std::vector<CommandNode>& nodes) {
    CommandNode node;
    node.path = path;
    // Positionals are dropped because they have no dashed word to offer.
    auto options = app.get_options(
        [](const CLI::Option* opt) { return !opt->get_group().empty() && !opt->get_positional(); });
    for (const CLI::Option* opt : options) {
        std::vector<std::string> names;
        for (const auto& s : opt->get_snames()) {
            names.push_back("-" + s);
        }
        for (const auto& l : opt->get_lnames()) {
            names.push_back("--" + l);
        }
        // A flag expects no value, so its minimum is 0 and the drivers read the word after it as a
        // normal word.
        bool takes_value = opt->get_expected_min() > 0;
        std::string type_name = opt->get_type_name();
        // Searched as a substring because CLI11 joins validator descriptions to the type name, as
        // in "TEXT:FILE".
        bool is_path = type_name.find("FILE") != std::string::npos ||
                       type_name.find("PATH") != std::string::npos ||
                       type_name.find("DIR") != std::string::npos;
        // Each spelling gets its own entry, so "-h" and "--help" are both offered with the same
        // description.
        for (const auto& name : names) {
            node.options.push_back({name, opt->get_description()});
            if (takes_value) {
                node.value_options.push_back(name);
                if (is_path) {
                    node.file_options.push_back(name);
                }
            }
        }
    }
    auto subcommands =
        app.get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); });
    for (const CLI::App* sub : subcommands) {
        node.subcommands.push_back({sub->get_name(), sub->get_description()});
    }
    // Stored before the recursion, so a parent's row comes ahead of its children's: "velkor",
    // "velkor obs", "velkor obs status".
    nodes.push_back(std::move(node));
    for (const CLI::App* sub : subcommands) {
        collect(*sub, path + " " + sub->get_name(), nodes);
    }
}

// Single-quoted for both shells: a quote inside becomes '\''.
std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else if (c == '\n') {
            // The drivers split the tables' output at newlines, so a line break in a description
            // would turn one item into two.
            out += ' ';
        } else {
            out += c;
        }
    }
    return out + "'";
}

// zsh's _describe reads "name:description"; a colon inside the description is escaped.
std::string described(const OptionName& item) {
    // The name goes in as it is: the first plain colon is what ends it. A description "Port: TCP"
    // gives '--port:Port\: TCP' for an option --port.
    std::string text = item.name + ":";
    for (char c : item.description) {
        if (c == ':') {
            text += "\\:";
        } else {
            text += c;
        }
    }
    return shell_quoted(text);
}

/// A shell function that prints, one a line, what `pick` gives for the command named by $1.
template <class Pick>
std::string table(std::string_view function,
                  std::string_view print,
                  const std::vector<CommandNode>& nodes,
                  Pick pick) {
    std::string out = fmt::format("{}() {{\n    case \"$1\" in\n", function);
    for (const auto& node : nodes) {
        std::vector<std::string> words = pick(node);
        // A command with nothing to list gets no case arm. printf with a format and no words would
        // still print a blank line, while an unmatched case prints nothing.
        if (words.empty()) {
            continue;
        }
        // The quoted path is matched literally, spaces included. A finished bash row reads:
        // 'velkor obs') printf '%s\n' 'status' ;;
        out += fmt::format("        {}) {}", shell_quoted(node.path), print);
        // Words are pasted in as shell source, so `pick` must return them already quoted.
        for (const auto& w : words) {
            out += " " + w;
        }
        out += " ;;\n";
    }
    out += "    esac\n}\n";
    return out;
}

// Drops the descriptions for bash, where compgen -W would offer every word of them as a candidate.
std::vector<std::string> names_of(const std::vector<OptionName>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        out.push_back(shell_quoted(item.name));
    }
    return out;
}

std::vector<std::string> quoted_all(const std::vector<std::string>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        out.push_back(shell_quoted(item));
    }
    return out;
}

// Keeps the descriptions for zsh, whose _describe shows them beside the names.
std::vector<std::string> described_all(const std::vector<OptionName>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
        out.push_back(described(item));
    }
    return out;
}

// Walks the words before the cursor, extending cmd at each known subcommand and skipping the value
// of an option that takes one. IFS is only a newline so that each table line stays one word. With
// "--port=30" the "=" leaves value_option set, so "30" is still seen as the value; a cursor right
// on "=" counts as an empty prefix. A pending value gets file names if the option takes a path and
// otherwise no candidates. Subcommands are offered before options unless the word starts with a
// dash or the command has none.
constexpr const char* kBashDriver = R"SH(_velkor_in() {
    local word="$1" x
    shift
    for x; do
        [[ $x == "$word" ]] && return 0
    done
    return 1
}

_velkor() {
    local cur="${COMP_WORDS[COMP_CWORD]}" cmd=velkor word value_option='' i
    local IFS=$'\n'
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        word="${COMP_WORDS[i]}"
        if [[ -n $value_option ]]; then
            # bash splits "--port=3000" into "--port" "=" "3000".
            [[ $word == = ]] || value_option=''
            continue
        fi
        if [[ $word == -* ]]; then
            if _velkor_in "$word" $(_velkor_value_options "$cmd"); then
                value_option="$word"
            fi
        elif _velkor_in "$word" $(_velkor_subcommands "$cmd"); then
            cmd+=" $word"
        fi
    done
    [[ $cur == = ]] && cur=''
    if [[ -n $value_option ]]; then
        if _velkor_in "$value_option" $(_velkor_file_options "$cmd"); then
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
        return 0
    fi
    local subcommands
    subcommands="$(_velkor_subcommands "$cmd")"
    if [[ $cur != -* && -n $subcommands ]]; then
        COMPREPLY=($(compgen -W "$subcommands" -- "$cur"))
    else
        COMPREPLY=($(compgen -W "$(_velkor_options "$cmd")" -- "$cur"))
    fi
    return 0
}

complete -F _velkor velkor
)SH";

// Same walk as the bash driver, from i = 2 because words[1] is the program. "--port=3000" is a
// single word here, matches no value option and so skips nothing after it. The (I) subscripts give
// 0 when nothing matches; subcommands are searched as "name:*" since their rows carry
// descriptions. An empty table still yields one empty element, which the ":#" lines remove before
// the count is tested. At the end, a file autoloaded as _velkor must run the function itself,
// while a sourced one registers it with compdef.
constexpr const char* kZshDriver = R"SH(_velkor() {
    local cmd=velkor word value_option='' i
    local -a subcommands options
    for ((i = 2; i < CURRENT; i++)); do
        word=${words[i]}
        if [[ -n $value_option ]]; then
            value_option=''
            continue
        fi
        if [[ $word == -* ]]; then
            if (( ${${(@f)"$(_velkor_value_options $cmd)"}[(Ie)$word]} )); then
                value_option=$word
            fi
        else
            subcommands=("${(@f)$(_velkor_subcommands $cmd)}")
            if (( ${subcommands[(I)${(b)word}:*]} )); then
                cmd+=" $word"
            fi
        fi
    done
    if [[ -n $value_option ]]; then
        if (( ${${(@f)"$(_velkor_file_options $cmd)"}[(Ie)$value_option]} )); then
            _files
        fi
        return
    fi
    subcommands=("${(@f)$(_velkor_subcommands $cmd)}")
    subcommands=(${subcommands:#})
    options=("${(@f)$(_velkor_options $cmd)}")
    options=(${options:#})
    if [[ ${words[CURRENT]} != -* ]] && (( $#subcommands )); then
        _describe -t commands 'velkor command' subcommands
    else
        _describe -t options 'velkor option' options
    fi
}

if [[ ${funcstack[1]} == _velkor ]]; then
    _velkor "$@"
else
    compdef _velkor velkor
fi
)SH";

}  // namespace

std::string completion_script(const CLI::App& app, std::string_view shell) {
    std::vector<CommandNode> nodes;
    // Both drivers start with cmd=velkor, so the root row is found only while the app's own name
    // is "velkor".
    collect(app, app.get_name(), nodes);

    // These two tables hold bare names in both shells, because the drivers compare them with a
    // typed word as a whole.
    auto value_options = [](const CommandNode& n) { return quoted_all(n.value_options); };
    auto file_options = [](const CommandNode& n) { return quoted_all(n.file_options); };
    if (shell == "bash") {
        std::string out = "# bash completion for velkor, written by `velkor completion bash`.\n\n";
        out += table("_velkor_subcommands", "printf '%s\\n'", nodes, [](const CommandNode& n) {
            return names_of(n.subcommands);
        });
        out += table("_velkor_options", "printf '%s\\n'", nodes, [](const CommandNode& n) {
            return names_of(n.options);
        });
        out += table("_velkor_value_options", "printf '%s\\n'", nodes, value_options);
        out += table("_velkor_file_options", "printf '%s\\n'", nodes, file_options);
        // The driver ends by registering the completion, so it goes after the tables it calls.
        return out + "\n" + kBashDriver;
    }
    if (shell == "zsh") {
        // compinit reads the "#compdef" tag from the first line of the file, so nothing may be put
        // before it.
        std::string out =
            "#compdef velkor\n# zsh completion for velkor, written by `velkor completion zsh`.\n\n";
        out += table("_velkor_subcommands", "print -rl --", nodes, [](const CommandNode& n) {
            return described_all(n.subcommands);
        });
        out += table("_velkor_options", "print -rl --", nodes, [](const CommandNode& n) {
            return described_all(n.options);
        });
        out += table("_velkor_value_options", "print -rl --", nodes, value_options);
        out += table("_velkor_file_options", "print -rl --", nodes, file_options);
        return out + "\n" + kZshDriver;
    }
    // Shell names are compared exactly; another spelling such as "Bash" ends here too.
    throw std::invalid_argument(fmt::format("no completion for the shell {}", shell));
}

}  // namespace velkor::cli
