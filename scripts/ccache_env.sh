# Sourced by every script that builds (scripts/test.sh, scripts/demo.sh): one compiler cache
# serves them all and every checkout of the project, as paths are kept relative to the checkout
# and its folder is left out of the hash. Values already set in the environment are kept.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
