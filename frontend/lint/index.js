// The lint tools, in a package of their own with its own lockfile: the
// parser behind typescript-eslint needs TypeScript's JavaScript compiler
// interface (TypeScript 6 at the latest), while the interface type-checks
// with the native TypeScript 7 compiler, which has none. Kept apart, each
// resolves its own `typescript`. The frontend's `npm ci` installs this
// package too (its postinstall script); eslint.config.js takes the plugins
// from here.
export { default as tseslint } from "typescript-eslint";
export { default as reactHooks } from "eslint-plugin-react-hooks";
