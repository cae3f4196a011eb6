#!/bin/sh
# The manual page renders without warnings and documents every command, every
# option the tool's help lists, the exit codes and the environment.
# Usage: manpage_test.sh TOOL PAGE
tool=$1
page=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man -l warns: $warnings"
text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION COMMANDS "EXIT STATUS" ENVIRONMENT FILES; do
    printf '%s\n' "$text" | grep -qx "$section" || fail "no section $section"
done

# The source without roff's escapes, so that hyphenation cannot hide a name.
plain=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$page")
commands=$("$tool" --help | sed -n '/^Commands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }')
[ -n "$commands" ] || fail "no commands in the help"
for c in $commands; do
    printf '%s\n' "$plain" | grep -qE "^\.(B|BI|BR) \"?$c[ \"]" || fail "command $c is not described"
    for o in $("$tool" "$c" --help | sed -n '/^Options:/,/^$/p' | grep -oE -- '--[a-z-]+' | sort -u); do
        printf '%s\n' "$plain" | grep -qF -- "$o" || fail "option $o of $c is not described"
    done
done
for code in 0 1 2 3 4 5; do
    printf '%s\n' "$text" | grep -qE "^ +$code +[A-Z]|^ +$code$" || fail "exit code $code"
done
for variable in SAFEARCHIVE_DEBUG SA_MODULE; do
    printf '%s\n' "$plain" | grep -qF "$variable" || fail "variable $variable"
done
[ "$failures" -eq 0 ] && echo "manual page: complete"
[ "$failures" -eq 0 ]
