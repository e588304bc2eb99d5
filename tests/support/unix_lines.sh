#!/usr/bin/env bash
# Runs a command with the carriage returns taken out of its standard output, keeping its exit
# status: Windows programs under wine end their lines with CR LF.
set -o pipefail
"$@" | tr -d '\r'
