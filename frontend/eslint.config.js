// Lint for the interface's own code: typescript-eslint's recommended rules
// and the React hooks rules (hooks called unconditionally and in the same
// order, effect, memo and callback dependencies complete). Warnings fail
// the run as errors do.
import { tseslint, reactHooks } from "./lint/index.js";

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
  {
    // The script the message frames run is a classic script in one function
    // scope, written with `var` throughout.
    files: ["**/frame-script.js"],
    rules: { "no-var": "off" },
  },
);
