#!/usr/bin/env bash
# Checks that a manual page's synopsis and options name the same options as the
# program's --help text, and its ENVIRONMENT section the same environment variables. Usage: check-man-options.sh MANUAL_PAGE PROGRAM
set -euo pipefail
page=$1
program=$2

# Options in the SYNOPSIS and OPTIONS sections, written \-x or \-\-name in roff.
manOptions() {
  awk '/^\.SH/ { keep = ($2 == "SYNOPSIS" || $2 == "OPTIONS"); next } keep' "$page" |
    sed 's/\\-/-/g' | grep -oE '(^|[][ |,(])--?[A-Za-z][A-Za-z0-9-]*' |
    sed -E 's/^[][ |,(]//' | sort -u
}

# Options in the help text, whatever its exit status: a word that begins with - after a
# space, a bracket or a bar, outside `quoted` commands of other programs.
helpOptions() {
  { timeout 10 "$program" --help 2>&1 </dev/null || true; } | sed 's/`[^`]*`//g' |
    grep -oE '(^|[][ |,(])--?[A-Za-z][A-Za-z0-9-]*' | sed -E 's/^[][ |,(]//' | sort -u
}

# Environment variables: those that the ENVIRONMENT section gives an entry of its own, and
# those that the help text names from its "Environment:" heading on.
manVariables() {
  awk '/^\.SH/ { keep = ($2 == "ENVIRONMENT"); next } keep' "$page" |
    sed -n 's/^\.B \([A-Z][A-Z0-9_]*\)$/\1/p' | sort -u
}
helpVariables() {
  { timeout 10 "$program" --help 2>&1 </dev/null || true; } | sed -n '/^Environment:/,$p' |
    { grep -oE '\b[A-Z][A-Z0-9]*(_[A-Z0-9]+)+\b' || true; } | sort -u
}

man_variables=$(manVariables)
help_variables=$(helpVariables)
if [ "$man_variables" != "$help_variables" ]; then
  echo "FAILED: the environment variables of $(basename "$page") and $(basename "$program") --help differ"
  diff <(echo "$man_variables") <(echo "$help_variables") |
    sed -n 's/^</  only in the manual page:/p; s/^>/  only in --help:/p'
  exit 1
fi

man_list=$(manOptions)
help_list=$(helpOptions)
if [ -z "$help_list" ]; then
  echo "FAILED: $program --help names no option"
  exit 1
fi
if [ "$man_list" != "$help_list" ]; then
  echo "FAILED: $(basename "$page") and $(basename "$program") --help differ"
  diff <(echo "$man_list") <(echo "$help_list") | sed -n 's/^</  only in the manual page:/p; s/^>/  only in --help:/p'
  exit 1
fi
echo "passed: $(basename "$page") names the options of --help: $(echo $help_list)"
[ -z "$help_variables" ] || echo "passed: and its environment variables: $(echo $help_variables)"
