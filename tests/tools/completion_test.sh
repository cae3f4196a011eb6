#!/bin/bash
# The bash completion offers every command and every option that the tool's
# own help lists, the fixed values of options, and files elsewhere.
# Usage: completion_test.sh TOOL COMPLETION_FILE
set -u
tool=$1
source "$2" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Completes the words of a command line; the last word is the one being typed.
complete_line() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _safearchive
    printf '%s\n' "${COMPREPLY[@]}"
}
offers() {  # offers WORD LINE... : the completion of LINE includes WORD
    local word=$1; shift
    complete_line "$@" | grep -qxF -- "$word" || fail "'$*' does not offer '$word'"
}
offers_not() {
    local word=$1; shift
    ! complete_line "$@" | grep -qxF -- "$word" || fail "'$*' offers '$word'"
}

commands=$("$tool" --help | sed -n '/^Commands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
[ -n "$commands" ] || fail "no commands in the help"
for c in $commands; do
    offers "$c" safearchive ""
    offers "$c" safearchive --verbose ""
    offers "$c" safearchive help ""
    # Every option the command's help lists, long and short.
    for o in $("$tool" "$c" --help | sed -n '/^Options:/,/^$/p' |
               grep -oE '^  (-[A-Za-z], )?--[a-z-]+' | tr -d ',' ); do
        offers "$o" safearchive "$c" -
    done
done
offers "--version" safearchive --
offers "-V" safearchive -
offers_not "--to" safearchive ls -

# Values of options, given as "--name value" and as "--name=value" (which bash
# cuts at the "=").
for v in ask all skip; do
    offers "$v" safearchive add a.sa f --overwrite ""
    offers "$v" safearchive add a.sa f --overwrite = ""
done
offers "ignore" safearchive extract a.sa x --on-error=ig
offers "ignore" safearchive extract a.sa x --on-error = ig
offers "qt" safearchive add a.sa x --ui=q
offers "terminal" safearchive rm a.sa x --ui t
offers "plain" safearchive create a.sa --cipher ""
offers "2048" safearchive keygen --bits ""
offers "remove" safearchive keys a.sa ""
offers "remove" safearchive keys --password-file pw a.sa ""
offers "+r" safearchive chattr a.sa ""
offers "-r" safearchive chattr --wait=5 a.sa -

# Files and folders from the disk.
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/folder" && touch "$dir/vault.sa"
cd "$dir" || exit 1
offers "vault.sa" safearchive ls v
offers "vault.sa" safearchive add --password-file v
offers "folder" safearchive extract vault.sa x --to f
offers_not "vault.sa" safearchive extract vault.sa x --to v

[ "$failures" -eq 0 ] && echo "completion: all offered"
[ "$failures" -eq 0 ]
