// The bridge the generated bindings call: `callByID` and the event
// subscription, over the client chosen for this page. The client starts as
// this module is evaluated, so events the program emitted before the
// interface mounted are asked for at once and held.
import { BridgeClient, type CancellablePromise, type Transport } from "./client";
import { detectTransport } from "./transports";

export type { CancellablePromise } from "./client";

let client = new BridgeClient(detectTransport());

export function callByID<T = unknown>(id: number, ...args: unknown[]): CancellablePromise<T> {
  return client.callByID<T>(id, ...args);
}

export function onEvent(name: string, handler: (data: unknown) => void): () => void {
  return client.onEvent(name, handler);
}

// Delivers the events held since the page started to the handlers subscribed now.
export function releaseEvents(): void {
  client.release();
}

// Replaces the page's client (tests use a fake transport); returns the new client.
export function installTransport(transport: Transport | null): BridgeClient {
  client = new BridgeClient(transport);
  return client;
}
