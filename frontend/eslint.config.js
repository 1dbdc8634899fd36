// Lint for the interface's own code: typescript-eslint's recommended rules
// and the React hooks rules (hooks called unconditionally and in the same
// order, effect, memo and callback dependencies complete), and the layers of
// src/ (below). Warnings fail the run as errors do.
import { tseslint, reactHooks } from "./lint/index.js";

// The layers of src/, from the bottom: lib/, generated/ and bridge/; api/
// (the facades over the bridge) and store/ (the app state), which know
// nothing of each other; page/ (AppDeps and its context); layout/ (the
// window's frame); the features (features/*); app/, which puts the page
// together. A folder imports only from below it; the features import one
// another but never in a circle, which lint/folders.js checks for every
// folder. Tests and testing/ may import from any layer.
const up = (folders) => "^(\\.\\./)+(" + folders.join("|") + ")(/|$)";
const layer = (files, folders, why) => ({
  files,
  ignores: ["**/*.test.ts", "**/*.test.tsx"],
  rules: { "no-restricted-imports": ["error", { patterns: [{ regex: up(folders), message: why }] }] },
});
const layers = [
  layer(["src/lib/**"], ["bridge", "api", "store", "page", "layout", "features", "app"], "lib/ is the bottom layer: it imports only generated/."),
  layer(["src/api/**"], ["store", "page", "layout", "features", "app"], "api/ wraps the bridge: it imports only bridge/, generated/ and lib/."),
  layer(["src/store/**"], ["bridge", "api", "page", "layout", "features", "app"], "store/ holds the app state: it imports only generated/ and lib/, never api/ or a feature."),
  layer(["src/page/**"], ["bridge", "layout", "features", "app"], "page/ sits below the features: it imports api/, store/, lib/ and generated/ only."),
  layer(["src/layout/**"], ["bridge", "features", "app"], "layout/ draws the window's frame and imports no feature (nor app/)."),
  layer(["src/features/**"], ["bridge", "app"], "A feature imports neither app/ (which imports the features) nor bridge/ (it calls the backend through api/)."),
];

export default tseslint.config(
  { ignores: ["dist/", "node_modules/", "lint/", "screenshots/"] },
  {
    files: ["**/*.{js,mjs,ts,tsx}"],
    extends: [tseslint.configs.recommended],
    plugins: { "react-hooks": reactHooks },
    rules: {
      // The hooks plugin's two rules for code written by hand. Its other
      // recommended rules check what the React Compiler needs, and this
      // interface is not built with the compiler.
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      // A leading underscore marks a parameter or binding that is there for
      // its position only, as the type checker's unused checks allow.
      "@typescript-eslint/no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_", caughtErrorsIgnorePattern: "^_", destructuredArrayIgnorePattern: "^_" },
      ],
    },
  },
  ...layers,
  {
    // The script the message frames run is a classic script in one function
    // scope, written with `var` throughout.
    files: ["**/frame-script.js"],
    rules: { "no-var": "off" },
  },
);
