#!/usr/bin/env bash
# Checks the alerting and recording rules that ship in deploy/prometheus: promtool (from Debian's
# prometheus package, which install-deps.sh installs) checks rules.yml as Prometheus would load it,
# then runs rules_test.yml's unit tests, which say when each alert fires and when it must not.
set -euo pipefail
cd "$(dirname "$0")/../deploy/prometheus"

if ! command -v promtool >/dev/null; then
  echo "check-rules: promtool is missing (install-deps.sh installs the prometheus package)" >&2
  exit 1
fi
promtool check rules rules.yml
promtool test rules rules_test.yml
