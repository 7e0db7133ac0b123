#!/usr/bin/env bash
# Renders each manual page and fails on any warning from the formatter.
#   man_pages.sh <page>...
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
for page in "$@"; do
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
done
[ $status -eq 0 ] && echo "manual pages render without warnings"
exit $status
