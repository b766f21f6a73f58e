#!/usr/bin/env bash
# Installs what the build needs and is missing: Debian's -dev packages, then a .venv with the PyPI tools.
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(
  g++ make pkg-config ccache python3-venv python3-dev
  libeigen3-dev libprotobuf-dev protobuf-compiler libnlopt-cxx-dev libnlopt-dev
  libspdlog-dev libfmt-dev libpcre2-dev libboost-dev librange-v3-dev libgtest-dev clang-format
)
missing=()
for p in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing Debian packages: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

python=${PYTHON:-python3}
"$python" -c 'import sys; sys.exit(sys.version_info < (3, 11))' || {
  echo "Python 3.11 or newer is needed, found $("$python" --version)" >&2; exit 1; }
if [ ! -x .venv/bin/python ]; then
  echo "creating .venv with $("$python" --version)"
  "$python" -m venv .venv
fi
echo "installing the Python tools of requirements-dev.txt into .venv"
.venv/bin/python -m pip install -q --disable-pip-version-check -r requirements-dev.txt
