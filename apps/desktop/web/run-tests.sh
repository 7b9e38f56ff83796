#!/usr/bin/env bash
# Installs the page's locked packages, builds it, and runs its unit and browser tests.
set -euo pipefail
cd "$(dirname "$0")"
npm ci --no-audit --no-fund
npm run build
npm test
npm run e2e
