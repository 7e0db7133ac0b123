#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Renders each manual page and fails on any warning from the formatter;
# checks that each page documents its program's installed name and every
# option that the program's --help lists.
#   man_pages.sh <page> <program> [<page> <program>]...
# Exits 77 (skipped) where neither groff nor man is installed.
set -euo pipefail

have_groff=false have_man=false
command -v groff >/dev/null && have_groff=true
command -v man >/dev/null && have_man=true
if ! $have_groff && ! $have_man; then
  echo "neither groff nor man found: skipped"
  exit 77
fi

status=0
while [ $# -ge 2 ]; do
  page=$1 program=$2
  shift 2
  if $have_groff; then
    warnings=$(timeout 60 groff -man -ww -z -Tutf8 "$page" 2>&1) || warnings+=$'\n'"groff exited with an error"
    if [ -n "$warnings" ]; then printf 'groff on %s:\n%s\n' "$page" "$warnings"; status=1; fi
  fi
  if $have_man; then
    warnings=$(MANWIDTH=80 timeout 60 man --warnings=w -l "$page" 2>&1 >/dev/null) || warnings+=$'\n'"man exited with an error"
    if [ -n "$warnings" ]; then printf 'man on %s:\n%s\n' "$page" "$warnings"; status=1; fi
  fi
  # Every page names its program and documents what it reads, writes and returns.
  for section in NAME SYNOPSIS DESCRIPTION FILES "EXIT STATUS" SIGNALS "SEE ALSO"; do
    grep -q "^\.SH \"\?$section\"\?$" "$page" || { echo "$page: no section $section"; status=1; }
  done
  installed=securesocket-$(basename "$page" .1)
  sed -n '/^\.SH NAME$/{n;p}' "$page" | grep -q "^$installed[, ]" || { echo "$page: NAME does not start with $installed"; status=1; }
  # The names that mandb and apropos take from the page: the installed one
  # alone, since the build tree's short names are not installed.
  if command -v lexgrog >/dev/null; then
    registered=$(lexgrog "$page" | sed 's/^[^"]*"//; s/ - .*//')
    [ "$registered" = "$installed" ] || { echo "$page: registers the names '$registered'"; status=1; }
  fi
  options=$(sed -n '/^\.SH OPTIONS$/,/^\.SH /p' "$page")
  listed=$(timeout 10 "$program" --help | grep -o -- '--[a-z][a-z0-9-]*' | sort -u) || { echo "$program --help failed"; status=1; }
  for option in $listed; do
    # On a bold line of its own (.B, .BR or .BI), beside its short form or
    # its argument.
    grep '^\.B[IR]\? ' <<<"$options" | grep -qE -- "(^| )${option//-/\\\\-}( |$)" ||
      { echo "$page: OPTIONS does not describe $option"; status=1; }
  done
done
[ $status -eq 0 ] && echo "manual pages render without warnings"
exit $status
