#!/usr/bin/env bash
# Checks the bash and zsh completion scripts that `velkor completion SHELL` prints against the
# program's own --help: for every command reachable from the top, the subcommands and the options
# that the completion offers are exactly those that --help lists. The completion functions are
# run for real (bash's COMPREPLY; zsh with its completion builtins replaced by printers).
set -euo pipefail
velkor="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$velkor" completion bash >"$work/velkor.bash"
"$velkor" completion zsh >"$work/_velkor"
bash -n "$work/velkor.bash"
zsh -n "$work/_velkor"

failures=0

# The section of a help text that starts with HEADING (SUBCOMMANDS or OPTIONS), up to the next
# heading: the lines that begin with two spaces.
section() {
    awk -v heading="$2" '
        /^[A-Za-z][A-Za-z ]*:$/ { inside = (toupper($0) == heading ":"); next }
        inside && /^  [^ ]/ { print }
    ' <<<"$1"
}

# Every name of every option line ("  -h,--help   Print help", "  --port PORT [3000]"), in
# whichever group the option is listed.
help_options() {
    grep -E '^  -' <<<"$1" | sed -E 's/^  //; s/ .*//' | tr ',' '\n' | grep -E '^-' | sort
}

help_subcommands() {
    section "$1" SUBCOMMANDS | sed -E 's/^  //; s/ .*//' | sort
}

# What bash completes after the words given (the last one is the word being completed).
bash_complete() {
    bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _velkor
             printf "%s\n" "${COMPREPLY[@]}"' _ "$work/velkor.bash" "$@" | sed '/^$/d' | sort
}

zsh_complete() {
    zsh -f -c 'compdef() { :; }
               source "$1"; shift
               _describe() { local array=${@[-1]}; print -rl -- ${${(P)array}%%:*}; }
               _files() { print -r -- "<files>"; }
               words=("$@"); CURRENT=$#; _velkor' _ "$work/_velkor" "$@" | sed '/^$/d' | sort
}

expect_same() {
    local what="$1" expected="$2" got="$3"
    if [[ "$expected" != "$got" ]]; then
        echo "FAIL: $what"
        diff <(echo "$expected") <(echo "$got") | sed 's/^/    /' || true
        failures=$((failures + 1))
    fi
}

checked=0
visit() {
    local -a words=("$@")
    local help subcommands options
    help="$("$velkor" "${words[@]}" --help)"
    subcommands="$(help_subcommands "$help")"
    options="$(help_options "$help")"
    if [[ -z "$options" ]]; then
        echo "FAIL: no options read from the help of 'velkor ${words[*]}'"
        failures=$((failures + 1))
    fi
    for shell in bash zsh; do
        expect_same "$shell options of 'velkor ${words[*]}'" "$options" \
            "$(${shell}_complete velkor "${words[@]}" -)"
        if [[ -n "$subcommands" ]]; then
            expect_same "$shell subcommands of 'velkor ${words[*]}'" "$subcommands" \
                "$(${shell}_complete velkor "${words[@]}" '')"
        fi
    done
    checked=$((checked + 1))
    local sub
    for sub in $subcommands; do
        visit "${words[@]}" "$sub"
    done
}
visit

# A value option's value is not a subcommand: after `--port 3000` the subcommands come again,
# after `--redis-url` nothing is offered, and a file option offers files.
top_subcommands="$(help_subcommands "$("$velkor" --help)")"
expect_same "bash subcommands after a value" "$top_subcommands" "$(bash_complete velkor --port 3000 '')"
expect_same "zsh subcommands after a value" "$top_subcommands" "$(zsh_complete velkor --port 3000 '')"
expect_same "bash value of --redis-url" "" "$(bash_complete velkor --redis-url '')"
expect_same "zsh value of --redis-url" "" "$(zsh_complete velkor --redis-url '')"
expect_same "zsh value of --log-file" "<files>" "$(zsh_complete velkor start --log-file '')"
mkdir "$work/logs" && touch "$work/logs/velkor.log"
expect_same "bash value of --log-file" "$work/logs/velkor.log" \
    "$(bash_complete velkor start --log-file "$work/logs/v")"

if ((checked < 2 || failures > 0)); then
    echo "$failures completion check(s) failed over $checked command(s)"
    exit 1
fi
echo "completion matches --help for $checked commands"
