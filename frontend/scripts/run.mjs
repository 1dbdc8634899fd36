// Runs a TypeScript script of the frontend through Vite's module runner (the
// way the journeys' files are loaded), with the arguments that follow it.
import { runnerImport } from "vite";
import { resolve } from "node:path";

const [, , script, ...rest] = process.argv;
process.argv = [process.argv[0], script, ...rest];
await runnerImport(resolve(script));
