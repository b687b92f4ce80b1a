#!/usr/bin/env bash
# Installs what building, testing and the demo need, and nothing that is
# already there: Debian packages for the native side, PyPI packages for the
# Python side. Safe to run repeatedly.
#
#   scripts/install-deps.sh            build + test + demo dependencies
#   scripts/install-deps.sh --bench    also the peer libraries the benchmarks compare with
#   scripts/install-deps.sh --sanitize also clang and its libFuzzer for the fuzzing pass
#                                      (g++ brings the sanitizer runtimes itself)
set -euo pipefail

PYTHON=${PYTHON:-python3}
# nginx and openssl serve the remote-access tests over HTTP/1.1 and HTTPS with HTTP/2.
# PostgreSQL with PostGIS carries the reference STAC API the STAC tests search.
DEBIAN_PACKAGES=(g++ make libtbb-dev libgtest-dev libcurl4-openssl-dev zlib1g-dev libdeflate-dev libzstd-dev liblerc-dev
                 nlohmann-json3-dev nginx-light openssl postgresql-15 postgresql-15-postgis-3)
# scikit-image and pyflwdir are the independent references of the hydrology tests;
# rasterio (GDAL's COG driver) and tifffile (with imagecodecs for LZW and the
# predictors) write and read the remote-access test files; pystac-client is
# the reference for STAC searches, against stac-fastapi-pgstac under uvicorn
# (pypgstac creates its schema and loads the items); these four are pinned to
# releases that work together.
PYTHON_MODULES=(numpy pytest matplotlib scikit_build_core cmake ninja skimage pyflwdir rasterio tifffile imagecodecs pystac_client
                stac_fastapi.pgstac pypgstac psycopg uvicorn)
PIP_NAMES=(numpy pytest matplotlib scikit-build-core cmake ninja scikit-image pyflwdir rasterio tifffile imagecodecs pystac-client
           stac-fastapi-pgstac==7.2.0 "pypgstac[psycopg]==0.10.0" "psycopg[binary]==3.3.10" uvicorn==0.38.0)
# Installed without their declared dependencies: rvt-py asks for GDAL's Python
# bindings and more, but its horizon search needs only numpy and scipy.
NO_DEPS_MODULES=()
NO_DEPS_NAMES=()
for arg in "$@"; do
    case "$arg" in
        --bench)
            DEBIAN_PACKAGES+=(gdal-bin)
            PYTHON_MODULES+=(xrspatial scipy)
            PIP_NAMES+=(xarray-spatial scipy)
            NO_DEPS_MODULES+=(rvt.vis)
            NO_DEPS_NAMES+=(rvt-py)
            ;;
        --sanitize)
            DEBIAN_PACKAGES+=(clang-19 libclang-rt-19-dev)
            ;;
        *)
            echo "usage: $0 [--bench] [--sanitize]" >&2
            exit 2
            ;;
    esac
done

# Python headers: a Debian system interpreter needs python3-dev; an
# interpreter built from source (pyenv, conda) ships its own.
if ! "$PYTHON" -c 'import os, sysconfig, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
    DEBIAN_PACKAGES+=(python3-dev)
fi

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done
if ((${#missing[@]})); then
    echo "installing Debian packages: ${missing[*]}"
    SUDO=""
    if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

missing=()
for i in "${!PYTHON_MODULES[@]}"; do
    if ! "$PYTHON" -c "import ${PYTHON_MODULES[$i]}" 2>/dev/null; then
        missing+=("${PIP_NAMES[$i]}")
    fi
done
if ((${#missing[@]})); then
    echo "installing Python packages: ${missing[*]}"
    "$PYTHON" -m pip install --quiet --disable-pip-version-check "${missing[@]}"
fi

missing=()
for i in "${!NO_DEPS_MODULES[@]}"; do
    if ! "$PYTHON" -c "import ${NO_DEPS_MODULES[$i]}" 2>/dev/null; then
        missing+=("${NO_DEPS_NAMES[$i]}")
    fi
done
if ((${#missing[@]})); then
    echo "installing Python packages without their dependencies: ${missing[*]}"
    "$PYTHON" -m pip install --quiet --disable-pip-version-check --no-deps "${missing[@]}"
fi
