# Sourced by the build and test scripts and CI: puts the Node.js that scripts/setup.sh
# installed (.tools/node, or VEXA_NODE_DIR) first on PATH when there is one.
_vexa_node_bin="${VEXA_NODE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.tools/node}/node_modules/.bin"
if [ -x "$_vexa_node_bin/node" ]; then
  case ":$PATH:" in
    *":$_vexa_node_bin:"*) ;;
    *) export PATH="$_vexa_node_bin:$PATH" ;;
  esac
fi
unset _vexa_node_bin
