# Sourced by the build and test scripts and CI: puts the Node.js that scripts/setup.sh
# installed (.tools/node, or VEXA_NODE_DIR) first on PATH when there is one.
_vexa_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
_vexa_node_bin="${VEXA_NODE_DIR:-$_vexa_root/.tools/node}/node_modules/.bin"
# The compile cache Node.js keeps for npm and ESLint goes with the clone, not into the
# temporary folder.
export NODE_COMPILE_CACHE="${NODE_COMPILE_CACHE:-$_vexa_root/.tools/node-compile-cache}"
# The folder node really is in goes first, then that of its links (npm, npx): a sandbox
# that shows the folders of PATH finds node itself there, not a link to a folder it hides.
if [ -x "$_vexa_node_bin/node" ]; then
  for _vexa_dir in "$_vexa_node_bin" "$(dirname "$(readlink -f "$_vexa_node_bin/node")")"; do
    case ":$PATH:" in
      *":$_vexa_dir:"*) ;;
      *) export PATH="$_vexa_dir:$PATH" ;;
    esac
  done
fi
unset _vexa_node_bin _vexa_root _vexa_dir
