export { invoke, listen, Channel, configureBridge, connectEvents } from "./transport";
export { errorText, rethrowWithContext } from "./errors";
export * from "./types";
