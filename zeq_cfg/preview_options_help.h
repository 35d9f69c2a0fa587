// The run options' lines of a program's --help, the same in every program
// that takes them (core/cli.h): a string literal, to join its help text.
#pragma once

#define ZEQ_PREVIEW_OPTIONS_HELP \
  "Options:\n" \
  "  -n, --dry-run  change nothing; print one line per file the run would\n" \
  "                 change or create (\"change PATH\", \"create PATH\") and per\n" \
  "                 command it would run (\"run COMMAND\")\n" \
  "  --diff         the same, with a unified diff of each file (patch -p1\n" \
  "                 from /); files holding a secret are named, never shown\n" \
  "  --settings FILE  apply FILE (\"-\": standard input) instead of the\n" \
  "                 settings document, and install it in its place with the\n" \
  "                 files, all or nothing\n" \
  "  --json         print one JSON object on standard output: what the run did\n" \
  "                 or would do, and its error's class when it failed\n" \
  "  --require-check  fail when the daemon's checker could not judge the change\n"
