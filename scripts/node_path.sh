# Sourced by the build and test scripts and CI: puts the Node.js that scripts/setup.sh
# installed (.tools/node, or VEXA_NODE_DIR) first on PATH when there is one.
_vexa_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
_vexa_node_bin="${VEXA_NODE_DIR:-$_vexa_root/.tools/node}/node_modules/.bin"
# The compile cache Node.js keeps for npm and ESLint goes with the clone, not into the
# temporary folder.
export NODE_COMPILE_CACHE="${NODE_COMPILE_CACHE:-$_vexa_root/.tools/node-compile-cache}"
if [ -x "$_vexa_node_bin/node" ]; then
  case ":$PATH:" in
    *":$_vexa_node_bin:"*) ;;
    *) export PATH="$_vexa_node_bin:$PATH" ;;
  esac
fi
unset _vexa_node_bin _vexa_root
