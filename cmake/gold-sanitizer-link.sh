#!/usr/bin/env bash
# Runs one link of the address sanitizer build with gold and drops gold's warning about the runtime's own hidden
# helpers (its register-saving check routines and their spill area): the runtime lists them among the symbols to
# export, gold says each time, for each of about 130, that a hidden symbol cannot be exported, and the default linker
# skips them without a word. Nothing is lost: nothing outside the program calls them. Every other line the link
# prints is kept, and the link's own exit status is returned.
{ "$@" 2>&1 1>&3 3>&- |
  { grep -v -E "ld\.gold: warning: Cannot export local symbol '__asan_(check_[A-Za-z0-9_]+|extra_spill_area)'$" >&2 || true; }
  exit "${PIPESTATUS[0]}"; } 3>&1
