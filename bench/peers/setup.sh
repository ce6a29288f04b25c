#!/usr/bin/env bash
# Installs the peers the side-by-side harness measures Quaybell against, as
# Debian packages (run as root, once per machine): the GLib tools and headers,
# the shared MIME database, the desktop-file tools and the xdg tools. KDE's
# service tools are optional: pass --with-kservice to try them too. The build
# and CI never run this; only the harness needs it.
set -euo pipefail
packages=(libglib2.0-bin libglib2.0-dev shared-mime-info desktop-file-utils xdg-utils)
[ "${1:-}" = "--with-kservice" ] && packages+=(kde-cli-tools libkf5service-bin)
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}"
