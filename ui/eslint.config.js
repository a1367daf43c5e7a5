// The page's lint: the recommended JavaScript and TypeScript rules and the rules of hooks.
// Run from CTest as `eslint`, and alone with `npx eslint .`.
import js from "@eslint/js";
import { defineConfig } from "eslint/config";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default defineConfig(
  { ignores: ["dist/", "node_modules/"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  reactHooks.configs.flat.recommended,
  {
    // A disable comment that no longer silences anything is removed, not kept as noise.
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules: {
      // A name left out of a rest copy ({ [id]: _gone, ...rest }) or an unused `_` argument
      // is deliberate, as the type checker's noUnused* options also take it.
      "@typescript-eslint/no-unused-vars": ["error", { ignoreRestSiblings: true, argsIgnorePattern: "^_" }],
      // A missing dependency is a stale value on screen: an error, not a note.
      "react-hooks/exhaustive-deps": "error",
      // These hold components to what the React Compiler needs, and the page is not built
      // with it: a ref that keeps the latest prop, written during render; state reset by an
      // effect when a prop changes; an element handed to a hook and styled there; the clock
      // read during render to schedule the next re-draw. Each is sound without the compiler.
      "react-hooks/refs": "off",
      "react-hooks/set-state-in-effect": "off",
      "react-hooks/immutability": "off",
      "react-hooks/purity": "off",
    },
  },
  {
    files: ["src/**", "public/**"],
    languageOptions: { globals: globals.browser },
    // A failed call is logged through reportFailure (layout/sessionEnded.ts), which tells a
    // session that ended apart from a failure; the bridge logs its own faults.
    rules: { "no-console": ["error", { allow: ["warn", "debug"] }] },
  },
  {
    files: ["src/layout/sessionEnded.ts", "src/bridge/transport.ts"],
    rules: { "no-console": "off" },
  },
  {
    // The tests and journeys run in Node; the journeys also send functions to the page.
    files: ["tests/**", "*.config.*"],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);
